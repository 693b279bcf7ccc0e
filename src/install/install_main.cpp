/*
 * Carries an installation from the first screen to the closing key press. InstallMain fills one
 * InstallSettings from an existing configuration, repeats the form on it until the operator
 * confirms, and only then writes the configuration, the WORK directory and the batch files from
 * it. Unless the operator is upgrading, it then builds the calls of two further programs with
 * FormCtlCall and UpdateCall and hands them to Start.
 */
#include "install/install_main.h"

#include "common/config.h"
#include "common/program_frame.h"
#include "common/text_util.h"
#include "comms/serial_port.h"
#include "install/form_kit.h"
#include "platform/diagnostics.h"
#include "platform/dosfs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/screen.h"

namespace qp {
namespace {

constexpr uint8_t kHeaderAttr = 0x31;
constexpr uint8_t kWorkAttr = 0x07;

// The form's screen: two title rows, a rule, an empty row, and the input
// window below them.
void DrawFormScreen(Screen& s) {
  s.ClearScreen();
  s.FillRow(1, ' ', kHeaderAttr);
  s.FillRow(2, ' ', kHeaderAttr);
  s.WriteAt(1, 1, kInstallTitle, kHeaderAttr);
  s.WriteAt(2, 1, kSecondTitleLine, kHeaderAttr);
  s.FillRow(3, 0xC4, 0x3F);
  s.FillRow(4, ' ', 0x3F);
  s.SetWindow(5, 1, 23, Screen::kCols);
  s.set_text_attr(form::kPromptAttr);
  s.GotoXY(1, 1);
}

// The screen of the work phase: title row, rule, and the output window.
void DrawWorkScreen(Screen& s) {
  // The form left the window at rows 5 to 23, so it is opened to the full screen before the header
  // rows are drawn.
  s.SetWindow(1, 1, Screen::kRows, Screen::kCols);
  // Padding the title to the full width gives the whole row the header colour and covers the
  // form's title there.
  s.WriteAt(1, 1, PadRight(kInstallTitle, Screen::kCols), kHeaderAttr);
  s.FillRow(2, 0xC4, 0x3C);
  s.FillRow(3, ' ', 0x3C);
  s.FillRow(4, ' ', 0x0C);
  s.SetWindow(5, 1, Screen::kRows, Screen::kCols);
  s.set_text_attr(kWorkAttr);
  // Clears after the window has been narrowed, so the header rows above it stay.
  s.ClearWindow();
}

// A program of the suite beside Install ("" when there is none).
std::string Beside(const std::string& program_dir, const std::string& name) {
  // An empty directory would otherwise turn the name into "/name", a path at the root.
  if (program_dir.empty()) return "";
  return FindOnPath(program_dir + "/" + name);
}

void Start(const ProgramCall& call, const ProcessStarter& start_process) {
  // A program that cannot be started, or fails, does not stop Install.
  if (call.program.empty() || !start_process) return;
  (void)start_process(call.program, call.args);
}

}  // namespace

// The answers are joined with blanks and split again, so a blank inside one starts a new
// parameter: the hub phone "1 5551234" arrives as two words.
ProgramCall FormCtlCall(const InstallSettings& s, const std::string& program_dir) {
  ProgramCall call;
  call.program = Beside(program_dir, "formctl");
  // When it is not beside Install the bare name is searched for. If that fails too, program stays
  // empty and Start does nothing.
  if (call.program.empty()) call.program = FindOnPath("formctl");
  // The words DOS gave FormCtl from "/C formctl.exe <id> <hub> <phone> <protocol>".
  call.args =
      SplitAtBlanks(" " + s.SystemId + " " + s.HubId + " " + s.HubPhone + " " + s.TransferProtocol);
  return call;
}

ProgramCall UpdateCall(const InstallSettings& s, const std::string& program_dir) {
  ProgramCall call;
  call.program = Beside(program_dir, "update");
  if (s.WamInterface) call.args = SplitAtBlanks(" " + s.HubId);
  return call;
}

int InstallMain(Platform& platform, const InstallOptions& options) {
  InstallErrorHandler();
  Screen& s = *platform.screen;
  DrawFormScreen(s);

  InstallSettings settings;
  NetmailConfig config;
  // When no configuration can be read, settings keeps the initial values it was constructed with.
  if (ReadInstallDefaults(&config)) ApplyConfigDefaults(config, &settings);
  diagnostics::ForgetNoted();  // no NETMAIL.CNF yet is a first installation
  settings.CurrentDir = dosfs::DosCurrentDir();
  // An empty directory has no first character; CurrentDrive then keeps its initial C.
  if (!settings.CurrentDir.empty()) settings.CurrentDrive = settings.CurrentDir[0];

  FormServices services;
  // The lambda holds platform by reference and is used only during this call. Without port access
  // it answers kUartNone, which the form reports as no com port.
  services.detect_uart = [&platform](int port) {
    return platform.ports != nullptr ? DetectUart(*platform.ports, port) : kUartNone;
  };
  // This kit serves the confirmation alone; each pass of the form makes its own.
  form::FormKit kit(s, *platform.keyboard);
  do {
    InstallForm(s, *platform.keyboard, &settings, services);
    // N is the default, so Enter alone leads through the form again, with the answers still in
    // settings.
    s.WriteLine();
  } while (!kit.AskYesNo("Are these values correct? ", 'N', 25));

  DrawWorkScreen(s);
  s.WriteLine("Installing Quillpost!");
  s.WriteLine();
  s.WriteLine("Creating Configuration file...");
  SaveNetmailConfig(ConfigValuesFrom(settings));

  s.WriteLine("Creating WORK directory...");
  (void)dosfs::MakeDir("WORK");  // it may exist already

  const std::string call_prefix = CallPrefix(options.dos_version);
  s.WriteLine("Installing event based batch files (EV_NODE.BAT, EV_HUB.BAT)...");
  WriteEventBatches(*platform.clock, settings, call_prefix);
  s.WriteLine("Installing Communications Batch Files (DC_NODE.BAT, DC_HUB.BAT, AC_HUB.BAT)...");
  s.WriteLine("Installing Utilitiy Batch File (CALLSEND.BAT, BUILD.BAT, PACKET.BAT)...");
  WriteUtilityBatches(*platform.clock, settings, call_prefix);
  WriteHubBatch(*platform.clock, settings, true);
  WriteHubBatch(*platform.clock, settings, false);
  WriteNodeBatch(*platform.clock, settings, true);
  WriteNodeBatch(*platform.clock, settings, false);

  // An upgrade skips both programs. Start reports nothing back, so update is tried even when
  // formctl could not be started or failed.
  if (!settings.Upgrade) {
    const std::string program_dir =
        options.program_dir.empty() ? SelfDirectory() : options.program_dir;
    s.WriteLine("Executing FORMCTL.EXE...");
    Start(FormCtlCall(settings, program_dir), platform.start_process);
    s.WriteLine(settings.WamInterface ? "Executing UPDATE " + settings.HubId : "Executing UPDATE");
    Start(UpdateCall(settings, program_dir), platform.start_process);
  }

  s.WriteLine();
  s.WriteLine("NODES: Use the CALLSEND.BAT or EV_NODE.BAT file created in this directory to");
  s.WriteLine("       call your hub.  Install these files in your current event batch file.");
  s.WriteLine();
  s.WriteLine("HUBS:  Use EV_HUB.BAT file created in this directory to have your system run");
  s.WriteLine("       in \"hub\" mode.  Install this file in your current event batch file.");
  s.WriteLine();
  s.WriteLine("Installation has been completed!");
  s.WriteLine();
  s.WriteLine("Press <ENTER> to continue");
  // Puts the prompt on the screen before ReadKey waits.
  s.Flush();
  (void)platform.keyboard->ReadKey();
  return 0;
}

}  // namespace qp
