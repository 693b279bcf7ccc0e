/*
 * Answers the whole installation form with scripted keys and checks the questions shown and the
 * settings filled in. The baseline is one complete set of answers; a test replaces the keys of
 * single fields by name and turns the set into one key string. The form reads that string as a
 * stream, so a question asked once too often or left out shifts the remaining keys to the wrong
 * fields. Settings are compared through their printed form, and the fixture supplies a UART test
 * that records the ports probed.
 */
#include "install/install_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install_test_support.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {

// Prints the settings on one line for failure messages, and SameSettings compares these very
// lines. A setting missing here is therefore not compared, so a new one has to be added to the
// list. The function stands outside the unnamed namespace because GoogleTest finds PrintTo through
// the namespace of the argument's type. UartType goes through int so that it prints as a number.
void PrintTo(const InstallSettings& s, std::ostream* os) {
  *os << "{" << s.SystemId << "|" << s.config.SystemName << "|" << s.config.NodeAddress << "|"
      << s.config.TagComment << "|" << s.config.BbsDirectory << "|" << s.BbsCommand << "|wam "
      << s.WamInterface << "|" << s.ConferenceChoice << " " << s.config.ConferenceFile << "|COM"
      << s.config.ComPort << " uart " << int{s.UartType} << "|" << s.ModemType << " "
      << s.config.PortSpeed << " lock " << s.config.PortLocked << "|" << s.config.ModemInit << "|"
      << s.TimeOut << "|echo " << s.config.EchoPrivate << "|" << s.HubId << " " << s.HubPhone << " "
      << s.TransferProtocol << "|" << s.config.SysopName << "|gmt " << s.config.GmtFactor << "|"
      << s.config.NodeListComment << "|" << s.config.VoicePhone << " " << s.config.DataPhone << "|"
      << s.config.Street << "|" << s.config.City << "|" << s.config.State << "|" << s.config.ZipCode
      << "|upgrade " << s.Upgrade << "|" << s.BbsDrive << "}";
}

namespace {

using install_test::FreshAnswers;
using install_test::FreshSettings;
using install_test::kEsc;
using install_test::kF1;
using install_test::ProbeKeyboard;
using install_test::Script;
using install_test::With;
using testing::CurrentTempDir;

class FormTest : public ::testing::Test {
 protected:
  FormTest() {
    platform_.platform().keyboard = &keys_;
    // The names are in capitals because the form turns a typed file name into capitals before
    // looking for it: cnames.@@@ is found as CNAMES.@@@.
    dir_.Write("CNAMES.@@@", "conferences");
    dir_.Write("CONFINFO", "conferences");
    // Gives the tests a path that exists but is not a file, which the conference question must
    // refuse.
    mkdir((dir_.path() + "/SUBDIR").c_str(), 0755);
  }
  // Runs `passes` passes of the form on the keys; the exit code.
  int RunForm(std::string_view keys, int passes = 1) {
    keys_.PushText(keys);
    FormServices services;
    // Records the port probed and reports uart_, which a test sets before the run; 0xFF means that
    // no UART was found.
    services.detect_uart = [this](int port) {
      uart_ports_.push_back(port);
      return uart_;
    };
    return RunProgram([&] {
      // The passes share settings_, so a second pass opens with the answers of the first in its
      // fields.
      for (int i = 0; i < passes; ++i) InstallForm(platform_.screen(), keys_, &settings_, services);
      return 0;
    });
  }
  bool Shows(std::string_view text) const {
    return platform_.output().find(text) != std::string::npos;
  }
  size_t Times(std::string_view text) const {
    size_t n = 0;
    for (size_t at = platform_.output().find(text); at != std::string::npos;
         at = platform_.output().find(text, at + 1)) {
      ++n;
    }
    return n;
  }
  std::string out() const { return platform_.output(); }

