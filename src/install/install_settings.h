// The operator's answers to the installation form, kept across passes of the
// form and read by the NETMAIL.CNF writer and the batch file generator.
// Texts are CP437 bytes as typed.
#pragma once

#include <cstdint>
#include <string>

#include "common/config.h"

namespace qp {

// Install's first guesses for a new installation's configuration values.
NetmailConfig FormDefaults();

struct InstallSettings {
  // What NETMAIL.CNF will hold (its conference kind comes from
  // ConferenceChoice; the modem command strings are not asked for).
  NetmailConfig config = FormDefaults();
  std::string SystemId;
  uint16_t TimeOut = 30;
  std::string HubId;
  std::string TransferProtocol = "Z";
  std::string CurrentDir;
  char CurrentDrive = 'C';
  char BbsDrive = 'C';
  std::string HubPhone;
  std::string BbsCommand;
  bool Upgrade = false;
  bool WamInterface = false;
  uint16_t ConferenceChoice = 1;  // 1 = PCBoard CNAMES.@@@, 2 = ProDoor CONFINFO
  char ModemType = 'F';           // D, H or F
  uint8_t UartType = 0;           // this pass's UART test; 0 when skipped
};

// Takes the values an existing NETMAIL.CNF offers as defaults, except the
// system's name and address, which are asked afresh; every other field keeps
// what it holds.
void ApplyConfigDefaults(const NetmailConfig& config, InstallSettings* settings);

// What SaveNetmailConfig writes for these settings.
NetmailConfigValues ConfigValuesFrom(const InstallSettings& settings);

}  // namespace qp
