/*
 * Writes NETMAIL.CNF texts into a temporary directory, reads them back through the loader or the
 * more tolerant install reader, and compares the values, the exit code and the screen. Values are
 * found by their position among the lines that are not comments, so tests replace, insert or cut
 * lines of one valid file. Calls that may halt run inside RunProgram, which turns the halt into an
 * exit code. File errors are injected through a fault layer that must be reset afterwards.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault_injection.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

// The 19 value lines of a complete, valid file.
std::vector<std::string> GoodLines() {
  // The tests index into this list: 0 is the version, 1 the system name, 2 the node address, 5 the
  // conference file, 6 the port, 7 the speed, 8 the modem setup, 9 the echo flag and 17 the GMT
  // factor.
  return {"VERSION 1.8",
          "Test Hub",
          "123",
          "QP Hub",
          "C:\\PCB",
          "C:\\PCB\\CNAMES /CNAMES",
          "2",
          "19200",
          "ATZ",
          "NO",
          "Jane Sysop",
          "(555)555-0100",
          "(555)555-0101",
          "1 Main St",
          "Springfield",
          "IL",
          "62701",
          "-6",
          "Test node list comment"};
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Armed faults live outside the fixture, so one left by a test that stopped early would hit the
  // next test's file access.
  ~ConfigTest() override { dosfs::faults::Reset(); }

  // Runs LoadNetmailConfig on `text` in a program: the exit code is its
  // result, or the code it halted with.
  int Load(const std::string& text, NetmailConfig* config) {
    dir_.Write("NETMAIL.CNF", text);
    return RunProgram([&] { return LoadNetmailConfig(config); });
  }
  // The text accumulates over the whole test; a caller that wants one step's output has to cut off
  // what was there before.
  std::string Output() {
    tp_.screen().Flush();
    return tp_.output();
  }

  testing::CurrentTempDir dir_;
  TestPlatform tp_;
};

NetmailConfigValues SampleValues() {
  NetmailConfigValues v;
  NetmailConfig& c = v.config;
  c.SystemName = "Test Hub";
  c.NodeAddress = "00042";
  c.TagComment = "QP Hub - Springfield";
  c.BbsDirectory = "C:\\PCB";
  c.ConferenceFile = "C:\\PCB\\CNAMES";
  c.ComPort = 2;
  c.PortSpeed = 38400;
  c.PortLocked = true;
  c.ModemInit = "AT&F&C1&D2";
  c.EchoPrivate = true;
  c.SysopName = "Jane Sysop";
  c.VoicePhone = "(555)555-0100";
  c.DataPhone = "(555)555-0101";
  c.Street = "1 Main St";
  c.City = "Springfield";
  c.State = "IL";
  c.ZipCode = "62701";
  c.GmtFactor = -6;
  c.NodeListComment = "Our node list comment; with a semicolon";
  // The choice decides which switch is written behind the conference file name: 1 writes /CNAMES,
  // which loads as ConferenceKind 1, and 2 loads as kind 0.
  v.conference_choice = 1;
  return v;
}

TEST_F(ConfigTest, SaveThenLoadGivesBackEveryValue) {
  NetmailConfigValues values = SampleValues();
  SaveNetmailConfig(values);
  const std::string text = dir_.Read("NETMAIL.CNF");
  // Values are padded to 40 columns before their comment: 11 characters and 29 blanks here. The
  // comment with its CR LF takes 24 more, which makes the 64 compared.
  EXPECT_EQ(text.substr(0, 64),
            "VERSION 1.8" + std::string(29, ' ') + " ; Version Information\r\n");
  EXPECT_NE(text.find("\r\nC:\\PCB\\CNAMES /CNAMES" + std::string(19, ' ') +
                      " ; Path and Name of Conference File\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\r\n38400 /LOCK" + std::string(29, ' ') + " ; Maximum BPS open rate\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\r\nJANE SYSOP "), std::string::npos);
  // The node list comment is the exception to the layout: its explanation stands on a line above
  // it, and the value is neither padded nor followed by a comment.
  EXPECT_TRUE(text.ends_with(
      "\r\n; Node List Comment (60 chars max!)\r\nOur node list comment; with a semicolon\r\n"));

  NetmailConfig c;
  ASSERT_EQ(RunProgram([&] { return LoadNetmailConfig(&c); }), 0);
  const NetmailConfig& w = values.config;
  EXPECT_EQ(c.SystemName, w.SystemName);
  EXPECT_EQ(c.NodeAddress, "00042");
  EXPECT_EQ(c.TagComment, w.TagComment);
  EXPECT_EQ(c.BbsDirectory, w.BbsDirectory);
  EXPECT_EQ(c.ConferenceFile, w.ConferenceFile);
  EXPECT_EQ(c.ConferenceKind, 1);
  EXPECT_EQ(c.ComPort, 2);
  EXPECT_EQ(c.PortSpeed, 38400);
  EXPECT_TRUE(c.PortLocked);
  EXPECT_EQ(c.ModemInit, "AT&F&C1&D2");
  // The three modem commands have no value line in the file, yet they must be filled in after a
  // load.
  EXPECT_EQ(c.DialCommand, "ATDT");
  EXPECT_EQ(c.OffHookCommand, "ATH1");
  EXPECT_EQ(c.OnHookCommand, "ATH0");
  EXPECT_TRUE(c.EchoPrivate);
  EXPECT_EQ(c.SysopName, "JANE SYSOP");
  EXPECT_EQ(c.VoicePhone, w.VoicePhone);
  EXPECT_EQ(c.DataPhone, w.DataPhone);
  EXPECT_EQ(c.Street, w.Street);
  EXPECT_EQ(c.City, w.City);
  EXPECT_EQ(c.State, w.State);
  EXPECT_EQ(c.ZipCode, w.ZipCode);
  EXPECT_EQ(c.GmtFactor, -6);
  // The node list comment is written unchanged, so a ";" in it is a comment
  // when read back.
  EXPECT_EQ(c.NodeListComment, "Our node list comment");
  EXPECT_EQ(Output().find('\a'), std::string::npos);

  values.conference_choice = 2;
  SaveNetmailConfig(values);
  ASSERT_EQ(RunProgram([&] { return LoadNetmailConfig(&c); }), 0);
  EXPECT_EQ(c.ConferenceFile, w.ConferenceFile);
  EXPECT_EQ(c.ConferenceKind, 0);
}

TEST_F(ConfigTest, ValueLinesAreReadAsTheReaderRulesSay) {
  struct Case {
    int line;  // 0-based value line to replace
    std::string text;
    std::function<void(const NetmailConfig&)> check;
  };
  // The node address becomes five characters, padded with zeros on the left or cut to its last
  // five: "123" gives "00123" and "1234567" gives "34567". Other version numbers load as long as
  // the line begins with VERSION. Text after ";" is dropped, and the modem setup is upper-cased,
  // so "atz;x1" gives "ATZ". For the GMT factor a sign counts only in front, and a word gives 0.
  const Case kCases[] = {
      {2, "123", [](auto& c) { EXPECT_EQ(c.NodeAddress, "00123"); }},
      {2, "1234567", [](auto& c) { EXPECT_EQ(c.NodeAddress, "34567"); }},
      {2, "", [](auto& c) { EXPECT_EQ(c.NodeAddress, "00000"); }},
      {0, "VERSION 2.0", [](auto& c) { EXPECT_EQ(c.SystemName, "Test Hub"); }},
      {0, "VERSION 1.7 ; old", [](auto& c) { EXPECT_EQ(c.SystemName, "Test Hub"); }},
      {5, " /CNAMES",
       [](auto& c) {
         // The leading blank is trimmed first, which leaves no blank in front of the switch, so
         // the whole text is taken as the file name. The switch also has to be in upper case: "X
         // /cnames" gives kind 0 as well.
         EXPECT_EQ(c.ConferenceFile, "/CNAMES");
         EXPECT_EQ(c.ConferenceKind, 0);
       }},
      {5, "LIST.TXT   /TEXTFILE  ; comment", [](auto& c) { EXPECT_EQ(c.ConferenceKind, 2); }},
      {5, "X /cnames", [](auto& c) { EXPECT_EQ(c.ConferenceKind, 0); }},
      {6, "  4  ", [](auto& c) { EXPECT_EQ(c.ComPort, 4); }},
      {6, "3", [](auto& c) { EXPECT_EQ(c.ComPort, 3); }},
      {7, "2400 /lock",
       [](auto& c) {
         // Unlike the conference switches, /LOCK is accepted in lower case.
         EXPECT_EQ(c.PortSpeed, 2400);
         EXPECT_TRUE(c.PortLocked);
       }},
      {7, "1200", [](auto& c) { EXPECT_FALSE(c.PortLocked); }},
      {8, "atz;x1", [](auto& c) { EXPECT_EQ(c.ModemInit, "ATZ"); }},
      {9, "yes", [](auto& c) { EXPECT_TRUE(c.EchoPrivate); }},
      {9, "", [](auto& c) { EXPECT_FALSE(c.EchoPrivate); }},
      {17, "-5", [](auto& c) { EXPECT_EQ(c.GmtFactor, -5); }},
      {17, "+3", [](auto& c) { EXPECT_EQ(c.GmtFactor, 3); }},
      {17, "5-", [](auto& c) { EXPECT_EQ(c.GmtFactor, 5); }},
      {17, "GMT", [](auto& c) { EXPECT_EQ(c.GmtFactor, 0); }},
      // A line of thousands of characters gives its first 255; the next line
      // is still the next value.
      {1, std::string(5000, 'N'),
       [](auto& c) {
         // The rest of the long line has to be read and thrown away; otherwise it would be taken
         // for the node address.
         EXPECT_EQ(c.SystemName, std::string(255, 'N'));
         EXPECT_EQ(c.NodeAddress, "00123");
       }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE("line " + std::to_string(k.line + 1) + ": " + k.text.substr(0, 40));
    // A fresh copy each time, so a case differs from the valid file in one line.
    auto lines = GoodLines();
    lines[static_cast<size_t>(k.line)] = k.text;
    NetmailConfig c;
    ASSERT_EQ(Load(Join(lines), &c), 0);
    k.check(c);
  }
}

TEST_F(ConfigTest, CommentLinesAreSkippedAndBlankLinesShift) {
  auto lines = GoodLines();
  lines.insert(lines.begin(), {"; Quillpost settings", "   ; indented comment"});
  // Position 4 lies behind the two new comments, the version and the system name, so this comment
  // separates the name from the node address.
  lines.insert(lines.begin() + 4, "; between");
  NetmailConfig c;
  ASSERT_EQ(Load(Join(lines), &c), 0);
  EXPECT_EQ(c.SystemName, "Test Hub");
  EXPECT_EQ(c.NodeAddress, "00123");

  lines = GoodLines();
  // A blank line counts as an empty value, unlike a comment. The system name becomes empty and
  // each later value moves down one place, so the old name is read as the node address.
  lines.insert(lines.begin() + 1, "");
  lines[6] = "2";  // keep the port valid once everything moved down
  lines[7] = "2400";
  ASSERT_EQ(Load(Join(lines), &c), 0);
  EXPECT_EQ(c.SystemName, "");
  EXPECT_EQ(c.NodeAddress, "t Hub");  // "Test Hub" cut to its last 5
}

TEST_F(ConfigTest, RejectedFilesShowTheirMessageAndHalt) {
  // The two bells start each of the rejection messages, and the line that was found follows in
  // quotes.
  const std::string kVersionHead =
      "\a\aIncompatible version of NETMAIL.CNF!\nExpecting VERSION 1.8 found:\n";
  auto with = [](int line, std::string text) {
    auto lines = GoodLines();
    lines[static_cast<size_t>(line)] = std::move(text);
    return Join(lines);
  };
  struct Case {
    std::string name;
    std::string file;
    std::string output;
  };
  // Only the first 255 characters of a line are quoted back. NULs show as blanks and other control
  // characters as dots, so the ESC in the binary case cannot act on the terminal. That literal is
  // split after \x7f because the E would otherwise be read as another hex digit. In the short file
  // the missing values count as blank, and the port is the first one that cannot be.
  const Case kCases[] = {
      {"VERS", with(0, "VERS 1.8"), kVersionHead + "\"VERS 1.8\"\n"},
      {"empty", "", kVersionHead + "\"\"\n"},
      {"no line end", std::string(4000, 'x'), kVersionHead + "\"" + std::string(255, 'x') + "\"\n"},
      {"binary",
       std::string("\x7f"
                   "ELF\x02\x01\x01\x00\x00\x00\x1b[2J",
                   14),
       kVersionHead + "\".ELF...   .[2J\"\n"},
      {"only comments", "; one\r\n; two\r\n", kVersionHead + "\"\"\n"},
      {"port 5", with(6, "5"), "\a\aModem Communications Port out of range (1..4)!\n"},
      {"port word", with(6, "COM1"), "\a\aModem Communications Port out of range (1..4)!\n"},
      {"short file", "VERSION 1.8\r\nHub\r\n",
       "\a\aModem Communications Port out of range (1..4)!\n"},
      {"speed 4800", with(7, "4800"),
       "\a\aBPS rate is not an acceptable value!\nMust be 1200, 2400, 9600 19200 or 38400\n"},
      {"speed 70000", with(7, "70000 /LOCK"),
       "\a\aBPS rate is not an acceptable value!\nMust be 1200, 2400, 9600 19200 or 38400\n"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Output() still holds the messages of the earlier cases, so only the part added after this
    // point is compared.
    size_t before = Output().size();
    NetmailConfig c;
    EXPECT_EQ(Load(k.file, &c), 99);
    EXPECT_EQ(Output().substr(before), k.output);
  }
}

TEST_F(ConfigTest, OpenOrFirstReadFailureReturnsTheErrorSilently) {
  struct Case {
    std::string name;
    bool file;
    dosfs::faults::Op op;
    int code;
  };
  // The missing file produces its error 2 by itself; the other two cases write a valid file and
  // inject the error into the first open or read.
  const Case kCases[] = {
      {"missing", false, dosfs::faults::Op::kOpen, 2},
      {"open denied", true, dosfs::faults::Op::kOpen, 5},
      {"read error", true, dosfs::faults::Op::kRead, 100},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(dir_.File("NETMAIL.CNF"));
    if (k.file) dir_.Write("NETMAIL.CNF", Join(GoodLines()));
    NetmailConfig c;
    // A marker value: a failed read must leave the caller's config as it was.
    c.SystemName = "kept";
    if (k.file) dosfs::faults::FailNth(k.op, 1, k.code);
    EXPECT_EQ(RunProgram([&] { return LoadNetmailConfig(&c); }), k.code);
    // The first reader has used up the injected error, so it is armed again for the second.
    if (k.file) dosfs::faults::FailNth(k.op, 1, k.code);
    EXPECT_FALSE(ReadInstallDefaults(&c));
    dosfs::faults::Reset();
    EXPECT_EQ(c.SystemName, "kept");
    EXPECT_EQ(Output(), "");
  }
}

TEST_F(ConfigTest, BlankEntriesAreReportedAfterAPauseAndReadingGoesOn) {
  auto lines = GoodLines();
  // Ten values remain, up to the echo flag. The street and both phone numbers are then blank,
  // which is reported but not fatal: the load returns 0 after a pause of about 3 s and keeps the
  // values already read.
  lines.resize(10);  // ends after "Echo Private Mail"
  NetmailConfig c;
  int64_t start = tp_.clock().elapsed_ms();
  EXPECT_EQ(Load(Join(lines), &c), 0);
  EXPECT_GE(tp_.clock().elapsed_ms() - start, 3000);
  EXPECT_LT(tp_.clock().elapsed_ms() - start, 3100);
  EXPECT_EQ(c.ModemInit, "ATZ");
  EXPECT_EQ(c.Street, "");
  EXPECT_EQ(Output(),
            "\a\aError reading one of the following:\n"
            "Street, CityState, VoicePhone or DataPhone\n"
            "from your configuration file.  These entries\n"
            "cannot be blank!\n");
}

TEST_F(ConfigTest, InstallDefaultsAreTolerant) {
  NetmailConfig c;
  auto lines = GoodLines();
  // The loader halts on 4800; this reader puts 2400 in its place and goes on to the last line.
  lines[7] = "4800";
  dir_.Write("NETMAIL.CNF", Join(lines));
  EXPECT_TRUE(ReadInstallDefaults(&c));
  EXPECT_EQ(c.PortSpeed, 2400);
  EXPECT_EQ(c.ConferenceFile, "C:\\PCB\\CNAMES");
  EXPECT_EQ(c.NodeListComment, "Test node list comment");

  // Port 3 is valid for the loader but not here. A refused port makes the call return false with
  // ComPort set to 1, and reading stops there.
  for (const char* port : {"3", "0", "x"}) {
    SCOPED_TRACE(port);
    lines = GoodLines();
    lines[6] = port;
    dir_.Write("NETMAIL.CNF", Join(lines));
    NetmailConfig d;
    EXPECT_FALSE(ReadInstallDefaults(&d));
    EXPECT_EQ(d.ComPort, 1);
    EXPECT_EQ(d.PortSpeed, 0);  // nothing read after the port
  }
  EXPECT_EQ(Output(), "");

  dir_.Write("NETMAIL.CNF", "VERS 1.8\r\n");
  // The version line is the one place where this reader is as strict as the loader: a wrong one
  // halts with 99.
  EXPECT_EQ(RunProgram([&] { return ReadInstallDefaults(&c) ? 0 : 1; }), 99);
}

TEST_F(ConfigTest, ConfigNamesTheFileInUpperCase) {
  // This local platform takes over from the fixture's, so its CONFIG setting is the one that names
  // the file.
  TestPlatform tp({}, {"CONFIG=my.cnf"});
  EXPECT_EQ(ConfigFileName(), "MY.CNF");
  SaveNetmailConfig(SampleValues());
  EXPECT_TRUE(dir_.Exists("MY.CNF"));
  NetmailConfig c;
  EXPECT_EQ(RunProgram([&] { return LoadNetmailConfig(&c); }), 0);
  EXPECT_EQ(c.SystemName, "Test Hub");
}

TEST_F(ConfigTest, FailedSaveKeepsTheOldFileAndHalts) {
  dir_.Write("NETMAIL.CNF", "old contents\r\n");
  // The first write fails after the file could be opened. The halt code is 99, and the earlier
  // contents must survive in full.
  dosfs::faults::FailNth(dosfs::faults::Op::kWrite, 1, dosfs::kDiskWriteError);
  EXPECT_EQ(RunProgram([] {
              SaveNetmailConfig(SampleValues());
              return 0;
            }),
            99);
  dosfs::faults::Reset();
  EXPECT_EQ(Output(), "\a\aError creating NETMAIL.CNF\n");
  EXPECT_EQ(dir_.Read("NETMAIL.CNF"), "old contents\r\n");

  // Here the directory does not exist, so the save already fails at the open, which has its own
  // message. That text goes to the local platform's screen, not to the fixture's, so it is read
  // from tp.
  TestPlatform tp({}, {"CONFIG=nodir\\x.cnf"});
  EXPECT_EQ(RunProgram([] {
              SaveNetmailConfig(SampleValues());
              return 0;
            }),
            99);
  tp.screen().Flush();
  EXPECT_EQ(tp.output(), "\a\aError OPENING NODIR\\X.CNF\n");
}

}  // namespace
}  // namespace qp
