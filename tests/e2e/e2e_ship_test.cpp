// The front command scripts/quillpost in an installed layout of its own: a fake prefix with
// the script in bin/, stub programs in libexec/quillpost/ that record how they were started,
// and the manual pages in share/man/. Checks that programs get their arguments unchanged and
// that every way of asking for help shows a page without starting the program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace fs = std::filesystem;

using qp::e2e::RunOptions;
using qp::e2e::RunResult;
using qp::e2e::TempDir;

namespace {

// Each name here gets a stub in the fixture and must have its own line in the help output, so a
// name added here is checked in both places. Spell them in lower case: they serve as file names in
// libexec and as patterns for the help text.
const std::vector<std::string> kPrograms = {
    "axlecall", "leafcall", "update",   "peekpost", "queryctl", "showctl",  "install", "prunedup",
    "formctl",  "crcgen",   "crccheck", "qpnode",   "qpline",   "qpreplay", "qpmodem"};
// The pages of files and settings that `quillpost help` shows too.
const std::vector<std::string> kFilePages = {"netmail.cnf", "netmail.sys", "quillpost-files",
                                             "qpmodem-hub.conf"};

// A file that cannot be opened yields an empty string rather than an error, so callers have to
// check for empty themselves.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Captures the digits and dots after "project(quillpost VERSION ", so "project(quillpost VERSION
// 2.3.4)" gives "2.3.4"; no match gives an empty string. The text is held in a named string
// because the match results point into it.
std::string ProjectVersion() {
  std::smatch m;
  std::string top = ReadFile(fs::path(QP_SOURCE_DIR) / "CMakeLists.txt");
  return std::regex_search(top, m, std::regex(R"(project\(quillpost VERSION ([0-9.]+))"))
             ? m[1].str()
             : "";
}

// Every test gets a fresh prefix, built by SetUp. Front runs the script inside it, and Started
// then tells from the log whether a stub ran and with what.
class FrontCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path prefix = dir_.path();
    // copy_file does not create missing directories, so bin/ has to exist first.
    fs::create_directories(prefix / "bin");
    // The front command as the build installs it, its version filled in.
    fs::copy_file(fs::path(QP_BIN_DIR).parent_path() / "scripts/quillpost",
                  prefix / "bin/quillpost");
    fs::create_directories(prefix / "libexec/quillpost");
    // The braces send both the name and the arguments to one redirection, and ">" truncates, so
    // the log holds only the latest start. One argument per line makes a split or dropped argument
    // visible; an empty one shows as a blank line.
    for (const auto& name : kPrograms) {
      // Each stub logs its name and arguments, one per line, and exits with 26.
      dir_.Write("libexec/quillpost/" + name, "#!/bin/sh\n{ echo " + name +
                                                  "; printf '%s\\n' \"$@\"; } > \"" + LogPath() +
                                                  "\"\nexit 26\n");
      chmod(dir_.File("libexec/quillpost/" + name).c_str(), 0755);
    }
    // The extension picks the section directory: netmail.sys.5 goes to share/man/man5. Files with
    // other extensions are skipped.
    for (const auto& page : fs::directory_iterator(fs::path(QP_SOURCE_DIR) / "man")) {
      std::string ext = page.path().extension().string();
      if (ext != ".1" && ext != ".5" && ext != ".8") continue;
      fs::path dest = prefix / "share/man" / ("man" + ext.substr(1));
      fs::create_directories(dest);
      fs::copy_file(page.path(), dest / page.path().filename());
    }
  }

  RunResult Front(std::vector<std::string> args, std::vector<std::string> env = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.cwd = dir_.path();
    return qp::e2e::Run(dir_.File("bin/quillpost"), options);
  }

  std::string LogPath() const { return dir_.File("started.log"); }
  // What the stub that ran logged ("" when no program was started).
  std::string Started() const { return dir_.Read("started.log"); }

  TempDir dir_;
};

TEST_F(FrontCommand, VersionIsTheProjectVersion) {
  // Stops here if the version could not be read, as the comparison below would otherwise be
  // against an empty version.
  ASSERT_FALSE(ProjectVersion().empty());
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    RunResult r = Front({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "quillpost " + ProjectVersion() + "\n");
  }
}

