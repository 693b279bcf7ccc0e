// The call log's records, the recording format, what qpreplay compares, and
// qpmodem's command line.
#include <gtest/gtest.h>

#include "replay.h"
#include "vmodem/call_log.h"
#include "vmodem/options.h"
#include "vmodem/recording.h"

namespace qp::vmodem {
namespace {

TEST(CallLogTest, RecordIsOneJsonLineWithEveryKey) {
  CallRecord record;
  // 1798761600 is midnight UTC at the start of 2027. The record drops the 750 ms, while Rfc3339
  // with true keeps them.
  record.start =
      ModemClock::WallTime{} + std::chrono::seconds(1798761600) + std::chrono::milliseconds(750);
  record.peer = "[2001:db8::1]:40512";
  // Quotes and a backslash in the path show that strings are escaped; unescaped they would break
  // the JSON line.
  record.line = "/run/qp/\"odd\"\\line";
  record.outcome = CallOutcome::kCallerLeft;
  record.seconds = 2.5;
  record.bytes_from_caller = 7;
  // 2^40 does not fit in 32 bits, so a narrowed counter would show up in the expected text.
  record.bytes_to_caller = 1ull << 40;
  record.ended_by = EndedBy::kCaller;
  EXPECT_EQ(CallRecordJson(record),
            "{\"start\":\"2027-01-01T00:00:00Z\",\"peer\":\"[2001:db8::1]:40512\","
            "\"line\":\"/run/qp/\\\"odd\\\"\\\\line\",\"outcome\":\"caller-left\","
            "\"seconds\":2.500,\"bytes_from_caller\":7,\"bytes_to_caller\":1099511627776,"
            "\"ended_by\":\"caller\"}");
  // A call that never got a line has an empty path here, written as null and not as "".
  record.line.clear();
  EXPECT_NE(CallRecordJson(record).find("\"line\":null"), std::string::npos);
  EXPECT_EQ(Rfc3339(record.start, true), "2027-01-01T00:00:00.750Z");
}

TEST(RecordingTest, EveryByteSurvivesTheTextFormat) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(UnescapeBytes(EscapeBytes(all), &back));
  EXPECT_EQ(back, all);
  // CR and LF get short escapes, a backslash is doubled, and 0xff becomes four characters. The
  // doubling keeps a backslash in the data from being read back as the start of an escape.
  EXPECT_EQ(EscapeBytes("OK\r\n\\\xff"), "OK\\r\\n\\\\\\xff");
  // In turn: a backslash with nothing after it, one hex digit where two are needed, a digit that
  // is not hex, and an unknown escape letter.
  for (const char* bad : {"\\", "\\x4", "\\xg0", "\\q"}) EXPECT_FALSE(UnescapeBytes(bad, &back));
}

TEST(RecordingTest, WrittenFileParsesBackInOrder) {
  const std::string path = ::testing::TempDir() + "/recording_test.call";
  // Removes what an earlier run may have left, so the text read back below comes from this run.
  std::remove(path.c_str());
  {
    // The inner block destroys the writer before the file is opened for reading.
    RecordingWriter writer({"2027-01-01T00:00:00.000Z", "192.0.2.7:40512", "/run/line", true});
    writer.Signal(0, "RING", 1);  // before the answer: kept until Open
    ASSERT_TRUE(writer.Open(path));
    writer.Signal(3.0, "DCD", 1);
    // The flag gives the direction: false is hub output, true is bytes from the caller.
    writer.Bytes(3.5, false, "\r\nHub 12:00\r\n");
    writer.Bytes(4.25, true, "ENQ\xff");
    writer.End(9, "caller");
  }
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_TRUE(f);
  std::string text(4096, '\0');
  // Cuts the 4096-byte buffer to what was read; the zero bytes behind it would otherwise reach the
  // parser as text.
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  Recording recording;
  std::string error;
  ASSERT_TRUE(ParseRecording(text, &recording, &error)) << error;
  EXPECT_EQ(recording.header.peer, "192.0.2.7:40512");
  EXPECT_TRUE(recording.header.telnet);
  // RING, DCD, the hub's bytes, the caller's bytes and the end; the header is kept apart from the
  // items. RING stays first although it was signalled before Open.
  ASSERT_EQ(recording.items.size(), 5u);
  EXPECT_EQ(recording.items[0].bytes, "RING");
  EXPECT_EQ(recording.items[2].bytes, "\r\nHub 12:00\r\n");
  EXPECT_EQ(recording.items[3].kind, RecordedItem::Kind::kFromCaller);
  EXPECT_EQ(recording.items[3].bytes, "ENQ\xff");
  EXPECT_DOUBLE_EQ(recording.items[3].seconds, 4.25);
  EXPECT_EQ(recording.items[4].kind, RecordedItem::Kind::kEnd);

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bads[] = {
      {"", "empty file"},
      {"hello\n", "line 1: not a call recording (qpcall 1)"},
      {"qpcall 1\nsoon caller x\n", "line 2: bad time"},
      {"qpcall 1\n1.0 caller \\x\n", "line 2: bad escape"},
      {"qpcall 1\n1.0 DCD on\n", "line 2: bad signal value"},
      {"qpcall 1\n2.0 DCD 1\n1.0 DCD 0\n", "line 3: time goes backwards"},
  };
  for (const Bad& bad : bads) {
    EXPECT_FALSE(ParseRecording(bad.text, &recording, &error)) << bad.text;
    EXPECT_EQ(error, bad.error);
  }
  // Comment lines and unknown item words are accepted, so a recording with a kind this parser does
  // not know still loads.
  EXPECT_TRUE(ParseRecording("qpcall 1\n# note\n1.0 FUTURE x\n", &recording, &error));
  // The time loses its dashes and colons. The peer loses its brackets, the colons inside the
  // address become dashes, and the one before the port becomes an underscore: [2001:db8::1]:23
  // gives 2001-db8--1_23.
  EXPECT_EQ(RecordingFileName("2027-01-01T10:00:00.123Z", "[2001:db8::1]:23"),
            "20270101T100000.123Z_2001-db8--1_23.call");
}

TEST(ReplayTest, DigitsMayDifferOnlyBeforeTheFirstOk) {
  struct Case {
    const char* recorded;
    const char* received;
    size_t differing_line;  // 0: they match
  };
  const Case cases[] = {
      {"Hub [12-21-26 05:18:43]\r\nOK\r\nbye\r\n", "Hub [1-2-27 6:00:01]\r\nOK\r\nbye\r\n", 0},
      {"Hub 1\r\nOK\r\nat 10\r\n", "Hub 2\r\nOK\r\nat 11\r\n", 3},
      {"Hub A\r\nOK\r\n", "Hub B\r\nOK\r\n", 1},
      {"OK\r\nmore\r\n", "OK\r\n", 2},
      {"OK\r\n", "OK\r\nextra", 2},
      {"no ok 1\r\nat all 2", "no ok 7\r\nat all 9", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded);
    const replay::LineDifference d = replay::CompareHubLines(c.recorded, c.received);
    // Lines are numbered from 1, which leaves 0 free to mean a match.
    EXPECT_EQ(d.differ ? d.line : 0, c.differing_line);
  }
  // When one side runs out of lines, its half of the report reads "(nothing)".
  const replay::LineDifference d = replay::CompareHubLines("OK\r\nmore\r\n", "OK\r\n");
  EXPECT_EQ(d.recorded, "more");
  EXPECT_EQ(d.received, "(nothing)");
}

TEST(ReplayTest, PlanWaitsForTheHubOutputEachSendFollowed) {
  Recording recording;
  std::string error;
  // The doubled backslashes put the two characters \r into the recording text; ParseRecording
  // turns them into a real CR.
  ASSERT_TRUE(
      ParseRecording("qpcall 1\n0.5 hub Hi\\r\\n\n1.5 caller ENQ\n2.0 hub OK\\r\\n\n"
                     "2.5 caller bye\n3.0 end caller\n",
                     &recording, &error));
  const replay::ReplayPlan plan = replay::PlanReplay(recording);
  // Only the caller's two entries become steps. Hub output is what they wait for, and the end
  // entry sets caller_ended.
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0].at, std::chrono::milliseconds(1500));
  // ENQ was sent at 1.5 s, after one hub line that came at 0.5 s. Keeping both times preserves the
  // one-second gap even if the hub answers at another pace.
  EXPECT_EQ(plan.steps[0].hub_lines_before, 1u);
  EXPECT_EQ(plan.steps[0].hub_at, std::chrono::milliseconds(500));
  EXPECT_EQ(plan.steps[1].hub_lines_before, 2u);
  EXPECT_EQ(plan.hub_output, "Hi\r\nOK\r\n");
  EXPECT_TRUE(plan.caller_ended);
}

