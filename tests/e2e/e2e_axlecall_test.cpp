// Whole hub calls on loopback: qpmodem as the hub's modem, axlecall on COM1
// (the modem's line socket) and qpnode calling over TCP, in a temp directory
// holding the sample hub files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comms/packet_format.h"
#include "support/program_runner.h"

namespace qp::e2e {
namespace {

// A node that is turned away, speaking the node's side of the call over TCP
// itself so that it sees every line the hub sends until the hang-up.
class RejectedNode final {
 public:
  // A failed lookup or connect leaves fd_ at -1 instead of reporting an error. connected() is then
  // false, and Call() skips its loop and returns an empty list.
  explicit RejectedNode(const std::string& port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo("127.0.0.1", port.c_str(), &hints, &found) != 0) return;
    fd_ = socket(found->ai_family, SOCK_STREAM, 0);
    if (connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
      close(fd_);
      fd_ = -1;
    }
    freeaddrinfo(found);
  }
  ~RejectedNode() {
    if (fd_ >= 0) close(fd_);
  }
  RejectedNode(const RejectedNode&) = delete;
  RejectedNode& operator=(const RejectedNode&) = delete;

  // Runs the call with a wrong password; returns the lines the hub sent
  // after its answer packet, up to the hang-up (or the time limit).
  std::vector<std::string> Call() {
    NodeIdent ident;
    ident.Version = std::string(kPacketVersion);
    ident.NodeId = "NODE07";
    ident.Password = "guess";
    ident.Protocol = "Z";
    ident.Archive = "ZIP";
    const std::string packet = BuildPacket(ident);
    const auto end = Clock::now() + std::chrono::seconds(40);
    // The steps run in this order, each left when the hub's matching reply arrives: the sign-on
    // line, "OK" to the ENQ, "ACK" to the packet, then a valid answer packet. A line that does not
    // fit the current step is ignored until kAfter, where it is collected.
    enum { kSignOn, kEnq, kPacket, kAnswer, kAfter } step = kSignOn;
    auto next_send = Clock::now();
    std::vector<std::string> after;
    while (fd_ >= 0 && Clock::now() < end) {
      // Repeats the current request until the hub replies: ENQ every second, the packet every
      // three. Each change to a sending step sets next_send to now, so the first request goes out
      // on the next pass. In the other steps the timer runs on but nothing is sent.
      if (Clock::now() >= next_send) {
        if (step == kEnq) Send("ENQ\r");
        if (step == kPacket) Send(packet + "\r");
        next_send = Clock::now() + std::chrono::seconds(step == kPacket ? 3 : 1);
      }
      std::string line;
      if (!NextLine(&line, 200)) break;  // hung up
      // An empty line means either that 200 ms passed without a complete line or that the LF of a
      // CR LF pair was split off. Both just give the timer above another turn.
      if (line.empty()) continue;
      if (step == kSignOn && line == "Mail Processing Enabled.  No Humans ALLOWED!") {
        step = kEnq;
        next_send = Clock::now();
      } else if (step == kEnq && line == "OK") {
        step = kPacket;
        next_send = Clock::now();
      } else if (step == kPacket && line == "ACK") {
        Send("EOT\rEOT\rEOT\r");
        step = kAnswer;
      } else if ((step == kAnswer || step == kAfter) && TestPacket(line) == PacketFault::kNone) {
        Send("ACK\r");
        step = kAfter;
        after.clear();
      } else if (step == kAfter) {
        after.push_back(line);
      }
    }
    return after;
  }
  bool connected() const { return fd_ >= 0; }

 private:
  using Clock = std::chrono::steady_clock;

