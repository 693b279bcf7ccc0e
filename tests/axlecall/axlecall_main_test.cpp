#include "axlecall/axlecall_main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/control_file.h"
#include "comms/packet_format.h"
#include "platform/runtime.h"
#include "support/caller_fixture.h"
#include "support/temp_dir.h"

namespace qp {
namespace {

std::string Config(const std::string& port, const std::string& speed) {
  return testing::CallerConfig("Test Hub BBS", port, speed);
}

std::string ControlFile(int16_t start_call = 0, uint16_t connect_bps = 0) {
  SystemControl record;
  record.SetSystemId("HUB");
  record.SetStartCall(start_call);
  record.SetConnectBps(connect_bps);
  return testing::ControlFileBytes(record);
}

class AxleCallTest : public ::testing::Test {
 protected:
  // Defaults that let a call succeed: COM1 at 2400, a blank record for HUB, and a node file whose
  // password is in lower case while the callers send capitals.
  void SetUp() override {
    dir_.Write("NETMAIL.CNF", Config("1", "2400"));
    dir_.Write("NETMAIL.SYS", ControlFile());
    dir_.Write("NODE1.NOD", "secret\r\n");
  }

  // Runs the program with `params` on a line with a modem that answers ATZ.
  int Run(std::vector<std::string> params, const std::function<void(testing::SimLine&)>& script) {
    line_.reset();  // one test platform at a time: the old one restores its predecessor
    line_ = testing::CallerLine(std::move(params));
    line_->modem_.AddReply("AT\r", "OK\r\n", 100);
    script(*line_);
    return RunProgram([&] { return AxleCallMain(line_->platform()); });
  }

  // A caller that rings at 2 s, connects at 2400/ARQ and identifies itself.
  static void Caller(testing::SimLine& line, const std::string& password, char expected_code) {
    line.modem_.ReceiveAt(2000, "RING\r\n");
    // The program has to send ATA itself to get the CONNECT line; the ring alone does not bring
    // the call up.
    line.modem_.AddReply("ATA\r", "ATA\r\r\nCONNECT 2400/ARQ\r\n", 1000);
    line.modem_.CarrierAt(3400, true);
    Identify(line, password, expected_code, 4500);
  }

  // Plays the calling node's half of the identification. After its ENQ, each step waits for what
  // the program sends: OK brings the caller's packet, and ACK brings the EOTs.
  static void Identify(testing::SimLine& line, const std::string& password, char expected_code,
                       int64_t enq_at_ms) {
    NodeIdent caller;
    caller.NodeAddress = 7;
    caller.NodeId = "NODE1";
    caller.Password = password;
    caller.Protocol = "Z";
    caller.Archive = "ZIP";
    line.modem_.ReceiveAt(enq_at_ms, "ENQ\r");
    line.modem_.AddReply("OK\r", BuildPacket(caller) + "\r", 50);
    line.modem_.AddReply("ACK\r", "EOT\rEOT\rEOT\r", 50);
    // The answer the program is expected to send, built in full because the reply below is tied to
    // its exact text. With a different return code, the caller's ACK would not come.
    NodeIdent answer;
    answer.NodeAddress = 42;
    answer.NodeId = "HUB";
    answer.Protocol = "Z";
    answer.Archive = "ZIP";
    answer.ReturnCode = expected_code;
    line.modem_.AddReply(BuildPacket(answer) + "\r", "ACK\r", 50);
  }

  std::string Screen() { return line_->Screen(); }
  bool Shown(const std::string& text) { return Screen().find(text) != std::string::npos; }
  SystemControl Record() { return testing::ControlRecordFrom(dir_.Read("NETMAIL.SYS")); }

