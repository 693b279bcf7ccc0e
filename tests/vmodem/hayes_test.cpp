/*
 * Drives the Hayes command interpreter one byte at a time and compares all it says back, echo
 * included, with the expected text. A fake set of modem actions logs each request and returns a
 * fixed answer, which decides whether the interpreter reports a result itself or leaves that to
 * the modem. Settings last from one command line to the next within an interpreter, so the order
 * of the lines in an input matters.
 */
#include "vmodem/hayes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qp::vmodem {
namespace {

// Records what the interpreter asks of the modem.
class FakeActions final : public ModemActions {
 public:
  // False makes the interpreter report NO CARRIER for ATA. True means that a call was there to
  // answer, and the interpreter then stays silent.
  bool Answer() override {
    log.push_back("answer");
    return call_ringing;
  }
  // Success leaves the dial pending, so the ATD cases expect the echo and no result code.
  bool Dial(std::string_view target) override {
    log.push_back("dial " + std::string(target));
    return true;
  }
  bool GoOnline() override {
    log.push_back("online");
    return false;
  }
  void HangUp() override { log.push_back("hangup"); }

  bool call_ringing = false;
  std::vector<std::string> log;
};

// Echo and results are joined in the order they come out, so the expected strings also check that
// a line's echo precedes its result.
std::string Feed(HayesInterpreter& modem, std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += modem.Feed(static_cast<uint8_t>(c));
  return out;
}

struct Case {
  const char* input;    // fed on a fresh modem (echo on, verbal)
  const char* output;   // everything the modem said back
  const char* actions;  // what it asked of the modem, space separated
};

TEST(HayesInterpreterTest, CommandLinesAndTheirResults) {
  // Echo, verbal and quiet changes act on the result of their own line: ATV0 is already answered
  // with "0\r". Q1 silences errors as well. In "ATQ\bE0" the backspace removes the Q, leaving
  // ATE0. A/ repeats the last line at once, without waiting for a return. ATZ hangs up and turns
  // the echo back on, as the AT after it shows.
  const Case cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n", ""},
      {"at\r", "at\r\r\nOK\r\n", ""},
      {"aT e0\rAT\r", "aT e0\r\r\nOK\r\n\r\nOK\r\n", ""},
      {"ATV0\rAT\r", "ATV0\r0\rAT\r0\r", ""},
      {"ATQ1\rAT\rATJ\r", "ATQ1\rAT\rATJ\r", ""},
      {"ATX4M0L0B0&C1&D2&K3\\N3%C0S7=60\r", "ATX4M0L0B0&C1&D2&K3\\N3%C0S7=60\r\r\nOK\r\n", ""},
      {"ATS0=2S0?\r", "ATS0=2S0?\r\r\n002\r\n\r\nOK\r\n", ""},
      {"ATS256=1\r", "ATS256=1\r\r\nERROR\r\n", ""},
      {"ATS0=256\r", "ATS0=256\r\r\nERROR\r\n", ""},
      {"ATS0\r", "ATS0\r\r\nERROR\r\n", ""},
      {"ATE2\r", "ATE2\r\r\nERROR\r\n", ""},
      {"ATJ\r", "ATJ\r\r\nERROR\r\n", ""},
      {"AT&C2\r", "AT&C2\r\r\nERROR\r\n", ""},
      {"ATA\r", "ATA\r\r\nNO CARRIER\r\n", "answer"},
      {"ATDT127.0.0.1:2323\r", "ATDT127.0.0.1:2323\r", "dial 127.0.0.1:2323"},
      {"ATD localhost : 23;\r", "ATD localhost : 23;\r", "dial localhost:23"},
      {"ATD\r", "ATD\r\r\nERROR\r\n", ""},
      {"ATH0\rATH\r", "ATH0\r\r\nOK\r\nATH\r\r\nOK\r\n", "hangup hangup"},
      {"ATH1\r", "ATH1\r\r\nOK\r\n", ""},
      {"ATO\r", "ATO\r\r\nNO CARRIER\r\n", "online"},
      {"ATI0\r", "ATI0\r\r\nqpmodem\r\n\r\nOK\r\n", ""},
      {"hello\r", "hello\r", ""},
      {"+++ATE0\r", "+++ATE0\r\r\nOK\r\n", ""},
      {"ATQ\bE0\rAT\r", "ATQ\bE0\r\r\nOK\r\n\r\nOK\r\n", ""},
      {"\nAT\n\r", "\nAT\n\r\r\nOK\r\n", ""},
      {"ATS0=1\rA/", "ATS0=1\r\r\nOK\r\nA/\r\nOK\r\n", ""},
      {"ATE0\rATZ\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\nAT\r\r\nOK\r\n", "hangup"},
  };
  for (const Case& c : cases) {
    // Prints the input with its control characters escaped; a raw return would garble the failure
    // message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    FakeActions actions;
    HayesInterpreter modem(&actions);
    EXPECT_EQ(Feed(modem, c.input), c.output);
    std::string log;
    for (const std::string& a : actions.log) log += (log.empty() ? "" : " ") + a;
    EXPECT_EQ(log, c.actions);
  }
}

