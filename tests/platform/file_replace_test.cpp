// Replacing files in one step: what the replacement keeps of the old file,
// the fall-back to an in-place rewrite, and the temporary files of dead
// processes.
#include "platform/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/dosfs.h"
#include "platform/fault_injection.h"
#include "support/temp_dir.h"

namespace qp::dosfs {
namespace {

namespace fs = std::filesystem;
using qp::testing::CurrentTempDir;

std::string Read(const std::string& host) { return ReadWholeFile(host).value(); }

struct stat Stat(const std::string& host) {
  struct stat st {};
  EXPECT_EQ(lstat(host.c_str(), &st), 0) << host;
  return st;
}

class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { faults::Reset(); }
  CurrentTempDir dir_;
};

TEST_F(FileReplaceTest, KeepsModeOwnerAndTheNameInItsCase) {
  dir_.Write("netmail.sys", "OLD");
  ASSERT_EQ(chmod("netmail.sys", 0640), 0);
  const bool can_chown = geteuid() == 0;
  if (can_chown) {
    ASSERT_EQ(chown("netmail.sys", 1234, 4321), 0);
  }
  ASSERT_EQ(ReplaceFile("NETMAIL.SYS", "NEW"), 0);
  EXPECT_EQ(Read("netmail.sys"), "NEW");
  EXPECT_FALSE(fs::exists("NETMAIL.SYS"));
  const struct stat st = Stat("netmail.sys");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (can_chown) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

TEST_F(FileReplaceTest, WritesThroughASymbolicLinkToItsTarget) {
  dir_.Write("real/netmail.cnf", "OLD");
  ASSERT_EQ(symlink("real/netmail.cnf", "NETMAIL.CNF"), 0);
  ASSERT_EQ(ReplaceFile("NETMAIL.CNF", "NEW"), 0);
  EXPECT_TRUE(S_ISLNK(Stat("NETMAIL.CNF").st_mode));
  EXPECT_EQ(Read("real/netmail.cnf"), "NEW");
  // The temporary file was made beside the target, not beside the link.
  EXPECT_EQ(std::distance(fs::directory_iterator("real"), fs::directory_iterator()), 1);
}

TEST_F(FileReplaceTest, StreamedReplacementAppearsOnlyAtCommit) {
  dir_.Write("MESSAGES.OUT", "the old dump");
  {
    auto file = ReplacementFile::Begin("MESSAGES.OUT");
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(file->Write("part one, "), 0);
    EXPECT_EQ(Read("MESSAGES.OUT"), "the old dump");
    // Abandoned: the old file stays and the temporary file goes.
  }
  EXPECT_EQ(Read("MESSAGES.OUT"), "the old dump");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);

  auto file = ReplacementFile::Begin("MESSAGES.OUT");
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->Write("part one, "), 0);
  ASSERT_EQ(file->Write("part two"), 0);
  ASSERT_EQ(file->Commit(), 0);
  EXPECT_EQ(Read("MESSAGES.OUT"), "part one, part two");
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1);
}

// Runs `body` as a user without root's rights (in a child process when the
// test runs as root); returns what it returns.
int AsPlainUser(const std::function<int()>& body) {
  if (geteuid() != 0) return body();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(FileReplaceTest, UnwritableDirectoryRewritesAWritableFileInPlace) {
  dir_.Write("ro/EV_NODE.BAT", "a longer old batch file");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod("ro/EV_NODE.BAT", 0666), 0);
  ASSERT_EQ(chmod("ro", 0555), 0);
  EXPECT_EQ(AsPlainUser([] { return ReplaceFile("ro/EV_NODE.BAT", "new"); }), 0);
  EXPECT_EQ(Read("ro/EV_NODE.BAT"), "new");
  // Nothing to rewrite in place: the create's error.
  EXPECT_EQ(AsPlainUser([] { return ReplaceFile("ro/NEW.BAT", "x"); }), kAccessDenied);
  ASSERT_EQ(chmod("ro", 0755), 0);
}

TEST_F(FileReplaceTest, TemporaryFilesOfDeadProcessesAreRemovedByTheNextWriter) {
  // A child that dies, as if killed before its rename; and our own parent,
  // which still runs.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);
  const std::string dead = "QP" + std::to_string(child) + "_0.$$$";
  const std::string alive = "QP" + std::to_string(getppid()) + "_3.$$$";
  dir_.Write("sub/" + dead, "left behind");
  dir_.Write("sub/" + alive, "in use");
  dir_.Write("sub/QPNOTE_1.$$$", "not a temporary file of ours");
  ASSERT_EQ(ReplaceFile("sub/X.PTR", "1234"), 0);
  EXPECT_FALSE(fs::exists("sub/" + dead));
  EXPECT_TRUE(fs::exists("sub/" + alive));
  EXPECT_TRUE(fs::exists("sub/QPNOTE_1.$$$"));
}

TEST_F(FileReplaceTest, RenameOverReplacesTheTargetInOneStep) {
  dir_.Write("CRC.DAT", "database");
  dir_.Write("CRC.BAK", "older backup");
  EXPECT_EQ(Rename("CRC.DAT", "CRC.BAK"), kAccessDenied);  // DOS rename refuses
  ASSERT_EQ(RenameOver("CRC.DAT", "CRC.BAK"), 0);
  EXPECT_EQ(Read("CRC.BAK"), "database");
  EXPECT_FALSE(fs::exists("CRC.DAT"));
  EXPECT_EQ(SyncDirectoryOf("CRC.BAK"), 0);
}

// Only a regular file of exactly the bytes counts: a difference in the last
// byte past the first piece compared, a length either way, a link to such a
// file (it holds them), and never a FIFO (opened, it would block) or a
// directory.
TEST_F(FileReplaceTest, HoldsDurablyOnlyForExactlyTheBytes) {
  const std::string bytes(70000, 'p');
  std::string last_differs = bytes;
  last_differs.back() = 'q';
  dir_.Write("same.ptr", bytes);
  dir_.Write("last.ptr", last_differs);
  dir_.Write("short.ptr", bytes.substr(1));
  dir_.Write("long.ptr", bytes + "p");
  ASSERT_EQ(symlink("same.ptr", "link.ptr"), 0);
  ASSERT_EQ(mkfifo("fifo.ptr", 0644), 0);
  ASSERT_EQ(mkdir("dir.ptr", 0755), 0);
  const std::pair<const char*, bool> cases[] = {
      {"SAME.PTR", true}, {"LAST.PTR", false}, {"SHORT.PTR", false}, {"LONG.PTR", false},
      {"LINK.PTR", true}, {"FIFO.PTR", false}, {"DIR.PTR", false},   {"NONE.PTR", false},
  };
  for (const auto& [name, holds] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(HoldsDurably(name, bytes), holds);
  }
  EXPECT_FALSE(HoldsDurably("EMPTY.PTR", ""));  // missing, even for no bytes
  dir_.Write("empty.ptr", "");
  EXPECT_TRUE(HoldsDurably("EMPTY.PTR", ""));
}

TEST(CrashPointTest, TheNthFileOperationKillsTheProcess) {
  CurrentTempDir dir;
  const pid_t child = fork();
  if (child == 0) {
    faults::Reset();
    faults::CrashAt(3);
    (void)ReplaceFile("A.TXT", "a");  // create, write, close: killed at the close
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(fs::exists("A.TXT"));
}

}  // namespace
}  // namespace qp::dosfs
