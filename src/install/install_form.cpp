/*
 * Takes the operator through the installation questions in a fixed order and stores the accepted
 * answers in the InstallSettings it is given. InstallForm builds one Questions object per pass;
 * Ask runs the sequence and leaves the conference file, the port and the modem to helpers that
 * repeat until their answers fit together. Earlier answers steer later questions: the WAM answer
 * decides whether a conference file is asked for, the UART result limits the modem speed, and the
 * hub id becomes part of the phone prompt.
 */
#include "install/install_form.h"

#include <string>
#include <utility>

#include "common/program_frame.h"
#include "common/text_util.h"
#include "comms/serial_port.h"
#include "install/form_kit.h"
#include "platform/diagnostics.h"
#include "platform/dosfs.h"
#include "platform/screen.h"

namespace qp {
namespace {

constexpr form::TextRules kUpper{.upper = true};
constexpr form::TextRules kDigits{.digits_only = true};

// A conference file must exist and be a file.
bool IsExistingFile(const std::string& path) {
  // A directory exists too, so the second test keeps one from passing as a conference file.
  return dosfs::Exists(path) && !dosfs::IsDirectory(path);
}

// One pass of the form on the program's screen and keyboard.
class Questions final {
 public:
  Questions(Screen& screen, Keyboard& keyboard) : screen_(screen), kit_(screen, keyboard) {}

  void Ask(InstallSettings* s, const FormServices& services);

