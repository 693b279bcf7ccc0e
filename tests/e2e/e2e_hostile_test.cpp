// The programs on what a Linux host can hold and a DOS machine could not:
// directory entries that are no 8.3 names or differ only in case, FIFOs where
// files are expected, closed standard descriptors, files the user may only
// read, and a program found on PATH.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kSamples = std::string(QP_SOURCE_DIR) + "/samples/msgbase";

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The start of a program's output, for failure messages (Update's progress
// runs to thousands of entries).
std::string Head(const std::string& out) { return out.substr(0, 600); }

int32_t Entry(const std::string& pointer_file, size_t k) {
  const auto* p = reinterpret_cast<const uint8_t*>(pointer_file.data() + 4 * k);
  return static_cast<int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// The sample hub in a fresh directory: its conferences in bbs/ (drive C:),
// the run directory (NETMAIL.SYS, node files) in run/, so that a file written
// above the run directory shows in the top directory itself.
class SampleHub final {
 public:
  SampleHub() {
    fs::copy(kSamples + "/bbs", dir_.File("bbs"), fs::copy_options::recursive);
    fs::copy(kSamples + "/NETMAIL.CNF", dir_.File("bbs/UPDATE.CNF"));
    fs::create_directory(dir_.File("run"));
    fs::copy(kSamples + "/NETMAIL.SYS", dir_.File("run/NETMAIL.SYS"));
  }

  RunOptions In(std::vector<std::string> args) const {
    RunOptions options;
    options.args = std::move(args);
    options.cwd = dir_.File("run");
    options.env = {"QP_DRIVE_C=" + dir_.File("bbs"), "CONFIG=C:\\UPDATE.CNF"};
    options.timeout_ms = 10000;
    return options;
  }

  const TempDir& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  std::string Run(const std::string& name) const { return dir_.Read("run/" + name); }

 private:
  TempDir dir_;
};

TEST(HostileHostTest, BuildModeSeesOnlyDosNodeNamesAndStaysInItsDirectory) {
  SampleHub hub;
  // Which node files the search sees, by the pointer file each one gets ("" none).
  struct NodeFile {
    std::string name;
    std::string pointer_file;
  };
  const NodeFile kNodeFiles[] = {
      {"A.NOD", "A.PTR"},      {"a.nod", ""},  // a case variant of A.NOD
      {"B.NOD", "B.PTR"},      {"good~1.nod", "GOOD~1.PTR"},
      {"A?.NOD", ""},          {"C*.NOD", ""},
      {"LONGNAME123.NOD", ""}, {".NOD", ""},
      {"B C.NOD", ""},         {"D.NOD ", ""},
      {"..\\OUT.NOD", ""},     {"a.b.nod", ""},
      {"E.NODE", ""},
  };
  std::set<std::string> expected = Entries(hub.Path("run"));
  for (const NodeFile& n : kNodeFiles) {
    hub.dir().Write("run/" + n.name, "node");
    expected.insert(n.name);
    if (!n.pointer_file.empty()) expected.insert(n.pointer_file);
  }
  for (const char* made : {"$EMAIL", "$EMAIL.NDX", "NETMAIL.LOG"}) expected.insert(made);

  const RunResult r = e2e::Run(ProgramPath("update"), hub.In({"/BUILD"}));
  ASSERT_EQ(r.exit_code, 0) << Head(r.out) << r.err;
  EXPECT_EQ(r.out.find("Error updating pointers"), std::string::npos) << Head(r.out);
  EXPECT_NE(r.out.find("Updating pointers: B.PTR\n"), std::string::npos) << Head(r.out);
  EXPECT_NE(r.out.find("Updating pointers: GOOD~1.PTR\n"), std::string::npos) << Head(r.out);

  EXPECT_EQ(Entries(hub.Path("run")), expected);
  EXPECT_EQ(Entries(hub.dir().path()), (std::set<std::string>{"bbs", "run"}));  // nothing above
  const std::string first = hub.Run("A.PTR");
  ASSERT_EQ(first.size(), 4097u * 4);
  EXPECT_EQ(Entry(first, 1), 103);
  EXPECT_EQ(hub.Run("B.PTR"), first);
  EXPECT_EQ(hub.Run("GOOD~1.PTR"), first);
}

TEST(HostileHostTest, FifoOrSocketWhereAFileBelongsFailsAtOnce) {
  struct Case {
    std::string what;
    std::string program;
    std::vector<std::string> args;
    std::string fifo;  // below the hub's directory
    int exit_code;
    std::string line;  // a line the output holds
  };
  const Case kCases[] = {
      // An unreadable base counts as empty: pointer 0, the others as usual.
      {"base", "update", {}, "bbs/PCB/GENERAL/MSGS", 0, "Updating pointers for NODE07"},
      {"packet", "peekpost", {"IN.PKT"}, "run/IN.PKT", 99, "Error opening message packet/base!"},
      {"control file",
       "queryctl",
       {"/P"},
       "run/NETMAIL.SYS",
       99,
       "\a\aUnable to read NETMAIL.SYS!"},
      // An unreadable conference list: no conferences.
      {"conference list", "update", {}, "bbs/PCB/CNAMES.@@@", 0, "Updating pointers for NODE07"},
      // An output: a FIFO would block once its buffer is full.
      {"dump file", "peekpost", {"IN.PKT"}, "run/MESSAGES.OUT", 99, "Error opening MESSAGES.OUT!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SampleHub hub;
    fs::copy(kSamples + "/SAMPLE.PKT", hub.Path("run/IN.PKT"));
    fs::remove(hub.Path(c.fifo));
    ASSERT_EQ(mkfifo(hub.Path(c.fifo).c_str(), 0644), 0);
    const RunResult r = e2e::Run(ProgramPath(c.program), hub.In(c.args));
    ASSERT_FALSE(r.timed_out) << Head(r.out);
    EXPECT_EQ(r.exit_code, c.exit_code) << Head(r.out) << r.err;
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << Head(r.out);
    if (c.program == "update") {
      const std::string pointers = hub.Run("NODE07.PTR");
      ASSERT_EQ(pointers.size(), 4097u * 4);
      EXPECT_EQ(Entry(pointers, 1), 0);
      EXPECT_EQ(Entry(pointers, 2), c.what == "base" ? 57 : 0);
    }
  }

  // A Unix socket as the packet: the same refusal.
  SampleHub hub;
  const std::string socket_path = hub.Path("run/SOCK.PKT");
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const RunResult r = e2e::Run(ProgramPath("peekpost"), hub.In({"SOCK.PKT"}));
  close(listener);
  EXPECT_EQ(r.exit_code, 99) << Head(r.out);
  EXPECT_NE(r.out.find("Error opening message packet/base!\n"), std::string::npos) << Head(r.out);
}

TEST(HostileHostTest, ClosedStandardDescriptorsReadAsEndedAndDiscard) {
  SampleHub hub;
  fs::copy(kSamples + "/SAMPLE.PKT", hub.Path("run/IN.PKT"));
  const std::string packet = hub.Run("IN.PKT");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    std::string line;  // a line the output holds when it is open
  };
  const Case kPrograms[] = {
      {"install", {}, 99, "Input ended."},
      {"update", {}, 0, "Updating pointers for NODE07"},
      {"peekpost", {"IN.PKT"}, 0, "Messages copied to MESSAGES.OUT text file."},
  };
  for (const Case& c : kPrograms) {
    for (int closed = 0; closed <= 2; ++closed) {
      SCOPED_TRACE(c.program + " with descriptor " + std::to_string(closed) + " closed");
      RunOptions options = hub.In(c.args);
      options.closed_descriptors = {closed};
      const RunResult r = e2e::Run(ProgramPath(c.program), options);
      ASSERT_FALSE(r.timed_out) << Head(r.out);
      EXPECT_EQ(r.exit_code, c.exit_code) << Head(r.out) << r.err;
      if (closed != 1) {
        EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << Head(r.out);
      }
      // Nothing meant for the screen lands in a file the program opened.
      EXPECT_EQ(hub.Run("NETMAIL.LOG").find(c.line), std::string::npos);
      EXPECT_EQ(hub.Run("IN.PKT"), packet);
      if (c.program == "update") {
        EXPECT_EQ(hub.Run("NODE07.PTR").size(), 4097u * 4);
      }
      if (c.program == "peekpost") {
        EXPECT_NE(hub.Run("MESSAGES.OUT").find("SUBJ: Meeting\r\n"), std::string::npos);
      }
    }
  }
}

// A directory on the way to `path` that other users cannot pass, or "".
std::string ClosedToOthers(const fs::path& path) {
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) return p;
    if (p == p.root_path()) break;
  }
  return "";
}

