// FormCtl: makes NETMAIL.SYS (the SystemControl record) before a mail event,
// from the parameters the event batch files and Install pass:
//
//   FORMCTL SystemId [ConnectId [PhoneNum [Protocol [Function]]]]
//
// Every field it is not given is that of a fresh record: StartCall 0 (so the
// event's first AxleCall sets the start of the calling period), ConnectBps 0,
// no password, archive, or function, the reserved area zero. The file is
// replaced whole, as AxleCall writes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/control_file.h"
#include "platform/platform.h"

namespace qp {

inline constexpr int kFormCtlFailure = 99;

// The record for the parameters, or the reason they cannot make one.
struct FormedControl {
  SystemControl record;
  std::string problem;  // empty when the record is good
};
FormedControl FormSystemControl(const std::vector<std::string>& params);

// The usage or the version when the only parameter is "--help" or
// "--version", to be printed before any screen is set up.
std::optional<std::string> FormCtlInfoText(const std::vector<std::string>& params);

// The program: 0 when NETMAIL.SYS (or the file SYSTEM names) was written; 99
// with a message for a missing or bad parameter or a failed write.
int FormCtlMain(Platform& platform);

}  // namespace qp
