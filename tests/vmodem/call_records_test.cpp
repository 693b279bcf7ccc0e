// The call log's records, what qpreplay compares, and
// qpmodem's command line.
#include <gtest/gtest.h>

#include "comms/recording.h"
#include "replay.h"
#include "vmodem/call_log.h"
#include "vmodem/options.h"

namespace qp::vmodem {
namespace {

TEST(CallLogTest, RecordIsOneJsonLineWithEveryKey) {
  CallRecord record;
  // The start lies 750 ms into the second. The JSON record leaves the fraction out, while Rfc3339
  // with true as its second argument prints it as .750.
  record.start =
      ModemClock::WallTime{} + std::chrono::seconds(1798761600) + std::chrono::milliseconds(750);
  record.peer = "[2001:db8::1]:40512";
  // The quote and the backslash must come out escaped, or the record would not be valid JSON.
  record.line = "/run/qp/\"odd\"\\line";
  record.outcome = CallOutcome::kCallerLeft;
  record.seconds = 2.5;
  record.bytes_from_caller = 7;
  // 2 to the 40th does not fit in 32 bits, so a narrower counter or format on the way to the JSON
  // would show here.
  record.bytes_to_caller = 1ull << 40;
  record.ended_by = EndedBy::kCaller;
  EXPECT_EQ(CallRecordJson(record),
            "{\"start\":\"2027-01-01T00:00:00Z\",\"peer\":\"[2001:db8::1]:40512\","
            "\"line\":\"/run/qp/\\\"odd\\\"\\\\line\",\"outcome\":\"caller-left\","
            "\"seconds\":2.500,\"bytes_from_caller\":7,\"bytes_to_caller\":1099511627776,"
            "\"ended_by\":\"caller\"}");
  // An empty line path stands for a call that got no line. It is written as a bare null, not as an
  // empty string.
  record.line.clear();
  EXPECT_NE(CallRecordJson(record).find("\"line\":null"), std::string::npos);
  EXPECT_EQ(Rfc3339(record.start, true), "2027-01-01T00:00:00.750Z");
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
    EXPECT_EQ(d.differ ? d.line : 0, c.differing_line);
  }
  // When one side runs out of lines, the report puts "(nothing)" in place of the missing text.
  const replay::LineDifference d = replay::CompareHubLines("OK\r\nmore\r\n", "OK\r\n");
  EXPECT_EQ(d.recorded, "more");
  EXPECT_EQ(d.received, "(nothing)");
}

TEST(ReplayTest, WordsRepeatedAtTheMarksCountOnce) {
  struct Case {
    const char* recorded;
    const char* received;
    size_t differing_line;  // 0: they match
  };
  // The hub's NAK and ACK at its marks: how many depends on the second the
  // call began in; a packet the node sent twice gets its ACK repeated.
  const Case cases[] = {
      {"Hi\r\nOK\rOK\rOK\rNAK\rACK\rP\rEOT\r", "Hi\r\nOK\rOK\rOK\rNAK\rNAK\rACK\rP\rP\rEOT\r", 0},
      {"OK\rNAK\rNAK\rACK\r", "OK\rACK\r", 0},       // the packet beat the first NAK mark
      {"OK\rNAK\rACK\r", "OK\rNAK\rNAK\rNAK\r", 2},  // it never checked: no ACK
      {"OK\rACK\rP1\r", "OK\rACK\rACK\rP2\r", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    const replay::LineDifference d = replay::CompareHubLines(c.recorded, c.received);
    EXPECT_EQ(d.differ ? d.line : 0, c.differing_line);
  }
  replay::LineCounter counter;
  // The pieces break inside words and before line ends, as reads from a socket may. Joined, they
  // hold OK twice, then NAK and ACK in turn. Dropping the NAKs leaves OK, OK, ACK, ACK, which
  // folds to two lines.
  for (const char* part : {"OK\rO", "K\rOK\r", "NAK\r\n", "NAK\rACK\rNAK\rAC", "K\rEOT"}) {
    counter.Feed(part);
  }
  EXPECT_EQ(counter.lines(), 2u) << "OK, ACK; EOT is not ended yet";
}

TEST(ReplayTest, ACutRecordingReplaysUpToTheCut) {
  comms::Recording recording;
  std::string error;
  ASSERT_TRUE(comms::ParseRecording(
      "qpcall 1\n0.5 hub Hi\\r\\n\n1.0 caller noise\n1.1 cut 65536\n9.0 end caller\n", &recording,
      &error));
  const replay::ReplayPlan plan = replay::PlanReplay(recording);
  // The plan keeps what came before the cut mark: one hub line and one caller send.
  EXPECT_TRUE(plan.cut);
  EXPECT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.hub_lines, 1u);
  // The third argument says that the recording was cut. Lines received beyond its end are then no
  // difference, but the lines it does hold must still match, so "Ho" against "Hi" is reported.
  EXPECT_FALSE(replay::CompareHubLines(plan.hub_output, "Hi\r\nmore\r\n", true).differ);
  EXPECT_TRUE(replay::CompareHubLines(plan.hub_output, "Ho\r\nmore\r\n", true).differ);
}

TEST(ReplayTest, PlanWaitsForTheHubOutputEachSendFollowed) {
  comms::Recording recording;
  std::string error;
  ASSERT_TRUE(
      comms::ParseRecording("qpcall 1\n0.5 hub Hi\\r\\n\n1.5 caller ENQ\n2.0 hub OK\\r\\n\n"
                            "2.5 caller bye\n3.0 end caller\n",
                            &recording, &error));
  const replay::ReplayPlan plan = replay::PlanReplay(recording);
  // Stops the test on a wrong count, since the lines below index into the steps.
  ASSERT_EQ(plan.steps.size(), 2u);
  // Each step holds the time of its send, the number of hub lines recorded before it and when the
  // last of that output came. ENQ at 1.5 s follows the one line from 0.5 s; "bye" follows both
  // lines.
  EXPECT_EQ(plan.steps[0].at, std::chrono::milliseconds(1500));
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
    const char* error;  // part of the message
  };
  // Port 0 is accepted on a listener although the message speaks of 1..65535. Several --line
  // options are fine as long as their paths differ. A bad value ahead of --version still ends in
  // an error, and --version or --help alone needs neither a listener nor a line.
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
      {{"--listen", "h:23", "--line", "/l", "--allow", "10.0.0.5/8"}, Action::kBad, "prefix"},
      {{"--listen", "h:23", "--line", "/l", "--address-calls", "-1"}, Action::kBad, "0 (off)"},
      {{"--listen", "h:23", "--line", "/l", "--idle-limit", "1h"}, Action::kBad, "--idle-limit"},
      {{"--listen", "h:23", "--line", "/l", "--call-limit", "x"}, Action::kBad, "--call-limit"},
      {{"--listen", "h:23", "--line", "/l", "--record-limit", "1M"}, Action::kBad, "bytes"},
      {{"--listen", "h:23", "--line", "/l", "--record"}, Action::kBad, "wants a value"},
      {{"--frobnicate"}, Action::kBad, "unknown option --frobnicate"},
      {{"--listen", "h:99999", "--version"}, Action::kBad, "PORT"},
      {{"--version"}, Action::kVersion, ""},
      {{"--help"}, Action::kHelp, ""},
  };
  for (const Case& c : cases) {
    // The parser gets a main-style argv, so the program name goes in first.
    std::vector<const char*> argv = {"qpmodem"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    const ParsedCommandLine parsed =
        ParseModemCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(parsed.action, c.action) << parsed.error;
    // Searching for an empty string succeeds at position 0, so rows with no error text check the
    // action alone.
    EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
  }
  const char* argv[] = {"qpmodem", "--listen",     "[::1]:2323", "--line",
                        "/a",      "--line",       "/b",         "--busy-text",
                        "GO AWAY", "--ring-limit", "30",         "--address-limit",
                        "0/0",     "--allow",      "::1",        "--call-log",
                        "/c",      "--record",     "/r"};
  // The count must equal the number of entries in argv above; adding an option there means
  // changing it here too.
  const ParsedCommandLine parsed = ParseModemCommandLine(19, argv);
  ASSERT_EQ(parsed.action, Action::kRun) << parsed.error;
  EXPECT_EQ(parsed.options.listen_host, "::1");
  EXPECT_EQ(parsed.options.line_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(parsed.options.busy_text, "GO AWAY");
  EXPECT_EQ(parsed.options.line.ring_limit, std::chrono::seconds(30));
  EXPECT_EQ(parsed.options.address_limit_calls, 0);
  EXPECT_EQ(parsed.options.allow.size(), 1u);
  EXPECT_EQ(parsed.options.line.record_dir, "/r");
  // None of these four was given on the command line, so they pin the defaults: two calls per
  // address, ten idle minutes, no call limit and a recording limit of 1 MiB (1 << 20 bytes).
  EXPECT_EQ(parsed.options.address_calls, 2);
  EXPECT_EQ(parsed.options.line.idle_limit, std::chrono::seconds(600));
  EXPECT_EQ(parsed.options.line.call_limit, std::chrono::seconds(0));
  EXPECT_EQ(parsed.options.line.record_limit_bytes, 1u << 20);

  const char* limits[] = {"qpmodem", "--listen",        "h:1",  "--line",
                          "/a",      "--address-calls", "0",    "--idle-limit",
                          "0",       "--call-limit",    "3600", "--record-limit",
                          "4096"};
  // Again the count must follow the array. Zero is a valid value for --address-calls and
  // --idle-limit, unlike for --ring-limit, which refuses it above.
  const ParsedCommandLine limited = ParseModemCommandLine(13, limits);
  ASSERT_EQ(limited.action, Action::kRun) << limited.error;
  EXPECT_EQ(limited.options.address_calls, 0);
  EXPECT_EQ(limited.options.line.idle_limit, std::chrono::seconds(0));
  EXPECT_EQ(limited.options.line.call_limit, std::chrono::seconds(3600));
  EXPECT_EQ(limited.options.line.record_limit_bytes, 4096u);
}

}  // namespace
}  // namespace qp::vmodem