TEST(HayesInterpreterTest, OverlongCommandLineIsCutAndRefused) {
  FakeActions actions;
  HayesInterpreter modem(&actions);
  const std::string line = "ATD" + std::string(100000, '9') + "\r";
  // The echo is not cut: all 100,000 digits come back before the error. The empty action log shows
  // that no shortened number was dialled.
  EXPECT_EQ(Feed(modem, line), line + "\r\nERROR\r\n");
  EXPECT_TRUE(actions.log.empty());
  EXPECT_EQ(Feed(modem, "AT\r"), "AT\r\r\nOK\r\n") << "the next line is fine";
}

TEST(HayesInterpreterTest, AnswerToARingingCallLeavesTheResultToTheModem) {
  FakeActions actions;
  actions.call_ringing = true;
  HayesInterpreter modem(&actions);
  EXPECT_EQ(Feed(modem, "ATA\r"), "ATA\r");
  EXPECT_EQ(actions.log, std::vector<std::string>{"answer"});
}

TEST(HayesInterpreterTest, SettingsAndRegistersTakeEffect) {
  FakeActions actions;
  HayesInterpreter modem(&actions);
  Feed(modem, "ATS0=3S12=25&C0&D0S2=43\r");
  EXPECT_EQ(modem.settings().auto_answer_rings(), 3);
  // S12 counts in steps of 20 ms, so 25 gives 500 ms.
  EXPECT_EQ(modem.settings().guard_time_ms(), 500);
  EXPECT_EQ(modem.settings().carrier_mode, 0);
  EXPECT_EQ(modem.settings().dtr_mode, 0);
  // A value out of bounds is an error and leaves the setting as it was.
  Feed(modem, "AT&C2&D4S0=300\r");
  EXPECT_EQ(modem.settings().carrier_mode, 0);
  EXPECT_EQ(modem.settings().dtr_mode, 0);
  EXPECT_EQ(modem.settings().auto_answer_rings(), 3);
  Feed(modem, "AT&F\r");
  EXPECT_EQ(modem.settings().auto_answer_rings(), 0);
  EXPECT_EQ(modem.settings().carrier_mode, 1);
  EXPECT_EQ(modem.settings().dtr_mode, 2);
}

TEST(HayesInterpreterTest, ResultFramingFollowsVerbalAndQuietSettings) {
  FakeActions actions;
  HayesInterpreter modem(&actions);
  const std::pair<ResultCode, const char*> verbal[] = {
      {ResultCode::kOk, "\r\nOK\r\n"},
      {ResultCode::kRing, "\r\nRING\r\n"},
      {ResultCode::kNoCarrier, "\r\nNO CARRIER\r\n"},
      {ResultCode::kBusy, "\r\nBUSY\r\n"},
      {ResultCode::kError, "\r\nERROR\r\n"}};
  for (auto [code, text] : verbal) EXPECT_EQ(modem.Result(code), text);
  EXPECT_EQ(modem.Result(ResultCode::kConnect, "38400"), "\r\nCONNECT 38400\r\n");
  EXPECT_EQ(modem.Result(ResultCode::kConnect), "\r\nCONNECT\r\n");
  Feed(modem, "ATV0\r");
  // Numeric results are the code and a single return, with no line feeds around them. Quiet mode
  // then yields an empty string, even for RING.
  EXPECT_EQ(modem.Result(ResultCode::kNoCarrier), "3\r");
  EXPECT_EQ(modem.Result(ResultCode::kBusy), "7\r");
  Feed(modem, "ATQ1\r");
  EXPECT_EQ(modem.Result(ResultCode::kRing), "");
}

}  // namespace
}  // namespace qp::vmodem
