// Install: shows its screen, takes the defaults from an existing NETMAIL.CNF,
// runs the form until the operator confirms the values, then writes
// NETMAIL.CNF, the WORK directory and the ten batch files, and for a new
// installation starts FormCtl and Update once (directly, never through a
// shell: each receives the parameters of its command line as words).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "install/batch_files.h"
#include "install/install_form.h"
#include "platform/platform.h"

namespace qp {

struct InstallOptions {
  uint16_t dos_version = kHostDosVersion;
  // Where FormCtl and Update are looked for first. Empty: Install's own.
  std::string program_dir;
};

inline constexpr std::string_view kInstallTitle = "Install - Quillpost Installation V1.8";

// The program body; returns the exit code (0), or ends through Halt(99). The
// UART check reads platform.ports (none: no UART); FormCtl and Update are
// started through platform.start_process (none: not started).
int InstallMain(Platform& platform, const InstallOptions& options = {});

// The programs Install starts for a new installation, as host paths with
// their parameters (the words of "formctl.exe <SystemId> <HubId> <HubPhone>
// <TransferProtocol>" and of "UPDATE [<HubId>]").
struct ProgramCall {
  std::string program;  // "" when it is nowhere to be found
  std::vector<std::string> args;
};
ProgramCall FormCtlCall(const InstallSettings& s, const std::string& program_dir);
ProgramCall UpdateCall(const InstallSettings& s, const std::string& program_dir);

}  // namespace qp