  CurrentTempDir dir_;
  TestPlatform platform_;
  ProbeKeyboard keys_;
  InstallSettings settings_;
  uint8_t uart_ = 0xFF;
  std::vector<int> uart_ports_;
};

// Meant for EXPECT_PRED2, which prints both settings through PrintTo when they differ.
bool SameSettings(const InstallSettings& a, const InstallSettings& b) {
  std::ostringstream x, y;
  PrintTo(a, &x);
  PrintTo(b, &y);
  return x.str() == y.str();
}

TEST_F(FormTest, OnePassAsksEveryQuestionInOrder) {
  ASSERT_EQ(RunForm(Script(FreshAnswers())), 0) << out();
  EXPECT_PRED2(SameSettings, settings_, FreshSettings());
  EXPECT_FALSE(keys_.KeyPressed());
  // The pieces join into a single string, so order and adjacency are checked along with the
  // wording. A repeated question or a bell between the first prompt and the last answer would
  // break the match.
  const char* const lines[] = {
      "SystemId: MYBBS\nSystem Name: My Board\nNode Address: 123\n"
      "Enter your message tag comment:\nNONE\nBBS system drive and directory: D:\\PCB\n"
      "Enter command line to start the BBS: BOARD.BAT\n"
      "Are you using a WAM Format Interface? [N] N\n\n"
      "Specify which Conference Information File you will be using.\n"
      "(1)=PCBoard CNAMES.@@@  (2)=ProDoor CONFINFO :  1\n"
      "PCBoard CNAMES.@@@ directory and file name: CNAMES.@@@\n"
      "Communications Port number: 2\nCheck UART Type? [Y] \n\n"
      "Please specify your modem type:\n\n     Modem Type D - USR Dual Standard\n"
      "                H - Half Duplex at high speeds (HST's)\n"
      "                F - Full Duplex always\n\nModem Type (D,H or F): H\n"
      "Maximum BPS rate for modem: 2400\nModem Initialization String: ATX4M0H0\n"
      "Communications Time out in minutes: 45\nEcho private mail? [Y] Y\n"
      "Enter HubId that you are calling: BIGHUB\nEnter BIGHUB phone number: 1-555-0100\n"
      "Use TONE dial (i.e. ATDT)? [Y] N\n"
      "Enter your name as it will appear on messages: JANE DOE\n"
      "Greenwich Mean Time Factor [-12..12] (F1=Help): -5\n"
      "Node List Comment: A small test system\nVoice phone number: (555)010-0123\n"
      " Data phone number: (555)010-0124\nStreet address: 1 Main Street\n"
      "          City: Anytown\n         State: st\n      Zip Code: 00000\n\n"
      "Are you upgrading from a previous version? [N] N\n",
  };
  for (const char* l : lines) EXPECT_TRUE(Shows(l)) << out();
}

TEST_F(FormTest, SecondPassStartsFromTheAnswers) {
  std::string second;
  // Enter alone would not do for CheckUart and Tone: their default is Y, while the first pass
  // answers no.
  for (const auto& a : FreshAnswers()) {
    // Every field kept with Enter; the yes/no questions answered as before.
    second += a.field == "Wam" || a.field == "CheckUart" || a.field == "Tone" ? a.keys : "\r";
  }
  ASSERT_EQ(RunForm(Script(FreshAnswers()) + second, 2), 0) << out();
  InstallSettings want = FreshSettings();
  want.ModemType = 'F';            // the modem type starts at F on every pass
  want.HubPhone = "PP1-555-0100";  // no tone dial, twice
  EXPECT_PRED2(SameSettings, settings_, want);
  // The second pass finds MYBBS already in the field, and Enter alone must produce the same line
  // again.
  EXPECT_EQ(Times("SystemId: MYBBS\n"), 2u);
}

// Swaps the keys of one `field` in the fresh answers. The new keys must carry the form past the
// refusal and finish the field, because the keys of the next question follow directly.
struct RuleCase {
  std::string name;
  std::string field;
  std::string keys;
  std::string shown;  // a text the screen shows ("" none)
  std::function<void(const InstallSettings&)> check;
};

TEST_F(FormTest, RefusedAnswersAreAskedAgain) {
  // Bells come out ahead of the value: i, j and k of the eleven-letter id give three, and so do x,
  // 6 and 7 of the node address. A refused answer stays in the field, so PCB, which lacks a colon,
  // needs three Backspaces before D:\PCB can be typed.
  const RuleCase cases[] = {
      {"required field", "SystemId", "\rmybbs\r", "",
       [](auto& s) { EXPECT_EQ(s.SystemId, "MYBBS"); }},
      {"system id length", "SystemId", "abcdefghijk\r", "SystemId: \a\a\aABCDEFGH\n",
       [](auto& s) { EXPECT_EQ(s.SystemId, "ABCDEFGH"); }},
      {"tab refused as typed", "SystemName", "My\t Board\r", "\a",
       [](auto& s) { EXPECT_EQ(s.config.SystemName, "My Board"); }},
      {"node address digits", "NodeAddress", "1x234567\r", "Node Address: \a\a\a12345\n",
       [](auto& s) { EXPECT_EQ(s.config.NodeAddress, "12345"); }},
      {"directory without colon", "BbsDirectory", "pcb\r\b\b\bd:\\pcb\r",
       "BBS system drive and directory: PCB\nBBS system drive and directory: D:\\PCB\n",
       [](auto& s) { EXPECT_EQ(s.BbsDrive, 'D'); }},
      {"missing conference file", "ConferenceFile", "nofile.@@@\rcnames.@@@\r",
       "\a\aNOFILE.@@@ cannot be located!\nPCBoard CNAMES.@@@ directory and file name: "
       "CNAMES.@@@\n",
       [](auto& s) { EXPECT_EQ(s.config.ConferenceFile, "CNAMES.@@@"); }},
      {"conference path is a directory", "ConferenceFile", "subdir\rcnames.@@@\r",
       "\a\aSUBDIR cannot be located!\n",
       [](auto& s) { EXPECT_EQ(s.config.ConferenceFile, "CNAMES.@@@"); }},
      {"modem type letter", "ModemType", "\bx\r\bd\r",
       "Modem Type (D,H or F): X\nModem Type (D,H or F): D\n",
       [](auto& s) { EXPECT_EQ(s.ModemType, 'D'); }},
      {"speed without a uart test", "PortSpeed", "\b\b\b\b38400\r\rn",
       "Maximum BPS rate for modem: 38400\nSpeed to fast for your uart.  Use 19200 for max "
       "bps.\nMaximum BPS rate for modem: 19200\n"
       "Do you want to 'LOCK' the comm port at this speed? [Y] \n",
       [](auto& s) {
         // Without a UART test 38400 is lowered to 19200 and the speed asked again. The second
         // Enter accepts that value, and n declines the lock.
         EXPECT_EQ(s.config.PortSpeed, 19200);
         EXPECT_FALSE(s.config.PortLocked);
       }},
      {"4800 is taken", "PortSpeed", "\b\b\b\b4800\r", "",
       [](auto& s) {
         // These keys hold no answer to the lock question, which must not appear at 4800; if it
         // did, it would swallow a key of the next field.
         EXPECT_EQ(s.config.PortSpeed, 4800);
         EXPECT_FALSE(s.config.PortLocked);
       }},
      {"the name SYSOP", "SysopName", "sysop\r\b\b\b\b\bjane doe\r",
       "messages: SYSOP\nEnter your name as it will appear on messages: JANE DOE\n",
       [](auto& s) { EXPECT_EQ(s.config.SysopName, "JANE DOE"); }},
      {"phone digit groups", "VoicePhone", "555\r0100123\r", "Voice phone number: (555)010-0123\n",
       [](auto& s) { EXPECT_EQ(s.config.VoicePhone, "(555)010-0123"); }},
      {"gmt range", "Gmt", "\b-13\r \b\b\b12\r", "(F1=Help): 12\n",
       [](auto& s) { EXPECT_EQ(s.config.GmtFactor, 12); }},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform platform;
    ProbeKeyboard keys;
    platform.platform().keyboard = &keys;
    keys.PushText(Script(With(FreshAnswers(), c.field, c.keys)));
    InstallSettings s;
    FormServices services;
    ASSERT_EQ(RunProgram([&] {
                InstallForm(platform.screen(), keys, &s, services);
                return 0;
              }),
              0)
        << platform.output();
    EXPECT_FALSE(keys.KeyPressed());
    // An empty text is found in any output, so searching for it would prove nothing.
    if (!c.shown.empty()) {
      EXPECT_NE(platform.output().find(c.shown), std::string::npos) << platform.output();
    }
    c.check(s);
  }
}

TEST_F(FormTest, UartTestAllowsHighSpeedsAndFindsMissingPorts) {
  uart_ = 0x03;
  auto answers = With(FreshAnswers(), "CheckUart", "y");
  // Four Backspaces clear the prefilled 2400. The first Enter ends the speed, and the second takes
  // Y, the default of the lock question.
  answers = With(answers, "PortSpeed", "\b\b\b\b38400\r\r");
  ASSERT_EQ(RunForm(Script(answers)), 0) << out();
  EXPECT_TRUE(Shows("Check UART Type? [Y] \n16550A UART detected.\n"));
  EXPECT_EQ(settings_.UartType, 3);
  EXPECT_EQ(settings_.config.PortSpeed, 38400);
  EXPECT_TRUE(settings_.config.PortLocked);
  EXPECT_EQ(uart_ports_, std::vector<int>{2});

  TestPlatform platform;
  ProbeKeyboard keys;
  platform.platform().keyboard = &keys;
  uart_ = 0xFF;
  uart_ports_.clear();
  // No UART on COM2: back to the port question; COM4, no test.
  keys.PushText(Script(With(FreshAnswers(), "CheckUart", "y\b4\rn")));
  // Cleared so that the port and the UART type of the first run cannot carry over into this one.
  settings_ = {};
  FormServices services;
  services.detect_uart = [this](int port) {
    uart_ports_.push_back(port);
    return uart_;
  };
  ASSERT_EQ(RunProgram([&] {
              InstallForm(platform.screen(), keys, &settings_, services);
              return 0;
            }),
            0);
  EXPECT_NE(platform.output().find("No com port at that address!\nCommunications Port number: "
                                   "4\n"),
            std::string::npos)
      << platform.output();
  EXPECT_EQ(settings_.config.ComPort, 4);
  // Declining the test for COM4 must leave 0 here, not the 0xFF reported for COM2.
  EXPECT_EQ(settings_.UartType, 0);
}

TEST_F(FormTest, WamInterfaceSkipsTheConferenceQuestions) {
  auto answers = With(FreshAnswers(), "Wam", "y");
  // With a WAM interface the two conference questions are left out, so their keys must go too;
  // otherwise the port question would read them.
  answers = With(answers, "ConferenceChoice", "");
  answers = With(answers, "ConferenceFile", "");
  ASSERT_EQ(RunForm(Script(answers)), 0) << out();
  EXPECT_TRUE(settings_.WamInterface);
  // Matching across the line break shows that the port question follows at once.
  EXPECT_TRUE(Shows("Are you using a WAM Format Interface? [N] Y\nCommunications Port"));
  EXPECT_EQ(settings_.config.ConferenceFile, "");
}

TEST_F(FormTest, ProDoorChoiceAsksForTheConfinfoFile) {
  // The choice opens with 1 in the field, so Backspace has to remove it before 2 fits.
  auto answers = With(FreshAnswers(), "ConferenceChoice", "\b2\r");
  answers = With(answers, "ConferenceFile", "confinfo\r");
  ASSERT_EQ(RunForm(Script(answers)), 0) << out();
  EXPECT_EQ(settings_.ConferenceChoice, 2);
  EXPECT_TRUE(Shows("PRODOOR system directory and CONFINFO file name: CONFINFO\n"));
}

TEST_F(FormTest, F1ShowsTheFieldsTopicOrNothing) {
  // F1 first on every field named; fields without a topic keep their line.
  std::vector<install_test::Answer> answers = FreshAnswers();
  for (const char* field : {"SystemId", "SystemName", "ConferenceChoice", "CheckUart", "ModemType",
                            "ZipCode", "TagComment", "Tone"}) {
    for (auto& a : answers) {
      // ESC is added just for the two fields that have a topic, where it closes the help window.
      // On the others no window opens and ESC would reach the question itself, which in a text
      // field brings up the abort question.
      if (a.field == field)
        a.keys = std::string(kF1) +
                 (a.field == "TagComment" || a.field == "Tone" ? std::string(kEsc) : "") + a.keys;
    }
  }
  ASSERT_EQ(RunForm(Script(answers)), 0) << out();
  for (const char* line :
       {"SystemId: MYBBS\n", "System Name: My Board\n", "CONFINFO :  1\n",
        "Check UART Type? [Y] \n\n", "Modem Type (D,H or F): H\n", "      Zip Code: 00000\n"}) {
    // A bell would stand between prompt and value, so the match for SystemId also shows that F1 is
    // ignored silently there.
    EXPECT_TRUE(Shows(line)) << line;
  }
  EXPECT_TRUE(Shows("Message Tag Comment\nThis is the comment that will appear on every message"));
  EXPECT_TRUE(Shows("[Lamplight BBS - Anytown, ST  (555)555-0142]"));
  EXPECT_TRUE(Shows("Tone Dial\nSome systems require a pulse dialing command."));
  // The question is put again after the window closes, so it appears twice: first followed by the
  // help text, then with its answer.
  EXPECT_TRUE(Shows("Use TONE dial (i.e. ATDT)? [Y] \nTone Dial"));
  EXPECT_TRUE(Shows("Use TONE dial (i.e. ATDT)? [Y] N\n"));
  EXPECT_PRED2(SameSettings, settings_, FreshSettings());
}

TEST_F(FormTest, EscapeOffersToAbandonTheInstallation) {
  // "No" goes back to the same field; "Yes" ends with 99.
  const std::string keys = Script(With(
      FreshAnswers(), "HubId", "big" + std::string(kEsc) + "n" + "hub" + std::string(kEsc) + "y"));
  // The keys are used up to the y, and the answers to later fields stay in the queue, so leftover
  // keys are normal here. After the n, "hub" is added to the BIG still in the field.
  EXPECT_EQ(RunForm(keys), 99);
  EXPECT_TRUE(
      Shows("Enter HubId that you are calling: BIG\nAbort installation?  [N] \n"
            "Enter HubId that you are calling: BIGHUB\nAbort installation?  [N] \n"
            "Installation aborted!\n"))
      << out();
}

}  // namespace
}  // namespace qp
