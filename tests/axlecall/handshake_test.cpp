/*
 * Drives the answering side of a mail call from the ENQ to the acknowledged answer, and checks the
 * result, the screen, the log and the call record. Each handshake test makes a fresh current
 * directory for its data files, opens a SimLine, loads the scripted modem with timed input and
 * replies, then calls Handshake or WaitForEnq. Time runs on the fixture's fake clock, so waits of
 * about a minute are measured in simulated milliseconds. The protocol and password lookups are
 * also tested on their own.
 */
#include "axlecall/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/activity_log.h"
#include "common/dos_names.h"
#include "comms/packet_link.h"
#include "platform/fault_injection.h"
#include "support/line_fixture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

using testing::SimLine;

// ScriptNode expects this address as the number 42 in the hub's answer, so the two must change
// together.
NetmailConfig HubConfig() {
  NetmailConfig config;
  config.SystemName = "Test Hub BBS";
  config.NodeAddress = "00042";
  return config;
}

// The defaults describe a caller that is accepted once NODE1.NOD holds the password. Function 0
// means no external function request, and Z is the protocol EnableProtocol falls back to.
NodeIdent Caller(std::string id = "NODE1", std::string password = "SECRET", uint16_t function = 0) {
  NodeIdent ident;
  ident.NodeAddress = 17;
  ident.NodeId = std::move(id);
  ident.Password = std::move(password);
  ident.Protocol = "Z";
  ident.Archive = "ZIP";
  ident.FunctionNumber = function;
  return ident;
}

// The node's side, scripted: ENQ after `enq_after_ms`, its packet after each
// OK, three EOTs after an ACK, and an ACK for the answer it expects.
void ScriptNode(SimLine& line, const NodeIdent& caller, char expected_code,
                int64_t enq_after_ms = 500) {
  line.modem_.ReceiveAfter(enq_after_ms, "ENQ\r");
  line.modem_.AddReply("OK\r", BuildPacket(caller) + "\r", 50);
  line.modem_.AddReply("ACK\r", "EOT\rEOT\rEOT\r", 50);
  // The final ACK is keyed to the exact packet built here, so an answer with another return code,
  // id or address goes unacknowledged and the test fails. The id must equal the record's system
  // id. Protocol and archive are echoed from the caller, so the caller has to request a protocol
  // that the hub enables unchanged.
  NodeIdent answer;
  answer.NodeAddress = 42;
  answer.NodeId = "HUB";
  answer.Protocol = caller.Protocol;
  answer.Archive = caller.Archive;
  answer.FunctionNumber = caller.FunctionNumber;
  answer.ReturnCode = expected_code;
  line.modem_.AddReply(BuildPacket(answer) + "\r", "ACK\r", 50);
}

