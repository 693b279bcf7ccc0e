// NETMAIL.CNF, the positional settings file: the line reader, the strict
// reader of AxleCall and Update, Install's tolerant reader and its writer.
// File name: CONFIG in upper case, else NETMAIL.CNF in the current directory.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dosfs.h"

namespace qp {

struct NetmailConfig {
  std::string SystemName;
  std::string NodeAddress;  // five characters, "0"-padded
  std::string TagComment;
  std::string BbsDirectory;
  std::string ConferenceFile;
  uint16_t ComPort = 0;
  uint16_t PortSpeed = 0;
  std::string ModemInit;
  std::string DialCommand;
  std::string OffHookCommand;
  std::string OnHookCommand;
  bool PortLocked = false;
  bool EchoPrivate = false;
  std::string SysopName;
  std::string VoicePhone;
  std::string DataPhone;
  std::string Street;
  std::string City;
  std::string State;
  std::string ZipCode;
  int16_t GmtFactor = 0;
  std::string NodeListComment;
  uint8_t ConferenceKind = 0;  // 0 CONFINFO, 1 CNAMES, 2 text list
};

// What Install writes: the settings plus its conference choice
// (1 = /CNAMES, otherwise /CONFINFO).
struct NetmailConfigValues {
  NetmailConfig config;
  int conference_choice = 1;
};

std::string ConfigFileName();

// The next value line: comment lines skipped, cut at the first ";", codes 0
// to 32 trimmed at both ends; "" at the end of the file.
std::string ReadConfigLine(dosfs::TextReader& reader);

// 0, or the DOS / I/O error of opening, the first read or closing. Rejected
// values show their message and halt with 99.
int LoadNetmailConfig(NetmailConfig* config);
// True when the whole file was read and passed Install's tests.
bool ReadInstallDefaults(NetmailConfig* config);
// Writes the file (replacing the old one only once the new one is complete);
// halts with 99 and the message on failure.
void SaveNetmailConfig(const NetmailConfigValues& values);

}  // namespace qp
