/*
 * Checks the layer that gives DOS file behaviour on a host whose file names are case sensitive.
 * Paths are resolved to host names through cached directory listings, and much of the testing is
 * about keeping those listings right when this program or another changes the directory. The other
 * tests cover error codes, file operations, wildcard searches, text lines and replacing a file
 * through a temporary one. The fixture makes a temporary directory current and puts two files in
 * it, so relative names resolve there. Planned faults are shared state outside the fixture and
 * must be cleared between tests.
 */
#include "platform/dosfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fault_injection.h"
#include "platform/file_replace.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp::dosfs {
namespace {

using qp::testing::CurrentTempDir;

class DosFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before and after each test: a fault still armed when an ASSERT leaves a test early
    // would otherwise hit an operation of the next one.
    faults::Reset();
    dir_.Write("netmail.sys", "SYS");
    dir_.Write("Work/crc.dat", "CRC");
  }
  void TearDown() override { faults::Reset(); }
  std::string Host(const std::string& rel) const { return dir_.path() + "/" + rel; }
  // Entries of the directory as they are on the disk.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    // The iterator gives entries in no fixed order, so they are sorted to let two listings be
    // compared with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  CurrentTempDir dir_;
};

TEST_F(DosFsTest, ResolvesDosPathsToHostPaths) {
  TestPlatform tp({}, {"QP_DRIVE_C=" + dir_.path(), "QP_DRIVE_D=" + dir_.path() + "/Work/"});
  // Relative paths stay relative, while a drive letter is replaced by its mapped directory. Each
  // part is matched on its own: in C:\WORK\NETMAIL.LOG the first part is found as Work, and the
  // second, which does not exist, keeps the case it was given.
  struct Case {
    std::string dos;
    std::string host;
  } cases[] = {
      {"NETMAIL.SYS", "netmail.sys"},                       // relative, case ignored
      {"netmail.sys", "netmail.sys"},                       // exact
      {"C:\\NETMAIL.SYS", Host("netmail.sys")},             // mapped drive
      {"c:/work\\CRC.DAT", Host("Work/crc.dat")},           // mixed separators
      {"C:\\\\WORK\\\\crc.DAT", Host("Work/crc.dat")},      // doubled separators
      {"C:\\WORK\\NETMAIL.LOG", Host("Work/NETMAIL.LOG")},  // a new name as given
      {"C:\\NODIR\\SUB\\X.Y", Host("NODIR/SUB/X.Y")},       // missing directories kept
      {"D:CRC.DAT", Host("Work/crc.dat")},                  // drive without root, mapping with /
      {"D:\\", Host("Work/")},
      {"E:\\TMP", "/tmp"},                         // unmapped drive: host root
      {Host("NETMAIL.SYS"), Host("netmail.sys")},  // host absolute path
      {Host("Work/crc.dat"), Host("Work/crc.dat")},
      {"WORK\\..\\NETMAIL.SYS", "Work/../netmail.sys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dos);
    EXPECT_EQ(ResolvePath(c.dos), c.host);
  }
}

// The drives are the running program's: its platform's environment, not the
// host process's, and the process's again once no platform is current.
TEST_F(DosFsTest, DrivesComeFromTheRunningProgramsEnvironment) {
  // Set in the host process so that it differs from the platform's value below. The checks that
  // follow are EXPECT, not ASSERT, so a failure still reaches unsetenv and the variable does not
  // leak into later tests.
  ASSERT_EQ(setenv("QP_DRIVE_Q", "/nonexistent/host", 1), 0);
  {
    TestPlatform tp({}, {"QP_DRIVE_Q=" + dir_.path()});
    EXPECT_EQ(ResolvePath("Q:\\X.DAT"), Host("X.DAT"));
    {
      // An empty environment hides the outer platform's drive as well as the process's, so Q:
      // falls back to the host root.
      TestPlatform inner({}, {});
      EXPECT_EQ(ResolvePath("Q:\\X.DAT"), "/X.DAT");  // unmapped for this program
    }
    EXPECT_EQ(ResolvePath("Q:\\X.DAT"), Host("X.DAT"));
  }
  EXPECT_EQ(ResolvePath("Q:\\X.DAT"), "/nonexistent/host/X.DAT");
  unsetenv("QP_DRIVE_Q");
}

TEST_F(DosFsTest, ExactNamePreferredOverOtherCase) {
  dir_.Write("MIXED.TXT");
  dir_.Write("Mixed.txt");
  EXPECT_EQ(ResolvePath("Mixed.txt"), "Mixed.txt");
  EXPECT_EQ(ResolvePath("MIXED.TXT"), "MIXED.TXT");
  // Neither name matches exactly, so the smaller in byte order wins: "I" (0x49) comes before "i"
  // (0x69). The result then does not depend on the order in which the host lists the directory.
  EXPECT_EQ(ResolvePath("mixed.TXT"), "MIXED.TXT");  // the smallest name, stable
}

TEST_F(DosFsTest, CachedListingFollowsChangesToTheDirectory) {
  // A directory untouched for a while: its listing is cached and trusted.
  auto age_directory = [&] {
    timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(dir_.path().c_str(), old), 0);
  };
  age_directory();
  EXPECT_EQ(ResolvePath("LATE.TXT"), "LATE.TXT");
  dir_.Write("late.txt");  // changes the directory's mtime
  EXPECT_EQ(ResolvePath("LATE.TXT"), "late.txt");

  // Our own create is seen even when the mtime does not move.
  age_directory();
  EXPECT_EQ(ResolvePath("new.dat"), "new.dat");
  ASSERT_TRUE(File::Create("NEW.DAT").ok());
  // Puts back the very mtime under which the listing was read, so the time cannot reveal the new
  // file. NEW.DAT is found only if Create itself updated the listing. The Rename and Delete steps
  // below work the same way.
  age_directory();
  EXPECT_EQ(ResolvePath("new.dat"), "NEW.DAT");
  ASSERT_EQ(Rename("NEW.DAT", "OTHER.DAT"), 0);
  age_directory();
  EXPECT_EQ(ResolvePath("new.dat"), "new.dat");
  EXPECT_EQ(ResolvePath("other.dat"), "OTHER.DAT");
  ASSERT_EQ(Delete("other.dat"), 0);
  age_directory();
  EXPECT_EQ(ResolvePath("other.dat"), "other.dat");
}