  // The "!" uses the result of write, because GCC still warns about an ignored result when it is
  // merely cast to void.
  void Send(const std::string& text) { (void)!write(fd_, text.data(), text.size()); }
  // The next line (split at CR or LF; "" while none is complete within
  // wait_ms). False once the line is closed and all read.
  bool NextLine(std::string* line, int wait_ms) {
    line->clear();
    for (;;) {
      const size_t end = buffer_.find_first_of("\r\n");
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      // A poll that times out or fails returns true with an empty line, so the caller does not
      // mistake it for a hang-up. The wait starts anew after each piece read.
      if (poll(&p, 1, wait_ms) != 1) return true;
      char buf[512];
      const ssize_t n = read(fd_, buf, sizeof(buf));
      // End of file and a read error both count as the hang-up. Setting fd_ to -1 ends the loop in
      // Call() and keeps the destructor from closing the descriptor a second time.
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        return false;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

class HubCallTest : public ::testing::Test {
 public:
  // Public because HubLineTest calls it by hand on fixtures that it creates itself.
  void SetUp() override {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(QP_SOURCE_DIR) + "/samples/axlecall")) {
      if (entry.path().extension() != ".sh") {
        std::filesystem::copy_file(entry.path(), dir_.File(entry.path().filename()));
      }
    }
    line_ = dir_.File("modem.line");
  }

  // Port 0 lets the kernel pick a free port, so tests can run side by side. The port really used
  // is read from the modem's log into port_, which StartNode needs, so this has to be called
  // before it.
  void StartModem(bool auto_answer, const std::string& port = "0") {
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + port, "--line", line_};
    if (auto_answer) args.push_back("--auto-answer");
    // The old modem has to go before its log is removed and the new one is started. Assigning
    // straight to modem_ would start the new process while the old object still existed.
    modem_.reset();
    std::filesystem::remove(dir_.File("qpmodem.log"));  // a restart reads the new port
    modem_ = std::make_unique<Background>(ProgramPath("qpmodem"), args, std::vector<std::string>{},
                                          dir_.path(), dir_.File("qpmodem.log"));
    // "qpmodem: listening on 127.0.0.1:PORT, line PATH"
    const std::string kListening = "listening on 127.0.0.1:";
    // Waits for the text behind the port number, so the port is complete in the log when it is
    // parsed. A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_TRUE(WaitUntil([&] { return ModemLogged(", line "); }, 5000)) << modem_->Output();
    const std::string log = dir_.Read("qpmodem.log");
    const size_t at = log.find(kListening) + kListening.size();
    port_ = log.substr(at, log.find(',', at) - at);
  }

  std::unique_ptr<Background> StartHub(std::vector<std::string> args,
                                       std::vector<std::string> env = {}) {
    env.push_back("QP_COM1=" + line_);  // the first entry counts: the test's own wins
    return std::make_unique<Background>(ProgramPath("axlecall"), args, env, dir_.path(),
                                        dir_.File("axlecall.out"));
  }