 private:
  Screen& Scr() { return screen_; }
  template <typename... Args>
  void EditText(Args&&... args) {
    kit_.EditText(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void EditNumber(Args&&... args) {
    kit_.EditNumber(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void EditPhone(Args&&... args) {
    kit_.EditPhone(std::forward<Args>(args)...);
  }
  template <typename... Args>
  bool AskYesNo(Args&&... args) {
    return kit_.AskYesNo(std::forward<Args>(args)...);
  }

  // Sets the prompt colour each time, so a line does not depend on whatever attribute was last in
  // force.
  void Line(std::string_view text = {}) {
    Scr().set_text_attr(form::kPromptAttr);
    Scr().WriteLine(text);
  }

  template <class T>
  void EditNumberField(std::string_view prompt, int width, int low, int high, T* value, int help) {
    // The kit edits an int while settings such as TimeOut are uint16_t, so the value travels
    // through a local and is cast back. The cast loses nothing as long as low..high fits T, as
    // 5..999 does for TimeOut.
    int n = *value;
    EditNumber(prompt, width, low, high, &n, help);
    *value = static_cast<T>(n);
  }

  void AskConferenceFile(InstallSettings* s) {
    Line();
    Line("Specify which Conference Information File you will be using.");
    EditNumberField("(1)=PCBoard CNAMES.@@@  (2)=ProDoor CONFINFO :  ", 1, 1, 2,
                    &s->ConferenceChoice, 0);
    const std::string_view prompt = s->ConferenceChoice == 1
                                        ? "PCBoard CNAMES.@@@ directory and file name: "
                                        : "PRODOOR system directory and CONFINFO file name: ";
    // A name that is refused repeats only the file question; the choice between the two formats
    // stands.
    for (;;) {
      EditText(prompt, 30, &s->config.ConferenceFile, 7, kUpper);
      if (IsExistingFile(s->config.ConferenceFile)) return;
      diagnostics::ReportMissing(s->config.ConferenceFile,
                                 dosfs::ResolvePath(s->config.ConferenceFile));
      ShowAlert(s->config.ConferenceFile + " cannot be located!");
      // The next round starts with an empty field, which Enter cannot leave, so another name has
      // to be typed.
      s->config.ConferenceFile.clear();
    }
  }

  void AskPortAndUart(InstallSettings* s, const FormServices& services) {
    // Ends either with the test declined, which stores 0, or with a UART found. A failed test
    // returns to the port number, where another port can be given or the test declined.
    for (;;) {
      EditNumberField("Communications Port number: ", 1, 1, 4, &s->config.ComPort, 8);
      if (!AskYesNo("Check UART Type?", 'Y', 0)) {
        s->UartType = 0;
        return;
      }
      // Without a detector the result equals that of a port where no UART answers, so declining
      // the test is then the only way on to the next question.
      const uint8_t type =
          services.detect_uart ? services.detect_uart(s->config.ComPort) : kUartNone;
      if (type == kUartNone) {
        Line("No com port at that address!");
        continue;
      }
      s->UartType = type;
      Line(std::string(UartTypeName(type)) + " UART detected.");
      return;
    }
  }

  void AskModem(InstallSettings* s) {
    Line();
    Line("Please specify your modem type:");
    Line();
    Line("     Modem Type D - USR Dual Standard");
    Line("                H - Half Duplex at high speeds (HST's)");
    Line("                F - Full Duplex always");
    Line();
    // Starts at F in every pass. The loop ends only on one of the three letters, so type[0] below
    // is one of them.
    std::string type = "F";
    do {
      EditText("Modem Type (D,H or F): ", 1, &type, 0, kUpper);
    } while (type != "D" && type != "H" && type != "F");
    s->ModemType = type[0];

    for (;;) {
      EditNumberField("Maximum BPS rate for modem: ", 5, 1200, 38400, &s->config.PortSpeed, 9);
      // Speeds above 19200 need a nonzero UartType; 0 means that the test was skipped or that the
      // detector reported type 0. With 38400 and UartType 0 the field comes back holding 19200,
      // which Enter alone then accepts.
      if (s->config.PortSpeed <= 19200 || s->UartType != 0) break;
      Line("Speed to fast for your uart.  Use 19200 for max bps.");
      s->config.PortSpeed = 19200;
    }
    // Below 9600 the port is left unlocked without a question.
    if (s->config.PortSpeed < 9600) {
      s->config.PortLocked = false;
    } else {
      s->config.PortLocked =
          AskYesNo("Do you want to 'LOCK' the comm port at this speed?", 'Y', 10);
    }
  }

  Screen& screen_;
  form::FormKit kit_;
};

// Runs from top to bottom with no way back to an earlier field; the caller repeats the whole pass
// instead. ESC in a field can end the program through the kit's abort question.
void Questions::Ask(InstallSettings* s, const FormServices& services) {
  Scr().set_text_attr(form::kPromptAttr);
  Scr().ClearWindow();

  EditText("SystemId: ", 8, &s->SystemId, 0, kUpper);
  // kUpper acts on letters as they are typed, so a value the field already held is converted here.
  s->SystemId = UpperCase(s->SystemId);
  EditText("System Name: ", 30, &s->config.SystemName, 0);
  EditText("Node Address: ", 5, &s->config.NodeAddress, 0, kDigits);
  Line("Enter your message tag comment:");
  EditText("", 45, &s->config.TagComment, 3);
  // Repeats until the second character is a colon, as in C:\BBS. The size is tested first so that
  // index 1 exists.
  do {
    EditText("BBS system drive and directory: ", 30, &s->config.BbsDirectory, 4, kUpper);
  } while (s->config.BbsDirectory.size() < 2 || s->config.BbsDirectory[1] != ':');
  EditText("Enter command line to start the BBS: ", 40, &s->BbsCommand, 5, kUpper);

  s->WamInterface = AskYesNo("Are you using a WAM Format Interface?", 'N', 27, true);
  if (!s->WamInterface) AskConferenceFile(s);

  AskPortAndUart(s, services);
  AskModem(s);
  EditText("Modem Initialization String: ", 20, &s->config.ModemInit, 11, kUpper);
  EditNumberField("Communications Time out in minutes: ", 3, 5, 999, &s->TimeOut, 12);
  s->config.EchoPrivate = AskYesNo("Echo private mail?", 'Y', 13, true);

  EditText("Enter HubId that you are calling: ", 8, &s->HubId, 14, kUpper);
  EditText("Enter " + s->HubId + " phone number: ", 30, &s->HubPhone, 15, kUpper);
  if (!AskYesNo("Use TONE dial (i.e. ATDT)?", 'Y', 16, true)) s->HubPhone = "P" + s->HubPhone;
  s->TransferProtocol.assign(1, 'Z');  // the node files always ask for Zmodem

  do {
    EditText("Enter your name as it will appear on messages: ", 25, &s->config.SysopName, 17,
             kUpper);
  } while (s->config.SysopName == "SYSOP");
  // Three columns hold the sign and both digits of -12; the negative lower bound is what lets the
  // field take a sign.
  EditNumberField("Greenwich Mean Time Factor [-12..12] (F1=Help): ", 3, -12, 12,
                  &s->config.GmtFactor, 26);
  EditText("Node List Comment: ", 60, &s->config.NodeListComment, 23);
  EditPhone("Voice phone number: ", &s->config.VoicePhone, 18);
  EditPhone(" Data phone number: ", &s->config.DataPhone, 19);
  EditText("Street address: ", 40, &s->config.Street, 20);
  EditText("          City: ", 25, &s->config.City, 21);
  EditText("         State: ", 2, &s->config.State, 22);
  // State is edited without kUpper, so its letters are converted only after the field is accepted.
  s->config.State = UpperCase(s->config.State);
  EditText("      Zip Code: ", 12, &s->config.ZipCode, 0);

  Line();
  s->Upgrade = AskYesNo("Are you upgrading from a previous version?", 'N', 28, true);
  // The loop on BbsDirectory has made sure of at least two characters, so index 0 exists and is
  // the one before the colon.
  s->BbsDrive = s->config.BbsDirectory[0];
}

}  // namespace

void InstallForm(Screen& screen, Keyboard& keyboard, InstallSettings* settings,
                 const FormServices& services) {
  Questions(screen, keyboard).Ask(settings, services);
}

}  // namespace qp