TEST_F(DosFsTest, ListingKeptCurrentByOurOwnChangesIsReadOnce) {
  // A directory changed a moment ago: its listing is not trusted at first
  // sight, but our own changes keep it current from then on.
  for (int i = 0; i < 20; ++i) dir_.Write("n" + std::to_string(i) + ".ptr", "old");
  EXPECT_EQ(ResolvePath("N0.PTR"), "n0.ptr");
  const uint64_t reads = DirectoryListingReads();
  // Each round replaces, creates, renames and deletes a file, with three lookups in between. That
  // makes 57 lookups in 19 rounds, against at most one further read of the directory. The replaced
  // file must also keep its name on disk, n1.ptr, although it was asked for as N1.PTR.
  for (int i = 1; i < 20; ++i) {
    const std::string name = "N" + std::to_string(i) + ".PTR";
    ASSERT_EQ(ReplaceFile(name, "new"), 0);
    ASSERT_EQ(ResolvePath(name), "n" + std::to_string(i) + ".ptr");
    ASSERT_TRUE(File::Create("T" + std::to_string(i) + ".TMP").ok());
    ASSERT_EQ(Rename("T" + std::to_string(i) + ".TMP", "R" + std::to_string(i) + ".TMP"), 0);
    ASSERT_EQ(ResolvePath("r" + std::to_string(i) + ".tmp"), "R" + std::to_string(i) + ".TMP");
    ASSERT_EQ(Delete("r" + std::to_string(i) + ".tmp"), 0);
    ASSERT_EQ(ResolvePath("r" + std::to_string(i) + ".tmp"), "r" + std::to_string(i) + ".tmp");
  }
  // Read once more at most: before our first change the listing was not yet
  // ours to vouch for.
  EXPECT_LE(DirectoryListingReads() - reads, 1u);
  EXPECT_EQ(Listing().size(), 22u);  // 20 pointer files, netmail.sys and Work
  EXPECT_EQ(ReadWholeFile("N7.PTR").value(), "new");

  // A change from outside is still seen: the mtime moved past our own.
  ASSERT_EQ(utimes(dir_.path().c_str(), nullptr), 0);
  dir_.Write("outside.txt");
  EXPECT_EQ(ResolvePath("OUTSIDE.TXT"), "outside.txt");
}

