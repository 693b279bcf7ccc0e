/*
 * Runs InstallMain from start to finish on scripted keystrokes and checks what it leaves behind:
 * exit status, screen text, configuration file, batch files and started programs. A test takes the
 * answers from FreshAnswers, changes them through With, joins them with Script and appends the
 * confirmation and the last Enter. The fixture's Install() queues that text and runs the program
 * on it. The keys must match the questions exactly, because one question more or less shifts every
 * later answer. File errors are provoked by a directory in a file's place or by the fault counters
 * in dosfs, and end with status 99.
 */
#include "install/install_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/config.h"
#include "install_test_support.h"
#include "platform/dosfs.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

using install_test::FreshAnswers;
using install_test::kEsc;
using install_test::Script;
using install_test::With;
using testing::CurrentTempDir;

// AC_NODE1.BAT and AC_NODE2.BAT do not appear in the progress text that the first test compares,
// so in that test only this list covers them.
constexpr const char* kBatchFiles[] = {"EV_NODE.BAT", "EV_HUB.BAT",  "AC_NODE1.BAT", "CALLSEND.BAT",
                                       "BUILD.BAT",   "PACKET.BAT",  "DC_HUB.BAT",   "AC_HUB.BAT",
                                       "DC_NODE.BAT", "AC_NODE2.BAT"};

using Started = TestPlatform::Started;

// GoogleTest builds a new fixture object for each test, so directories, environment, queued keys
// and recorded program starts do not carry over from one test to the next.
class InstallMainTest : public ::testing::Test {
 protected:
  // bin_ must be constructed before platform_, because its path goes into PATH. Members are
  // initialised in the order of their declaration, so bin_ has to stay above platform_ in the
  // class.
  InstallMainTest() : platform_({}, {"PATH=" + bin_.path()}) {
    dir_.Write("CNAMES.@@@", "conferences");
    for (const char* p : {"formctl", "update"}) {
      bin_.Write(p, "#!/bin/sh\n");
      chmod((bin_.path() + "/" + p).c_str(), 0755);
    }
    // The batch files and WORK are expected in the current directory, so dir_ is made current
    // here, after both temporary directories exist.
    std::filesystem::current_path(dir_.path());
  }
  // Faults are armed through free functions and are not held by the fixture, so without this reset
  // one test's faults could strike the next.
  ~InstallMainTest() override { dosfs::faults::Reset(); }

  // Queues the whole key text, runs Install to its end and returns the exit status. Whatever the
  // program is to find, such as CONFIG or an existing NETMAIL.CNF, must be in place before the
  // call.
  int Install(std::string_view keys, uint16_t dos_version = kHostDosVersion) {
    platform_.keyboard().PushText(keys);
    InstallOptions options;
    options.dos_version = dos_version;
    options.program_dir = bin_.path();
    platform_.set_start_result(1);  // a failing program does not stop Install
    return RunProgram([&] { return InstallMain(platform_.platform(), options); });
  }
  bool Shows(std::string_view text) const {
    return platform_.output().find(text) != std::string::npos;
  }
  std::string out() const { return platform_.output(); }
  const std::vector<Started>& started() const { return platform_.started(); }

  CurrentTempDir bin_;
  CurrentTempDir dir_;  // the current directory
  TestPlatform platform_;
};

// Answers "Are these values correct?", whose default is N, so an Enter would not accept the form.
// The single key is enough; no Enter follows it.
const std::string kConfirm = "y";
// Answers the closing "Press <ENTER> to continue".
const std::string kFinalKey = "\r";