// The program copied beside the hub, where another user reaches it however
// private the checkout (and so the build) is.
std::string ProgramForOthers(const SampleHub& hub, const std::string& name) {
  const fs::path bin = hub.Path("bin");
  fs::create_directories(bin);
  fs::permissions(bin, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path copy = bin / name;
  fs::copy_file(ProgramPath(name), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  return copy.string();
}

TEST(HostileHostTest, ReadOnlyControlFileIsReadByAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tools as another user";
  SampleHub hub;
  if (const std::string closed = ClosedToOthers(fs::path(hub.dir().path()).parent_path());
      !closed.empty()) {
    GTEST_SKIP() << "the temporary directory is not reachable by other users (" << closed
                 << " is closed to them)";
  }
  constexpr int kNobody = 65534;
  fs::permissions(hub.dir().path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  fs::permissions(hub.Path("run"),
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(hub.Path("run/NETMAIL.SYS"), fs::perms::owner_read | fs::perms::others_read);

  RunOptions options = hub.In({"/P"});
  options.run_as_user = kNobody;
  RunResult r = e2e::Run(ProgramForOthers(hub, "queryctl"), options);
  EXPECT_EQ(r.exit_code, 26) << Head(r.out) << r.err;
  EXPECT_NE(r.out.find("\nProtocol Selected: Z [26]\n"), std::string::npos) << Head(r.out);

  options.args.clear();
  r = e2e::Run(ProgramForOthers(hub, "showctl"), options);
  EXPECT_EQ(r.exit_code, 0) << Head(r.out) << r.err;
  EXPECT_NE(r.out.find("\n  System Id: "), std::string::npos) << Head(r.out);
}

TEST(HostileHostTest, ErrorReportNamesTheExecutableFoundOnPath) {
  SampleHub hub;
  RunOptions options =
      hub.In({"PATH=" + fs::path(ProgramPath("queryctl")).parent_path().string() + ":/usr/bin:/bin",
              "queryctl", "/P"});
  options.stdout_path = "/dev/full";  // a failure the frame reports
  const RunResult r = e2e::Run("/usr/bin/env", options);
  EXPECT_EQ(r.exit_code, 101) << r.err;
  const std::string report = hub.Run("ERROR.ERR");
  const std::string executable = fs::canonical(ProgramPath("queryctl")).string();
  EXPECT_EQ(report.substr(0, executable.size() + 1), executable + " ") << report;
}

}  // namespace
}  // namespace qp::e2e
