/*
 * Checks how conference lists in three formats are counted and looked up by number. A typical test
 * writes the bytes of a list, calls Init with the matching kind, then compares LastConference,
 * Name and Path. Number 0 gives "$EMAIL" in all three formats, so through the table the stored
 * entries show from 1 up. The fixture supplies a platform that collects the screen output and a
 * temporary directory where relative names are found. The closing tests cover the area limit from
 * the environment and the halt on an I/O error.
 */
#include "msgbase/conference_table.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/message_files.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

using testing::CurrentTempDir;
using testing::WriteFile;

// Lays out one record: name length at byte 0, name from 1, path length at 20, path from 21. Each
// replaced range is as long as its text, so the record keeps its size. A name has room for 19
// characters; a longer one would run into the path length.
std::string ConfinfoRecord(std::string_view name, std::string_view path) {
  std::string record(kConfinfoRecordBytes, '\0');
  record[0] = static_cast<char>(name.size());
  record.replace(1, name.size(), name);
  record[20] = static_cast<char>(path.size());
  record.replace(21, path.size(), path);
  return record;
}

// The record size is stored low byte first, so 473 (0x01D9) becomes D9 01. Names start at 0 in a
// record and paths at 27. A name is cut to the record and a path that does not fit is left out,
// since a longer record would shift those after it. The tail is appended raw, as a partial record.
std::string CnamesFile(uint16_t record_size, int records, std::string_view tail = {}) {
  std::string file{static_cast<char>(record_size & 0xFF), static_cast<char>(record_size >> 8)};
  for (int k = 0; k < records; ++k) {
    std::string record(record_size, '\0');
    const std::string name = "CONF" + std::to_string(k);
    const std::string path = "C:\\PCB\\MSGS" + std::to_string(k);
    record.replace(0, std::min(name.size(), record.size()), name.substr(0, record.size()));
    if (record.size() >= 27 + path.size()) record.replace(27, path.size(), path);
    file += record;
  }
  return file + std::string(tail);
}

class ConferenceTableTest : public ::testing::Test {
 protected:
  // Runs Init inside the program frame: the exit code and the screen text.
  int InitExpectingHalt(ConferenceTable* table, std::string_view name, ConferenceKind kind) {
    return RunProgram([&] {
      table->Init(name, kind);
      return 0;
    });
  }

  TestPlatform platform_;
  CurrentTempDir dir_;
};

TEST_F(ConferenceTableTest, ConferenceZeroIsTheEmailBaseForEveryKind) {
  WriteFile("CONFINFO", ConfinfoRecord("X", "Y") + ConfinfoRecord("MAIN", "C:\\MAIN"));
  WriteFile("CNAMES.@@@", CnamesFile(100, 2));
  WriteFile("LIST.TXT", "MAIN C:\\MAIN\r\n");
  const std::pair<const char*, ConferenceKind> kinds[] = {{"CONFINFO", ConferenceKind::kConfinfo},
                                                          {"CNAMES.@@@", ConferenceKind::kCnames},
                                                          {"LIST.TXT", ConferenceKind::kTextFile}};
  for (auto [name, kind] : kinds) {
    SCOPED_TRACE(name);
    ConferenceTable table;
    table.Init(name, kind);
    EXPECT_EQ(table.Name(0), "$EMAIL");
    EXPECT_EQ(table.Path(0), "$EMAIL");
  }
}

TEST_F(ConferenceTableTest, ConfinfoCountsWholeRecordsAndReadsLengthPrefixedFields) {
  std::string list = ConfinfoRecord("MAIN BOARD", "C:\\PCB\\MAIN\\MSGS");
  list += ConfinfoRecord("SUPPORT", "C:\\PCB\\SUP\\MSGS");
  std::string wild = ConfinfoRecord("", "D:\\X");
  // Only the length byte changes, so the name field stays 19 zero bytes. The length must be held
  // to 19, and the zeros are kept: Name(2) has size 19.
  wild[0] = static_cast<char>(200);  // a length beyond the 19 characters of room
  list += wild;
  list += std::string(100, 'z');  // a partial record is not counted
  WriteFile("confinfo", list);

  ConferenceTable table;
  table.Init("CONFINFO", ConferenceKind::kConfinfo);
  // The whole records are numbered 0 to 2, yet 3 is expected: the count itself serves as the last
  // number. Number 3 must therefore be accepted and give empty fields.
  EXPECT_EQ(table.LastConference(), 3);
  EXPECT_EQ(table.Name(1), "SUPPORT");
  EXPECT_EQ(table.Path(1), "C:\\PCB\\SUP\\MSGS");
  EXPECT_EQ(table.Name(2).size(), 19u);
  EXPECT_EQ(table.Path(2), "D:\\X");
  // Record 3 is the partial one: nothing readable.
  EXPECT_EQ(table.Name(3), "");
  EXPECT_EQ(table.Path(3), "");
  EXPECT_EQ(table.Path(70000), "");
}