TEST_F(InstallMainTest, NewInstallationWritesEverythingAndStartsFormCtlAndUpdate) {
  ASSERT_EQ(Install(Script(FreshAnswers()) + kConfirm + kFinalKey), 0) << out();

  NetmailConfig c;
  ASSERT_EQ(RunProgram([&] { return LoadNetmailConfig(&c); }), 0);
  EXPECT_EQ(c.SystemName, "My Board");
  // The answer typed was 123; it reads back from the file filled with zeros to five digits.
  EXPECT_EQ(c.NodeAddress, "00123");
  EXPECT_EQ(c.ConferenceFile, "CNAMES.@@@");
  EXPECT_EQ(c.ConferenceKind, 1);
  EXPECT_EQ(c.ComPort, 2);
  EXPECT_EQ(c.PortSpeed, 2400);
  EXPECT_EQ(c.SysopName, "JANE DOE");
  // The ten digits typed, 5550100123, are stored with the punctuation of a phone number.
  EXPECT_EQ(c.VoicePhone, "(555)010-0123");
  EXPECT_EQ(c.State, "ST");
  EXPECT_EQ(c.GmtFactor, -5);
  EXPECT_EQ(c.NodeListComment, "A small test system");

  for (const char* f : kBatchFiles) EXPECT_TRUE(dir_.Exists(f)) << f;
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/WORK"));
  const std::string cd = "    CD " + dosfs::DosCurrentDir() + "\r\n";
  EXPECT_NE(dir_.Read("EV_HUB.BAT").find(cd), std::string::npos);
  // The line is put together from converted answers: both ids in capitals, a P before the phone
  // number because Tone was answered n, the time-out of 45, then the protocol.
  EXPECT_NE(dir_.Read("EV_NODE.BAT").find("    CALL DC_NODE.BAT MYBBS BIGHUB P1-555-0100 45 Z\r\n"),
            std::string::npos);

  // The vectors are compared whole, so an extra program, a missing one or the reverse order fails
  // as well.
  const std::vector<Started> want = {
      {bin_.path() + "/formctl", {"MYBBS", "BIGHUB", "P1-555-0100", "Z"}},
      {bin_.path() + "/update", {}},
  };
  EXPECT_EQ(started(), want);
  EXPECT_TRUE(
      out().starts_with("Install - Quillpost Installation V1.8\n"
                        "Quillpost Mail Network Software\nSystemId: "))
      << out();
  // This is one unbroken string, so it also checks the order of the steps, the banner repeated
  // after the confirmation and that no other output comes between the lines.
  EXPECT_TRUE(
      Shows("Are these values correct?  [N] \nInstall - Quillpost Installation V1.8\n"
            "Installing Quillpost!\n\nCreating Configuration file...\n"
            "Creating WORK directory...\n"
            "Installing event based batch files (EV_NODE.BAT, EV_HUB.BAT)...\n"
            "Installing Communications Batch Files (DC_NODE.BAT, DC_HUB.BAT, "
            "AC_HUB.BAT)...\n"
            "Installing Utilitiy Batch File (CALLSEND.BAT, BUILD.BAT, PACKET.BAT)...\n"
            "Executing FORMCTL.EXE...\nExecuting UPDATE\n\n"
            "NODES: Use the CALLSEND.BAT or EV_NODE.BAT file created in this directory to\n"
            "       call your hub.  Install these files in your current event batch file.\n\n"
            "HUBS:  Use EV_HUB.BAT file created in this directory to have your system run\n"
            "       in \"hub\" mode.  Install this file in your current event batch file.\n\n"
            "Installation has been completed!\n\nPress <ENTER> to continue\n"))
      << out();
}

// An upgrade still writes the batch files but starts neither program. The second half uses a
// platform of its own, so its keys, output and started programs are separate from the first run's.
TEST_F(InstallMainTest, UpgradeStartsNoProgramAndWamUpdateNamesTheHub) {
  ASSERT_EQ(Install(Script(With(FreshAnswers(), "Upgrade", "y")) + kConfirm + kFinalKey), 0);
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(dir_.Exists("AC_NODE2.BAT"));
  EXPECT_TRUE(Shows("Installation has been completed!"));

  TestPlatform platform({}, {"PATH=" + bin_.path()});
  // With Wam answered y the form skips both conference questions. Their keys are emptied, since
  // otherwise the two leftover answers would go to the questions that follow.
  platform.keyboard().PushText(
      Script(With(With(With(FreshAnswers(), "Wam", "y"), "ConferenceChoice", ""), "ConferenceFile",
                  "")) +
      kConfirm + kFinalKey);
  InstallOptions options;
  options.program_dir = bin_.path();
  ASSERT_EQ(RunProgram([&] { return InstallMain(platform.platform(), options); }), 0);
  const std::vector<Started>& started = platform.started();
  ASSERT_EQ(started.size(), 2u);
  // Entry 0 is formctl. For a WAM node update gets the hub id as its argument, while the first
  // test expects it to get none.
  EXPECT_EQ(started[1], (Started{bin_.path() + "/update", {"BIGHUB"}}));
  EXPECT_NE(platform.output().find("Executing UPDATE BIGHUB\n"), std::string::npos);
}