  testing::CurrentTempDir dir_;
  std::unique_ptr<testing::SimLine> line_;
};

// The main success path. The call must still be up when the program ends, because the connection
// is meant to be used after it.
TEST_F(AxleCallTest, AcceptedCallIsRecordedAndStaysUp) {
  EXPECT_EQ(Run({"5"}, [](testing::SimLine& line) { Caller(line, "SECRET", '0'); }), 0);
  const SystemControl record = Record();
  EXPECT_EQ(record.ConnectId(), "NODE1");
  EXPECT_EQ(record.Password(), "SECRET");
  EXPECT_EQ(record.Protocol(), "Z");
  EXPECT_EQ(record.Archive(), "ZIP");
  EXPECT_EQ(record.SystemType(), 'H');
  EXPECT_EQ(record.ConnectBps(), 2400);
  // 10:00 is minute 600 of the day. StartRun gets the same value, since the call comes within that
  // first minute.
  EXPECT_EQ(record.StartCall(), 600);
  EXPECT_EQ(record.StartRun(), 600);
  // The marker from ControlFile shows that the record was updated in place and not rebuilt from
  // its known fields.
  EXPECT_EQ(record.bytes()[400], 0x5A);

  testing::SimLine& line = *line_;
  EXPECT_TRUE(line.modem_.dtr());
  EXPECT_TRUE(line.modem_.lines().dcd);
  EXPECT_FALSE(line.port_.is_open());  // closed by the driver, without hanging up
  // A PC UART divides 115200 by this number, and 115200 / 48 is 2400.
  EXPECT_EQ(line.io_.uart(1).divisor(), 48);
  const std::string sent = line.modem_.sent();
  // The text stops before the last digit of the seconds, so the check holds for any time from
  // 10:00:00 to 10:00:09.
  EXPECT_NE(sent.find("CONNECT 2400/ARQ / 01-01-1991 (10:00:0"), std::string::npos);
  EXPECT_NE(sent.find("Quillpost Node Address: 00042 (HUB)\r\n"
                      "Mail Processing Enabled.  No Humans ALLOWED!\r\n"),
            std::string::npos);
  // ATH1 is what takes the modem off hook when the program gives up, so it must not appear after
  // an accepted call.
  EXPECT_EQ(sent.find("ATH1"), std::string::npos);

  EXPECT_TRUE(Shown("16550A UART detected."));
  const std::string log = dir_.Read("NETMAIL.LOG");
  for (const char* text :
       {"     Opening Com port COM1 2400:N:8:1", "     Initializing the modem ATZ",
        "     CONNECT 2400/ARQ", "     Port set at    = 2400", "     ARQ            = Enabled",
        "     Node Identification Validated!", "     Connected to NODE1 at 01-01-91 10:00:",
        "AxleCall - Hub Communications - Quillpost Mail Utility V1.8"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(log.find(text), std::string::npos);
  }
  // The password was received and stored in the record, but it must not reach the log or the
  // screen.
  EXPECT_EQ(log.find("SECRET"), std::string::npos);
  EXPECT_EQ(Screen().find("SECRET"), std::string::npos);
}

TEST_F(AxleCallTest, LockedPortKeepsTheConfiguredSpeed) {
  dir_.Write("NETMAIL.CNF", Config("1", "38400 /LOCK"));
  // The record already holds 9600, which differs from both the port's 38400 and the modem's 2400,
  // so the last check can tell which one was kept.
  dir_.Write("NETMAIL.SYS", ControlFile(0, 9600));
  EXPECT_EQ(Run({}, [](testing::SimLine& line) { Caller(line, "SECRET", '0'); }), 0);
  // 115200 / 3 is 38400: the port did not follow the modem down to 2400.
  EXPECT_EQ(line_->io_.uart(1).divisor(), 3);
  EXPECT_TRUE(Shown("Port Locked at = 38400"));
  EXPECT_EQ(Record().ConnectBps(), 9600);  // a known speed is kept
}

TEST_F(AxleCallTest, RejectedCallerHangsUpAndWaitsForTheNext) {
  // Rejected after about 10 s; the modem is reset with AT; the wait then
  // runs out after its 5 minutes.
  EXPECT_EQ(Run({"5"}, [](testing::SimLine& line) { Caller(line, "GUESS", '1'); }), 99);
  EXPECT_TRUE(Shown("ERROR: Node Identification Rejected!"));
  const std::string sent = line_->modem_.sent();
  EXPECT_NE(sent.find("\rAT\r"), std::string::npos);
  EXPECT_NE(sent.find("ATH1\r"), std::string::npos);
  EXPECT_NE(line_->modem_.wire().find("EOT\rEOT\rEOT\r<DTR off>"), std::string::npos)
      << "the last words go out before the hang-up";
  EXPECT_EQ(Record().ConnectId(), "");  // not written
}

// The key is in the keyboard buffer before the program starts, and no call is scripted, so F1
// alone ends the wait.
TEST_F(AxleCallTest, F1DuringTheWaitTakesTheModemOffHook) {
  const int code =
      Run({}, [](testing::SimLine& line) { line.tp_.keyboard().Push(keys::Extended(keys::kF1)); });
  EXPECT_EQ(code, 99);
  EXPECT_TRUE(Shown("F1 pressed.  Wait."));
  EXPECT_TRUE(Shown("Going off hook..."));
  EXPECT_NE(line_->modem_.sent().find("ATH1\r"), std::string::npos);
  EXPECT_FALSE(line_->port_.is_open());
  EXPECT_EQ(Record().ConnectId(), "");
}

// Carrier and DTR are up from the start, as if another program had answered. Caller is not used,
// because there is no ring to wait for and no ATA to send. The switch is in lower case here and in
// capitals in the next test, so both spellings are covered.
TEST_F(AxleCallTest, UnderCdTheAnsweredCallIsTakenOver) {
  EXPECT_EQ(Run({"/cd"},
                [](testing::SimLine& line) {
                  line.modem_.set_carrier(true);
                  line.modem_.set_initial_dtr(true);
                  Identify(line, "SECRET", '0', 1000);
                }),
            0);
  // No CONNECT line arrives in this mode, so there is no modem speed to record.
  EXPECT_EQ(Record().ConnectBps(), 2400);  // the configured port speed
  const std::string sent = line_->modem_.sent();
  // A reset would drop the call that was handed over, so the modem must not be initialised.
  EXPECT_EQ(sent.find("ATZ"), std::string::npos);
  EXPECT_EQ(sent.find("Mail Processing Enabled"), std::string::npos);
  EXPECT_TRUE(Shown("Connected!"));
  EXPECT_TRUE(Shown("ALREADY ON LINE"));
  EXPECT_TRUE(line_->modem_.lines().dcd);
}

TEST_F(AxleCallTest, UnderCdARejectedNodeEndsAfterOneAttempt) {
  // A modem that answered by itself with DTR down: the hub raises DTR at
  // once, so its first DTR drop ends the call (the program-end hang-up
  // cycles DTR once more).
  EXPECT_EQ(Run({"/CD"},
                [](testing::SimLine& line) {
                  line.modem_.set_carrier(true);
                  Identify(line, "GUESS", '1', 1000);
                }),
            99);
  const auto& changes = line_->modem_.dtr_changes();
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_EQ(changes[0], (serial::ScriptedDevice::DtrChange{0, true}));
  EXPECT_FALSE(changes[1].dtr);
  EXPECT_TRUE(changes[2].dtr);
  EXPECT_TRUE(Shown("ERROR: Node Identification Rejected!"));
  EXPECT_FALSE(Shown("Going off hook..."));
  EXPECT_EQ(line_->modem_.sent().find("ATH1"), std::string::npos);
  EXPECT_FALSE(line_->modem_.lines().dcd);  // hung up
}

// Endings that come before any call. Each row breaks one thing and leaves the rest valid, so the
// message shown points to that cause; all of them exit with 99.
TEST_F(AxleCallTest, EarlyEnds) {
  const struct {
    const char* name;
    std::vector<std::string> params;
    const char* config;  // nullptr: no NETMAIL.CNF
    bool control_file;
    // Used by the last row: from minute 1430 to 00:05 is 5 - 1430 + 1440 = 15 minutes, more than
    // the 10 allowed.
    int16_t start_call;
    const char* shown;
  } kCases[] = {
      {"no NETMAIL.CNF", {}, nullptr, true, 0, "Error Reading NETMAIL.CNF file!"},
      {"no NETMAIL.SYS", {}, "1", false, 0, "Error Reading NETMAIL.SYS file!"},
      {"/CD without carrier", {"/CD"}, "1", true, 0, "InitialCD enabled but no CD present!"},
      {"no UART", {}, "2", true, 0, "Error opening COM2 at 2400"},
      {"waited too long, across midnight", {"10"}, "1", true, 1430, "Time out!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row; the files from SetUp would otherwise hide the missing-file
    // cases.
    testing::CurrentTempDir dir;
    if (c.config) dir.Write("NETMAIL.CNF", Config(c.config, "2400"));
    if (c.control_file) dir.Write("NETMAIL.SYS", ControlFile(c.start_call));
    // Replaces the 10:00 that Run sets, since the script is called after it.
    const int code = Run(c.params, [](testing::SimLine& line) { line.SetTime(0, 5, 0); });
    EXPECT_EQ(code, 99);
    EXPECT_TRUE(Shown(c.shown));
    EXPECT_FALSE(dir.Exists("ERROR.ERR"));
  }
}

// The counterpart of the time-out row above: with 5 minutes left the program must still be
// waiting, and the queued F1 proves that it got that far.
TEST_F(AxleCallTest, WaitingTimeCountsFromStartCallAcrossMidnight) {
  // Started at minute 1430, now 00:05: 15 minutes used of 20.
  dir_.Write("NETMAIL.SYS", ControlFile(1430));
  const int code = Run({"20"}, [](testing::SimLine& line) {
    line.SetTime(0, 5, 0);
    line.tp_.keyboard().Push(keys::Extended(keys::kF1));
  });
  EXPECT_EQ(code, 99);
  EXPECT_FALSE(Shown("Time out!"));
  EXPECT_TRUE(Shown("F1 pressed.  Wait."));
}

// Trailing blanks are ignored. Text that is not wholly a number, an empty parameter and 99999 all
// give the default of 30, while 0 and -5 are returned as they are.
TEST(WaitMinutesTest, ParameterOne) {
  const struct {
    const char* param;
    int minutes;
  } kCases[] = {{"45", 45}, {"45  ", 45},  {"", 30},   {"/CD", 30},
                {"4x", 30}, {"99999", 30}, {"-5", -5}, {"0", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.param);
    EXPECT_EQ(WaitMinutesFrom(c.param), c.minutes);
  }
}

}  // namespace
}  // namespace qp
