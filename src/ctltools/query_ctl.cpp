/*
 * Reports one value of the control record as the exit code. QueryCtlMain settles the usage case
 * before it loads the record, then tests the protocol switches before the function switches, so
 * with both given only the protocol is answered.
 */
#include <string>

#include "common/control_file.h"
#include "common/dos_names.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "ctltools/ctl_tools.h"
#include "platform/platform.h"

namespace qp {
namespace {

constexpr int kFailureExit = 99;

// The command name as started, without its directory: "queryctl".
std::string CommandName(const std::string& path) {
  // Either slash ends the directory part; a path that ends in one leaves no name, and the fixed
  // one is used.
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("QUERYCTL") : name;
}

}  // namespace

int ProtocolNumber(const std::string& protocol) {
  if (protocol.empty()) return 0;
  // Only the first character counts: "Z" is 90 and gives 26. The cast keeps bytes above 127
  // positive.
  int code = static_cast<unsigned char>(protocol[0]);
  // Below "A" the number would be 0 or negative: 0 lets the batch files fall
  // through to their default transfer.
  return code < 'A' ? 0 : code - 64;
}

int QueryCtlMain(Platform& platform) {
  InstallErrorHandler();
  ShowBanner("QueryCtl - Reads System Control File [NETMAIL.SYS] V1.8");
  Screen& screen = *platform.screen;

  const auto& params = platform.args.params;
  if (params.empty() || params[0] == "?") {
    screen.WriteLine("Usage:");
    screen.WriteLine();
    screen.WriteLine("    " + CommandName(platform.args.program_path) + " [/PROTOCOL] [/FUNCTION]");
    screen.WriteLine();
    return kFailureExit;
  }

  SystemControl control;
  if (!LoadSystemControl(&control)) {
    screen.WriteLine();
    ShowAlert("Unable to read " + ControlFileName() + "!");
    return kFailureExit;
  }

  // SwitchOn wants the whole parameter: "/p" matches, but "/PROT" equals neither form and is
  // ignored.
  if (SwitchOn("/PROTOCOL") || SwitchOn("/P")) {
    int number = ProtocolNumber(control.Protocol());
    screen.WriteLine("Protocol Selected: " + PrintableText(control.Protocol(), NulShown::kAsBlank) +
                     " [" + std::to_string(number) + "]");
    return number;
  }
  if (SwitchOn("/FUNCTION") || SwitchOn("/F")) {
    screen.WriteLine("Function Selected: " + std::to_string(control.Function()));
    // The screen shows the full number, the exit code its low byte: 258 exits with 2.
    return control.Function() & 0xFF;
  }
  return 0;
}

}  // namespace qp