TEST_F(InstallMainTest, NoRunsTheFormAgainWithTheAnswersKept) {
  std::string second;
  // In the second pass an Enter accepts the answer kept from the first. Wam, CheckUart and Tone
  // are given an explicit key instead.
  for (const auto& a : FreshAnswers()) {
    second +=
        a.field == "Wam" || a.field == "CheckUart" ? a.keys : (a.field == "Tone" ? "y" : "\r");
  }
  ASSERT_EQ(Install(Script(FreshAnswers()) + "n" + second + kConfirm + kFinalKey), 0) << out();
  EXPECT_TRUE(Shows("Are these values correct?  [N] \nSystemId: MYBBS\n"));
  NetmailConfig c;
  ASSERT_EQ(RunProgram([&] { return LoadNetmailConfig(&c); }), 0);
  EXPECT_EQ(c.Street, "1 Main Street");
  EXPECT_NE(dir_.Read("BUILD.BAT").size(), 0u);
  // The kept number already carries its P from the first pass. Answering y to Tone this time must
  // neither double the P nor remove it.
  EXPECT_EQ(started().at(0).args.at(2), "P1-555-0100");
}

TEST_F(InstallMainTest, DefaultsComeFromTheExistingConfigurationFile) {
  // CONFIG names the file; it is read for the defaults and written again.
  mkdir((dir_.path() + "/CFG").c_str(), 0755);
  // The lower-case DOS path leads to the CFG directory made above. It must be set before
  // SaveNetmailConfig, which is given no path and would otherwise not write to this file.
  platform_.platform().env.Set("CONFIG", "cfg\\other.cnf");
  NetmailConfigValues old;
  old.config.SystemName = "Old Name";
  old.config.NodeAddress = "77";
  old.config.TagComment = "[Old tag]";
  old.config.BbsDirectory = "E:\\BBS";
  old.config.ConferenceFile = "CNAMES.@@@";
  old.config.ComPort = 2;
  old.config.PortSpeed = 9600;
  old.config.PortLocked = true;
  old.config.ModemInit = "ATZ";
  old.config.EchoPrivate = false;
  old.config.SysopName = "OLD SYSOP";
  old.config.VoicePhone = "(555)555-0001";
  old.config.DataPhone = "(555)555-0002";
  old.config.Street = "2 Side St";
  old.config.City = "Oldtown";
  old.config.State = "OT";
  old.config.ZipCode = "11111";
  old.config.GmtFactor = 3;
  old.config.NodeListComment = "Old comment";
  ASSERT_EQ(RunProgram([&] {
              SaveNetmailConfig(old);
              return 0;
            }),
            0);
  std::string keys;
  for (const auto& a : FreshAnswers()) {
    // SystemId, BbsCommand, HubId and HubPhone are fields of InstallSettings, not of
    // NetmailConfig, so the old values saved above hold nothing for them. SystemName and
    // NodeAddress do have old values and are typed again to show that a new entry wins.
    if (a.field == "SystemId" || a.field == "SystemName" || a.field == "NodeAddress" ||
        a.field == "BbsCommand" || a.field == "HubId" || a.field == "HubPhone") {
      keys += a.keys;
    } else if (a.field == "Wam" || a.field == "CheckUart") {
      keys += a.keys;
    } else if (a.field == "PortSpeed") {
      // The lock is a second question that the 2400 of FreshAnswers does not bring up. With only
      // one Enter here, each later answer would land one question too early.
      keys += "\r\r";  // 9600 is kept and so is the lock
    } else {
      keys += a.field == "Tone" ? "y" : "\r";
    }
  }
  ASSERT_EQ(Install(keys + kConfirm + kFinalKey), 0) << out();
  // The new values must go back to the file CONFIG names, not to the default name in the current
  // directory.
  EXPECT_FALSE(dir_.Exists("NETMAIL.CNF"));
  NetmailConfig c;
  ASSERT_EQ(RunProgram([&] { return LoadNetmailConfig(&c); }), 0);
  EXPECT_EQ(c.SystemName, "My Board");  // entered anew
  EXPECT_EQ(c.TagComment, "[Old tag]");
  EXPECT_EQ(c.BbsDirectory, "E:\\BBS");
  EXPECT_EQ(c.PortSpeed, 9600);
  EXPECT_TRUE(c.PortLocked);
  EXPECT_EQ(c.ModemInit, "ATZ");
  EXPECT_TRUE(c.EchoPrivate);  // the question's own default is Y
  EXPECT_EQ(c.SysopName, "OLD SYSOP");
  EXPECT_EQ(c.DataPhone, "(555)555-0002");
  EXPECT_EQ(c.City, "Oldtown");
  EXPECT_EQ(c.ZipCode, "11111");
  EXPECT_EQ(c.GmtFactor, 3);
  EXPECT_EQ(c.NodeListComment, "Old comment");
  // The kept BbsDirectory supplies both lines: its drive letter gives the change of drive, the
  // whole path the CD.
  EXPECT_NE(dir_.Read("EV_HUB.BAT").find("    E:\r\n    CD E:\\BBS\r\n"), std::string::npos);
}

