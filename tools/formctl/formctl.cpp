/*
 * Turns positional command-line parameters into one SystemControl record and writes it out as the
 * control file. FormSystemControl does the checking and filling without touching screen or disk,
 * and reports a refusal through the problem text. FormCtlMain calls it, shows either that problem
 * with the usage or the accepted fields, and only then saves. FormCtlInfoText stands apart, since
 * it must answer before a Platform exists.
 */
#include "formctl.h"

#include <string_view>

#include "common/dos_names.h"
#include "common/program_frame.h"
#include "common/text_util.h"

namespace qp {
namespace {

constexpr std::string_view kTitle = "FormCtl - Makes System Control File [NETMAIL.SYS] V1.8";
constexpr std::string_view kUsage = "FORMCTL SystemId [ConnectId [PhoneNum [Protocol [Function]]]]";

// A text parameter with the room of its field: too long is refused rather
// than cut, since a cut id would name another system.
struct TextParam {
  std::string_view label;
  size_t room;
};
constexpr TextParam kSystemIdParam{"System id", 8};
constexpr TextParam kConnectIdParam{"Connect id", 15};
constexpr TextParam kPhoneParam{"Phone number", 20};
constexpr TextParam kProtocolParam{"Protocol", 3};

std::string TooLong(const TextParam& p, const std::string& value) {
  return std::string(p.label) + " longer than " + std::to_string(p.room) +
         " characters: " + PrintableText(value);
}

void ShowUsage(Screen& screen) {
  screen.WriteLine("Usage:");
  screen.WriteLine();
  screen.WriteLine("    " + std::string(kUsage));
  screen.WriteLine();
}

}  // namespace

FormedControl FormSystemControl(const std::vector<std::string>& params) {
  FormedControl formed;
  SystemControl& c = formed.record;
  c.Clear();
  // The system id is the one parameter that must be there. An empty first parameter counts as
  // missing, so a blank batch variable passed in quotes is refused too.
  if (params.empty() || params[0].empty()) {
    formed.problem = "No system id given!";
    return formed;
  }
  const TextParam* text_params[] = {&kSystemIdParam, &kConnectIdParam, &kPhoneParam,
                                    &kProtocolParam};
  // The lengths of all given texts are checked before the first one is set, each against the limit
  // at the same position. A 9-character system id fails as 9 > 8, while one of exactly 8 passes.
  // The function number is no text field and has its own check below.
  for (size_t i = 0; i < 4 && i < params.size(); ++i) {
    if (params[i].size() > text_params[i]->room) {
      formed.problem = TooLong(*text_params[i], params[i]);
      return formed;
    }
  }
  c.SetSystemId(params[0]);
  if (params.size() > 1) c.SetConnectId(params[1]);
  if (params.size() > 2) c.SetPhoneNum(params[2]);
  if (params.size() > 3) c.SetProtocol(params[3]);
  if (params.size() > 4) {
    // Read as the suite reads every number: its digits, other characters
    // ignored ("1" and "F1" are both function 1).
    const uint32_t function = DigitsOnlyNumber(params[4]);
    // The field is 16 bits wide. Without this test the cast below would wrap, and 65537 would be
    // stored as function 1.
    if (function > 0xFFFF) {
      formed.problem = "Function number above 65535: " + PrintableText(params[4]);
      return formed;
    }
    c.SetFunction(static_cast<uint16_t>(function));
  }
  // Everything else stays as in a fresh record: StartCall 0 lets the
  // event's first AxleCall set the start of the calling period, ConnectBps 0
  // lets it store the call's speed.
  return formed;
}

std::optional<std::string> FormCtlInfoText(const std::vector<std::string>& params) {
  // No value means that the caller should go on to FormCtlMain. That is the result for any number
  // of parameters other than one.
  if (params.size() != 1) return std::nullopt;
  if (params[0] == "--version") return std::string("formctl ") + QP_VERSION + "\n";
  if (params[0] != "--help") return std::nullopt;
  return "usage: " + std::string(kUsage) +
         "\n"
         "Makes NETMAIL.SYS (or the file SYSTEM names) for a mail event: the system id,\n"
         "then the system at the other end, its phone number, the transfer protocol\n"
         "and the function asked for. Exit code 0, or 99 with a message.\n";
}

int FormCtlMain(Platform& platform) {
  const std::vector<std::string>& params = platform.args.params;
  InstallErrorHandler();
  ShowBanner(kTitle);
  Screen& screen = *platform.screen;
  // This test must come before the record is formed, because "?" would pass there as a
  // one-character system id.
  if (!params.empty() && params[0] == "?") {
    ShowUsage(screen);
    return kFormCtlFailure;
  }
  const FormedControl formed = FormSystemControl(params);
  if (!formed.problem.empty()) {
    ShowAlert(formed.problem);
    screen.WriteLine();
    ShowUsage(screen);
    return kFormCtlFailure;
  }

  const SystemControl& c = formed.record;
  // The values are read back from the record, not from the parameters, so the screen shows what is
  // about to be saved. Optional fields appear only when their parameter was given.
  screen.WriteLine("  System Id: " + PrintableText(c.SystemId()));
  if (params.size() > 1) screen.WriteLine(" Connect Id: " + PrintableText(c.ConnectId()));
  if (params.size() > 2) screen.WriteLine("  Phone Num: " + PrintableText(c.PhoneNum()));
  if (params.size() > 3) screen.WriteLine("   Protocol: " + PrintableText(c.Protocol()));
  if (params.size() > 4) screen.WriteLine("   Function: " + std::to_string(c.Function()));
  if (!SaveSystemControl(c)) {
    screen.WriteLine();
    ShowAlert("Error writing " + ControlFileName() + "!");
    return kFormCtlFailure;
  }
  screen.WriteLine();
  screen.WriteLine(ControlFileName() + " written.");
  return 0;
}

}  // namespace qp