TEST_F(ConferenceTableTest, CnamesCountsRecordsOfTheStoredSize) {
  struct Case {
    std::string bytes;
    int last;
    const char* what;
    bool ends_at_last = true;  // no record after the last counted one
  };
  // Ten bytes beyond 2 + 5 * 100 do not change the count of 5. Strings holding a zero byte get an
  // explicit length, as a plain literal would end there. In the last row 70000 one-byte records
  // are held to 65535, so data still follows the last counted one.
  const Case cases[] = {
      {CnamesFile(100, 5), 5, "2 + 5R bytes"},
      {CnamesFile(100, 5, std::string(10, 'x')), 5, "2 + 5R + 10 bytes"},
      {CnamesFile(100, 0), 0, "size field only"},
      {std::string(1, '\x10'), 0, "shorter than the size field"},
      {std::string("\0\0", 2) + std::string(1000, 'x'), 0, "record size 0"},
      {std::string("\xFF\xFF", 2) + std::string(1000, 'x'), 0, "record size beyond the file"},
      {std::string("\x01\x00", 2) + std::string(70000, 'x'), 65535, "more than 65535 records",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("CNAMES.@@@", c.bytes);
    ConferenceTable table;
    table.Init("CNAMES.@@@", ConferenceKind::kCnames);
    EXPECT_EQ(table.LastConference(), c.last);
    if (c.ends_at_last) {
      EXPECT_EQ(table.Path(c.last + 1), "");
    }
  }
}

TEST_F(ConferenceTableTest, LongListsReadInBlocksGiveEveryRecordInAnyOrder) {
  // Enough records for several read blocks, with record sizes that do not
  // divide a block: each lookup must still get its own record.
  constexpr int kRecords = 700;
  std::string confinfo;
  for (int k = 0; k < kRecords; ++k) {
    confinfo += ConfinfoRecord("C" + std::to_string(k), "P" + std::to_string(k));
  }
  WriteFile("CONFINFO", confinfo);
  WriteFile("CNAMES.@@@", CnamesFile(473, kRecords, "TAIL"));
  // Goes up through 1 to 699, then down by 699, 662, 625 and so on, so lookups also have to return
  // to blocks read earlier. Number 0 is left out because it gives "$EMAIL".
  std::vector<int> order;
  for (int k = 1; k < kRecords; ++k) order.push_back(k);
  for (int k = kRecords - 1; k >= 1; k -= 37) order.push_back(k);  // backwards, in jumps
  for (ConferenceKind kind : {ConferenceKind::kConfinfo, ConferenceKind::kCnames}) {
    const bool cnames = kind == ConferenceKind::kCnames;
    SCOPED_TRACE(cnames ? "CNAMES" : "CONFINFO");
    ConferenceTable table;
    table.Init(cnames ? "CNAMES.@@@" : "CONFINFO", kind);
    for (int k : order) {
      ASSERT_EQ(table.Name(k), (cnames ? "CONF" : "C") + std::to_string(k));
      ASSERT_EQ(table.Path(k), (cnames ? "C:\\PCB\\MSGS" : "P") + std::to_string(k));
    }
    // Number 700 is one past the whole records. The tail makes it a partial CNAMES record with a
    // readable name, while CONFINFO ends exactly there.
    EXPECT_EQ(table.Name(kRecords), cnames ? "TAIL" : "");
  }
}

// A missing CNAMES list counts as empty and the program goes on, unlike the other two kinds, which
// halt.
TEST_F(ConferenceTableTest, MissingCnamesGivesAnEmptyTable) {
  ConferenceTable table;
  table.Init("NOSUCH.@@@", ConferenceKind::kCnames);
  EXPECT_EQ(table.LastConference(), 0);
  EXPECT_EQ(table.Name(1), "");
  EXPECT_EQ(platform_.output(), "");  // shows nothing
}

TEST_F(ConferenceTableTest, CnamesFieldsAreTrimmedOfBlanksAndZeros) {
  std::string record(200, ' ');
  // Zeros follow the name and blanks fill the space up to byte 27, so a mix of both must be
  // trimmed. The 200 blanks written first are record 0, which makes this number 1.
  record.replace(0, 14, std::string("MAIN") + std::string(10, '\0'));
  record.replace(27, 32, std::string("C:\\PCB\\MAIN\\MSGS") + std::string(16, '\0'));
  WriteFile("CNAMES.@@@", std::string("\xC8\x00", 2) + std::string(200, ' ') + record);
  ConferenceTable table;
  table.Init("CNAMES.@@@", ConferenceKind::kCnames);
  EXPECT_EQ(table.Name(1), "MAIN");
  EXPECT_EQ(table.Path(1), "C:\\PCB\\MAIN\\MSGS");
}

TEST_F(ConferenceTableTest, CnamesPartialLastRecordReadsNoStaleBytes) {
  // Record 1 ends before its path: the buffer must not keep record 0's path.
  std::string bytes = CnamesFile(100, 1);
  bytes += "ONLYNAME";
  WriteFile("CNAMES.@@@", bytes);
  // The reader is used directly because the load order matters: record 0 must be in the buffer
  // before the short record 1. At this level record 0 gives its stored path, not "$EMAIL".
  CnamesReader reader;
  reader.Init("CNAMES.@@@");
  reader.Load(0);
  EXPECT_EQ(reader.Path(), "C:\\PCB\\MSGS0");
  reader.Load(1);
  EXPECT_EQ(reader.Name(), "ONLYNAME");
  EXPECT_EQ(reader.Path(), "");
}

TEST_F(ConferenceTableTest, TextListHasOneConferencePerLine) {
  // CR LF, a lone LF and a lone CR each end a line. The first word is the name, the second the
  // path, and later words are dropped. The blank line still takes number 3, so those after it do
  // not shift.
  WriteFile("LIST.TXT",
            "MAIN C:\\PCB\\MAIN extra words\r\n"
            "  SUPPORT   C:\\PCB\\SUP\r\n"
            "\r\n"
            "ONEWORD\n"
            "\x01\xFF\x7F binary\rLAST C:\\LAST");
  ConferenceTable table;
  table.Init("list.txt", ConferenceKind::kTextFile);
  EXPECT_EQ(table.LastConference(), 6);  // every line counts, the last one too
  struct Row {
    int k;
    const char* name;
    const char* path;
  };
  // Out of order on purpose: lookups going back must start again from the top.
  const Row rows[] = {{6, "LAST", "C:\\LAST"},
                      {1, "MAIN", "C:\\PCB\\MAIN"},
                      {2, "SUPPORT", "C:\\PCB\\SUP"},
                      {2, "SUPPORT", "C:\\PCB\\SUP"},
                      {3, "", ""},
                      {4, "ONEWORD", ""},
                      {5, "\x01\xFF\x7F", "binary"},
                      {7, "", ""},
                      {1, "MAIN", "C:\\PCB\\MAIN"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.k);
    EXPECT_EQ(table.Name(r.k), r.name);
    EXPECT_EQ(table.Path(r.k), r.path);
  }
}

TEST_F(ConferenceTableTest, TextListEndsAtCtrlZAndCutsLongLines) {
  std::string long_line = "LONG " + std::string(300, 'p');
  // The long line has 305 characters; 255 are kept, and "LONG " takes 5 of them, leaving 250 for
  // the path. The rest does not become another line. The literal stops after \x1A because a
  // following C would be read as part of the escape.
  WriteFile("LIST.TXT", "A PA\r\n" + long_line + "\r\nB PB\r\n\x1A" + "C PC\r\n");
  ConferenceTable table;
  table.Init("LIST.TXT", ConferenceKind::kTextFile);
  EXPECT_EQ(table.LastConference(), 3);
  EXPECT_EQ(table.Path(2), std::string(250, 'p'));  // 255 characters of the line
  EXPECT_EQ(table.Name(3), "B");
  EXPECT_EQ(table.Name(4), "");
}

TEST_F(ConferenceTableTest, EmptyTextListHasNoConferences) {
  WriteFile("LIST.TXT", "");
  ConferenceTable table;
  table.Init("LIST.TXT", ConferenceKind::kTextFile);
  EXPECT_EQ(table.LastConference(), 0);
  EXPECT_EQ(table.Name(1), "");
}

TEST_F(ConferenceTableTest, UnopenableListsHaltWith255AndTheMessage) {
  struct Case {
    ConferenceKind kind;
    const char* message;
  };
  const Case cases[] = {
      {ConferenceKind::kConfinfo, "Could not open CONFINFO file: C:\\NOSUCH\\LIST [3]"},
      {ConferenceKind::kTextFile, "Could not open text file: C:\\NOSUCH\\LIST [3]"},
  };
  for (const auto& c : cases) {
    // This platform is current in place of the fixture's, so the message appears in its output.
    // The missing directory NOSUCH gives 3, path not found, rather than 2, file not found.
    TestPlatform platform({}, {"QP_DRIVE_C=" + dir_.path()});
    ConferenceTable table;
    EXPECT_EQ(InitExpectingHalt(&table, "C:\\NOSUCH\\LIST", c.kind), 255);
    EXPECT_NE(platform.output().find(std::string(c.message) + "\n"), std::string::npos)
        << platform.output();
  }
}

TEST_F(ConferenceTableTest, ListPathsAreDosPathsOnAMappedDrive) {
  std::filesystem::create_directories(dir_.path() + "/pcb/main");
  WriteFile(dir_.path() + "/pcb/main/cnames.@@@", CnamesFile(100, 3));
  TestPlatform platform({}, {"QP_DRIVE_C=" + dir_.path()});
  ConferenceTable table;
  table.Init("C:\\PCB\\MAIN\\CNAMES.@@@", ConferenceKind::kCnames);
  EXPECT_EQ(table.LastConference(), 3);
  EXPECT_EQ(table.Name(2), "CONF2");
}

// Random bytes as every kind of list: counting and looking up every
// conference (and some beyond) stays inside the records and buffers.
TEST_F(ConferenceTableTest, RandomListsAreReadWithoutFault) {
  std::mt19937 random(7);
  for (int i = 0; i < 30; ++i) {
    std::string bytes(random() % 3000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    if (i % 3 == 1 && bytes.size() >= 2) bytes[1] = 0;  // small CNAMES record sizes too
    WriteFile("LIST", bytes);
    for (auto kind :
         {ConferenceKind::kConfinfo, ConferenceKind::kCnames, ConferenceKind::kTextFile}) {
      ConferenceTable table;
      table.Init("LIST", kind);
      // Fewer than 3000 bytes cannot hold over 3000 records or lines, so the cap only bounds the
      // loop should a count be wrong.
      const int32_t last = std::min(table.LastConference(), 3000);
      for (int32_t k = 0; k <= last + 2; ++k) {
        EXPECT_LE(table.Name(k).size(), 255u);
        EXPECT_LE(table.Path(k).size(), 255u);
      }
    }
  }
}

TEST(MaxAreasTest, ReadsOnlyTheDigitsAndNeverGoesBelow4096) {
  struct Case {
    std::vector<std::string> env;
    int32_t expected;
  };
  // Characters other than digits are skipped, so "5,000" gives 5000. No digits, or a value below
  // the floor such as 100, gives 4096. So does 2147483648, one more than an int32_t holds. The
  // variable name matches in either case, but only as a whole.
  const Case cases[] = {
      {{}, 4096},
      {{"MAXAREAS="}, 4096},
      {{"MAXAREAS=abc"}, 4096},
      {{"MAXAREAS=100"}, 4096},
      {{"MAXAREAS=5000"}, 5000},
      {{"MAXAREAS=5,000"}, 5000},
      {{"maxareas=6000"}, 6000},
      {{"MAXAREAS=99999999999"}, 4096},
      {{"MAXAREAS=2147483648"}, 4096},
      {{"MAXAREASX=9000"}, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.empty() ? "unset" : c.env[0]);
    EXPECT_EQ(MaxAreas(Environment(c.env)), c.expected);
  }
}

TEST(HaltOnIoErrorTest, ShowsTheCodeInBracketsAndEndsWith255) {
  TestPlatform platform;
  EXPECT_EQ(RunProgram([] {
              // Code 0 is no error, so this call returns and shows nothing. The next one does not
              // return, which is why the result is 255 and not 0.
              HaltOnIoError(0, "never shown");
              HaltOnIoError(5, "Could not open file: X.PTR");
              return 0;
            }),
            255);
  EXPECT_EQ(platform.output(), "Could not open file: X.PTR [5]\n");
}

}  // namespace
}  // namespace qp