TEST_F(FrontCommand, HelpListsEveryProgramWithASummary) {
  for (const char* flag : {"--help", "-h", "help"}) {
    SCOPED_TRACE(flag);
    RunResult r = Front({flag});
    EXPECT_EQ(r.exit_code, 0);
    // The line start, two-space indent and following lower-case word are all part of the pattern,
    // so a name merely mentioned in running text does not count as listed.
    for (const auto& name : kPrograms)
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  " + name + " +[a-z]")))
          << name << " missing from:\n"
          << r.out;
    for (const auto& name : kFilePages)
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  " + name + " +[A-Za-z]")))
          << name << " missing from:\n"
          << r.out;
  }
  // With no arguments the usage goes to standard error with exit code 2, unlike a request for
  // help, which prints to standard output and exits with 0.
  RunResult bare = Front({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("Usage: quillpost PROGRAM"), std::string::npos);
}

// Only the program name is normalised: "PeekPost.EXE" starts peekpost, while its arguments keep
// their case, backslashes, space, unexpanded "*" and even the empty last one, logged as a blank
// line. A lone "?" and "-5" are ordinary arguments here, not requests for help.
TEST_F(FrontCommand, RunsTheProgramWithItsArgumentsUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  } cases[] = {
      {{"axlecall", "45", "/CD", "/noscreen"}, "axlecall\n45\n/CD\n/noscreen\n"},
      {{"UPDATE", "/BUILD"}, "update\n/BUILD\n"},
      {{"PeekPost.EXE", "C:\\PCB\\MAIN MSGS", "*.MSG", ""},
       "peekpost\nC:\\PCB\\MAIN MSGS\n*.MSG\n\n"},
      {{"queryctl", "?"}, "queryctl\n?\n"},
      {{"prunedup", "-5"}, "prunedup\n-5\n"},
      {{"qpmodem", "--listen", "127.0.0.1:2323", "--line", "/run/x"},
       "qpmodem\n--listen\n127.0.0.1:2323\n--line\n/run/x\n"},
      {{"crccheck", "--data-only"}, "crccheck\n--data-only\n"},
      {{"crcgen", "--records", "10"}, "crcgen\n--records\n10\n"},
      {{"FORMCTL", "HUB1", "NODE7"}, "formctl\nHUB1\nNODE7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Without this, a case that started nothing would read the log of the case before it.
    fs::remove(LogPath());
    RunResult r = Front(c.args);
    EXPECT_EQ(r.exit_code, 26) << "the program's exit code is the front command's";
    EXPECT_EQ(Started(), c.logged);
  }
}

// page_name is a regular expression, hence the escaped dots. It must be followed by " - ", as on a
// page's NAME line, so the name appearing elsewhere on a page is not enough.
TEST_F(FrontCommand, AskingForHelpShowsThePageAndNeverStartsTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::string page_name;  // the NAME line of the page shown
  } cases[] = {
      {{"showctl", "--help"}, "quillpost-showctl"},
      {{"PRUNEDUP", "100", "-h"}, "quillpost-prunedup"},
      {{"prunedup", "/?"}, "quillpost-prunedup"},
      {{"axlecall", "30", "/Help"}, "quillpost-axlecall"},
      {{"install", "-?"}, "quillpost-install"},
      {{"help", "Update"}, "quillpost-update"},
      {{"help", "qpnode"}, "quillpost-qpnode"},
      {{"formctl", "--help"}, "quillpost-formctl"},
      {{"help", "crcgen"}, "quillpost-crcgen"},
      {{"qpmodem", "--listen", "0.0.0.0:1", "--help"}, "qpmodem"},
      {{"help", "quillpost"}, "quillpost"},
      {{"help", "netmail.cnf"}, "NETMAIL\\.CNF"},
      {{"help", "NETMAIL.SYS"}, "NETMAIL\\.SYS"},
      {{"help", "Quillpost-Files"}, "quillpost-files"},
      {{"help", "qpmodem-hub.conf"}, "qpmodem-NAME\\.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = Front(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n *" + c.page_name + " +- ")))
        << "no page " << c.page_name << " in:\n"
        << r.out.substr(0, 400);
    // The log is not cleared between cases, so one program started by mistake also fails the cases
    // after it.
    EXPECT_EQ(Started(), "");
  }
}

