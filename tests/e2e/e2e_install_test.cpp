// Install run as a program: keys piped into standard input, and once in a
// real terminal (tmux) when tmux is there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/program_runner.h"
#include "support/tmux_pane.h"

namespace qp::e2e {
namespace {

// One pass of the form for a new node (WAM no, CNAMES.@@@, COM2, no UART
// test, modem H, 2400, pulse dial), the confirmation and the final key.
const char* const kAnswers[] = {
    "mybbs\r",
    "My Board\r",
    "123\r",
    "\r",
    "d:\\pcb\r",
    "board.bat\r",
    "n",
    "\r",
    "cnames.@@@\r",
    "\b2\r",
    "n",
    "\bh\r",
    "\r",
    "\r",
    "\b\b45\r",
    "\r",
    "bighub\r",
    "1-555-0100\r",
    "n",
    "jane doe\r",
    "\b-5\r",
    "A small test system\r",
    "5550100123\r",
    "5550100124\r",
    "1 Main Street\r",
    "Anytown\r",
    "st\r",
    "00000\r",
    "\r",
};

std::string AllAnswers() {
  std::string keys;
  for (const char* a : kAnswers) keys += a;
  return keys;
}

const char* const kBatchFiles[] = {"EV_NODE.BAT", "EV_HUB.BAT",  "AC_NODE1.BAT", "CALLSEND.BAT",
                                   "BUILD.BAT",   "PACKET.BAT",  "DC_HUB.BAT",   "AC_HUB.BAT",
                                   "DC_NODE.BAT", "AC_NODE2.BAT"};

// The NETMAIL.SYS that FormCtl, found beside Install, made from Install's
// four parameters: system id, hub id, hub phone and protocol at their offsets.
void ExpectFormCtlMadeTheRecord(const TempDir& dir) {
  const std::string sys = dir.Read("NETMAIL.SYS");
  ASSERT_EQ(sys.size(), 500u);
  EXPECT_EQ(sys.substr(0, 6), "\x05MYBBS");
  EXPECT_EQ(sys.substr(9, 7),
            "\x06"
            "BIGHUB");
  EXPECT_EQ(sys.substr(39, 12), "\x0bP1-555-0100");
  EXPECT_EQ(sys.substr(150, 2), "\x01Z");
  EXPECT_EQ(sys.substr(34, 2), std::string(2, '\0')) << "StartCall left for AxleCall";
}

RunResult RunInstall(const TempDir& dir, const TempDir& bin, const std::string& keys) {
  RunOptions options;
  // env(1) puts the stand-in's directory first on PATH for Install.
  options.args = {"PATH=" + bin.path() + ":/usr/bin:/bin", ProgramPath("install")};
  options.stdin_data = keys;
  options.cwd = dir.path();
  return Run("/usr/bin/env", options);
}

TEST(InstallE2E, PipedKeysInstallASystem) {
  TempDir dir, bin;
  dir.Write("CNAMES.@@@", "conferences\r\n");
  const RunResult r = RunInstall(dir, bin, AllAnswers() + "y\r");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "escape sequences in piped output";
  EXPECT_TRUE(r.out.starts_with("Install - Quillpost Installation V1.8\n")) << r.out;
  EXPECT_NE(r.out.find("SystemId: MYBBS\n"), std::string::npos);
  EXPECT_NE(r.out.find("Press <ENTER> to continue\n"), std::string::npos);
  EXPECT_TRUE(dir.Exists("NETMAIL.CNF"));
  EXPECT_TRUE(dir.Read("NETMAIL.CNF").starts_with("VERSION 1.8"));
  for (const char* f : kBatchFiles) EXPECT_TRUE(dir.Exists(f)) << f;
  struct stat st;
  EXPECT_TRUE(stat(dir.File("WORK").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  ExpectFormCtlMadeTheRecord(dir);
  // FormCtl and then Update ran without a failure line (two BELs).
  EXPECT_NE(r.out.find("NETMAIL.SYS written."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Updating pointers for BIGHUB"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;
}

TEST(InstallE2E, EndOfPipedKeysEndsWith99AndWritesNothing) {
  TempDir dir, bin;
  dir.Write("CNAMES.@@@", "conferences\r\n");
  const RunResult r = RunInstall(dir, bin, "mybbs\rMy Board\r");
  EXPECT_EQ(r.exit_code, 99);
  EXPECT_TRUE(r.out.ends_with("Input ended.\n")) << r.out;
  EXPECT_FALSE(dir.Exists("NETMAIL.CNF"));
}

TEST(InstallE2E, SampleAnswerFileInstallsTheDemoNode) {
  // One answer a line: LF is Enter, and a yes/no answer is its letter alone.
  std::ifstream in(std::string(QP_SOURCE_DIR) + "/samples/install/demo_node.keys",
                   std::ios::binary);
  std::ostringstream keys;
  keys << in.rdbuf();
  ASSERT_FALSE(keys.str().empty());
  TempDir dir, bin;
  dir.Write("CNAMES.@@@", "conferences\r\n");
  const RunResult r = RunInstall(dir, bin, keys.str());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(dir.Read("EV_NODE.BAT").find("    CALL DC_NODE.BAT DEMONODE DEMOHUB 555-0100 30 Z\r\n"),
            std::string::npos);
}

// ---- a real terminal --------------------------------------------------------

TEST(InstallE2E, TerminalFormInTmux) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir, bin;
  dir.Write("CNAMES.@@@", "conferences\r\n");
  Tmux tmux("qp_install_e2e_");
  const std::string command = "cd '" + dir.path() + "' && PATH='" + bin.path() +
                              ":/usr/bin:/bin' TERM=xterm '" + ProgramPath("install") +
                              "'; echo \\$? > rc.new && mv rc.new rc; sleep 60";
  ASSERT_EQ(tmux.Do("new-session -d -s qp -x 80 -y 25 \"" + command + "\""), 0);
  ASSERT_TRUE(tmux.WaitFor("SystemId:")) << tmux.Capture();
  EXPECT_TRUE(tmux.WaitFor("Install - Quillpost Installation V1.8")) << tmux.Capture();

  tmux.Type("mybbs");
  tmux.Key("Enter");
  ASSERT_TRUE(tmux.WaitFor("System Name:")) << tmux.Capture();
  tmux.Type("My Board");
  tmux.Key("Enter");
  tmux.Type("123");
  tmux.Key("Enter");
  ASSERT_TRUE(tmux.WaitFor("Enter your message tag comment:")) << tmux.Capture();
  // F1 opens the field's help; Escape closes it.
  tmux.Key("F1");
  ASSERT_TRUE(tmux.WaitFor("Message Tag Comment")) << tmux.Capture();
  ASSERT_TRUE(tmux.WaitFor("This is the comment that will appear")) << tmux.Capture();
  tmux.Key("Escape");
  // The next key only once the help window has gone: Esc and Enter sent
  // together could read as one escape sequence.
  ASSERT_TRUE(tmux.WaitGone("This is the comment that will appear")) << tmux.Capture();
  tmux.Key("Enter");
  ASSERT_TRUE(tmux.WaitFor("BBS system drive and directory:")) << tmux.Capture();

  // The rest of the answers, then the confirmation.
  std::string rest;
  for (size_t i = 4; i < sizeof kAnswers / sizeof kAnswers[0]; ++i) rest += kAnswers[i];
  rest += "y";
  tmux.Answer(rest);
  ASSERT_TRUE(tmux.WaitFor("Press <ENTER> to continue")) << tmux.Capture();
  EXPECT_TRUE(tmux.WaitFor("Installation has been completed!")) << tmux.Capture();
  tmux.Key("Enter");
  // rc appears whole (written under another name, then renamed).
  for (int i = 0; i < 200 && !dir.Exists("rc"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dir.Read("rc"), "0\n");
  for (const char* f : kBatchFiles) EXPECT_TRUE(dir.Exists(f)) << f;
  ExpectFormCtlMadeTheRecord(dir);
}

}  // namespace
}  // namespace qp::e2e