  // Calls the port found by the latest StartModem. The password goes through the environment, not
  // the argument list.
  std::unique_ptr<Background> StartNode(std::vector<std::string> extra,
                                        const std::string& password = "trustno1") {
    std::vector<std::string> args = {"127.0.0.1:" + port_, "--id", "NODE07", "--archive", "ZIP"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Background>(ProgramPath("qpnode"), args,
                                        std::vector<std::string>{"QPNODE_PASSWORD=" + password},
                                        dir_.path(), dir_.File("qpnode.out"));
  }

  // Under /CD: the modem has answered the node's call before the hub starts.
  void CallAnsweredByTheModem(std::vector<std::string> node_args, int* node_code, int* hub_code,
                              const std::string& password = "trustno1") {
    // Order matters: the modem answers on its own, the node calls, and the hub is started once the
    // modem has logged the connection. If a wait fails, the two codes keep the caller's values,
    // which is why the callers preset them to -1.
    StartModem(true);
    node_args.insert(node_args.end(), {"--signon-wait", "0"});
    auto node = StartNode(node_args, password);
    ASSERT_TRUE(WaitUntil([&] { return ModemLogged("connected with"); }, 5000))
        << dir_.Read("qpmodem.log");
    auto hub = StartHub({"/CD"});
    *hub_code = hub->Wait(40000);
    *node_code = node->Wait(40000);
  }

  // Everything the three programs said, for a failure message.
  std::string Outputs() {
    return "--- axlecall\n" + dir_.Read("axlecall.out") + "--- qpnode\n" + dir_.Read("qpnode.out") +
           "--- qpmodem\n" + dir_.Read("qpmodem.log");
  }
  // Reads the log file afresh on each call, so it can serve as the condition of WaitUntil.
  bool ModemLogged(const std::string& text) {
    return dir_.Read("qpmodem.log").find(text) != std::string::npos;
  }
  std::string Log() { return dir_.Read("NETMAIL.LOG"); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

  // Members are destroyed in reverse order, so modem_ goes before the directory that holds its log
  // and line.
  TempDir dir_;
  std::string line_;
  std::string port_;
  std::unique_ptr<Background> modem_;
};

TEST_F(HubCallTest, AcceptedCallIsRecordedAndTheLineStaysUp) {
  StartModem(false);
  auto hub = StartHub({"2"});
  // The modem does not answer by itself here, so the node is held back until the hub is ready to
  // take the call.
  ASSERT_TRUE(WaitUntil([&] { return Logged("Waiting for a call..."); }, 10000))
      << dir_.Read("axlecall.out");
  auto node = StartNode({"--protocol", "G", "--hold", "2"});
  const int hub_code = hub->Wait(40000);
  const int node_code = node->Wait(40000);
  const std::string node_out = node->Output();
  EXPECT_EQ(hub_code, 0) << Outputs();
  EXPECT_EQ(node_code, 0) << Outputs();
  EXPECT_NE(node_out.find("Return code   : 0 (accepted)"), std::string::npos);
  EXPECT_NE(node_out.find("Protocol      : G"), std::string::npos);
  EXPECT_NE(node_out.find("the line is still up"), std::string::npos);

  const std::string sys = dir_.Read("NETMAIL.SYS");
  ASSERT_EQ(sys.size(), 500u);
  // A length byte and then the text: 6 and the six characters of NODE07, at offsets 9 to 15. The
  // explicit size 7 fits both. A hex escape swallows all hex digits that follow, so an id starting
  // with A to F would need the literal split.
  EXPECT_EQ(sys.substr(9, 7), std::string("\x06NODE07", 7));
  EXPECT_EQ(sys.substr(150, 2), "\x01G");
  EXPECT_TRUE(Logged("Node Identification Validated!"));
  // The password of an accepted call must appear neither in the log nor, as checked next, on the
  // hub's screen.
  EXPECT_FALSE(Logged("trustno1"));
  EXPECT_EQ(dir_.Read("axlecall.out").find("trustno1"), std::string::npos);
}

// Twenty rejected calls, each to a hub of its own, all at once: every node
// gets the hub's three EOTs before the hang-up, none in the modem's command
// mode after it.
TEST(HubLineTest, ARejectedNodeSeesThreeEotsBeforeTheHangUp) {
  // Makes the fixture usable as a plain object, so that one test can own many hubs. TestBody is
  // pure virtual in the base class and has to be defined, though nothing runs it. GoogleTest does
  // not drive these objects, hence the explicit SetUp calls.
  struct Site : HubCallTest {
    void TestBody() override {}
  };
  constexpr int kCalls = 20;
  std::vector<std::unique_ptr<Site>> sites;
  // Declared after sites so that the hubs are destroyed first, while their modems and directories
  // still exist.
  std::vector<std::unique_ptr<Background>> hubs;
  for (int i = 0; i < kCalls; ++i) {
    sites.push_back(std::make_unique<Site>());
    sites.back()->SetUp();
    sites.back()->StartModem(false);
    hubs.push_back(sites.back()->StartHub({"2"}));
  }
  // Sized before the threads start: each thread writes just its own element, so no lock is needed,
  // and the vector must not grow while they run.
  std::vector<std::vector<std::string>> seen(kCalls);
  std::vector<std::thread> nodes;
  for (int i = 0; i < kCalls; ++i) {
    Site& site = *sites[i];
    ASSERT_TRUE(WaitUntil([&] { return site.Logged("Waiting for a call..."); }, 20000))
        << site.Outputs();
    // i is copied because the loop changes it. site refers to an object owned by sites, which
    // outlives this pass of the loop and the threads joined below.
    nodes.emplace_back([&seen, &site, i] {
      RejectedNode node(site.port_);
      seen[i] = node.Call();
    });
  }
  for (std::thread& node : nodes) node.join();
  for (int i = 0; i < kCalls; ++i) {
    // Compares the whole list, so a missing EOT fails as much as an extra line after the third. A
    // node that could not connect returns an empty list and fails too.
    EXPECT_EQ(seen[i], (std::vector<std::string>{"EOT", "EOT", "EOT"})) << "call " << i << "\n"
                                                                        << sites[i]->Outputs();
  }
}

TEST_F(HubCallTest, AWaitingHubTakesTheNextCallAfterTheModemRestarts) {
  StartModem(false);
  auto hub = StartHub({"2"});
  ASSERT_TRUE(WaitUntil([&] { return Logged("Waiting for a call..."); }, 10000)) << Outputs();
  const std::string kLost = "axlecall: COM1: lost the qpmodem line " + line_;
  const std::string kBack = "axlecall: COM1: the qpmodem line " + line_ + " is back";
  // The line path stays the same, so the waiting hub can find the modem again. The TCP port may
  // differ, and port_ is updated for the node started below.
  StartModem(false);  // as systemctl restart: stopped, then started again
  ASSERT_TRUE(
      WaitUntil([&] { return dir_.Read("axlecall.out").find(kBack) != std::string::npos; }, 10000))
      << Outputs();
  EXPECT_NE(dir_.Read("axlecall.out").find(kLost), std::string::npos);

  auto node = StartNode({"--protocol", "G"});
  EXPECT_EQ(node->Wait(40000), 0) << Outputs();
  EXPECT_EQ(hub->Wait(40000), 0) << Outputs();
  EXPECT_TRUE(Logged("Node Identification Validated!"));
}

TEST_F(HubCallTest, ATerminatedHubSaysWhyInItsLog) {
  StartModem(false);
  auto hub = StartHub({"2"});
  ASSERT_TRUE(WaitUntil([&] { return Logged("Waiting for a call..."); }, 10000)) << Outputs();
  // Makes sure the exit code below comes from the signal and not from a hub that had already
  // ended.
  ASSERT_TRUE(hub->running());
  kill(hub->pid(), SIGTERM);
  EXPECT_EQ(hub->Wait(10000), 255);
  const std::string log = Log();
  const size_t ended = log.find("Ended by SIGTERM");
  ASSERT_NE(ended, std::string::npos) << log;
  // Also fails when the waiting line is missing, since find then returns npos, the largest size_t.
  EXPECT_LT(log.find("Waiting for a call..."), ended);
}

TEST_F(HubCallTest, APortWithNothingBehindItSaysWhy) {
  // This entry comes before the QP_COM1 that StartHub appends, so it is the one that counts. No
  // modem is started.
  auto hub = StartHub({"2"}, {"QP_COM1=" + dir_.File("no-such-line")});
  EXPECT_EQ(hub->Wait(10000), 99);
  const std::string out = dir_.Read("axlecall.out");
  EXPECT_NE(out.find("NONE UART detected."), std::string::npos) << out;
  EXPECT_NE(
      out.find("axlecall: COM1 is " + dir_.File("no-such-line") + ": No such file or directory"),
      std::string::npos)
      << out;
}

// A modem without carrier detect, on the far side of a pseudo terminal: it
// answers the hub's commands, rings, connects and then speaks as a node
// would, until done() or the time is up. Returns what the hub sent.
std::string PtyModemCall(int master, const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  std::string from_hub;
  auto say = [&](const std::string& text) { (void)!write(master, text.data(), text.size()); };
  const auto end = Clock::now() + std::chrono::seconds(20);
  // Marks how much of from_hub earlier passes have searched. Each pass looks at new bytes alone,
  // so a command is not answered twice.
  size_t looked = 0;
  bool ready = false;     // initialised: ring until answered
  bool answered = false;  // ATA came
  bool signed_on = false;
  auto next_ring = Clock::now();
  auto next_enq = Clock::now();
  while (Clock::now() < end && !done()) {
    pollfd p{master, POLLIN, 0};
    // The 100 ms limit keeps the loop turning while the hub is silent, so that rings, ENQs and
    // done() get their turn.
    if (poll(&p, 1, 100) == 1) {
      char buf[512];
      const ssize_t n = read(master, buf, sizeof(buf));
      // A failed read is ignored. On Linux the master side gives an error while no process has the
      // other side open, as before the hub has opened its port.
      if (n > 0) from_hub.append(buf, static_cast<size_t>(n));
    }
    const std::string fresh = from_hub.substr(looked);
    looked = from_hub.size();
    // In the Hayes command set S0=0 turns automatic answering off, so the call is connected when
    // the hub sends ATA. The first RING follows after half a second, then one every two seconds
    // until that ATA.
    if (fresh.find("ATE1V1S0=0\r") != std::string::npos) {
      say("OK\r\n");
      ready = true;
      next_ring = Clock::now() + std::chrono::milliseconds(500);
    }
    if (fresh.find("ATA\r") != std::string::npos) {
      answered = true;
      say("CONNECT 38400\r\n");
    }
    // ENQ each second from the sign-on on, as a node does: the hub empties
    // its input before it listens.
    if (fresh.find("No Humans ALLOWED!") != std::string::npos) {
      signed_on = true;
      next_enq = Clock::now();
    }
    if (signed_on && Clock::now() >= next_enq) {
      say("ENQ\r");
      next_enq = Clock::now() + std::chrono::seconds(1);
    }
    if (ready && !answered && Clock::now() >= next_ring) {
      say("RING\r\n");
      next_ring = Clock::now() + std::chrono::seconds(2);
    }
  }
  return from_hub;
}

// Runs tmux on a server of the test's own.
RunResult Tmux(const std::string& server, std::vector<std::string> args) {
  // These options must stand before the tmux command. -L names a separate server socket, and the
  // empty configuration keeps the user's own settings out.
  args.insert(args.begin(), {"-L", server, "-f", "/dev/null"});
  RunOptions options;
  options.args = std::move(args);
  options.timeout_ms = 5000;
  return Run("/usr/bin/tmux", options);
}

// What the tmux pane shows (its history included), or "" when tmux fails.
std::string PaneText(const std::string& server) {
  const RunResult r = Tmux(server, {"capture-pane", "-p", "-S", "-50", "-t", "hub"});
  return r.exit_code == 0 ? r.out : "";
}

TEST_F(HubCallTest, ASmallTerminalShowsThePlainLinesAndALargeOneTheScreen) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  StartModem(false);
  // The process id keeps test runs at the same time from sharing a server.
  const std::string server = "qp-e2e-" + std::to_string(getpid());
  // The sleep keeps the pane open after axlecall ends, so its last output can still be captured
  // for a failure message.
  const std::string command = "cd " + dir_.path() + " && QP_COM1=" + line_ + " TERM=xterm " +
                              ProgramPath("axlecall") + " 2; sleep 60";
  ASSERT_EQ(
      Tmux(server, {"new-session", "-d", "-x", "60", "-y", "15", "-s", "hub", command}).exit_code,
      0);
  // Stops the server on every return from here on, a failed check included. It is destroyed before
  // the fixture, so the directory and the modem still exist at that moment.
  struct KillServer {
    std::string server;
    ~KillServer() { Tmux(server, {"kill-server"}); }
  } kill_server{server};

  EXPECT_TRUE(WaitUntil(
      [&] { return PaneText(server).find("Waiting for a call...") != std::string::npos; }, 10000))
      << PaneText(server);
  const std::string small = PaneText(server);
  EXPECT_NE(small.find("axlecall: the terminal is 60x15, smaller than 80x25"), std::string::npos)
      << small;
  // U+2500 is the horizontal box-drawing line. Three in a row stand for the drawn screen, absent
  // here and expected after the resize.
  EXPECT_EQ(small.find("\u2500\u2500\u2500"), std::string::npos) << "no screen drawing";

  // 80x25 is the smallest size that is not "smaller than 80x25". The same hub keeps running, so
  // this tests the switch during a wait, not a new start.
  Tmux(server, {"resize-window", "-t", "hub", "-x", "80", "-y", "25"});
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Captured once per try, so that both texts must be present in the same picture of the
        // pane.
        const std::string large = PaneText(server);
        return large.find("\u2500\u2500\u2500") != std::string::npos &&
               large.find("Waiting for a call...") != std::string::npos;
      },
      10000))
      << PaneText(server);
}

