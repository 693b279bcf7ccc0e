// LeafCall on the simulated COM1 line against a scripted modem and hub, on
// the fake clock: the dial and its redials, the node's half of the call with
// the hub's timing faults, and what NETMAIL.SYS holds afterwards.
#include "leafcall/leafcall_main.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/control_file.h"
#include "comms/dialer.h"
#include "comms/packet_format.h"
#include "platform/runtime.h"
#include "support/caller_fixture.h"
#include "support/sim_line.h"
#include "support/temp_dir.h"

namespace qp {
namespace {

using testing::SimLine;

// Goes into HUB.NOD and into the node's packet, and must appear neither in the log nor on the
// screen; ExpectNoPassword searches both.
constexpr char kPassword[] = "Secret7";
// The exact bytes the node sends for the number in ControlFile. The scripts use them as the
// trigger of the modem's replies, so a change to the number has to be made in both places.
constexpr char kDial[] = "ATDT555-1234\r";

std::string Config() { return testing::CallerConfig("Test Node BBS"); }

std::string ControlFile(uint16_t function = 0) {
  SystemControl record;
  record.SetSystemId("NODE1");
  record.SetConnectId("HUB");
  record.SetPhoneNum("555-1234");
  record.SetProtocol("G");
  record.SetFunction(function);
  return testing::ControlFileBytes(record);
}

// The packet the node sends with the files above.
std::string NodePacket(uint16_t function = 0) {
  // Serves as a trigger and is searched for in the sent bytes, so each field must match what the
  // node builds from its files. One difference and the scripted hub would stay silent.
  NodeIdent ident;
  ident.NodeAddress = 42;
  ident.NodeId = "NODE1";
  ident.Password = kPassword;
  ident.Protocol = "G";
  ident.Archive = "ZIP";
  ident.FunctionNumber = function;
  return BuildPacket(ident) + "\r";
}

std::string AnswerPacket(char code, std::string_view hub = "HUB", uint16_t function = 0) {
  NodeIdent answer;
  answer.NodeAddress = 7;
  answer.NodeId = std::string(hub);
  answer.Protocol = "G";
  answer.Archive = "ZIP";
  answer.FunctionNumber = function;
  answer.ReturnCode = code;
  return BuildPacket(answer) + "\r";
}

constexpr char kSignOn[] =
    "CONNECT 2400/ARQ / 01-03-2027 (10:00:02 am) \r\n"
    "Quillpost Node Address: 00007 (HUB)\r\n"
    "Mail Processing Enabled.  No Humans ALLOWED!\r\n";

// SetUp writes the three files a call needs: the configuration, the control file and the hub's
// password. Run then makes a new line, lets the test script it and runs the whole program on the
// fake clock. The line is kept after Run, so the checks can still look at the screen, the bytes
// sent and the modem's state.
class LeafCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("NETMAIL.CNF", Config());
    dir_.Write("NETMAIL.SYS", ControlFile());
    dir_.Write("HUB.NOD", std::string(kPassword) + "\r\n");
  }

  // Runs the program on a line whose modem answers ATZ; script adds the rest.
  int Run(std::vector<std::string> params, const std::function<void(SimLine&)>& script) {
    line_.reset();  // one test platform at a time
    line_ = testing::CallerLine(std::move(params));
    script(*line_);
    return RunProgram([&] { return LeafCallMain(line_->platform()); });
  }

  // The dial answered: CONNECT with the carrier, then the hub's sign-on.
  static void Answered(SimLine& line) {
    // The carrier comes at one second, before CONNECT is reported. The two replies to the dial are
    // staggered, with the echo and the result first and the sign-on half a second later.
    line.modem_.CarrierAt(1000, true);
    line.modem_.AddReply(kDial, std::string(kDial) + "\r\nCONNECT 2400/ARQ\r\n", 1500);
    line.modem_.AddReply(kDial, kSignOn, 2000);
  }
  // A hub that answers ENQ, acknowledges the packet, answers with `code` and
  // ends with EOT once the node acknowledges.
  static void Hub(SimLine& line, char code, std::string_view hub = "HUB") {
    // Each reply waits for the node's previous step, so a node that skips one gets no further. The
    // packet is the one for function 0, so this hub fits only a control file written with that
    // function.
    line.modem_.AddReply("ENQ\r", "OK\rOK\rOK\r", 50);
    line.modem_.AddReply(NodePacket(), "ACK\r", 50);
    line.modem_.AddReply("EOT\rEOT\rEOT\r", AnswerPacket(code, hub), 100);
    line.modem_.AddReply("ACK\r", "EOT\rEOT\rEOT\r", 50);
  }

