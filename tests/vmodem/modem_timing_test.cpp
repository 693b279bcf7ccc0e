// The modem's timing and its front door on the fake clock: RING cadence, S0,
// S7, the "+++" guard time, the ring and address limits, the hunt group and
// busy callers. The modem runs in the test's thread; callers and programs
// are real loopback and Unix sockets read without blocking between steps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/serial/modem_line.h"
#include "support/program_runner.h"
#include "vmodem/modem.h"
#include "vmodem/net_util.h"
#include "vmodem/turned_away.h"

namespace qp::vmodem {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace line = serial::line;

// One end of a socket, read without blocking.
class Peer {
 public:
  // Takes ownership of the descriptor and closes it on destruction, which is how a test hangs up.
  // Copying is deleted because two owners would close the same descriptor twice.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  static std::unique_ptr<Peer> Tcp(int port) {
    const int fd = e2e::ConnectToLoopback(port);
    EXPECT_GE(fd, 0);
    return std::make_unique<Peer>(fd);
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. The texts are short, so one send must take them whole.
  void Send(std::string_view bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until nothing is waiting, so it can run after every modem step without stalling it. End
  // of stream and a read error both count as closed, since a dropped call may show up as either.
  virtual void Drain() {
    char buf[8192];
    while (!closed) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return;
      const ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) {
        closed = true;
        return;
      }
      Received(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  // Overridden where the bytes need decoding before they are kept.
  virtual void Received(std::string_view bytes) { received.append(bytes); }

  // Grows over the whole test; tests clear it when they care just about what comes next.
  std::string received;
  bool closed = false;

 protected:
  int fd_;
};

// A program on a modem line: data as text, each status frame as "<S>" in
// the text where it arrived, the last status kept.
class LineProgram final : public Peer {
 public:
  // The address starts zeroed and the copy stops one byte short of the field, so the path stays
  // terminated.
  explicit LineProgram(const std::string& path) : Peer(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // The decoder is a member, so a status frame split over two reads is still put together. The
  // "<S>" marks let tests check the order of text and status changes with a plain string search.
  void Received(std::string_view bytes) override {
    for (char c : bytes) {
      const line::Decoder::Item item = decoder_.Feed(static_cast<uint8_t>(c));
      if (item.kind == line::Decoder::Kind::kData) received.push_back(static_cast<char>(item.byte));
      if (item.kind == line::Decoder::Kind::kFrame && item.byte == line::kStatus) {
        status = item.value;
        received += "<S>";
      }
    }
  }
  void SendText(std::string_view text) { Send(text); }  // no FF in the texts used here
  // DTR goes to the modem as a control frame in the same byte stream as the text, so it keeps its
  // place among the commands sent before and after it.
  void SetDtr(bool on) {
    std::string frame;
    line::AppendFrame(frame, line::kDtr, on ? 1 : 0);
    Send(frame);
  }
  bool carrier() const { return status & line::kStatusDcd; }
  bool ring() const { return status & line::kStatusRi; }

  // Zero until the first status frame arrives; Program() waits for that.
  uint16_t status = 0;

 private:
  line::Decoder decoder_;
};

// The search moves on by one character after each hit, so overlapping hits would count too. The
// words counted here cannot overlap themselves.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ModemTimingTest : public ::testing::Test {
 protected:
  // Lines are numbered from 1, matching Program(line). The adjust function runs after the
  // fixture's own values are set and before the modem is built, so it can override them.
  void Start(int lines = 1, const std::function<void(ModemOptions&)>& adjust = {}) {
    ModemOptions options;
    for (int i = 1; i <= lines; ++i)
      options.line_paths.push_back(dir_.File("line" + std::to_string(i)));
    options.call_log = dir_.File("calls.jsonl");
    if (adjust) adjust(options);
    modem_ = std::make_unique<VirtualModem>(options, clock_);
    ASSERT_TRUE(modem_->Start());
  }
  // Returns once the modem has sent a first status, so the line is known to be open before the
  // test goes on. The pointer kept in peers_ does not own the program; the test does.
  std::unique_ptr<LineProgram> Program(int line = 1) {
    auto program = std::make_unique<LineProgram>(dir_.File("line" + std::to_string(line)));
    peers_.push_back(program.get());
    EXPECT_TRUE(Until([&] { return program->status != 0; }));
    return program;
  }
  // Settles after connecting, so the modem has already accepted, placed or turned away the caller
  // when this returns.
  std::unique_ptr<Peer> Caller() {
    auto caller = Peer::Tcp(modem_->bound_port());
    peers_.push_back(caller.get());
    Settle();
    return caller;
  }
  // Steps the modem (real time, the fake clock standing) until done().
  bool Until(const std::function<bool()>& done) {
    // The cap on steps makes a condition that never comes true fail the test instead of hanging
    // it.
    for (int i = 0; i < 2000 && !done(); ++i) Step();
    return done();
  }
  // Lets every event in flight be handled.
  void Settle() {
    for (int i = 0; i < 20; ++i) Step();
  }
  // The fake clock jumps in one go and the modem then handles whatever fell due. Tests that need
  // to see each ring therefore advance one ring interval at a time.
  void Advance(milliseconds by) {
    clock_.Advance(by);
    Settle();
  }
  // The modem goes first, so what it wrote in this step is read by the peers before the next
  // condition is checked.
  void Step() {
    modem_->Step(1);
    for (Peer* peer : peers_) peer->Drain();
  }
  std::string CallLog() { return dir_.Read("calls.jsonl"); }
  // Call this before destroying a peer if more steps follow, since Step() would otherwise drain a
  // dangling pointer.
  void Forget(Peer* peer) { std::erase(peers_, peer); }

  e2e::TempDir dir_;
  // Handed to the modem and declared before it, so the modem is destroyed first.
  FakeModemClock clock_;
  std::unique_ptr<VirtualModem> modem_;
  std::vector<Peer*> peers_;
};

TEST_F(ModemTimingTest, RingsEveryThreeSecondsAndAnswersAfterS0Rings) {
  Start();
  auto program = Program();
  program->SendText("ATS0=3\r");
  ASSERT_TRUE(Until([&] { return program->received.find("OK\r\n") != std::string::npos; }));
  auto caller = Caller();
  EXPECT_EQ(Count(program->received, "RING"), 1u) << "the first ring at once";
  EXPECT_TRUE(program->ring());
  // The fake clock runs 1000, 2999, 3000, then 6000 ms. The indicator drops at the first, no
  // second ring has come at 2999, and the rings at 3000 and 6000 are the second and third, the
  // last of which S0=3 answers.
  Advance(milliseconds(1000));
  EXPECT_FALSE(program->ring()) << "the ring indicator is on for a second";
  Advance(milliseconds(1999));
  EXPECT_EQ(Count(program->received, "RING"), 1u);
  Advance(milliseconds(1));
  EXPECT_EQ(Count(program->received, "RING"), 2u);
  EXPECT_FALSE(program->carrier());
  Advance(seconds(3));
  EXPECT_EQ(Count(program->received, "RING"), 3u);
  EXPECT_TRUE(Until([&] { return program->carrier(); })) << "answered on the third ring";
  // The CONNECT text must reach the program before the status frame with the carrier, and no other
  // frame may come between them.
  EXPECT_NE(program->received.find("RING\r\n<S>\r\nCONNECT 38400\r\n<S>"), std::string::npos)
      << program->received;
}

TEST_F(ModemTimingTest, EchoOfTheCommandLineComesBeforeItsResultAndCarrier) {
  Start();
  auto program = Program();
  auto caller = Caller();
  // Drops the RING and the status frames of the incoming call, so the text now starts with the
  // echo of ATA.
  program->received.clear();
  program->SendText("ATA\r");
  ASSERT_TRUE(Until([&] { return program->carrier(); }));
  EXPECT_EQ(program->received.substr(0, 4 + 21 + 3), "ATA\r\r\nCONNECT 38400\r\n<S>")
      << program->received;
}

TEST_F(ModemTimingTest, UnansweredCallEndsAtTheRingLimit) {
  // Ten seconds, well below the thirty allowed on a line without a program, so it is the ring
  // limit that ends this call.
  Start(1, [](ModemOptions& o) { o.line.ring_limit = seconds(10); });
  auto caller = Caller();  // no program holds the line: it rings all the same
  Advance(milliseconds(9999));
  EXPECT_FALSE(caller->closed);
  Advance(milliseconds(1));
  EXPECT_TRUE(Until([&] { return caller->closed; }));
  const std::string log = CallLog();
  EXPECT_NE(log.find("\"outcome\":\"unanswered\""), std::string::npos) << log;
  // The duration comes from the fake clock and is therefore exact.
  EXPECT_NE(log.find("\"seconds\":10.000"), std::string::npos) << log;
  EXPECT_NE(log.find("\"ended_by\":\"modem\""), std::string::npos) << log;
}

TEST_F(ModemTimingTest, DialGivesUpAfterS7Seconds) {
  // A listener whose queue is full never completes another connection.
  int port = 0;
  const int full = e2e::ListenOnLoopback(0, &port);
  ASSERT_GE(full, 0);
  std::vector<std::unique_ptr<Peer>> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because a connection that finds the queue full would otherwise hold up the
    // test itself.
    fillers.push_back(std::make_unique<Peer>(e2e::ConnectToLoopback(port, SOCK_NONBLOCK)));
  }
  Start();
  auto program = Program();
  // S7 is set and used within one command line: the register must take effect before the D that
  // follows it.
  program->SendText("ATS7=5D127.0.0.1:" + std::to_string(port) + "\r");
  // The dial has to start before the clock moves, so that its five seconds count from here: still
  // waiting at 4999 ms, given up at 5000.
  Settle();
  Advance(milliseconds(4999));
  EXPECT_EQ(program->received.find("NO CARRIER"), std::string::npos) << program->received;
  Advance(milliseconds(1));
  EXPECT_NE(program->received.find("NO CARRIER"), std::string::npos) << program->received;
  close(full);
}

TEST_F(ModemTimingTest, EscapeNeedsTheGuardTimeBeforeAndAfter) {
  Start();
  auto program = Program();
  // Echo off keeps the commands out of the received text, where the test looks for OK.
  program->SendText("ATE0\r");
  auto caller = Caller();
  program->SendText("ATA\r");
  ASSERT_TRUE(Until([&] { return program->carrier(); }));
  program->received.clear();

  // Three attempts follow. The first has data right before the pluses, the second has its silence
  // before but a "y" with no time passed after, and the third has a full second on both sides.
  program->SendText("data+++");  // no silence before
  Advance(seconds(2));
  program->SendText("x");
  Advance(milliseconds(1100));
  program->SendText("+++");  // a second of silence before, but data follows at once
  Settle();
  program->SendText("y");
  Advance(seconds(2));
  EXPECT_EQ(program->received.find("OK"), std::string::npos) << program->received;
  // Pluses that turn out not to be an escape are passed on to the caller as data, in their place.
  EXPECT_TRUE(Until([&] { return caller->received == "data+++x+++y"; })) << caller->received;

  Advance(milliseconds(1000));
  program->SendText("+++");
  Settle();
  // The guard time after the pluses ends at exactly 1000 ms: nothing at 999, OK one millisecond
  // later.
  Advance(milliseconds(999));
  EXPECT_EQ(program->received.find("OK"), std::string::npos);
  Advance(milliseconds(1));
  EXPECT_NE(program->received.find("\r\nOK\r\n"), std::string::npos) << "command mode";
  EXPECT_TRUE(program->carrier()) << "the call stays up in command mode";
}

TEST_F(ModemTimingTest, AddressLimitCountsCallsWithinTheWindow) {
  Start(1, [](ModemOptions& o) {
    o.address_limit_calls = 2;
    o.address_limit_seconds = 60;
    o.busy_text = "NO ROOM";
  });
  for (int i = 0; i < 2; ++i) {
    auto caller = Caller();
    EXPECT_FALSE(caller->closed) << "call " << i << " rings";
    // Forgotten first, then closed, so the caller hangs up without leaving a stale pointer in
    // peers_. The line is free again before the next call.
    Forget(caller.get());
    caller.reset();
    Settle();
  }
  auto limited = Caller();
  EXPECT_TRUE(Until([&] { return limited->closed; }));
  // The line is idle, so this refusal comes from the address limit alone. The busy text is sent
  // with a line end added.
  EXPECT_EQ(limited->received, "NO ROOM\r\n");
  Forget(limited.get());
  // The clock has stood still so far, so both calls leave the 60-second window together.
  Advance(seconds(60));
  auto again = Caller();
  EXPECT_FALSE(again->closed) << "the window has passed";
  // The first caller who left was logged at once; the second appears in the summary written when
  // the interval ended. The single limited call was the first of its kind and has its own record.
  EXPECT_EQ(Count(CallLog(), "\"outcome\":\"caller-left\""), 2u) << CallLog();
  EXPECT_EQ(Count(CallLog(), "\"outcome\":\"limited\""), 1u) << CallLog();
}

TEST_F(ModemTimingTest, HuntGroupPrefersAnOpenLineAndTurnsAwayWhenAllAreTaken) {
  // All callers here share the loopback address, so the cap on calls per address is switched off;
  // otherwise the third caller could be refused for that and not for want of a line.
  Start(3, [](ModemOptions& o) { o.address_calls = 0; });
  auto second = Program(2);
  second->SetDtr(true);
  auto third = Program(3);
  third->SendText("ATH1\r");  // off hook: takes no caller
  Settle();
  auto first_caller = Caller();
  EXPECT_EQ(Count(second->received, "RING"), 1u) << "line 2: open with DTR up";
  auto second_caller = Caller();  // line 1 rings with no program on it
  auto busy = Caller();
  EXPECT_TRUE(Until([&] { return busy->closed; }));
  EXPECT_EQ(busy->received, "BUSY\r\n");
  EXPECT_EQ(Count(third->received, "RING"), 0u);
  // The call count includes the caller who was turned away.
  EXPECT_EQ(modem_->StatusText(), "3 calls; lines: ringing ringing/open off-hook/open");

  third->SendText("ATH0\r");  // back on hook
  Settle();
  auto fourth = Caller();
  EXPECT_EQ(Count(third->received, "RING"), 1u);
  const std::string log = CallLog();
  EXPECT_NE(log.find("\"line\":null,\"outcome\":\"busy\""), std::string::npos) << log;
  // Six is the length of "BUSY\r\n". The line is null because the caller was given none.
  EXPECT_NE(log.find("\"bytes_to_caller\":6,\"ended_by\":\"modem\""), std::string::npos) << log;
}

TEST_F(ModemTimingTest, OneAddressHoldsAtMostAddressCallsLines) {
  Start(4, [](ModemOptions& o) { o.address_calls = 2; });
  auto first = Caller();
  auto second = Caller();
  auto third = Caller();
  EXPECT_TRUE(Until([&] { return third->closed; }));
  // Two lines are still idle. The caller hears the ordinary busy text, but the log tells the cases
  // apart by the outcome "limited".
  EXPECT_EQ(third->received, "BUSY\r\n");
  EXPECT_EQ(modem_->StatusText(), "3 calls; lines: ringing ringing idle idle");
  EXPECT_FALSE(first->closed);
  Forget(first.get());
  first.reset();
  // The modem must first notice the hang-up and free the line, or the next caller would still be
  // counted as the third.
  ASSERT_TRUE(
      Until([&] { return modem_->StatusText().find("lines: idle ringing") != std::string::npos; }));
  auto fourth = Caller();
  EXPECT_FALSE(fourth->closed) << "one of its calls has ended";
  EXPECT_EQ(Count(CallLog(), "\"outcome\":\"limited\""), 1u) << CallLog();
}

TEST_F(ModemTimingTest, BusyAnswersDoNotCountTowardsTheAddressLimit) {
  Start(1, [](ModemOptions& o) {
    // The per-address cap is off so that the extra callers meet a busy line, the case whose effect
    // on the window of two calls is being tested.
    o.address_calls = 0;
    o.address_limit_calls = 2;
    o.address_limit_seconds = 60;
  });
  auto ringing = Caller();
  for (int i = 0; i < 5; ++i) {
    auto busy = Caller();
    EXPECT_TRUE(Until([&] { return busy->closed; }));
    EXPECT_EQ(busy->received, "BUSY\r\n");
    Forget(busy.get());
  }
  Forget(ringing.get());
  ringing.reset();
  ASSERT_TRUE(Until([&] { return modem_->StatusText().find("idle") != std::string::npos; }));
  // The second call to count after the one that rang; the five busy ones would have used up the
  // limit if they counted.
  auto redial = Caller();
  EXPECT_FALSE(redial->closed) << "the node redialling after BUSY rings the line";
  // One ringing call, five busy ones and the redial make seven.
  EXPECT_EQ(modem_->StatusText(), "7 calls; lines: ringing");
}

TEST_F(ModemTimingTest, IdleAndOverlongAnsweredCallsAreEnded) {
  Start(1, [](ModemOptions& o) {
    o.line.idle_limit = seconds(10);
    o.line.call_limit = seconds(25);
  });
  auto program = Program();
  {
    auto caller = Caller();
    program->SendText("ATA\r");
    ASSERT_TRUE(Until([&] { return program->carrier(); }));
    // The byte arrives at 6 s and restarts the ten idle seconds. At 15 s the call is still up and
    // at 16 s it ends, which is the duration in the log.
    Advance(seconds(6));
    caller->Send("x");  // a byte from the caller starts the idle time again
    Settle();
    Advance(seconds(9));
    EXPECT_TRUE(program->carrier());
    Advance(seconds(1));
    EXPECT_TRUE(Until([&] { return caller->closed; }));
    EXPECT_FALSE(program->carrier());
    EXPECT_NE(program->received.find("NO CARRIER"), std::string::npos);
    EXPECT_NE(CallLog().find("\"seconds\":16.000,\"bytes_from_caller\":1,\"bytes_to_caller\":0,"
                             "\"ended_by\":\"idle-limit\""),
              std::string::npos)
        << CallLog();
    // Must come before the block closes, as the caller is destroyed there and the steps below go
    // on draining the peers.
    Forget(caller.get());
  }
  auto caller = Caller();
  program->SendText("ATA\r");
  ASSERT_TRUE(Until([&] { return program->carrier(); }));
  // Six rounds of four seconds make 24 s with no idle gap near ten. The second after them reaches
  // the call limit of 25.
  for (int i = 0; i < 6; ++i) {
    program->SendText("data");  // bytes towards the caller also keep the call alive
    Advance(seconds(4));
  }
  EXPECT_TRUE(program->carrier());
  Advance(seconds(1));
  EXPECT_TRUE(Until([&] { return caller->closed; }));
  EXPECT_NE(CallLog().find("\"ended_by\":\"call-limit\""), std::string::npos) << CallLog();
}

TEST_F(ModemTimingTest, ACallerRingsALineNoProgramOpenedForThirtySeconds) {
  Start(2);
  auto program = Program(2);
  program->SetDtr(true);
  Settle();
  auto on_open_line = Caller();  // line 2: open, its program does not answer
  auto unattended = Caller();    // line 1: no program
  unattended->Send("hello");     // sent before any answer: logged all the same
  Settle();
  // Both calls began at the same fake time, so at 30 s the difference between them comes from the
  // program on the line and not from their age.
  Advance(milliseconds(29999));
  EXPECT_FALSE(unattended->closed);
  Advance(milliseconds(1));
  EXPECT_TRUE(Until([&] { return unattended->closed; }));
  EXPECT_FALSE(on_open_line->closed) << "a line with a program rings to the ring limit";
  const std::string log = CallLog();
  EXPECT_NE(log.find("\"outcome\":\"unanswered\",\"seconds\":30.000,\"bytes_from_caller\":5,"),
            std::string::npos)
      << log;
  // The outcome is the same as at the ring limit; ended_by is what tells the two apart.
  EXPECT_NE(log.find("\"ended_by\":\"no-program\""), std::string::npos) << log;
}

TEST_F(ModemTimingTest, NoRingReachesTheProgramAfterItsAnswer) {
  Start();
  auto program = Program();
  auto caller = Caller();
  Advance(milliseconds(2999));
  program->SendText("ATA\r");  // the answer and the next ring fall together
  // Moves the clock directly, not through Advance(), so no step runs in between. The next step
  // finds both the waiting ATA and the ring due at 3000 ms.
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(Until([&] { return program->carrier(); }));
  // Long enough for three more rings at the usual spacing, had ringing gone on.
  Advance(seconds(10));
  const size_t connect = program->received.find("CONNECT");
  ASSERT_NE(connect, std::string::npos);
  EXPECT_EQ(program->received.find("RING", connect), std::string::npos) << program->received;
}

// A hub program's init string (ATZ, ATH0) or a DTR drop at its start-up must
// not lose a caller who rang meanwhile: the line is on hook while it rings.
// Once the call is answered, each of them hangs up.
TEST_F(ModemTimingTest, ResetAndHangUpLeaveARingingCallAndEndAnAnsweredOne) {
  // Each way of hanging up is sent twice per round, first while the call rings and then once it is
  // answered, with opposite results expected.
  struct Case {
    const char* name;
    std::function<void(LineProgram&)> send;
  };
  const Case cases[] = {
      {"ATZ", [](LineProgram& p) { p.SendText("ATZ\r"); }},
      {"ATH0", [](LineProgram& p) { p.SendText("ATH0\r"); }},
      {"ATH", [](LineProgram& p) { p.SendText("ATH\r"); }},
      {"DTR drop",
       [](LineProgram& p) {
         // Both frames go out with no step between them, so the modem must notice the drop
         // although DTR is up again straight after.
         p.SetDtr(false);
         p.SetDtr(true);
       }},
  };
  Start();
  auto program = Program();
  // DTR has to be up from the start, or the later drop would be no change.
  program->SetDtr(true);
  size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program->received.clear();
    auto caller = Caller();
    EXPECT_EQ(Count(program->received, "RING"), 1u);
    c.send(*program);
    Settle();
    EXPECT_FALSE(caller->closed) << "the caller is still there";
    // The text before "lines: " is the call count, which grows with each round, so it is cut off.
    EXPECT_EQ(modem_->StatusText().substr(modem_->StatusText().find("lines: ")),
              "lines: ringing/open");
    // The next ring comes three seconds after the first, so the command sent in between did not
    // disturb the ringing.
    Advance(seconds(3));
    EXPECT_EQ(Count(program->received, "RING"), 2u) << program->received;
    program->SendText("ATA\r");
    ASSERT_TRUE(Until([&] { return program->carrier(); })) << program->received;
    EXPECT_NE(program->received.find("\r\nCONNECT 38400\r\n"), std::string::npos);
    caller->Send("hello");
    ASSERT_TRUE(Until([&] { return program->received.ends_with("hello"); }));

    Advance(seconds(1));
    // ATZ and ATH are read as commands just in command mode, so the escape comes first, with a
    // second of silence before and after it.
    program->SendText("+++");
    Settle();
    Advance(seconds(1));
    ASSERT_TRUE(program->received.ends_with("\r\nOK\r\n")) << program->received;
    c.send(*program);
    EXPECT_TRUE(Until([&] { return caller->closed; })) << "an answered call is hung up";
    EXPECT_TRUE(Until([&] { return !program->carrier(); }));
    ++ended;
    // Answered calls have a record each, so the count rises by one every round; they are not
    // summed like calls that were turned away.
    EXPECT_EQ(Count(CallLog(), "\"outcome\":\"answered\""), ended) << CallLog();
    EXPECT_EQ(Count(CallLog(), "\"ended_by\":\"hub\""), ended) << CallLog();
    Forget(caller.get());
  }
}

// ATZ restores S0 and restarts the ring counter S1: S0 set after the reset
// counts the rings from there.
TEST_F(ModemTimingTest, ResetWhileRingingRestartsTheRingCount) {
  Start();
  auto program = Program();
  // Clears the text first, so that an earlier answer cannot satisfy the wait. Returns false if the
  // expected answer does not come.
  const auto command = [&](std::string_view line, std::string_view answer) {
    program->received.clear();
    program->SendText(line);
    return Until([&] { return program->received.find(answer) != std::string::npos; });
  };
  // High enough that none of the rings in this test would be answered before the reset.
  ASSERT_TRUE(command("ATS0=9\r", "OK\r\n"));
  auto caller = Caller();
  Advance(seconds(3));
  // One ring came at once and one at three seconds, so S1 reads 2.
  EXPECT_TRUE(command("ATS1?\r", "\r\n002\r\n")) << program->received;
  EXPECT_TRUE(command("ATZ\r", "OK\r\n"));
  EXPECT_TRUE(command("ATS0?S1?\r", "\r\n000\r\n\r\n000\r\n")) << program->received;
  // The rings at 6 and 9 seconds count as 1 and 2, so the call is answered on the fourth ring the
  // caller hears, the second since the reset.
  EXPECT_TRUE(command("ATS0=2\r", "OK\r\n"));
  Advance(seconds(3));
  EXPECT_TRUE(command("ATS1?\r", "\r\n001\r\n")) << program->received;
  EXPECT_FALSE(program->carrier()) << "one ring since the reset";
  Advance(seconds(3));
  EXPECT_TRUE(Until([&] { return program->carrier(); })) << "answered on the second";
  EXPECT_FALSE(caller->closed);
}

TEST_F(ModemTimingTest, TurnedAwayCallersAreSummedPerAddressAndInterval) {
  Start(1, [](ModemOptions& o) {
    o.address_calls = 0;
    // With the limits on, the repeated calls from one address would be logged as "limited" and not
    // as "busy".
    o.address_limit_calls = 0;
    o.address_limit_seconds = 0;
  });
  auto program = Program();  // the call rings on for the whole interval
  auto ringing = Caller();
  for (int i = 0; i < 40; ++i) {
    auto busy = Caller();
    EXPECT_TRUE(Until([&] { return busy->closed; }));
    Forget(busy.get());
  }
  EXPECT_EQ(Count(CallLog(), "\"outcome\":\"busy\""), 1u) << "the first at once";
  Advance(seconds(60));
  const std::string log = CallLog();
  EXPECT_EQ(Count(log, "\"outcome\":\"busy\""), 2u) << log;
  // The first of the 40 has its own record, which leaves 39 in the summary, and 39 times the six
  // bytes of "BUSY\r\n" make 234. The peer has no port, since the calls summed came from different
  // ones.
  EXPECT_NE(log.find("\"peer\":\"127.0.0.1\",\"line\":null,\"outcome\":\"busy\",\"seconds\":0.000,"
                     "\"bytes_from_caller\":0,\"bytes_to_caller\":234,\"ended_by\":\"modem\","
                     "\"count\":39,"),
            std::string::npos)
      << log;
  auto next = Caller();  // a new interval: logged at once again
  EXPECT_TRUE(Until([&] { return next->closed; }));
  EXPECT_EQ(Count(CallLog(), "\"outcome\":\"busy\""), 3u);
}

// A summary carries who ended the calls it sums: callers who hung up before
// the answer are summed as "caller", not as the modem's.
TEST_F(ModemTimingTest, CallersWhoLeftBeforeTheAnswerAreSummedAsEndedByTheCaller) {
  Start(1, [](ModemOptions& o) {
    o.address_calls = 0;
    o.address_limit_calls = 0;
    o.address_limit_seconds = 0;
  });
  for (int i = 0; i < 10; ++i) {
    auto caller = Caller();  // rings on the line no program opened, then hangs up
    Forget(caller.get());
    caller.reset();
    Settle();
  }
  EXPECT_EQ(Count(CallLog(), "\"outcome\":\"caller-left\""), 1u) << "the first at once";
  Advance(seconds(60));
  const std::string log = CallLog();
  EXPECT_EQ(Count(log, "\"outcome\":\"caller-left\""), 2u) << log;
  // Ten callers less the one logged at once.
  EXPECT_NE(log.find("\"ended_by\":\"caller\",\"count\":9,"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"ended_by\":\"modem\""), std::string::npos) << log;
}

// Unanswered calls end more than one way; each way keeps its own tally.
TEST(TurnedAwayLogTest, EachEndingOfAnOutcomeIsSummedOnItsOwn) {
  TurnedAwayLog tally;
  const ModemClock::TimePoint start{};
  // The first two rows share outcome and text and differ in who ended the call, so a tally kept by
  // outcome alone would merge them.
  const struct {
    CallOutcome outcome;
    EndedBy by;
    const char* what;
  } calls[] = {
      {CallOutcome::kUnanswered, EndedBy::kModem, "rang unanswered"},
      {CallOutcome::kUnanswered, EndedBy::kNoProgram, "rang unanswered"},
      {CallOutcome::kCallerLeft, EndedBy::kCaller, "left before the answer"},
      {CallOutcome::kBusy, EndedBy::kModem, "no line free"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : calls) {
      CallRecord record;
      record.outcome = c.outcome;
      record.ended_by = c.by;
      // True tells the caller to log this record now; false means it was added to the tally. Three
      // rounds therefore leave two calls per row to be summed.
      EXPECT_EQ(tally.Take("192.0.2.7", record, c.what, start + seconds(round)), round == 0)
          << "only the first of each is logged at once";
    }
  }
  // The interval runs from the first call at the start and not from the last one two seconds
  // later, so the summaries are due at 60 s.
  EXPECT_TRUE(tally.Due(start + seconds(59)).empty());
  const std::vector<TurnedAwayLog::Summary> due = tally.Due(start + seconds(60));
  ASSERT_EQ(due.size(), std::size(calls));
  for (const auto& c : calls) {
    SCOPED_TRACE(EndedByName(c.by));
    const auto it = std::find_if(due.begin(), due.end(), [&](const TurnedAwayLog::Summary& s) {
      return s.record.outcome == c.outcome && s.record.ended_by == c.by;
    });
    ASSERT_NE(it, due.end());
    EXPECT_EQ(it->record.count, 2u);
    EXPECT_EQ(it->record.peer, "192.0.2.7");
    // The summary text names the missing program for that ending and for no other.
    EXPECT_EQ(it->text.find("on a line no program opened") != std::string::npos,
              c.by == EndedBy::kNoProgram)
        << it->text;
  }
  // Due() hands the summaries over and drops their entries, so the next call from this address
  // starts a new interval.
  EXPECT_EQ(tally.entries(), 0u);
}

TEST(ModemLogTest, AnIpv6ListenerInBracketsAndNoReopenWithoutACallLog) {
  e2e::TempDir dir;
  FakeModemClock clock;
  ModemOptions options;
  options.listen_host = "::1";
  options.line_paths.push_back(dir.File("line"));
  VirtualModem modem(options, clock);
  ::testing::internal::CaptureStderr();
  const bool started = modem.Start();
  // With no call log configured, reopening counts as success and logs nothing.
  EXPECT_TRUE(modem.ReopenCallLog());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Checked after the captured output is fetched, so that the capture has ended even when the test
  // is skipped, and the reason can be shown.
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << log;
  EXPECT_NE(log.find("listening on [::1]:" + std::to_string(modem.bound_port()) + ", line "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("reopened"), std::string::npos) << "there is no call log to reopen";
}

TEST(ModemLogTest, AFloodOfLogLinesIsHeldToTwentyASecond) {
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) ModemLog("line %d", i);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // One line more than twenty is tolerated. The first line of the burst must be among those
  // written.
  EXPECT_LE(Count(log, "\n"), 21u) << log;
  EXPECT_NE(log.find("qpmodem: line 0\n"), std::string::npos) << log;
}

TEST_F(ModemTimingTest, AllowListRefusesOthersWithoutAWord) {
  Start(1, [](ModemOptions& o) { o.allow.push_back(*ParseCidr("192.0.2.0/24")); });
  auto caller = Caller();
  EXPECT_TRUE(Until([&] { return caller->closed; }));
  // A refused caller does not even get the busy text, yet the call is still logged.
  EXPECT_EQ(caller->received, "");
  EXPECT_NE(CallLog().find("\"outcome\":\"refused\""), std::string::npos);
}

}  // namespace
}  // namespace qp::vmodem