TEST_F(DosFsTest, ReplacementsInFlightTogetherKeepTheListingCurrent) {
  // Many replacements begun before the first is committed, as a batch of
  // copies does: each temporary file and rename is another change to the
  // directory between one replacement's start and its commit.
  for (int i = 0; i < 10; ++i) dir_.Write("n" + std::to_string(i) + ".ptr", "old");
  EXPECT_EQ(ResolvePath("N0.PTR"), "n0.ptr");
  const uint64_t reads = DirectoryListingReads();
  std::vector<ReplacementFile> in_flight;
  for (int i = 0; i < 10; ++i) {
    auto r = ReplacementFile::Begin("N" + std::to_string(i) + ".PTR");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Write("new"), 0);
    r->StartWriteback();
    in_flight.push_back(std::move(r.value()));
    // From the fourth round on, the oldest replacement is committed while newer ones stay open. At
    // i = 3 there are four in flight and the one for N0.PTR is committed, which leaves three.
    // After the loop those for N7, N8 and N9 remain and are committed below.
    if (i >= 3) {
      ASSERT_EQ(in_flight.front().Commit(DirectorySync::kByCaller), 0);
      in_flight.erase(in_flight.begin());
    }
    ASSERT_EQ(ResolvePath("N" + std::to_string(i) + ".PTR"), "n" + std::to_string(i) + ".ptr");
  }
  for (ReplacementFile& r : in_flight) ASSERT_EQ(r.Commit(DirectorySync::kByCaller), 0);
  // The commits left the directory sync to the caller, so one call here covers all ten renames.
  ASSERT_EQ(SyncDirectoryOf("N0.PTR"), 0);
  EXPECT_EQ(ResolvePath("N9.PTR"), "n9.ptr");
  EXPECT_LE(DirectoryListingReads() - reads, 1u);
  EXPECT_EQ(Listing().size(), 12u);  // no temporary file left
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ReadWholeFile("N" + std::to_string(i) + ".PTR").value(), "new");
}

TEST_F(DosFsTest, RemovingOneNameOfTwoInOtherCaseKeepsTheOther) {
  dir_.Write("MIXED.TXT");
  dir_.Write("Mixed.txt");
  EXPECT_EQ(ResolvePath("mixed.txt"), "MIXED.TXT");
  // Both names are the same to DOS, so removing one must not drop the entry for the other. Only
  // when the second is renamed away does the lookup return the name as given.
  ASSERT_EQ(Delete("MIXED.TXT"), 0);
  EXPECT_EQ(ResolvePath("mixed.txt"), "Mixed.txt");
  ASSERT_EQ(Rename("Mixed.txt", "GONE.TXT"), 0);
  EXPECT_EQ(ResolvePath("mixed.txt"), "mixed.txt");
}

TEST_F(DosFsTest, RememberedDirectoryIsCheckedBeforeUse) {
  TestPlatform tp({}, {"QP_DRIVE_C=" + dir_.path()});
  dir_.Write("Bases/One/msgs", "1");
  dir_.Write("Bases/One/msgs.ndx", "1");
  EXPECT_EQ(ResolvePath("C:\\BASES\\ONE\\MSGS"), Host("Bases/One/msgs"));
  EXPECT_EQ(ResolvePath("C:\\BASES\\ONE\\MSGS.NDX"), Host("Bases/One/msgs.ndx"));
  // Moved aside by another program and made again in another case: the
  // remembered directory is not the one the path names any more.
  std::filesystem::rename(Host("Bases/One"), Host("Bases/Old"));
  dir_.Write("Bases/ONE/MSGS", "2");
  EXPECT_EQ(ResolvePath("C:\\BASES\\ONE\\MSGS"), Host("Bases/ONE/MSGS"));
  std::filesystem::remove_all(Host("Bases/ONE"));
  EXPECT_EQ(ResolvePath("C:\\BASES\\ONE\\MSGS"), Host("Bases/ONE/MSGS"));  // missing: as given
}