TEST_F(HubCallTest, APtyModemWithoutCarrierDetectTakesCallsWithCarrierFromResultCodes) {
  // The same modem dialogue is run twice. With carrier taken from result codes the hub gets as far
  // as the ENQ; with an empty setting it reports the carrier as lost, because a pseudo terminal
  // has no such signal.
  const struct {
    const char* carrier;
    const char* logged;
  } kCases[] = {{"result-codes", "ENQ received.  Transmitting OK"}, {"", "Carrier lost."}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.carrier);
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // The hub opens the terminal itself by name, so the test needs just the master side.
    close(slave);
    auto hub = StartHub(
        {"2"}, {"QP_COM1=" + std::string(name), "QP_COM1_CARRIER=" + std::string(c.carrier),
                "QP_LOCK_DIR=" + dir_.path()});
    const std::string from_hub = PtyModemCall(master, [&] { return Logged(c.logged); });
    EXPECT_TRUE(Logged(c.logged)) << Log() << from_hub;
    // Ends the hub before the master is closed, which would otherwise hang up the terminal under a
    // running program.
    hub.reset();
    close(master);
  }
}

TEST_F(HubCallTest, WrongPasswordIsAnsweredWithCodeOne) {
  int node_code = -1, hub_code = -1;
  CallAnsweredByTheModem({}, &node_code, &hub_code, "guess");
  EXPECT_EQ(hub_code, 99) << Outputs();
  EXPECT_EQ(node_code, 1) << Outputs();
  EXPECT_TRUE(Logged("SystemId or Password Incorrect!!!"));
  EXPECT_TRUE(Logged("ERROR: Node Identification Rejected!"));
  EXPECT_FALSE(Logged("guess"));
  // Offset 9 holds the length byte of the node id, which is 6 after an accepted NODE07 call. Zero
  // means that no id was recorded.
  EXPECT_EQ(dir_.Read("NETMAIL.SYS").substr(9, 1), std::string(1, '\0'));  // not written
}