TEST(EnableProtocolTest, AllowedProtocols) {
  TestPlatform tp;
  testing::CurrentTempDir dir;
  EXPECT_EQ(EnableProtocol("G"), "Z");  // no PROTOCOL.DAT
  dir.Write("PROTOCOL.DAT", "G\r\nZ\r\n#mine\r\n");
  // The rows fit a case-sensitive match on the first character: "#1" passes because of the "#mine"
  // line, and "Gxx" passes because of "G" and comes back whole. A request without a match, or an
  // empty one, becomes Z.
  const struct {
    const char* requested;
    const char* result;
  } kCases[] = {{"G", "G"}, {"P", "Z"}, {"g", "Z"}, {"Gxx", "Gxx"}, {"#1", "#1"}, {"", "Z"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(EnableProtocol(c.requested), c.result);
  }
}

TEST(CheckNodePasswordTest, FirstLineComparedInUpperCaseUntrimmed) {
  TestPlatform tp;
  testing::CurrentTempDir dir;
  dir.Write("LOWER.NOD", "secret\r\nother\r\n");
  dir.Write("BLANK.NOD", "secret \r\n");
  dir.Write("EMPTY.NOD", "");
  EXPECT_TRUE(CheckNodePassword("LOWER", "SECRET"));
  EXPECT_TRUE(CheckNodePassword("lower", "Secret"));
  EXPECT_FALSE(CheckNodePassword("LOWER", "OTHER"));
  EXPECT_FALSE(CheckNodePassword("BLANK", "SECRET"));
  // A file without a first line refuses even an empty password.
  EXPECT_FALSE(CheckNodePassword("EMPTY", ""));
  EXPECT_FALSE(CheckNodePassword("MISSING", "SECRET"));
}

// The code field serves twice: it is the return code the scripted node waits for, and '0' is the
// one value for which Handshake must return true.
struct HandshakeCase {
  const char* name;
  NodeIdent caller;
  const char* nod_file;  // NODE1.NOD contents, nullptr for none
  const char* baud;      // BAUD, nullptr for unset
  uint16_t connect_bps;
  const char* global_locks;
  char code;
  const char* logged;
};

TEST(HandshakeTest, ReturnCodes) {
  // The rows fix the order of the checks. Below BAUD, 2400 against 9600 gives '2' although the
  // password was found correct. With function 5 inside the locked range 1-5, the same speeds give
  // '3', so the lock is decided first. A speed of 0 passes when BAUD is unset.
  const HandshakeCase kCases[] = {
      {"accepted", Caller(), "secret\r\n", nullptr, 0, nullptr, '0',
       "SystemId and Password are correct!"},
      {"wrong password", Caller("NODE1", "GUESS"), "secret\r\n", nullptr, 0, nullptr, '1',
       "SystemId or Password Incorrect!!!"},
      {"no password file", Caller(), nullptr, nullptr, 0, nullptr, '1',
       "SystemId or Password Incorrect!!!"},
      {"below BAUD", Caller(), "SECRET\r\n", "9600", 2400, nullptr, '2', "correct!"},
      {"BAUD met", Caller(), "SECRET\r\n", "9600", 9600, nullptr, '0', "correct!"},
      {"BAUD unset, speed unknown", Caller(), "SECRET\r\n", nullptr, 0, nullptr, '0', "correct!"},
      {"function locked beats BAUD", Caller("NODE1", "SECRET", 5), "SECRET\r\n", "9600", 2400,
       "x\r\n1-5\r\n", '3', "External Function Request: REJECTED"},
      {"function free", Caller("NODE1", "SECRET", 6), "SECRET\r\n", nullptr, 0, "x\r\n1-5\r\n", '0',
       "External Function Request: ACCEPTED"},
  };
  for (const HandshakeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::CurrentTempDir dir;
    if (c.nod_file) dir.Write("NODE1.NOD", c.nod_file);
    if (c.global_locks) dir.Write("_GLOBAL_.LOK", c.global_locks);
    SimLine line;
    ASSERT_TRUE(line.OpenPort());
    if (c.baud) line.tp_.platform().env.Set("BAUD", c.baud);
    SystemControl record;
    // The id has to be the one ScriptNode puts in its expected answer, or the ACK never comes.
    record.SetSystemId("HUB");
    record.SetConnectBps(c.connect_bps);
    ScriptNode(line, c.caller, c.code);

    OpenLog("handshake test");
    const bool accepted = Handshake(line.port_, HubConfig(), line.platform().env, record);
    // The log is closed before the checks below read it back from the directory.
    CloseLog("end");
    EXPECT_EQ(accepted, c.code == '0');
    const std::string screen = line.Screen();
    EXPECT_NE(screen.find("Packet ACK'ed by Remote"), std::string::npos);
    EXPECT_NE(screen.find("AxleCall signon time: "), std::string::npos);
    EXPECT_NE(screen.find(c.logged), std::string::npos);
    // The record is filled from the caller's packet in refused calls too, so these checks hold for
    // every row.
    EXPECT_EQ(record.ConnectId(), "NODE1");
    EXPECT_EQ(record.Protocol(), "Z");
    EXPECT_EQ(record.Archive(), "ZIP");
    EXPECT_EQ(record.Function(), c.caller.FunctionNumber);
    EXPECT_EQ(record.Password(), c.caller.Password);
    // Compares two truths: the screen mentions an external function exactly when the caller asked
    // for one.
    EXPECT_EQ(c.caller.FunctionNumber == 0, screen.find("External Function") == std::string::npos);

    // The password shows nowhere, the mask in its place.
    const std::string log = dir.Read("NETMAIL.LOG");
    EXPECT_NE(log.find("     Password: \"********\""), std::string::npos);
    EXPECT_NE(screen.find("Password            : ********"), std::string::npos);
    EXPECT_EQ(log.find(c.caller.Password), std::string::npos);
    EXPECT_EQ(screen.find(c.caller.Password), std::string::npos);
  }
}

TEST(HandshakeTest, IdsThatAreNoPlainFileNamesOpenNoFile) {
  for (const char* id : {"NUL", "A.B", "..", "C:NODE"}) {
    SCOPED_TRACE(id);
    testing::CurrentTempDir dir;
    // The file holds the right password, so only the form of the id can cause the refusal. For
    // C:NODE the file is NODE.NOD, the one a drive prefix would lead to in the current directory.
    dir.Write(std::string(id == std::string("C:NODE") ? "NODE" : id) + ".NOD", "SECRET\r\n");
    SimLine line;
    ASSERT_TRUE(line.OpenPort());
    SystemControl record;
    record.SetSystemId("HUB");
    ScriptNode(line, Caller(id), '1');
    // Clears the counters so that the open count below covers the handshake alone.
    dosfs::faults::Reset();
    EXPECT_FALSE(Handshake(line.port_, HubConfig(), line.platform().env, record));
    EXPECT_NE(line.Screen().find("SystemId or Password Incorrect!!!"), std::string::npos);
    EXPECT_EQ(dosfs::faults::Count(dosfs::faults::Op::kOpen), 1);  // PROTOCOL.DAT only
  }
}

TEST(HandshakeTest, ProtocolSettledFromProtocolDatAndRemoteTextShownPrintable) {
  testing::CurrentTempDir dir;
  // With G as the only line, the request for G stays G, which the echoed protocol in the scripted
  // answer relies on.
  dir.Write("NODE1.NOD", "SECRET\r\n");
  dir.Write("PROTOCOL.DAT", "G\r\n");
  SimLine line;
  ASSERT_TRUE(line.OpenPort());
  SystemControl record;
  record.SetSystemId("HUB");
  NodeIdent caller = Caller();
  caller.Protocol = "G";
  caller.Archive = "Z\aZ";  // a control character from the remote
  ScriptNode(line, caller, '0');
  EXPECT_TRUE(Handshake(line.port_, HubConfig(), line.platform().env, record));
  EXPECT_EQ(record.Protocol(), "G");
  EXPECT_EQ(record.Archive(), "Z\aZ");  // recorded as sent
  const std::string screen = line.Screen();
  EXPECT_NE(screen.find("Protocol requested: G\n  Protocol enabled: G"), std::string::npos);
  EXPECT_NE(screen.find("Archive             : Z.Z"), std::string::npos);
  EXPECT_EQ(screen.find('\a'), std::string::npos);
}

TEST(HandshakeTest, SilentNodeTimesOutAfter55SecondsWithTheNotice) {
  testing::CurrentTempDir dir;
  SimLine line;
  ASSERT_TRUE(line.OpenPort());
  // Neither line may end the wait: the first is empty and the second is ENQ in lower case. Both
  // must still be reported as received.
  line.modem_.ReceiveAfter(3000, "\r");
  line.modem_.ReceiveAfter(6000, "enq\r");
  SystemControl record;
  const int64_t start = line.Now();
  EXPECT_FALSE(Handshake(line.port_, HubConfig(), line.platform().env, record));
  const int64_t waited = line.Now() - start;
  EXPECT_GE(waited, 55000 + 4000);  // 55 s and more, then the 4 s pause
  EXPECT_LE(waited, 57000 + 4000);
  const std::string screen = line.Screen();
  EXPECT_NE(screen.find("Waiting 55 seconds for NODE identification."), std::string::npos);
  EXPECT_NE(screen.find("Received: \"\"\nReceived: \"enq\""), std::string::npos);
  EXPECT_NE(screen.find("Handshake time out.\nSending Signon Screen"), std::string::npos);
  EXPECT_NE(screen.find("Flushing Buffer..."), std::string::npos);
  // Comparing everything sent shows that the hub gave no OK or packet before the notice.
  EXPECT_EQ(line.modem_.sent(),
            "\r\nTest Hub BBS\r\nMail processing enabled.  Disconnect pending.\r\n");
}

TEST(HandshakeTest, NoiseWithoutACarriageReturnCannotHoldTheEnqWait) {
  // One byte every half second and never a CR: each line read lasts its
  // five seconds and a little more, so the seconds count wraps in the middle
  // of a read for some starts. Whatever second the wait starts at, it ends
  // within its 55 seconds and the read in progress.
  for (int second = 0; second < 60; ++second) {
    SCOPED_TRACE(second);
    testing::CurrentTempDir dir;
    SimLine line;
    ASSERT_TRUE(line.OpenPort());
    line.SetTime(10, 0, second, 50);
    const int64_t start = line.Now();
    // The last byte arrives at 399 * 500 = 199,500 ms, far beyond the upper bound of 62,100 ms, so
    // the noise cannot run out before the wait ends.
    for (int i = 1; i < 400; ++i) line.modem_.ReceiveAt(start + i * 500, "x");
    EXPECT_FALSE(WaitForEnq(line.port_));
    const int64_t waited = line.Now() - start;
    EXPECT_GE(waited, 55000);
    EXPECT_LE(waited, 56000 + 6100);
  }
}

TEST(HandshakeTest, LineNoiseBeforeTheEnqIsLoggedBoundedAndSurvived) {
  testing::CurrentTempDir dir;
  dir.Write("NODE1.NOD", "SECRET\r\n");
  SimLine line;
  ASSERT_TRUE(line.OpenPort());
  SystemControl record;
  record.SetSystemId("HUB");
  // A NUL flood, binary noise, 50 kB without CR (as fast as 38400 bps), then
  // the ENQ at 20 s.
  line.modem_.ReceiveAfter(500, std::string(900, '\0') + "\r");
  std::string noise;
  // Since 37 is odd, the steps pass through all 256 byte values, more than three times over in 900
  // bytes. The noise therefore holds carriage returns, control characters and bytes above 127.
  for (int i = 0; i < 900; ++i) noise += static_cast<char>((i * 37) % 256);
  line.modem_.ReceiveAfter(1000, noise + "\r");
  // The bursts run from 2,000 to 14,250 ms, and the CR at 16,000 ms ends the long line before the
  // ENQ at 20,000 ms.
  for (int i = 0; i < 50; ++i) line.modem_.ReceiveAfter(2000 + i * 250, std::string(1000, 'n'));
  line.modem_.ReceiveAfter(16000, "\r");
  ScriptNode(line, Caller(), '0', 20000);
  OpenLog("noise test");
  EXPECT_TRUE(Handshake(line.port_, HubConfig(), line.platform().env, record));
  CloseLog("end");
  const std::string log = dir.Read("NETMAIL.LOG");
  EXPECT_NE(log.find("     Received: \"ENQ\""), std::string::npos);
  // The quotes on both sides make this an exact length: 50,000 characters are cut to 255 in the
  // log.
  EXPECT_NE(log.find("     Received: \"" + std::string(255, 'n') + "\"\r\n"), std::string::npos);
  size_t longest = 0;
  for (size_t pos = 0, end; (end = log.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    longest = std::max(longest, end - pos);
    // The cast keeps bytes above 127 from counting as negative where char is signed.
    for (size_t i = pos; i < end; ++i) EXPECT_GE(static_cast<uint8_t>(log[i]), 32) << i;
  }
  // Five spaces of indent, ten characters of "Received: ", two quotes and at most 255 characters
  // of text make 272.
  EXPECT_LE(longest, 5 + 10 + 2 + 255u);
}

TEST(HandshakeTest, CarrierLossInEveryPhase) {
  const struct {
    const char* name;
    int64_t drop_ms;
    bool send_enq;
    bool send_packet;
    const char* expected;
  } kCases[] = {
      {"waiting for ENQ", 2000, false, false, "Carrier lost."},
      {"receiving the packet", 2000, true, false, "Receive Packet timeout!"},
      // Packet at once, ACK at second 5, then the answer goes unacknowledged.
      {"sending the answer", 11500, true, true, "Receive Packet timeout, not ACK'ed!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::CurrentTempDir dir;
    dir.Write("NODE1.NOD", "SECRET\r\n");
    SimLine line;
    ASSERT_TRUE(line.OpenPort());
    SystemControl record;
    record.SetSystemId("HUB");
    const int64_t start = line.Now();
    if (c.send_enq) line.modem_.ReceiveAfter(500, "ENQ\r");
    if (c.send_packet) {
      line.modem_.AddReply("OK\r", BuildPacket(Caller()) + "\r", 50);
      line.modem_.AddReply("ACK\r", "EOT\r", 50);
    }
    // CarrierAt takes a point in time, unlike ReceiveAfter, so the start is added to the delay.
    line.modem_.CarrierAt(start + c.drop_ms, false);
    EXPECT_FALSE(Handshake(line.port_, HubConfig(), line.platform().env, record));
    const std::string screen = line.Screen();
    EXPECT_NE(screen.find(c.expected), std::string::npos);
    EXPECT_NE(screen.find("Carrier lost"), std::string::npos);
    // The handshake must end within 200 ms of the drop instead of sitting out its timeouts, and
    // without sending the disconnect notice to a dead line.
    EXPECT_LE(line.Now() - start, c.drop_ms + 200);
    EXPECT_EQ(line.modem_.sent().find("Disconnect pending"), std::string::npos);
  }
}

}  // namespace
}  // namespace qp
