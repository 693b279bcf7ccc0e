#include "platform/dosfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <filesystem>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "support/test_platform.h"
#include "test_dir.h"

namespace qp::dosfs {
namespace {

using qp::testing::ScopedTempCwd;

class DosFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults::Reset();
    dir_.Put("netmail.sys", "SYS");
    dir_.Put("Work/crc.dat", "CRC");
  }
  void TearDown() override { faults::Reset(); }
  std::string Host(const std::string& rel) const { return dir_.path() + "/" + rel; }
  // Entries of the directory as they are on the disk.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedTempCwd dir_;
};

TEST_F(DosFsTest, ResolvesDosPathsToHostPaths) {
  TestPlatform tp({}, {"QP_DRIVE_C=" + dir_.path(), "QP_DRIVE_D=" + dir_.path() + "/Work/"});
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

TEST_F(DosFsTest, ExactNamePreferredOverOtherCase) {
  dir_.Put("MIXED.TXT");
  dir_.Put("Mixed.txt");
  EXPECT_EQ(ResolvePath("Mixed.txt"), "Mixed.txt");
  EXPECT_EQ(ResolvePath("MIXED.TXT"), "MIXED.TXT");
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
  dir_.Put("late.txt");  // changes the directory's mtime
  EXPECT_EQ(ResolvePath("LATE.TXT"), "late.txt");

  // Our own create is seen even when the mtime does not move.
  age_directory();
  EXPECT_EQ(ResolvePath("new.dat"), "new.dat");
  ASSERT_TRUE(File::Create("NEW.DAT").ok());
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

TEST(DosErrorTest, MapsHostErrors) {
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
      {EBUSY, IoDirection::kOther, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_errno);
    EXPECT_EQ(DosErrorFromErrno(c.host_errno, c.direction), c.dos);
  }
}

TEST_F(DosFsTest, OperationsReportDosErrors) {
  EXPECT_EQ(File::Open("MISSING.DAT").error(), kFileNotFound);
  EXPECT_EQ(File::Open("NODIR\\MISSING.DAT").error(), kPathNotFound);
  EXPECT_EQ(File::Create("NODIR\\NEW.DAT").error(), kPathNotFound);
  EXPECT_EQ(File::Open("WORK").error(), kAccessDenied);  // a directory
  EXPECT_EQ(File::Open("NETMAIL.SYS\\X").error(), kPathNotFound);
  EXPECT_EQ(Delete("MISSING.DAT"), kFileNotFound);
  EXPECT_EQ(Delete("WORK"), kAccessDenied);
  EXPECT_EQ(Rename("MISSING.DAT", "X.DAT"), kFileNotFound);
  EXPECT_EQ(Rename("WORK\\CRC.DAT", "NETMAIL.SYS"), kAccessDenied);  // never over a file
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
  EXPECT_EQ(Delete("fresh.log"), 0);
  EXPECT_FALSE(Exists("FRESH.LOG"));

  auto r = File::Open("NEW.DAT", OpenMode::kReadOnly);
  ASSERT_TRUE(r.ok());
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
  for (const char* n : {"b.nod", "A.NOD", "_x.nod", "c.txt", "Work/z.nod"}) dir_.Put(n, "12");
  dir_.MakeDir("sub.nod");
  TestPlatform tp({}, {"QP_DRIVE_C=" + dir_.path()});
  auto names = [](const std::vector<FoundEntry>& found) {
    std::string all;
    for (const FoundEntry& e : found) all += e.dos_name + (e.is_directory ? "/ " : " ");
    return all;
  };
  EXPECT_EQ(names(FindFiles("*.NOD")), "A.NOD B.NOD _X.NOD ");
  EXPECT_EQ(names(FindFiles("C:\\*.nod", true)), "A.NOD B.NOD SUB.NOD/ _X.NOD ");
  EXPECT_EQ(names(FindFiles("c:/work/*.*")), "CRC.DAT Z.NOD ");
  EXPECT_EQ(names(FindFiles("NODIR\\*.*")), "");
  auto found = FindFiles("B.NOD");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "b.nod");
  EXPECT_EQ(found[0].size, 2);
}

TEST_F(DosFsTest, DosCurrentDirUsesLongestMapping) {
  std::filesystem::current_path(dir_.path() + "/Work");
  struct Case {
    std::vector<std::string> env;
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
  std::filesystem::current_path(dir_.path());
}

std::vector<std::string> ReadLines(const std::string& bytes, size_t max_length = 255) {
  ScopedTempCwd dir;
  dir.Put("T.TXT", bytes);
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
  dir_.Put("T.TXT", "line\r\n");
  auto f = File::Open("T.TXT");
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
