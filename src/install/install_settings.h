// The operator's answers to the installation form, kept across passes of the
// form and read by the NETMAIL.CNF writer and the batch file generator.
// Texts are CP437 bytes as typed.
#pragma once

#include <cstdint>
#include <string>

#include "common/config.h"

namespace qp {

struct InstallSettings {
  std::string SystemId;
  std::string TagComment = "NONE";
  std::string BbsDirectory;
  std::string ConferenceFile;
  uint16_t ComPort = 1;
  uint16_t PortSpeed = 2400;
  bool PortLocked = false;
  std::string ModemInit = "ATX4M0H0";
  uint16_t TimeOut = 30;
  bool EchoPrivate = true;
  std::string HubId;
  std::string TransferProtocol = "Z";
  std::string SystemName;
  std::string NodeAddress;
  std::string CurrentDir;
  char CurrentDrive = 'C';
  char BbsDrive = 'C';
  std::string HubPhone;
  std::string SysopName;
  std::string BbsCommand;
  std::string VoicePhone;
  std::string DataPhone;
  std::string Street;
  std::string City;
  std::string State;
  std::string ZipCode;
  std::string NodeListComment;
  bool Upgrade = false;
  int16_t GmtFactor = 0;
  bool WamInterface = false;
  uint16_t ConferenceChoice = 1;  // 1 = PCBoard CNAMES.@@@, 2 = ProDoor CONFINFO
  char ModemType = 'F';           // D, H or F
  uint8_t UartType = 0;           // this pass's UART test; 0 when skipped
};

// Takes the values an existing NETMAIL.CNF offers as defaults; every other
// field keeps what it holds.
void ApplyConfigDefaults(const NetmailConfig& config, InstallSettings* settings);

// What SaveNetmailConfig writes for these settings.
NetmailConfigValues ConfigValuesFrom(const InstallSettings& settings);

}  // namespace qp