TEST(DosErrorTest, MapsHostErrors) {
  // Among these rows only EIO depends on the direction: 100 when reading, 101 otherwise. ENOSPC
  // gives 101 in both directions tested.
  struct Case {
    int host_errno;
    IoDirection direction;
    int dos;
  } cases[] = {
      {ENOENT, IoDirection::kOther, 2},   {ENOTDIR, IoDirection::kOther, 3},
      {EMFILE, IoDirection::kOther, 4},   {ENFILE, IoDirection::kOther, 4},
      {EACCES, IoDirection::kOther, 5},   {EPERM, IoDirection::kWrite, 5},
      {EROFS, IoDirection::kWrite, 5},    {EBADF, IoDirection::kRead, 6},
      {EXDEV, IoDirection::kOther, 17},   {ENOSPC, IoDirection::kWrite, 101},
      {ENOSPC, IoDirection::kOther, 101}, {EIO, IoDirection::kRead, 100},
      {EIO, IoDirection::kWrite, 101},    {EPIPE, IoDirection::kWrite, 101},
      {EBUSY, IoDirection::kOther, 5},    {EIO, IoDirection::kOther, 101},
      {EDQUOT, IoDirection::kOther, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_errno);
    EXPECT_EQ(DosErrorFromErrno(c.host_errno, c.direction), c.dos);
  }
}

TEST_F(DosFsTest, OperationsReportDosErrors) {
  EXPECT_EQ(File::Open("MISSING.DAT").error(), kFileNotFound);
  // The host reports ENOENT for a missing file and for a missing directory alike, and that maps to
  // 2. Telling the two apart therefore takes more than the errno.
  EXPECT_EQ(File::Open("NODIR\\MISSING.DAT").error(), kPathNotFound);
  EXPECT_EQ(File::Create("NODIR\\NEW.DAT").error(), kPathNotFound);
  EXPECT_EQ(File::Open("WORK").error(), kAccessDenied);  // a directory
  EXPECT_EQ(File::Open("NETMAIL.SYS\\X").error(), kPathNotFound);
  EXPECT_EQ(Delete("MISSING.DAT"), kFileNotFound);
  EXPECT_EQ(Delete("WORK"), kAccessDenied);
  EXPECT_EQ(Rename("MISSING.DAT", "X.DAT"), kFileNotFound);
  // A host rename would silently replace the target, so an existing one has to be refused
  // beforehand.
  EXPECT_EQ(Rename("WORK\\CRC.DAT", "NETMAIL.SYS"), kAccessDenied);  // never over a file
  // On a case-sensitive host mkdir would make a second directory beside Work, so the name must be
  // looked up without regard to case first.
  EXPECT_EQ(MakeDir("work"), kAccessDenied);
  EXPECT_EQ(FileSize("MISSING.DAT").error(), kFileNotFound);
  EXPECT_EQ(ReadWholeFile("MISSING.DAT").error(), kFileNotFound);
  File closed;
  EXPECT_EQ(closed.Write("x"), kBadHandle);
}

TEST_F(DosFsTest, FilesReadWriteSeekAppend) {
  auto f = File::Create("NEW.DAT");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->Write("hello world"), 0);
  // Writing 5 bytes at offset 6 ends at 11, so the size does not grow. Truncating to 5 leaves
  // "hello", and the "!" appended later brings the position to 6.
  EXPECT_EQ(f->Seek(6).value(), 6);
  EXPECT_EQ(f->Write("WORLD"), 0);
  EXPECT_EQ(f->Size().value(), 11);
  EXPECT_EQ(f->Truncate(5), 0);
  EXPECT_EQ(f->Close(), 0);
  EXPECT_EQ(f->Close(), kBadHandle);

  auto a = File::OpenAppend("new.dat");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Write("!"), 0);
  EXPECT_EQ(a->Tell().value(), 6);
  auto b = File::OpenAppend("FRESH.LOG");  // created when missing
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ReadWholeFile("NEW.DAT").value(), "hello!");
  EXPECT_EQ(ReadWholeFile("NEW.DAT", 3).value(), "hel");
  EXPECT_EQ(FileSize("new.dat").value(), 6);
  EXPECT_TRUE(Exists("FRESH.LOG"));
  EXPECT_TRUE(Exists("work"));
  EXPECT_TRUE(IsDirectory("WORK"));
  EXPECT_FALSE(IsDirectory("NETMAIL.SYS"));
  EXPECT_EQ(MakeDir("INBOUND"), 0);
  EXPECT_TRUE(IsDirectory("inbound"));
  // A link is what it leads to; one that leads nowhere names nothing.
  ASSERT_EQ(mkdir("realdir", 0755), 0);
  ASSERT_EQ(symlink("realdir", "todir"), 0);
  ASSERT_EQ(symlink("netmail.sys", "tofile"), 0);
  ASSERT_TRUE(std::filesystem::exists("netmail.sys"));
  ASSERT_EQ(symlink("none.dat", "nowhere"), 0);
  EXPECT_TRUE(IsDirectory("TODIR"));
  EXPECT_TRUE(Exists("todir"));
  EXPECT_TRUE(Exists("TOFILE"));
  EXPECT_FALSE(IsDirectory("tofile"));
  EXPECT_FALSE(Exists("nowhere"));
  EXPECT_FALSE(IsDirectory("NOWHERE"));
  EXPECT_EQ(Delete("fresh.log"), 0);
  EXPECT_FALSE(Exists("FRESH.LOG"));

  auto r = File::Open("NEW.DAT", OpenMode::kReadOnly);
  ASSERT_TRUE(r.ok());
  // The host answers a write on a read-only descriptor with EBADF, which maps to 6, yet access
  // denied is expected, so the open mode has to be taken into account.
  EXPECT_EQ(r->Write("x"), kAccessDenied);
}