TEST_F(HubCallTest, LockedFunctionIsAnsweredWithCodeThree) {
  int node_code = -1, hub_code = -1;
  // The password is the right one here, so the refusal comes from the function number. Function 6,
  // asked for in the next test, is accepted for the same node.
  CallAnsweredByTheModem({"--function", "5"}, &node_code, &hub_code);
  EXPECT_EQ(hub_code, 99) << Outputs();
  EXPECT_EQ(node_code, 3) << Outputs();
  EXPECT_TRUE(Logged("External Function Requested: 5"));
  EXPECT_TRUE(Logged("External Function Request: REJECTED"));
}

TEST_F(HubCallTest, UnderCdACallTheModemAnsweredIsTakenOver) {
  int node_code = -1, hub_code = -1;
  CallAnsweredByTheModem({"--function", "6", "--hold", "2"}, &node_code, &hub_code);
  EXPECT_EQ(hub_code, 0) << Outputs();
  EXPECT_EQ(node_code, 0) << Outputs();
  EXPECT_NE(dir_.Read("qpnode.out").find("the line is still up"), std::string::npos);
  EXPECT_TRUE(Logged("Connected!"));
  EXPECT_TRUE(Logged("External Function Request: ACCEPTED"));  // NODE07.LOK frees 6
  const std::string sys = dir_.Read("NETMAIL.SYS");
  ASSERT_EQ(sys.size(), 500u);
  // The function is stored as a number in one byte, not as the character '6'.
  EXPECT_EQ(static_cast<uint8_t>(sys[158]), 6);
}

}  // namespace
}  // namespace qp::e2e