  SystemControl Record() { return testing::ControlRecordFrom(dir_.Read("NETMAIL.SYS")); }
  std::string Log() { return dir_.Read("NETMAIL.LOG"); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  std::string Sent() { return line_->modem_.sent(); }
  // The password appears nowhere the sysop reads.
  void ExpectNoPassword() {
    EXPECT_EQ(Log().find(kPassword), std::string::npos) << Log();
    EXPECT_EQ(line_->Screen().find(kPassword), std::string::npos) << line_->Screen();
  }

  // Declared before the line, so it is destroyed after it.
  testing::CurrentTempDir dir_;
  std::unique_ptr<SimLine> line_;
};

// Follows one whole call and then reads NETMAIL.SYS back. The hub's id, protocol, archive and the
// connect speed must be recorded, and the password must not.
TEST_F(LeafCallTest, AnAcceptedCallRecordsWhatTheHubSettledAndLeavesTheLineUp) {
  EXPECT_EQ(Run({"5"},
                [](SimLine& line) {
                  Answered(line);
                  Hub(line, '0');
                }),
            0)
      << line_->Screen();
  const SystemControl record = Record();
  EXPECT_EQ(record.SystemId(), "NODE1");
  EXPECT_EQ(record.ConnectId(), "HUB");
  EXPECT_EQ(record.SystemType(), 'N');
  EXPECT_EQ(record.Protocol(), "G");
  EXPECT_EQ(record.Archive(), "ZIP");
  EXPECT_EQ(record.ConnectBps(), 2400);
  // Minutes after midnight; the fake clock starts at 10:00, which is 10 * 60 = 600.
  EXPECT_EQ(record.StartCall(), 600);
  EXPECT_EQ(record.StartRun(), 600);
  EXPECT_EQ(record.Password(), "") << "the node's password stays out of NETMAIL.SYS";
  EXPECT_EQ(record.bytes()[400], 0x5A);
  EXPECT_TRUE(line_->modem_.dtr()) << "the line stays up for the transfer";
  EXPECT_TRUE(Logged("Dialing 555-1234 (try 1)"));
  EXPECT_TRUE(Logged("Result: CONNECT 2400/ARQ"));
  EXPECT_TRUE(Logged("Hub sign-on received"));
  EXPECT_TRUE(Logged("Answer from HUB: return code 0 (accepted)"));
  EXPECT_TRUE(Logged("password ********"));
  EXPECT_TRUE(Logged("Connected to HUB at "));
  ExpectNoPassword();
  // ENQ came after the sign-on, and the packet after OK.
  const std::string sent = Sent();
  EXPECT_LT(sent.find("ENQ\r"), sent.find(NodePacket()));
}

// The hub answers properly in each case, so the handshake itself succeeds and only the content of
// the answer ends the call. The last case has the accepting code '0' but comes from another hub,
// and is refused all the same.
TEST_F(LeafCallTest, EveryRefusalOfTheHubEndsWith99AndNamesTheReason) {
  const struct {
    char code;
    const char* hub;
    const char* logged;
  } kCases[] = {
      {'1', "HUB", "HUB rejected the call: node id or password wrong."},
      {'2', "HUB", "HUB rejected the call: connect speed below the hub's minimum."},
      {'3', "HUB", "HUB rejected the call: external function locked."},
      {'7', "HUB", "HUB rejected the call: unknown."},
      {'0', "OTHER", "the answer came from OTHER, not from HUB."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.logged);
    // The control file and the log start fresh in each case, so a line logged by the case before
    // cannot satisfy the check.
    dir_.Write("NETMAIL.SYS", ControlFile());
    std::filesystem::remove(dir_.File("NETMAIL.LOG"));
    EXPECT_EQ(Run({"5"},
                  [&](SimLine& line) {
                    Answered(line);
                    Hub(line, c.code, c.hub);
                  }),
              99);
    EXPECT_TRUE(Logged(c.logged)) << Log();
    // An accepted call sets this field to 'N'; 0 shows the record is still the one written above.
    EXPECT_EQ(Record().SystemType(), 0) << "NETMAIL.SYS is not written";
    EXPECT_FALSE(line_->modem_.lines().dcd) << "hung up";
    EXPECT_NE(Sent().rfind("ATH0\r"), std::string::npos);
    ExpectNoPassword();
  }
}

// The reset followed by a dial triggers the first result, and two dials in a row trigger the
// second. The node must therefore dial again without another ATZ in between.
TEST_F(LeafCallTest, BusyAndNoCarrierAreDialledAgainAfterThePause) {
  for (const char* result : {"BUSY", "NO CARRIER", "NO ANSWER", "NO DIALTONE"}) {
    SCOPED_TRACE(result);
    std::filesystem::remove(dir_.File("NETMAIL.LOG"));
    EXPECT_EQ(Run({"5"},
                  [&](SimLine& line) {
                    // The first try gets `result`; the second connects.
                    line.modem_.AddReply(std::string("ATZ\r") + kDial, std::string(result) + "\r\n",
                                         500);
                    line.modem_.AddReply(std::string(kDial) + std::string(kDial),
                                         "CONNECT 2400\r\n", 200);
                    // Half of the 30-second pause, 15000 ms, so the carrier is already up when the
                    // second dial is answered.
                    line.modem_.CarrierAt(kRedialPauseS * 1000 / 2, true);  // in the pause
                    line.modem_.AddReply(std::string(kDial) + std::string(kDial), kSignOn, 1500);
                    Hub(line, '0');
                  }),
              0)
        << line_->Screen();
    EXPECT_TRUE(Logged(std::string("Result: ") + result));
    EXPECT_TRUE(Logged("Dialing again in 30 seconds"));
    EXPECT_TRUE(Logged("Dialing 555-1234 (try 2)"));
    // The clock is simulated, so this shows that the pause was waited out and not only logged.
    EXPECT_GE(line_->Now(), kRedialPauseS * 1000);
  }
}

// A hub's modem with every line taken answers, says BUSY and hangs up.
TEST_F(LeafCallTest, BusySaidOverTheCallIsDialledAgainToo) {
  EXPECT_EQ(Run({"5"},
                [](SimLine& line) {
                  // BUSY and the carrier's drop come together.
                  line.modem_.CarrierAt(300, true);
                  // The first call does connect, at 38400, so the node has already left the
                  // dialling stage when BUSY arrives as text on the line.
                  line.modem_.AddReply(std::string("ATZ\r") + kDial, "CONNECT 38400\r\n", 200);
                  line.modem_.ReceiveAt(1000, "\r\nBUSY\r\n");
                  line.modem_.CarrierAt(1000, false);
                  line.modem_.CarrierAt(kRedialPauseS * 1000 / 2, true);
                  line.modem_.AddReply(std::string(kDial) + kDial, "CONNECT 2400\r\n", 200);
                  line.modem_.AddReply(std::string(kDial) + kDial, kSignOn, 1500);
                  Hub(line, '0');
                }),
            0)
      << line_->Screen();
  EXPECT_TRUE(Logged("Result: BUSY (the hub's line is busy)"));
  EXPECT_TRUE(Logged("Dialing 555-1234 (try 2)"));
  // The speed of the second call; the 38400 of the call that ended in BUSY must not remain.
  EXPECT_EQ(Record().ConnectBps(), 2400);
}

// The carrier drops at 1500 ms, after CONNECT but before any sign-on. Such a call counts as a
// failed dial and is tried again, whereas a drop after the sign-on ends the program.
TEST_F(LeafCallTest, ALineLostBeforeTheHubSpokeIsDialledAgain) {
  EXPECT_EQ(Run({"5"},
                [](SimLine& line) {
                  line.modem_.CarrierAt(300, true);
                  line.modem_.AddReply(std::string("ATZ\r") + kDial, "CONNECT 38400\r\n", 500);
                  line.modem_.CarrierAt(1500, false);
                  line.modem_.CarrierAt(kRedialPauseS * 1000 / 2, true);
                  line.modem_.AddReply(std::string(kDial) + kDial, "CONNECT 2400\r\n", 200);
                  line.modem_.AddReply(std::string(kDial) + kDial, kSignOn, 1500);
                  Hub(line, '0');
                }),
            0)
      << line_->Screen();
  EXPECT_TRUE(Logged("Result: NO CARRIER (the line dropped before the hub's sign-on)"));
  EXPECT_TRUE(Logged("Dialing 555-1234 (try 2)"));
}

// Each dial gets BUSY after half a second and is followed by the 30-second pause. The second try
// starts at about 30 s and a third would start only after 60 s, when the one minute is over. The
// upper bound shows that the program ends soon after the limit.
TEST_F(LeafCallTest, TheMinutesUsedUpWhileRedialingEndWith99) {
  EXPECT_EQ(Run({"1"}, [](SimLine& line) { line.modem_.AddReply(kDial, "BUSY\r\n", 500); }), 99);
  EXPECT_TRUE(Logged("Dialing 555-1234 (try 2)"));
  EXPECT_FALSE(Logged("(try 3)"));
  EXPECT_TRUE(Logged("Time out!  No connection with HUB within 1 minutes."));
  EXPECT_GE(line_->Now(), 60000);
  EXPECT_LT(line_->Now(), 65000);
}

// The minutes count from the StartCall kept in NETMAIL.SYS, not from the start of this run. 590 +
// 5 = 595 lies before 600, so nothing is left and no dial may go out.
TEST_F(LeafCallTest, ACallingPeriodUsedUpEndsBeforeTheDial) {
  SystemControl record;
  record.SetSystemId("NODE1");
  record.SetConnectId("HUB");
  record.SetPhoneNum("555-1234");
  record.SetStartCall(590);  // 10 minutes before the test's 10:00
  dir_.Write("NETMAIL.SYS", std::string(record.bytes().begin(), record.bytes().end()));
  EXPECT_EQ(Run({"5"}, [](SimLine&) {}), 99);
  EXPECT_TRUE(Logged("Time out!  The 5 minutes of this event's calls are used up."));
  EXPECT_EQ(Sent().find("ATDT"), std::string::npos);
}

// Zero allows a single dial. It means neither no call at all nor a call without a limit.
TEST_F(LeafCallTest, ZeroMinutesMakeOneTry) {
  EXPECT_EQ(Run({"0"}, [](SimLine& line) { line.modem_.AddReply(kDial, "NO CARRIER\r\n", 500); }),
            99);
  EXPECT_TRUE(Logged("Result: NO CARRIER"));
  EXPECT_FALSE(Logged("(try 2)"));
}

// ERROR is no state of the line that a pause could change, so it is not tried again. The bound of
// 5 seconds is far below the redial pause.
TEST_F(LeafCallTest, AModemThatRefusesTheNumberEndsAtOnce) {
  EXPECT_EQ(Run({"5"}, [](SimLine& line) { line.modem_.AddReply(kDial, "ERROR\r\n", 200); }), 99);
  EXPECT_TRUE(Logged("The modem refused the dial command ATDT555-1234!"));
  EXPECT_LT(line_->Now(), 5000);
}

// The key is waiting before the program starts, and the script has no reply to the dial, so the
// keyboard must be looked at while the node waits for a result.
TEST_F(LeafCallTest, F1DuringTheDialEndsWith99) {
  EXPECT_EQ(Run({"5"}, [](SimLine& line) { line.tp_.keyboard().Push(keys::Extended(keys::kF1)); }),
            99);
  EXPECT_TRUE(Logged("F1 pressed.  Call abandoned."));
}

// A leading P in either case selects pulse dialling and is removed, together with the blanks
// around it. Anything else, also an address with a port, follows ATDT unchanged.
TEST_F(LeafCallTest, APulseNumberIsDialledWithAtdp) {
  EXPECT_EQ(DialCommand("555-1234"), "ATDT555-1234");
  EXPECT_EQ(DialCommand("P555-1234"), "ATDP555-1234");
  EXPECT_EQ(DialCommand(" p 9,555 "), "ATDP9,555");
  EXPECT_EQ(DialCommand("127.0.0.1:2323"), "ATDT127.0.0.1:2323");
}

// The carrier is up from the start and the hub sends no sign-on, so the node must begin with ENQ
// by itself. A reset or a dial would disturb the call it is to take over.
TEST_F(LeafCallTest, UnderCdTheCallThatIsUpIsTakenOverWithoutDialling) {
  EXPECT_EQ(Run({"/CD"},
                [](SimLine& line) {
                  line.modem_.set_carrier(true);
                  Hub(line, '0');
                }),
            0)
      << line_->Screen();
  EXPECT_TRUE(Logged("Connected!"));
  EXPECT_EQ(Sent().find("ATDT"), std::string::npos);
  EXPECT_EQ(Sent().find("ATZ"), std::string::npos);
  // There was no CONNECT result to take a speed from.
  EXPECT_EQ(Record().ConnectBps(), 2400) << "the port's speed";
}

// The switch is accepted in small letters too. Without a carrier there is nobody to talk to, and
// the node does not fall back to dialling.
TEST_F(LeafCallTest, UnderCdWithoutCarrierNothingIsSent) {
  EXPECT_EQ(Run({"/cd"}, [](SimLine&) {}), 99);
  EXPECT_TRUE(Logged("InitialCD enabled but no CD present!"));
  EXPECT_EQ(Sent(), "");
}

// Everything that can be checked in the files is checked before the line is used, so a faulty
// setup costs no call. The check that nothing was sent covers the modem reset as well.
TEST_F(LeafCallTest, MissingFilesAndBadPasswordsEndWith99BeforeTheModemIsTouched) {
  const struct {
    const char* name;
    std::function<void(testing::CurrentTempDir&)> spoil;
    const char* logged;
  } kCases[] = {
      {"no .NOD", [](auto& d) { std::filesystem::remove(d.File("HUB.NOD")); },
       "Error Reading HUB.NOD (the password for HUB)!"},
      {"empty .NOD", [](auto& d) { d.Write("HUB.NOD", "\r\n"); }, "HUB.NOD holds no password!"},
      {"long password", [](auto& d) { d.Write("HUB.NOD", "thirteenchars\r\n"); },
       "The password in HUB.NOD is longer than 12 characters!"},
      {"no NETMAIL.SYS", [](auto& d) { std::filesystem::remove(d.File("NETMAIL.SYS")); },
       "Error Reading NETMAIL.SYS file!"},
      {"no hub",
       [](auto& d) {
         SystemControl r;
         r.SetSystemId("NODE1");
         d.Write("NETMAIL.SYS", std::string(r.bytes().begin(), r.bytes().end()));
       },
       "NETMAIL.SYS names no hub to call!"},
      {"hub id a path",
       [](auto& d) {
         SystemControl r;
         r.SetSystemId("NODE1");
         // The hub's id becomes the name of its .NOD file, so an id with a directory in it is
         // refused.
         r.SetConnectId("..\\X");
         d.Write("NETMAIL.SYS", std::string(r.bytes().begin(), r.bytes().end()));
       },
       "no DOS name!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Writes all three files again, because the case before has removed or spoiled one of them.
    SetUp();
    std::filesystem::remove(dir_.File("NETMAIL.LOG"));
    c.spoil(dir_);
    EXPECT_EQ(Run({"5"}, [](SimLine&) {}), 99);
    EXPECT_TRUE(Logged(c.logged)) << Log();
    EXPECT_EQ(Sent(), "");
  }
}

// The hub's timing faults, seen from the node.
TEST_F(LeafCallTest, ALostOkIsMadeUpByTheNextEnq) {
  // The reply is tied to two ENQs in a row, so the first gets nothing. The node has to repeat ENQ
  // on its own, and it stops once OK has come: exactly two are sent.
  EXPECT_EQ(Run({"5"},
                [](SimLine& line) {
                  Answered(line);
                  line.modem_.AddReply("ENQ\rENQ\r", "OK\r", 50);  // the first ENQ goes unanswered
                  line.modem_.AddReply(NodePacket(), "ACK\r", 50);
                  line.modem_.AddReply("EOT\rEOT\rEOT\r", AnswerPacket('0'), 100);
                  line.modem_.AddReply("ACK\r", "EOT\rEOT\rEOT\r", 50);
                }),
            0)
      << line_->Screen();
  EXPECT_EQ(SimLine::Count(Sent(), "ENQ\r"), 2);
}

// NAK is the reply to the first packet and ACK only to two in a row. The second must equal the
// first byte for byte, and no new ENQ may come between them.
TEST_F(LeafCallTest, ANakedPacketIsSentAgainAtTheNextMark) {
  EXPECT_EQ(Run({"5"},
                [](SimLine& line) {
                  Answered(line);
                  line.modem_.AddReply("ENQ\r", "OK\r", 50);
                  line.modem_.AddReply(NodePacket(), "NAK\r", 50);
                  line.modem_.AddReply(NodePacket() + NodePacket(), "ACK\r", 50);
                  line.modem_.AddReply("EOT\rEOT\rEOT\r", AnswerPacket('0'), 100);
                  line.modem_.AddReply("ACK\r", "EOT\rEOT\rEOT\r", 50);
                }),
            0)
      << line_->Screen();
  EXPECT_EQ(SimLine::Count(Sent(), NodePacket()), 2);
}

TEST_F(LeafCallTest, ABadCheckInTheAnswerIsIgnoredUntilTheHubRepeatsIt) {
  std::string bad = AnswerPacket('0');
  // Swaps one character for a digit that is certain to differ from it. The length stays the same,
  // so only the check can reveal the damage.
  bad[75] = bad[75] == '1' ? '2' : '1';
  EXPECT_EQ(Run({"5"},
                [&](SimLine& line) {
                  Answered(line);
                  line.modem_.AddReply("ENQ\r", "OK\r", 50);
                  line.modem_.AddReply(NodePacket(), "ACK\r", 50);
                  line.modem_.AddReply("EOT\rEOT\rEOT\r", bad, 100);
                  // The good answer comes only after the node's NAK, so a node that accepted the
                  // bad packet or merely waited would not get it.
                  line.modem_.AddReply("NAK\r", AnswerPacket('0'), 100);
                  line.modem_.AddReply("ACK\r", "EOT\rEOT\rEOT\r", 50);
                }),
            0)
      << line_->Screen();
  EXPECT_NE(line_->Screen().find("Packet CRC ERROR!"), std::string::npos);
}

// Each case stops the hub one step later or drops the carrier during a step. The time limits
// matter as much as the messages: silence may use up the whole wait, up to 90 seconds for OK, but
// a lost carrier has to end the call within about two seconds.
TEST_F(LeafCallTest, TheHubsSilenceOrAHangUpAtEachStepEndsWith99) {
  const struct {
    const char* name;
    std::function<void(SimLine&)> hub;
    const char* logged;
    int64_t max_ms;
  } kCases[] = {
      {"no OK", [](SimLine& l) { l.modem_.AddReply("ENQ\r", "", 0); }, "Call failed: no OK to ENQ.",
       90000},
      {"hub gives up",
       [](SimLine& l) {
         // The hub's own farewell ends the call within 10 seconds, without waiting out the time
         // allowed for OK.
         l.modem_.AddReply("ENQ\r", "Mail processing enabled.  Disconnect pending.\r\n", 50);
       },
       "Call failed: the hub gave up waiting for ENQ.", 10000},
      {"packet not acked", [](SimLine& l) { l.modem_.AddReply("ENQ\r", "OK\r", 50); },
       "Call failed: the identification packet was not acknowledged.", 40000},
      {"no answer",
       [](SimLine& l) {
         l.modem_.AddReply("ENQ\r", "OK\r", 50);
         l.modem_.AddReply(NodePacket(), "ACK\r", 50);
       },
       "Call failed: no valid answer packet.", 40000},
      {"dropped after the sign-on, before OK",
       [](SimLine& l) {
         // An empty reply scripts a hub that hears ENQ and says nothing.
         l.modem_.AddReply("ENQ\r", "", 0);
         l.modem_.CarrierAt(4000, false);
       },
       "Call failed: the line dropped.", 6000},
      {"dropped while sending ENQ",
       [](SimLine& l) {
         l.modem_.AddReply("ENQ\r", "", 0);
         l.modem_.CarrierAt(6000, false);
       },
       "Call failed: the line dropped.", 8000},
      {"dropped while sending the packet",
       [](SimLine& l) {
         l.modem_.AddReply("ENQ\r", "OK\r", 50);
         l.modem_.CarrierAt(8000, false);
       },
       "Call failed: the line dropped.", 10000},
      {"dropped while waiting for the answer",
       [](SimLine& l) {
         l.modem_.AddReply("ENQ\r", "OK\r", 50);
         l.modem_.AddReply(NodePacket(), "ACK\r", 50);
         // OK and ACK have been received well before 12 seconds, so the drop falls into the wait
         // for the answer packet.
         l.modem_.CarrierAt(12000, false);
       },
       "Call failed: the line dropped.", 14000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Several cases end with the same message about the dropped line, so an old log would hide a
    // case that fails to write it.
    std::filesystem::remove(dir_.File("NETMAIL.LOG"));
    EXPECT_EQ(Run({"5"},
                  [&](SimLine& line) {
                    Answered(line);
                    c.hub(line);
                  }),
              99);
    EXPECT_TRUE(Logged(c.logged)) << Log();
    EXPECT_LT(line_->Now(), c.max_ms);
    ExpectNoPassword();
  }
}

// The hub acknowledges the packet and then falls silent. Thirty seconds with a NAK every five make
// six; a seventh is allowed for a mark that falls on the edge of the wait.
TEST_F(LeafCallTest, TheAnswerIsWaitedForThirtySecondsWithNakAtFiveSecondMarks) {
  EXPECT_EQ(Run({"5"},
                [](SimLine& line) {
                  Answered(line);
                  line.modem_.AddReply("ENQ\r", "OK\r", 50);
                  line.modem_.AddReply(NodePacket(), "ACK\r", 50);
                }),
            99);
  const std::string sent = Sent();
  const size_t eot = sent.find("EOT\rEOT\rEOT\r");
  ASSERT_NE(eot, std::string::npos);
  // Counted only from the EOTs on, since the wait for the answer starts there.
  const int naks = SimLine::Count(sent.substr(eot), "NAK\r");
  EXPECT_GE(naks, 6);
  EXPECT_LE(naks, 7);
}

// With no parameter, or with a switch in its place, the limit is 30 minutes. Blanks after the
// number do no harm, and "0" must stay 0 and not turn into the default, because it asks for a
// single try.
TEST(LeafCallArgs, MinutesFromTheFirstParameter) {
  EXPECT_EQ(LeafCallMinutesFrom(""), 30);
  EXPECT_EQ(LeafCallMinutesFrom("/CD"), 30);
  EXPECT_EQ(LeafCallMinutesFrom("45  "), 45);
  EXPECT_EQ(LeafCallMinutesFrom("0"), 0);
}

}  // namespace
}  // namespace qp