TEST(WildcardTest, FollowsDosRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.NOD", "ABC.NOD", true},
      {"*.NOD", "abc.nod", true},
      {"*.NOD", "ABC.NODX", false},
      {"*.NOD", "ABC", false},
      {"CRC.IX", "crc.ix", true},
      {"CRC.IX", "CRC.IXX", false},
      {"?????.PTR", "AB.PTR", true},
      {"?????.PTR", "ABCDE.PTR", true},
      {"?????.PTR", "ABCDEF.PTR", false},
      {"A?C.*", "ABC.TXT", true},
      {"A?C.*", "AC.TXT", false},
      {"*.T*", "X.TXT", true},
      {"*", "FOO", true},
      {"*", "FOO.TXT", false},
      {"*.*", "FOO", true},
      {"*.*", "FOO.TXT", true},
      {"AB*X.DAT", "ABCD.DAT", true},  // after "*" the rest of the part is ignored
      {"*.", "README", true},
      {"*.", "README.TXT", false},
      {"*.NOD", "longfilename.nod", true},  // host names longer than 8.3
      {"*.GZ", "archive.tar.gz", true},
      {"*.TAR", "archive.tar.gz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(WildcardMatches(c.pattern, c.name), c.matches);
  }
}

TEST_F(DosFsTest, FindFilesSortsByUpperCaseName) {
  for (const char* n : {"b.nod", "A.NOD", "_x.nod", "c.txt", "Work/z.nod"}) dir_.Write(n, "12");
  dir_.MakeDir("sub.nod");
  TestPlatform tp({}, {"QP_DRIVE_C=" + dir_.path()});
  auto names = [](const std::vector<FoundEntry>& found) {
    std::string all;
    for (const FoundEntry& e : found) all += e.dos_name + (e.is_directory ? "/ " : " ");
    return all;
  };
  // "_" sorts after the upper-case letters but before the lower-case ones, so _X.NOD comes last
  // only because names are compared in upper case. The second argument adds directories to the
  // result.
  EXPECT_EQ(names(FindFiles("*.NOD")), "A.NOD B.NOD _X.NOD ");
  EXPECT_EQ(names(FindFiles("C:\\*.nod", true)), "A.NOD B.NOD SUB.NOD/ _X.NOD ");
  EXPECT_EQ(names(FindFiles("c:/work/*.*")), "CRC.DAT Z.NOD ");
  EXPECT_EQ(names(FindFiles("NODIR\\*.*")), "");
  auto found = FindFiles("B.NOD");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "b.nod");
  EXPECT_EQ(found[0].size, 2);
}

TEST_F(DosFsTest, FindFilesSeesOnlyNamesADosDirectoryCouldHold) {
  // Names are left out for a wildcard character, a base over 8 or an extension over 3 characters,
  // an empty base, a blank, a backslash, a second dot or a "+". Of b.Nod and B.nOD the second
  // stays, being smaller in byte order.
  for (const char* name : {"A.NOD", "a.nod", "b.Nod", "B.nOD", "12345678.NOD", "{x}~$!#%.nod",
                           "\xe9T\xe9.NOD",  // code page letters
                           "A?.NOD", "C*.NOD", "LONGNAME123.NOD", ".NOD", "B C.NOD", "D.NOD ",
                           "..\\OUT.NOD", "a.b.nod", "E.NODE", "F+G.NOD"}) {
    dir_.Write(name, "1");
  }
  TestPlatform tp;
  std::string seen;
  for (const FoundEntry& e : FindFiles("*.NOD")) seen += e.name + " ";
  // Case variants once, as the first byte-wise; no name outside 8.3 DOS names.
  EXPECT_EQ(seen, "12345678.NOD A.NOD B.nOD {x}~$!#%.nod \xe9T\xe9.NOD ");
  // The file literally called A?.NOD is on the disk too, but it is not a DOS name and must not be
  // found.
  EXPECT_EQ(FindFiles("A?.NOD").size(), 1u);  // only A.NOD: "?" may match nothing
}