TEST(ModemCommandLineTest, OptionsAndTheirErrors) {
  using Action = ParsedCommandLine::Action;
  struct Case {
    std::vector<const char*> args;
    Action action;
    // Searched for as a substring. An empty string is found in any message, so those rows check
    // the action alone.
    const char* error;  // part of the message
  };
  // Port 0 is accepted, and an IPv6 host needs brackets to set its colons apart from the port's. A
  // bad value is reported even when --version follows it.
  const Case cases[] = {
      {{"--listen", "0.0.0.0:2323", "--line", "/l"}, Action::kRun, ""},
      {{"--listen", "[::]:0", "--line", "/l"}, Action::kRun, ""},
      {{"--listen", "h:99999", "--line", "/l"}, Action::kBad, "PORT 1..65535"},
      {{"--listen", "h:-1", "--line", "/l"}, Action::kBad, "PORT 1..65535"},
      {{"--listen", "h:23x", "--line", "/l"}, Action::kBad, "PORT 1..65535"},
      {{"--listen", "h:23"}, Action::kBad, "--line PATH is needed"},
      {{"--line", "/l"}, Action::kBad, "--listen HOST:PORT is needed"},
      {{"--listen", "h:23", "--line", "/l", "--line", "/l"}, Action::kBad, "given twice"},
      {{"--listen", "h:23", "--line", "/l", "--ring-limit", "0"}, Action::kBad, "--ring-limit"},
      {{"--listen", "h:23", "--line", "/l", "--address-limit", "6"}, Action::kBad, "N/SECONDS"},
      {{"--listen", "h:23", "--line", "/l", "--allow", "10.0.0.0/40"}, Action::kBad, "CIDR"},
      {{"--listen", "h:23", "--line", "/l", "--record"}, Action::kBad, "wants a value"},
      {{"--frobnicate"}, Action::kBad, "unknown option --frobnicate"},
      {{"--listen", "h:99999", "--version"}, Action::kBad, "PORT"},
      {{"--version"}, Action::kVersion, ""},
      {{"--help"}, Action::kHelp, ""},
  };
  for (const Case& c : cases) {
    // The parser expects the program's name in argv[0], as main receives it.
    std::vector<const char*> argv = {"qpmodem"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    const ParsedCommandLine parsed =
        ParseModemCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.action, c.action) << parsed.error;
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
  const char* argv[] = {"qpmodem", "--listen",     "[::1]:2323", "--line",
                        "/a",      "--line",       "/b",         "--busy-text",
                        "GO AWAY", "--ring-limit", "30",         "--address-limit",
                        "0/0",     "--allow",      "::1",        "--call-log",
                        "/c",      "--record",     "/r"};
  // 19 is the number of entries in argv, the program's name included; change it with the array.
  const ParsedCommandLine parsed = ParseModemCommandLine(19, argv);
  ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
  // The brackets around the host are gone once it is parsed.
  EXPECT_EQ(parsed.options.listen_host, "::1");
  // --line may be repeated with different paths, and their order is kept; the same path twice is
  // an error in the table above.
  EXPECT_EQ(parsed.options.line_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(parsed.options.busy_text, "GO AWAY");
  EXPECT_EQ(parsed.options.line.ring_limit, std::chrono::seconds(30));
  // "0/0" passes through as zeros, the form that turns the limit off.
  EXPECT_EQ(parsed.options.address_limit_calls, 0);
  EXPECT_EQ(parsed.options.allow.size(), 1u);
  EXPECT_EQ(parsed.options.line.record_dir, "/r");
}

}  // namespace
}  // namespace qp::vmodem
