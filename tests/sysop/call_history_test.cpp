// The call history: AxleCall's verdicts read from NETMAIL.LOG, the call log's
// lines (hostile ones skipped), and the join of the two by line and time.
#include "qpsysop/call_history.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "qpsysop/hub_report.h"

namespace qp::sysop {
namespace {

// Feeds hand-built log text to ParseHubLog and ParseCallLog and checks the HubCall and ModemCall
// records that come out, then hands such records to JoinCalls, SummarizeNodes, CallsText and
// HubReportHtml. Session and Detail build the hub log's text, one wrapping the other: Detail makes
// the indented lines, Session puts the header with its fixed time above them. The fixture pins the
// time zone around each test, because the expected UTC times depend on it and TZ is state of the
// whole process.
class CallHistoryTest : public ::testing::Test {
 protected:
  // NETMAIL.LOG's times are local: a zone five hours behind UTC shows the
  // join converts them.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    saved_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    // EST5 has no daylight-saving part, so the offset is five hours on every date: 05:48:33 in the
    // log is 10:48:33Z.
    setenv("TZ", "EST5", 1);
    // The C library keeps the zone it last read; tzset makes it take up the changed TZ, here and
    // again in TearDown.
    tzset();
  }
  void TearDown() override {
    // An unset TZ means the system's default zone while an empty one does not, so the two are told
    // apart by had_tz_ and not by an empty saved_tz_.
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

// One program run as the hub logs it: a row of 78 asterisks, the title, and the start time flush
// right (59 spaces and 19 characters make 78 again). The date is month-day-year, so 01-03-27 is 3
// January 2027.
std::string Session(const std::string& body) {
  return std::string(78, '*') +
         "\r\nAxleCall - Hub Communications - Quillpost Mail Network Software V1.8\r\n" +
         std::string(59, ' ') + "[01-03-27 05:48:20]\r\n" + body;
}

// Lines below a session header are indented by five spaces and end in CR LF.
std::string Detail(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += "     " + l + "\r\n";
  return text;
}

TEST_F(CallHistoryTest, EachAnsweredCallGetsItsNodeAndTheHubsVerdict) {
  struct Case {
    std::vector<std::string> lines;
    const char* outcome;
    int hub_code;
  };
  // Several rows differ in one line only. "Identification Rejected!" means "password" after an
  // incorrect password but "speed" after a correct one, and a write error after validation gives
  // "failed" with the hub code still 0. Where the hub sent no verdict the code is -1.
  const std::vector<Case> cases = {
      {{"SystemID: \"NODE07\"", "SystemId and Password are correct!", "Packet ACK'ed by Remote",
        "Node Identification Validated!"},
       "accepted",
       0},
      {{"SystemID: \"NODE07\"", "SystemId or Password Incorrect!!!", "Packet ACK'ed by Remote",
        "ERROR: Node Identification Rejected!"},
       "password",
       1},
      {{"SystemID: \"NODE07\"", "SystemId and Password are correct!", "Packet ACK'ed by Remote",
        "ERROR: Node Identification Rejected!"},
       "speed",
       2},
      {{"SystemID: \"NODE07\"", "SystemId and Password are correct!",
        "External Function Requested: 5", "External Function Request: REJECTED",
        "Packet ACK'ed by Remote"},
       "locked",
       3},
      {{"SystemID: \"NODE07\"", "SystemId and Password are correct!",
        "Receive Packet timeout, not ACK'ed!"},
       "no-ack",
       -1},
      {{"SystemID: \"NODE07\"", "SystemId and Password are correct!",
        "Node Identification Validated!", "ERROR: Error writing NETMAIL.SYS!"},
       "failed",
       0},
      {{"Receive Packet timeout!"}, "no-packet", -1},
      {{"Handshake time out."}, "no-enq", -1},
      {{"Carrier lost."}, "dropped", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    std::vector<HubCall> calls;
    // The answered line opens the call and counts among its log_lines, hence the comparison with
    // lines.size() and not c.lines.size().
    std::vector<std::string> lines = {"Phone answered: 05:48:33 01-03-27"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    ParseHubLog(Session(Detail(lines)), &calls);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outcome, c.outcome);
    EXPECT_EQ(calls[0].hub_code, c.hub_code);
    // The time comes from the answered line, not from the session header, which says 05:48:20.
    EXPECT_EQ(Rfc3339Utc(calls[0].answered), "2027-01-03T10:48:33Z");
    EXPECT_EQ(calls[0].log_lines.size(), lines.size());
  }
}

TEST_F(CallHistoryTest, ASessionWithTwoCallsAndOtherProgramsSessionsBetween) {
  // Three sections: a hub session with two answered calls, another program's section whose
  // answered line must not become a call, and a hub session that has "Connected!" in place of an
  // answered line. That makes 2 + 0 + 1 calls.
  const std::string log =
      Session(Detail({"Phone answered: 05:48:33 01-03-27", "SystemID: \"BAD\"",
                      "SystemId or Password Incorrect!!!", "Phone answered: 05:50:00 01-03-27",
                      "SystemID: \"NODE07\"", "Node Identification Validated!"})) +
      std::string(78, '*') + "\r\nUpdate - Update Message Base Pointers\r\n" +
      Detail({"Phone answered: 06:00:00 01-03-27"}) +
      Session(Detail({"Connected!", "SystemID: \"NODE12\"", "Node Identification Validated!"}));
  std::vector<HubCall> calls;
  ParseHubLog(log, &calls);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].node, "BAD");
  EXPECT_EQ(calls[1].node, "NODE07");
  EXPECT_EQ(calls[2].node, "NODE12");
  EXPECT_EQ(Rfc3339Utc(calls[2].answered), "2027-01-03T10:48:20Z") << "/CD: the session's time";
}

TEST_F(CallHistoryTest, CallLogLinesThatAreNoRecordAreSkipped) {
  std::vector<ModemCall> calls;
  int skipped = 0;
  // The first line is a valid record with bad optional fields, which fall back to defaults. The
  // five skipped are the one that is not JSON, the unreadable start, the missing outcome, the
  // outcome that is an object, and the text after the closing brace; the blank line is not
  // counted.
  ParseCallLog(
      "{\"start\":\"2027-01-03T10:48:30Z\",\"peer\":\"a\\u0007\\\"b\",\"line\":null,"
      "\"outcome\":\"busy\",\"seconds\":1e400,\"bytes_from_caller\":-4,"
      "\"count\":99999999999,\"last\":\"yesterday\"}\n"
      "not "
      "json\n{\"start\":\"yesterday\",\"outcome\":\"busy\"}\n{\"start\":\"2027-01-03T10:48:30Z\"}\n"
      "{\"start\":\"2027-01-03T10:48:30Z\",\"outcome\":{\"nested\":1}}\n\n"
      "{\"start\":\"2027-01-03T10:48:30Z\",\"outcome\":\"busy\"} trailing\n",
      &calls, &skipped);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(skipped, 5);
  EXPECT_EQ(calls[0].peer, "a.\"b") << "control characters shown as dots";
  EXPECT_EQ(calls[0].seconds, 0);
  EXPECT_EQ(calls[0].bytes_from_caller, 0u);
  EXPECT_EQ(calls[0].count, 1) << "a count beyond any flood's is read as one connection";
  EXPECT_EQ(calls[0].last, calls[0].start);
}

TEST_F(CallHistoryTest, TheJoinTakesTheAnsweredCallOnTheLineThisLogUsed) {
  auto modem_call = [](const char* start, const char* line, double seconds) {
    ModemCall m;
    std::vector<ModemCall> one;
    int skipped = 0;
    ParseCallLog(std::string("{\"start\":\"") + start + "\",\"peer\":\"192.0.2.1:5\",\"line\":\"" +
                     line + "\",\"outcome\":\"answered\",\"seconds\":" + std::to_string(seconds) +
                     "}\n",
                 &one, &skipped);
    // at() throws if the parser refused the line, so a broken fixture cannot pass unnoticed.
    return one.at(0);
  };
  // Two lines with overlapping calls; this hub's log answered on line2 first.
  const std::vector<ModemCall> modem = {modem_call("2027-01-03T10:00:00Z", "/q/line1", 300),
                                        modem_call("2027-01-03T10:00:05Z", "/q/line2", 300),
                                        modem_call("2027-01-03T10:02:00Z", "/q/line1", 100),
                                        modem_call("2027-01-03T10:02:01Z", "/q/line2", 100)};
  std::vector<HubCall> hub(2);
  // 10:00:08 falls within both lines' first calls; line2's began 3 s earlier, line1's 8 s.
  hub[0].answered = modem[1].start + 3;
  hub[0].node = "A";
  hub[0].outcome = "accepted";
  // 10:02:30 is likewise covered by calls on both lines, so the time alone does not settle which
  // line it was.
  hub[1].answered = modem[2].start + 30;
  hub[1].node = "B";
  hub[1].outcome = "password";
  const std::vector<Call> calls = JoinCalls(modem, {hub});
  ASSERT_EQ(calls.size(), 4u);
  // Counts the matches, since the loop's checks would pass silently if neither node turned up.
  int joined = 0;
  for (const Call& c : calls) {
    if (c.node == "A") {
      EXPECT_EQ(c.line, "/q/line2");
      EXPECT_EQ(c.start, modem[1].start);
      ++joined;
    }
    if (c.node == "B") {
      EXPECT_EQ(c.line, "/q/line2") << "the same line as the log's call before";
      EXPECT_EQ(c.start, modem[3].start);
      ++joined;
    }
  }
  EXPECT_EQ(joined, 2);
  // A hub call no modem call covers stands alone, without peer or bytes.
  hub[1].answered = modem[3].start + 1000;
  const std::vector<Call> apart = JoinCalls(modem, {hub});
  EXPECT_EQ(apart.size(), 5u);
  EXPECT_EQ(apart.back().node, "B");
  // -1 marks a byte count that is not known, as distinct from a call that carried 0 bytes.
  EXPECT_EQ(apart.back().bytes_in, -1);
}

TEST_F(CallHistoryTest, NodeSummaryCountsRejectionsByReason) {
  std::vector<Call> calls(4);
  const char* outcomes[] = {"accepted", "password", "password", "locked"};
  for (int i = 0; i < 4; ++i) {
    calls[i].node = "NODE07";
    calls[i].outcome = outcomes[i];
    // Starts run from 1000 to 1003: the last call, a rejected one, sets last_seen, while
    // last_accepted stays at the first.
    calls[i].start = 1000 + i;
    calls[i].bytes_in = 10;
  }
  const std::vector<NodeSummary> nodes = SummarizeNodes(calls);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].calls, 4);
  EXPECT_EQ(nodes[0].accepted, 1);
  EXPECT_EQ(nodes[0].rejected,
            (std::vector<std::pair<std::string, int>>{{"password", 2}, {"locked", 1}}));
  EXPECT_EQ(nodes[0].last_seen, 1003);
  EXPECT_EQ(nodes[0].last_accepted, 1000);
  EXPECT_EQ(nodes[0].bytes_in, 40u);
  // The match includes the column padding, so a change to the table's widths shows up here.
  EXPECT_NE(CallsText(calls).find("NODE07       4    1  password 2, locked 1"), std::string::npos)
      << CallsText(calls);
}

TEST_F(CallHistoryTest, TheReportEscapesWhatCameFromOutside) {
  std::vector<Call> calls(1);
  calls[0].node = "<b>X";
  calls[0].outcome = "password";
  calls[0].start = 1798970000;
  calls[0].log_lines = {"SystemID: \"<script>\""};
  const std::string page = HubReportHtml(calls, {}, 1798970000);
  // Holds for the whole page, so the report cannot carry a script element of its own either.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg")) << "no other address";
}

}  // namespace
}  // namespace qp::sysop