TEST_F(DosFsTest, OnlyRegularFilesOpen) {
  // A FIFO with no writer would hold open() or read() forever: guard the test.
  alarm(10);
  ASSERT_EQ(mkfifo("PIPE", 0644), 0);
  for (const char* path : {"PIPE", "/dev/null", "WORK"}) {
    SCOPED_TRACE(path);
    for (OpenMode mode : {OpenMode::kReadOnly, OpenMode::kReadWrite}) {
      EXPECT_EQ(File::Open(path, mode).error(), kAccessDenied);
    }
    EXPECT_EQ(OpenShared(path).error(), kAccessDenied);
    EXPECT_EQ(ReadWholeFile(path).error(), kAccessDenied);
  }
  // As an output a FIFO would block once full; a device takes what is written.
  EXPECT_EQ(File::Create("PIPE").error(), kAccessDenied);
  EXPECT_TRUE(File::Create("/dev/null").ok());
  alarm(0);
  EXPECT_TRUE(OpenShared("NETMAIL.SYS").ok());
}

TEST_F(DosFsTest, DosCurrentDirUsesLongestMapping) {
  std::filesystem::current_path(dir_.path() + "/Work");
  struct Case {
    std::vector<std::string> env;
    // In the second row both drives contain the current directory, and D: wins with the longer
    // mapping, leaving just its root. "/Wor" is a prefix of the text "/Work" but not a parent
    // directory, so a mapping must end at a separator. With no mapping that fits, the whole host
    // path follows "C:".
    std::string expected;
  } cases[] = {
      {{"QP_DRIVE_C=" + dir_.path()}, "C:\\Work"},
      {{"QP_DRIVE_C=" + dir_.path(), "QP_DRIVE_D=" + dir_.path() + "/Work/"}, "D:\\"},
      {{"QP_DRIVE_E=" + dir_.path() + "/Wor"}, "C:" + Host("Work")},  // not a parent
      {{}, "C:" + Host("Work")},
  };
  for (Case& c : cases) {
    for (char& ch : c.expected) {
      if (ch == '/') ch = '\\';
    }
    TestPlatform tp({}, c.env);
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(DosCurrentDir(), c.expected);
  }
  // Goes back to the directory the fixture had made current.
  std::filesystem::current_path(dir_.path());
}

// ReadLine returns false both at the end and on an error, so the end is confirmed with eof() and
// error(). The directory is made here because the tests that call this have no fixture.
std::vector<std::string> ReadLines(const std::string& bytes, size_t max_length = 255) {
  CurrentTempDir dir;
  dir.Write("T.TXT", bytes);
  auto f = File::Open("T.TXT", OpenMode::kReadOnly);
  std::vector<std::string> lines;
  TextReader reader(&f.value(), max_length);
  std::string line;
  while (reader.ReadLine(&line)) lines.push_back(line);
  EXPECT_TRUE(reader.eof());
  EXPECT_EQ(reader.error(), 0);
  return lines;
}