TEST_F(FrontCommand, PlainPageWhenManIsMissing) {
  // A PATH with what the script needs but no man.
  fs::path tools = fs::path(dir_.path()) / "tools";
  fs::create_directories(tools);
  for (const char* tool : {"readlink", "tr", "awk", "gzip", "cat"}) {
    // The first directory that has the tool wins; the break matters because creating the same link
    // twice would throw.
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
      if (fs::exists(std::string(dir) + tool)) {
        fs::create_symlink(std::string(dir) + tool, tools / tool);
        break;
      }
    }
  }
  RunResult r = Front({"prunedup", "--help"}, {"PATH=" + tools.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("QUILLPOST-PRUNEDUP(1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nNAME\n"), std::string::npos);
  EXPECT_NE(r.out.find("quillpost-prunedup - trim"), std::string::npos);
  EXPECT_NE(r.out.find("quillpost prunedup NumberToKeep"), std::string::npos);
  // No raw manual markup may remain: no line starting with a dot and a capital, no \f font change
  // and no \- hyphen.
  EXPECT_FALSE(std::regex_search(r.out, std::regex(R"((^|\n)\.[A-Z]|\\f|\\-)"))) << r.out;
  EXPECT_EQ(Started(), "");

  // A file's page, compressed as the build installs it.
  ASSERT_EQ(std::system(("gzip -9n " + dir_.File("share/man/man5/netmail.sys.5")).c_str()), 0);
  // gzip replaced the page with its .gz file, so only the compressed copy is left to find.
  r = Front({"help", "netmail.sys"}, {"PATH=" + tools.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("NETMAIL.SYS(5)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NETMAIL.SYS - the Quillpost system control file"), std::string::npos)
      << r.out;
}

// A page name is not a program name, so "netmail.cnf" alone is refused though "help netmail.cnf"
// works. The ".exe" ending accepted on programs is not accepted on file names.
TEST_F(FrontCommand, BadRequestsAreRefusedWithoutStartingAnything) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"postkit", "/E"}, 2, "no program named 'postkit'"},
      {{"help", "dsz"}, 2, "no program or file named 'dsz'"},
      {{"help", "netmail.cnf.exe"}, 2, "no program or file named 'netmail.cnf.exe'"},
      {{"netmail.cnf"}, 2, "no program named 'netmail.cnf'"},
      {{"--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {{"prunedup", "--keep=100"}, 2, "'--keep=100' not passed on"},
      {{"update", "/BUILD", "--noscreen"}, 2, "'--noscreen' not passed on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = Front(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Started(), "");
  }
  // Comes last because it removes a stub from the layout: a known program whose file is absent
  // gives 127, not the 2 of an unknown name.
  fs::remove(dir_.File("libexec/quillpost/showctl"));
  RunResult r = Front({"showctl"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.err.find("showctl is not installed"), std::string::npos) << r.err;
}

TEST(FrontCommandInSourceTree, FindsThePagesAndTheBuiltPrograms) {
  RunOptions options;
  options.args = {"help", "showctl"};
  RunResult r = qp::e2e::Run(std::string(QP_SOURCE_DIR) + "/scripts/quillpost", options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("quillpost-showctl"), std::string::npos);
  options.args = {"help", "qpmodem-hub.conf"};
  r = qp::e2e::Run(std::string(QP_SOURCE_DIR) + "/scripts/quillpost", options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("qpmodem-NAME.conf"), std::string::npos) << r.out;

  // QP_BUILD_DIR names the build directory, here one with a stub showctl.
  TempDir build;
  build.Write("bin/showctl", "#!/bin/sh\necho stub showctl \"$@\"\n");
  chmod(build.File("bin/showctl").c_str(), 0755);
  options.args = {"showctl", "x"};
  // Set only for this last run; the two before it use the script's own defaults.
  options.env = {"QP_BUILD_DIR=" + build.path()};
  r = qp::e2e::Run(std::string(QP_SOURCE_DIR) + "/scripts/quillpost", options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "stub showctl x\n");
}

}  // namespace
