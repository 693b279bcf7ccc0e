// Host errors while a program owns the full screen: Install's UART check on a
// COM port whose QP_COM1 names nothing, in a real terminal (tmux). The form's
// own "No com port at that address!" and its prompt stay as drawn; the line
// that names the path and the reason comes once the screen is given back.
// Beside it, the failures the programs meet with plain output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/program_runner.h"
#include "support/tmux_pane.h"

namespace qp::e2e {
namespace {

TEST(HeldDiagnostics, InstallsFormStaysIntactAndTheReasonComesAfter) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir, bin;
  dir.Write("CNAMES.@@@", "conferences\r\n");
  Tmux tmux("qp_held_diag_");
  const std::string missing = dir.File("no-such-line");
  const std::string command =
      "cd '" + dir.path() + "' && PATH='" + bin.path() + ":/usr/bin:/bin' TERM=xterm QP_COM1='" +
      missing + "' '" + ProgramPath("install") + "'; echo \\$? > rc.new && mv rc.new rc; sleep 60";
  ASSERT_EQ(tmux.Do("new-session -d -s qp -x 80 -y 25 \"" + command + "\""), 0);
  ASSERT_TRUE(tmux.WaitFor("SystemId:")) << tmux.Capture();
  // Up to the COM port: port 1, then "Check UART Type?" yes.
  tmux.Answer("mybbs\rMy Board\r123\r\rd:\\pcb\rboard.bat\rn\rcnames.@@@\r");
  ASSERT_TRUE(tmux.WaitFor("Communications Port number:")) << tmux.Capture();
  tmux.Answer("\b1\ry");
  ASSERT_TRUE(tmux.WaitFor("No com port at that address!")) << tmux.Capture();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string form = tmux.Capture();
  EXPECT_EQ(form.find("install:"), std::string::npos) << form;
  EXPECT_EQ(form.find("No such file"), std::string::npos) << form;
  EXPECT_EQ(form.find("number:!"), std::string::npos) << form;
  // The port is asked again, its prompt whole.
  const size_t no_port = form.find("No com port at that address!");
  EXPECT_NE(form.find("Communications Port number: ", no_port), std::string::npos) << form;

  // Esc, then yes: the installation ends with 99 and gives the screen back.
  tmux.Key("Escape");
  ASSERT_TRUE(tmux.WaitFor("Abort installation?")) << tmux.Capture();
  tmux.Answer("y");
  for (int i = 0; i < 200 && !dir.Exists("rc"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(dir.Read("rc"), "99\n");
  ASSERT_TRUE(tmux.WaitFor("install: COM1 is " + missing)) << tmux.Capture();
  const std::string after = tmux.Capture();
  EXPECT_LT(after.find("Installation aborted!"), after.find("install: COM1 is ")) << after;
}

TEST(HeldDiagnostics, AxleCallsScreenStaysIntactAndTheReasonComesBelowIt) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  TempDir dir;
  for (const char* f : {"NETMAIL.CNF", "NETMAIL.SYS"}) {
    RunOptions copy;
    copy.args = {std::string(QP_SOURCE_DIR) + "/samples/axlecall/" + f, dir.path()};
    ASSERT_EQ(qp::e2e::Run("/bin/cp", copy).exit_code, 0);
  }
  Tmux tmux("qp_held_diag_");
  const std::string missing = dir.File("no-such-line");
  const std::string command = "cd '" + dir.path() + "' && TERM=xterm QP_COM1='" + missing + "' '" +
                              ProgramPath("axlecall") +
                              "' 1 </dev/null; echo \\$? > rc.new && mv rc.new rc; sleep 60";
  ASSERT_EQ(tmux.Do("new-session -d -s qp -x 80 -y 25 \"" + command + "\""), 0);
  for (int i = 0; i < 200 && !dir.Exists("rc"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(dir.Exists("rc")) << tmux.Capture();
  EXPECT_EQ(dir.Read("rc"), "99\n");
  ASSERT_TRUE(tmux.WaitFor("axlecall: COM1 is " + missing)) << tmux.Capture();
  const std::string screen = tmux.Capture();
  // The title row as drawn, the line below everything the program wrote.
  EXPECT_EQ(screen.find("AxleCall - Hub Communications"), screen.find_first_not_of(" \n"))
      << screen;
  EXPECT_LT(screen.find("Error opening COM1"), screen.find("axlecall: COM1 is ")) << screen;
}

// Plain output: the line comes at once (a write) or at the failing end.
TEST(HeldDiagnostics, PlainRunsNameTheFileTheyCouldNotUse) {
  {
    SCOPED_TRACE("a conference file Install cannot find");
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    o.stdin_data = "mybbs\rMy Board\r123\r\rd:\\pcb\rboard.bat\rn\rnone.@@@\r";
    const RunResult r = qp::e2e::Run(ProgramPath("install"), o);
    EXPECT_NE(r.out.find("NONE.@@@ cannot be located!"), std::string::npos) << r.out;
    EXPECT_NE(
        r.err.find("install: NONE.@@@ (" + dir.path() + "/NONE.@@@): No such file or directory"),
        std::string::npos)
        << r.err;
  }
  {
    SCOPED_TRACE("ShowCtl without NETMAIL.SYS");
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    const RunResult r = qp::e2e::Run(ProgramPath("showctl"), o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err,
              "showctl: NETMAIL.SYS (" + dir.path() + "/NETMAIL.SYS): No such file or directory\n");
  }
  {
    SCOPED_TRACE("PeekPost's dump larger than the file size limit");
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    o.args = {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", ProgramPath("peekpost"),
              std::string(QP_SOURCE_DIR) + "/samples/msgbase/SAMPLE.PKT"};
    const RunResult r = qp::e2e::Run("/bin/sh", o);
    EXPECT_EQ(r.exit_code, 101) << r.out << r.err;
    EXPECT_NE(r.out.find("Disk write error"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("peekpost: " + dir.path() + "/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": File too large\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qp::e2e