// The version is checked before any question is asked, so the queued answers stay unread and no
// confirmation key is needed.
TEST_F(InstallMainTest, AWrongVersionLineStopsBeforeTheForm) {
  dir_.Write("NETMAIL.CNF", "VERS 1.8\r\n");
  EXPECT_EQ(Install(Script(FreshAnswers())), 99);
  EXPECT_TRUE(Shows("\a\aIncompatible version of NETMAIL.CNF!\n")) << out();
  EXPECT_FALSE(Shows("SystemId:"));
}

// Esc in the City field followed by y gives up the form. Many answers have been entered by then,
// yet nothing is on disk, because writing starts only after the final confirmation.
TEST_F(InstallMainTest, AbandonedFormWritesNothing) {
  EXPECT_EQ(Install(Script(With(FreshAnswers(), "City", std::string(kEsc) + "y"))), 99);
  EXPECT_TRUE(Shows("Installation aborted!\n"));
  EXPECT_FALSE(dir_.Exists("NETMAIL.CNF"));
  EXPECT_FALSE(dir_.Exists("WORK"));
  EXPECT_TRUE(started().empty());
}

// For this lower version number the call in CALLSEND.BAT must go through %COMSPEC% /C.
TEST_F(InstallMainTest, OlderDosCallsThroughTheCommandProcessor) {
  ASSERT_EQ(Install(Script(FreshAnswers()) + kConfirm + kFinalKey, 0x0314), 0);
  EXPECT_NE(dir_.Read("CALLSEND.BAT").find("     %COMSPEC% /C DC_NODE MYBBS "), std::string::npos);
}

// With both scripts gone from the program directory and from PATH, Install still announces each
// program and ends with 0, but starts nothing.
TEST_F(InstallMainTest, ProgramsThatAreNowhereAreSkipped) {
  std::filesystem::remove(bin_.path() + "/formctl");
  std::filesystem::remove(bin_.path() + "/update");
  ASSERT_EQ(Install(Script(FreshAnswers()) + kConfirm + kFinalKey), 0);
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(Shows("Executing FORMCTL.EXE...\nExecuting UPDATE\n"));
}

TEST_F(InstallMainTest, UartCheckReadsThePlatformsPortsAndAPlatformWithoutPortsHasNone) {
  // COM1 of the test platform has a UART; COM2 answers nothing, so the form
  // asks again and COM1 is taken.
  const auto answers = With(With(FreshAnswers(), "ComPort", "\b2\r"), "CheckUart", "y\b1\ry");
  ASSERT_EQ(Install(Script(answers) + kConfirm + kFinalKey), 0) << out();
  EXPECT_TRUE(
      Shows("No com port at that address!\nCommunications Port number: 1\n"
            "Check UART Type? [Y] \n16550A UART detected.\n"))
      << out();

  CurrentTempDir fresh;  // no NETMAIL.CNF with the first run's answers
  fresh.Write("CNAMES.@@@", "conferences");
  TestPlatform platform({}, {"PATH=" + bin_.path()});
  platform.platform().ports = nullptr;
  // With no ports object the check of COM2 fails in the same way. The form then takes 3 as the new
  // port, and n declines a second check.
  platform.keyboard().PushText(Script(With(FreshAnswers(), "CheckUart", "y\b3\rn")) + kConfirm +
                               kFinalKey);
  ASSERT_EQ(RunProgram([&] { return InstallMain(platform.platform()); }), 0);
  EXPECT_NE(platform.output().find("No com port at that address!\n"), std::string::npos);
}

// Arguments are split at blanks only: "MY ID" becomes two words, and "1;touch x" becomes "1;touch"
// and "x", with the semicolon kept as an ordinary character.
TEST(ProgramCalls, ParametersAreTheWordsOfTheCommandLineWithNoShell) {
  InstallSettings s;
  s.SystemId = "MY ID";
  s.HubId = "HUB";
  s.HubPhone = "1;touch x";
  s.TransferProtocol = "Z";
  const ProgramCall formctl = FormCtlCall(s, "/nonexistent");
  EXPECT_EQ(formctl.args, (std::vector<std::string>{"MY", "ID", "HUB", "1;touch", "x", "Z"}));
  EXPECT_EQ(UpdateCall(s, "/nonexistent").program, "");  // Update only from beside Install
  s.WamInterface = true;
  EXPECT_EQ(UpdateCall(s, "/nonexistent").args, std::vector<std::string>{"HUB"});
}