TEST(TextReaderTest, SplitsLinesAsDosDoes) {
  using Lines = std::vector<std::string>;
  std::string long_line(300, 'x');
  // The 8191 letters put the CR at offset 8191 and the LF at 8192, on either side of an 8192-byte
  // boundary. The pair must still count as one line end, with no empty line before "z".
  std::string across_chunk = std::string(8191, 'y') + "\r\nz";  // CR LF split by a refill
  struct Case {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},    // LF, no final line end
      {"a\rb\r", {"a", "b"}},  // lone CR
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n", {""}},
      {"", {}},
      {"a\r\n\x1a"
       "b\r\n",
       {"a"}},  // Ctrl-Z ends the file
      {"ab\x1a", {"ab"}},
      {long_line + "\r\nz", {std::string(255, 'x'), "z"}},
      {across_chunk, {std::string(255, 'y'), "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    EXPECT_EQ(ReadLines(c.bytes), c.lines);
  }
  EXPECT_EQ(ReadLines(across_chunk, 10000), (Lines{std::string(8191, 'y'), "z"}));
}

TEST_F(DosFsTest, TextReaderReportsReadErrors) {
  dir_.Write("T.TXT", "line\r\n");
  auto f = File::Open("T.TXT");
  // Armed after the file is open, so the first read is the one made by ReadLine. A false result
  // alone would look like the end of the file; error() tells them apart.
  faults::FailNth(faults::Op::kRead, 1, kDiskReadError);
  TextReader reader(&f.value());
  std::string line;
  EXPECT_FALSE(reader.ReadLine(&line));
  EXPECT_EQ(reader.error(), kDiskReadError);
}

TEST_F(DosFsTest, TextWriterEndsLinesWithCrLfAndKeepsFirstError) {
  {
    auto f = File::Create("OUT.TXT");
    TextWriter w(&f.value());
    w.WriteLine("one");
    w.Write("two");
    w.WriteLine("");
    EXPECT_EQ(w.Flush(), 0);
  }
  EXPECT_EQ(ReadWholeFile("OUT.TXT").value(), "one\r\ntwo\r\n");

  auto f = File::Create("OUT.TXT");
  TextWriter w(&f.value());
  // Only the first write fails, so the later Flush could succeed by itself. It must still report
  // the first error, because "lost" never reached the file.
  faults::FailNth(faults::Op::kWrite, 1, kDiskWriteError);
  w.WriteLine("lost");
  EXPECT_EQ(w.Flush(), kDiskWriteError);
  w.WriteLine("after");
  EXPECT_EQ(w.Flush(), kDiskWriteError);
  EXPECT_EQ(w.error(), kDiskWriteError);
}

TEST_F(DosFsTest, ReplaceFileNeverLeavesACutFile) {
  struct Case {
    faults::Op op;
    int error;
  } cases[] = {
      {faults::Op::kCreate, kAccessDenied},
      {faults::Op::kWrite, kDiskWriteError},
      {faults::Op::kClose, kDiskWriteError},
      {faults::Op::kRename, kAccessDenied},
  };
  std::vector<std::string> before = Listing();
  // Each row breaks a different step of the replacement. Whichever it is, the old contents must
  // stay and the temporary file must be gone, so the target can change only through the final
  // rename.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    faults::Reset();
    faults::FailNth(c.op, 1, c.error);
    EXPECT_EQ(ReplaceFile("NETMAIL.SYS", "NEW CONTENTS"), c.error);
    EXPECT_EQ(ReadWholeFile("netmail.sys").value(), "SYS");
    EXPECT_EQ(Listing(), before);  // no temporary file left behind
  }
  faults::Reset();
  EXPECT_EQ(ReplaceFile("NETMAIL.SYS", "NEW CONTENTS"), 0);
  EXPECT_EQ(ReadWholeFile("netmail.sys").value(), "NEW CONTENTS");
  EXPECT_EQ(Listing(), before);
  EXPECT_EQ(ReplaceFile("CREATED.SYS", "X"), 0);  // a new file
  EXPECT_EQ(ReadWholeFile("CREATED.SYS").value(), "X");
}

TEST_F(DosFsTest, FaultInjectionFailsTheNthOperation) {
  auto f = File::Create("F.DAT");
  faults::FailNth(faults::Op::kWrite, 2, kDiskWriteError);
  EXPECT_EQ(f->Write("1"), 0);
  EXPECT_EQ(f->Write("2"), kDiskWriteError);
  EXPECT_EQ(f->Write("3"), 0);
  EXPECT_EQ(faults::Count(faults::Op::kWrite), 3);

  faults::Reset();
  // An entry gives the operation, which call is to fail and the DOS error: open:2:5 makes the
  // second open return 5. The two malformed entries are skipped without losing the one after them.
  // Each fault strikes once, so the repeated rename succeeds, with F.DAT still in place after the
  // failed one.
  setenv("QP_FAULT", "open:2:5,bogus,write:x:1,rename:1:17", 1);
  faults::LoadFromEnvironment();
  unsetenv("QP_FAULT");
  EXPECT_TRUE(File::Open("F.DAT").ok());
  EXPECT_EQ(File::Open("F.DAT").error(), kAccessDenied);
  EXPECT_TRUE(File::Open("F.DAT").ok());
  EXPECT_EQ(Rename("F.DAT", "G.DAT"), kNotSameDevice);
  EXPECT_EQ(Rename("F.DAT", "G.DAT"), 0);
}

}  // namespace
}  // namespace qp::dosfs