// The two lists pin down the order of writing: files in written come before the blocked one, files
// in missing would come after it.
struct BlockedCase {
  std::string blocked;  // a directory in the way of this file
  std::string message;
  std::vector<std::string> written;
  std::vector<std::string> missing;
};

TEST_F(InstallMainTest, AFileThatCannotBeWrittenEndsWith99AndKeepsWhatWasWritten) {
  const BlockedCase cases[] = {
      {"NETMAIL.CNF", "Error OPENING NETMAIL.CNF", {}, {"WORK", "EV_NODE.BAT"}},
      {"EV_NODE.BAT", "Error opening EV_NODE.BAT!", {"NETMAIL.CNF", "WORK"}, {"EV_HUB.BAT"}},
      {"PACKET.BAT",
       "Error creating PACKET.BAT",
       {"EV_HUB.BAT", "CALLSEND.BAT", "BUILD.BAT"},
       {"DC_HUB.BAT"}},
      {"AC_NODE2.BAT", "Error creating AC_NODE2.BAT!", {"DC_NODE.BAT"}, {}},
  };
  for (const BlockedCase& c : cases) {
    SCOPED_TRACE(c.blocked);
    // Each case gets an empty directory, so a file left by the case before cannot satisfy the
    // checks on written or upset those on missing.
    CurrentTempDir dir;
    dir.Write("CNAMES.@@@", "conferences");
    // A directory of the same name makes opening the file for writing fail whatever rights the
    // user running the tests has.
    mkdir((dir.path() + "/" + c.blocked).c_str(), 0755);
    TestPlatform platform({}, {"PATH=" + bin_.path()});
    platform.keyboard().PushText(Script(FreshAnswers()) + kConfirm + kFinalKey);
    EXPECT_EQ(RunProgram([&] { return InstallMain(platform.platform()); }), 99);
    EXPECT_NE(platform.output().find("\a\a" + c.message + "\n"), std::string::npos)
        << platform.output();
    for (const std::string& f : c.written) EXPECT_TRUE(dir.Exists(f)) << f;
    for (const std::string& f : c.missing) EXPECT_FALSE(dir.Exists(f)) << f;
    // Programs are started only after all files are written, so a failure even at AC_NODE2.BAT
    // leaves this list empty.
    EXPECT_TRUE(platform.started().empty());
  }
}

TEST_F(InstallMainTest, ReadOnlyBatchDirectoryEndsAtTheFirstBatchFile) {
  // The configuration file lives elsewhere; creating files here is refused
  // (DOS error 5), as in a read-only directory.
  CurrentTempDir config_dir;
  // The batch files are to go to dir_, so it is made current again now that config_dir exists.
  std::filesystem::current_path(dir_.path());
  platform_.platform().env.Set("CONFIG", config_dir.path() + "/NETMAIL.CNF");
  dosfs::faults::Reset();
  ASSERT_EQ(RunProgram([&] {
              SaveNetmailConfig(NetmailConfigValues{});
              return 0;
            }),
            0);
  // This is the number of creates one save of the configuration takes. Install does such a save
  // first, so its creates up to this number must succeed.
  const int config_creates = dosfs::faults::Count(dosfs::faults::Op::kCreate);
  // Counting has to start again at zero, or the creates of the trial save above would shift the
  // numbers armed below.
  dosfs::faults::Reset();
  // If a save takes one create, for example, creates 2 to 21 fail. Twenty are more than the ten
  // batch files, so no later one could slip through.
  for (int n = config_creates + 1; n <= config_creates + 20; ++n) {
    dosfs::faults::FailNth(dosfs::faults::Op::kCreate, n, 5);
  }
  EXPECT_EQ(Install(Script(FreshAnswers()) + kConfirm + kFinalKey), 99);
  EXPECT_TRUE(Shows("\a\aError opening EV_NODE.BAT!\n")) << out();
  EXPECT_TRUE(std::filesystem::exists(config_dir.path() + "/NETMAIL.CNF"));
  EXPECT_FALSE(dir_.Exists("EV_NODE.BAT"));
}

}  // namespace
}  // namespace qp
