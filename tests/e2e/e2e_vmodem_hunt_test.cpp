// qpmodem as a hub's front door: a two-line hunt group with a hub (axlecall)
// on each line, nodes (qpnode) calling over TCP, a caller finding both lines
// taken, a node calling before the hub has opened its line, a limited
// address, the call log and a recorded call replayed with qpreplay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

// Runs qpmodem, axlecall, qpnode, qpline and qpreplay as separate processes that meet on loopback,
// and judges them by exit codes, output, the modem's log and its JSON call log. The fixture holds
// what a test shares: a temp folder, the modem process and the port it got. A modem has to be
// listening before a node or a plain caller can be started, because both need that port. Steps are
// put in order by polling the logs for a text, often for the number of times it has appeared since
// the modem started.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Connects to the modem and reads until it hangs up (or 10 s pass).
std::string CallAndReadToTheEnd(int port) {
  const int fd = ConnectToLoopback(port);
  std::string received;
  if (fd >= 0) {
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    // The 10 s start again with every read, so they bound a silence and not the whole call. A
    // failed connect gives the same empty string as a hang-up without any data.
    while (poll(&p, 1, 10000) == 1) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  return received;
}

class FrontDoorTest : public ::testing::Test {
 protected:
  // A hub folder with the sample files; its line is hubN/modem.line.
  std::string MakeHub(const std::string& name) {
    const std::string hub = dir_.File(name);
    std::filesystem::create_directories(hub);
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(QP_SOURCE_DIR) + "/samples/axlecall")) {
      if (entry.path().extension() != ".sh") {
        // copy_file throws when the target exists, so a hub name can be used just once per test.
        std::filesystem::copy_file(entry.path(), hub + "/" + entry.path().filename().string());
      }
    }
    return hub;
  }
  void StartModem(std::vector<std::string> args) {
    // The fixed options go in front of the test's own. Port 0 lets the system pick a free port,
    // which keeps parallel runs apart; the real number has to be read back from the log.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0", "--call-log", dir_.File("calls.jsonl")});
    modem_ = std::make_unique<Background>(ProgramPath("qpmodem"), args, std::vector<std::string>{},
                                          dir_.path(), dir_.File("qpmodem.log"));
    const std::string kListening = "listening on 127.0.0.1:";
    ASSERT_TRUE(WaitUntil([&] { return ModemLog().find(", line") != std::string::npos; }, 5000))
        << ModemLog();
    // The port is the run of digits right after the listening text; atoi stops at the first
    // character that is not a digit.
    port_ = std::atoi(ModemLog().c_str() + ModemLog().find(kListening) + kListening.size());
  }
  std::unique_ptr<Background> StartHub(const std::string& hub) {
    // The hub is tied to its modem line through QP_COM1 and runs in its own folder, so two hubs
    // keep their files and logs apart.
    return std::make_unique<Background>(ProgramPath("axlecall"), std::vector<std::string>{"2"},
                                        std::vector<std::string>{"QP_COM1=" + hub + "/modem.line"},
                                        hub, hub + "/axlecall.out");
  }
  bool HubWaiting(const std::string& hub) {
    return WaitUntil(
        [&] {
          // Read takes a name relative to the temp folder, so the folder and its slash are cut
          // off: "/tmp/x/hub1" becomes "hub1". The hub path must therefore come from MakeHub.
          return dir_.Read(hub.substr(dir_.path().size() + 1) + "/NETMAIL.LOG")
                     .find("Waiting for a call...") != std::string::npos;
        },
        10000);
  }
  std::unique_ptr<Background> StartNode(const std::string& name,
                                        std::vector<std::string> extra = {}) {
    // port_ is read here, at the time of the call, so the modem must be listening already. The
    // name given by the test picks the output file only; every node reports the same id.
    std::vector<std::string> args = {"127.0.0.1:" + std::to_string(port_), "--id", "NODE07",
                                     "--archive", "ZIP"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Background>(ProgramPath("qpnode"), args,
                                        std::vector<std::string>{"QPNODE_PASSWORD=trustno1"},
                                        dir_.path(), dir_.File(name + ".out"));
  }
  std::string ModemLog() { return dir_.Read("qpmodem.log"); }
  std::string CallLog() { return dir_.Read("calls.jsonl"); }
  bool ModemLogged(const std::string& text, size_t times) {
    // The count covers the whole log since the modem started, so a later step must ask for the
    // running total: a third call is awaited with 3, not 1.
    return WaitUntil([&] { return Count(ModemLog(), text) >= times; }, 10000);
  }

  // Members are destroyed in reverse order, so the modem object goes before the folder that holds
  // its logs.
  TempDir dir_;
  std::unique_ptr<Background> modem_;
  // Stays 0 until a modem has reported its port. An ASSERT that fails inside StartModem returns
  // from that helper only, which is why the tests check for 0 themselves.
  int port_ = 0;
};

TEST_F(FrontDoorTest, HuntGroupTakesTwoNodesAtOnceAndTurnsAwayTheRest) {
  const std::string hub1 = MakeHub("hub1");
  const std::string hub2 = MakeHub("hub2");
  // Three calls that ring a minute from loopback: the fourth is limited; a
  // busy answer does not count. Every node calls from loopback here, so
  // three may be up at once.
  StartModem({"--line", hub1 + "/modem.line", "--line", hub2 + "/modem.line", "--address-limit",
              "3/60", "--address-calls", "3", "--ring-limit", "20"});
  ASSERT_NE(port_, 0) << ModemLog();
  {
    auto first_hub = StartHub(hub1);
    auto second_hub = StartHub(hub2);
    // Both hubs must have their lines open before the nodes call, so that this part tests sharing
    // out the calls and not ringing without an answer.
    ASSERT_TRUE(HubWaiting(hub1) && HubWaiting(hub2)) << ModemLog();
    auto node_a = StartNode("node_a", {"--hold", "2"});
    auto node_b = StartNode("node_b", {"--hold", "2"});
    // Two "ringing" entries show that both lines are taken. Without this wait the extra caller
    // could get a line itself instead of BUSY.
    ASSERT_TRUE(ModemLogged("ringing", 2)) << ModemLog();
    EXPECT_EQ(CallAndReadToTheEnd(port_), "BUSY\r\n") << "both lines are taken";
    EXPECT_EQ(first_hub->Wait(40000), 0) << first_hub->Output() << ModemLog();
    EXPECT_EQ(second_hub->Wait(40000), 0) << second_hub->Output() << ModemLog();
    EXPECT_EQ(node_a->Wait(40000), 0) << node_a->Output();
    EXPECT_EQ(node_b->Wait(40000), 0) << node_b->Output();
  }
  // One ring for each hub shows that the second call went on to the other line.
  EXPECT_EQ(Count(ModemLog(), "ringing " + hub1), 1u) << ModemLog();
  EXPECT_EQ(Count(ModemLog(), "ringing " + hub2), 1u) << ModemLog();

  // Both calls are over only when the modem has seen both callers go: a
  // node's exit can come before qpmodem reads its hang-up.
  ASSERT_TRUE(ModemLogged("the caller hung up", 2)) << ModemLog();

  // A node calls while no hub has its line open: the call rings until the
  // hub's event starts and answers it.
  auto early_node = StartNode("node_c");
  // The first two rings belong to the earlier nodes. Waiting for the third before the hub starts
  // makes sure the call really rings on a line nobody has open.
  ASSERT_TRUE(ModemLogged("ringing", 3)) << ModemLog();
  auto late_hub = StartHub(hub1);
  EXPECT_EQ(late_hub->Wait(40000), 0) << late_hub->Output() << ModemLog();
  EXPECT_EQ(early_node->Wait(40000), 0) << early_node->Output();
  EXPECT_NE(early_node->Output().find("Return code   : 0 (accepted)"), std::string::npos);

  // The caller reads the same BUSY as when the lines are full; only the outcome in the call log,
  // "limited" against "busy", tells the two apart.
  EXPECT_EQ(CallAndReadToTheEnd(port_), "BUSY\r\n") << "over the address limit";
  // Five calls make five lines: three nodes answered, one caller busy, one limited. The log is
  // polled because a line may be written after the caller has seen the hang-up.
  ASSERT_TRUE(WaitUntil([&] { return Count(CallLog(), "\n") == 5; }, 5000)) << CallLog();
  const std::string log = CallLog();
  EXPECT_EQ(Count(log, "\"outcome\":\"answered\""), 3u) << log;
  EXPECT_EQ(Count(log, "\"line\":null,\"outcome\":\"busy\""), 1u) << log;
  EXPECT_EQ(Count(log, "\"line\":null,\"outcome\":\"limited\""), 1u) << log;
  EXPECT_EQ(Count(log, "\"ended_by\":\"caller\""), 3u) << log;  // qpnode hangs up
}

// A call recorded through the modem, with a command on the line (qpline)
// as the hub, replays against the same set-up: the hub's greeting differs
// only in its digits.
TEST_F(FrontDoorTest, RecordedCallReplaysThroughTheModem) {
  const std::string recordings = dir_.File("recordings");
  std::filesystem::create_directories(recordings);
  const std::string line = dir_.File("modem.line");
  StartModem({"--line", line, "--record", recordings, "--auto-answer"});
  ASSERT_NE(port_, 0) << ModemLog();
  RunOptions hub;
  // The nanoseconds make each greeting differ in its digits. head takes exactly the 4 bytes of
  // "ENQ\r", so the ACK cannot go out before the caller has spoken.
  hub.args = {"--line", line, "sh", "-c",
              "printf 'Hub %s\\rOK\\r' $(date +%N); head -c 4 >/dev/null; printf 'ACK\\r'"};
  {
    const int fd = ConnectToLoopback(port_);
    ASSERT_GE(fd, 0);
    // The call must be up before qpline starts, since qpline gives up with exit code 3 on a line
    // without a call.
    ASSERT_TRUE(ModemLogged("connected with", 1)) << ModemLog();
    // Run blocks until the command ends, and the command waits for the caller, so it needs a
    // thread of its own while this one plays the caller.
    std::thread command([&] { EXPECT_EQ(e2e::Run(ProgramPath("qpline"), hub).exit_code, 0); });
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (got.find("OK\r") == std::string::npos && poll(&p, 1, 10000) == 1) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // ENQ is sent after the whole greeting has arrived, which fixes the recorded order: greeting,
    // ENQ, ACK. MSG_NOSIGNAL turns a lost connection into an error return instead of a SIGPIPE
    // that would end the test program.
    send(fd, "ENQ\r", 4, MSG_NOSIGNAL);
    while (got.find("ACK\r") == std::string::npos && poll(&p, 1, 10000) == 1) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // The socket is closed after the command has finished, so it is the caller who ends the call,
    // as the "end caller" check below expects.
    command.join();
    close(fd);
    EXPECT_NE(got.find("ACK\r"), std::string::npos) << got;
  }
  ASSERT_TRUE(WaitUntil([&] { return Count(CallLog(), "\n") == 1; }, 5000));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(recordings)) {
    files.push_back(entry.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::status(files[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "what the caller sent includes its password";
  const std::string text =
      dir_.Read("recordings/" + std::filesystem::path(files[0]).filename().string());
  // rfind with position 0 can match at the very start only, so this is a "starts with" test.
  EXPECT_EQ(text.rfind("qpcall 1\nstart ", 0), 0u) << text;
  EXPECT_NE(text.find(" DCD 1\n"), std::string::npos) << text;
  // The recording holds a carriage return as a backslash and an r; the newline after it ends the
  // entry.
  EXPECT_NE(text.find(" caller ENQ\\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" end caller\n"), std::string::npos) << text;

  // The replay runs in the background because it calls the modem and then needs qpline, started
  // below, to play the hub. The recorded call already logged one "connected with", so the new call
  // is the second.
  auto replay = std::make_unique<Background>(
      ProgramPath("qpreplay"),
      std::vector<std::string>{files[0], "127.0.0.1:" + std::to_string(port_)},
      std::vector<std::string>{}, dir_.path(), dir_.File("replay.out"));
  ASSERT_TRUE(ModemLogged("connected with", 2)) << ModemLog();
  EXPECT_EQ(e2e::Run(ProgramPath("qpline"), hub).exit_code, 0);
  EXPECT_EQ(replay->Wait(20000), 0) << replay->Output() << ModemLog();
  // The three lines are the greeting, OK and ACK. They match although the greeting's nanoseconds
  // are new.
  EXPECT_EQ(replay->Output(), "qpreplay: the hub's 3 lines match the recording\n");
}

// A hub stand-in on loopback: greets, answers the caller's first line, hangs up.
TEST_F(FrontDoorTest, ReplayShowsTheFirstDifferenceAndItsExitCodes) {
  int hub_port = 0;
  const int listener = ListenOnLoopback(4, &hub_port);
  ASSERT_GE(listener, 0);
  const std::string target = "127.0.0.1:" + std::to_string(hub_port);
  std::thread hub([listener] {
    // Two calls, one for each replay that gets as far as connecting: same.call and other.call.
    for (int call = 0; call < 2; ++call) {
      const int fd = accept(listener, nullptr, nullptr);
      const std::string hello = "Hub 12-21-26 05:18:43\rOK\r";
      send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      char buf[64];
      for (std::string got; got.find('\r') == std::string::npos;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      send(fd, "ACK\r", 4, MSG_NOSIGNAL);
      close(fd);
    }
  });
  const std::string recorded =
      "qpcall 1\nstart 2027-01-01T00:00:00.000Z\npeer 127.0.0.1:1\nline /l\ntelnet 0\n"
      "0.010000 hub Hub 1-1-27 0:00:00\\rOK\\r\n0.020000 caller ENQ\\r\n";
  dir_.Write("same.call", recorded + "0.030000 hub ACK\\r\n0.040000 end hub\n");
  dir_.Write("other.call", recorded + "0.030000 hub EOT\\r\n0.040000 end hub\n");
  RunOptions o;
  o.args = {dir_.File("same.call"), target};
  const RunResult same = e2e::Run(ProgramPath("qpreplay"), o);
  EXPECT_EQ(same.exit_code, 0) << same.out << same.err;
  EXPECT_EQ(same.out, "qpreplay: the hub's 3 lines match the recording\n");
  o.args = {dir_.File("other.call"), target};
  const RunResult other = e2e::Run(ProgramPath("qpreplay"), o);
  EXPECT_EQ(other.exit_code, 1) << other.out << other.err;
  EXPECT_EQ(other.out, "qpreplay: line 3 differs\n  recorded: EOT\n  received: ACK\n");
  // The thread ends after its second call; the listener is closed only then, as accept still needs
  // it.
  hub.join();
  close(listener);

  struct Bad {
    std::vector<std::string> args;
    int exit_code;
  };
  dir_.Write("bad.call", "not a recording\n");
  // Exit code 2 stands for bad arguments or an unusable recording, 3 for a hub that cannot be
  // reached. The listener is closed by now, so the 2 for the missing and the malformed recording
  // also shows that the file is judged before the connection.
  const Bad bads[] = {
      {{dir_.File("same.call")}, 2},
      {{dir_.File("missing.call"), target}, 2},
      {{dir_.File("bad.call"), target}, 2},
      {{dir_.File("same.call"), "127.0.0.1:99999"}, 2},
      {{dir_.File("same.call"), "127.0.0.1:1"}, 3},
  };
  for (const Bad& bad : bads) {
    RunOptions o;
    o.args = bad.args;
    EXPECT_EQ(e2e::Run(ProgramPath("qpreplay"), o).exit_code, bad.exit_code) << bad.args.back();
  }
}

TEST(QpModemCommandLineTest, VersionHelpAndBadPorts) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exit_code;
    const char* out;  // start of standard output, or of standard error for exit code 2
  };
  const std::string version = QP_VERSION;
  // 99999 is above the highest port, 65535, and "6" lacks the "/SECONDS" part. Both must be
  // refused as usage errors before the modem starts listening.
  const Case cases[] = {
      {"qpmodem", {"--version"}, 0, "qpmodem "},
      {"qpreplay", {"--version"}, 0, "qpreplay "},
      {"qpmodem", {"--help"}, 0, "usage: qpmodem"},
      {"qpreplay", {"--help"}, 0, "usage: qpreplay"},
      {"qpmodem",
       {"--listen", "127.0.0.1:99999", "--line", "/tmp/x"},
       2,
       "qpmodem: --listen wants HOST:PORT with PORT 1..65535 (or 0 for any), not 127.0.0.1:99999"},
      {"qpmodem",
       {"--listen", "127.0.0.1:0", "--line", "/tmp/x", "--address-limit", "6"},
       2,
       "qpmodem: --address-limit wants N/SECONDS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunOptions o;
    o.args = c.args;
    const RunResult r = e2e::Run(ProgramPath(c.program), o);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ((c.exit_code == 2 ? r.err : r.out).rfind(c.out, 0), 0u) << r.out << r.err;
    // The table checks just the start of the output; here the whole version line is compared, so
    // nothing may follow it.
    if (c.args[0] == "--version") {
      EXPECT_EQ(r.out, std::string(c.program) + " " + version + "\n");
    }
  }
}

// Under systemd: READY=1 once it listens, the calls and line states as
// STATUS=; SIGHUP reopens the call log after it was moved away.
TEST_F(FrontDoorTest, TellsTheServiceManagerAndReopensTheCallLogOnHangUp) {
  const std::string notify_path = dir_.File("notify");
  // The test plays the service manager. Its socket is bound before the modem starts, so the first
  // message finds a receiver.
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, notify_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::vector<std::string> messages;
  // Messages are kept and searched again at each call, so one that came in during an earlier wait
  // still counts. 100 rounds of up to 100 ms give about 10 s; an arriving message uses up a round
  // too.
  auto receive_until = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      for (const std::string& m : messages) {
        if (m.find(text) != std::string::npos) return true;
      }
      pollfd p{notify, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        char buf[512];
        const ssize_t n = recv(notify, buf, sizeof(buf), 0);
        if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
      }
    }
    return false;
  };
  const std::string line = dir_.File("modem.line");
  // Started by hand and not through StartModem, because this modem needs NOTIFY_SOCKET in its
  // environment.
  modem_ = std::make_unique<Background>(
      ProgramPath("qpmodem"),
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--line", line, "--call-log",
                               dir_.File("calls.jsonl"), "--ring-limit", "1"},
      std::vector<std::string>{"NOTIFY_SOCKET=" + notify_path}, dir_.path(),
      dir_.File("qpmodem.log"));
  ASSERT_TRUE(receive_until("READY=1")) << ModemLog();
  EXPECT_TRUE(receive_until("STATUS=0 calls; lines: idle"));
  const std::string log = ModemLog();
  port_ = std::atoi(log.c_str() + log.find("127.0.0.1:") + 10);

  // No program opens the line, so the ring limit of 1 ends the call, without any text and unlike
  // the BUSY of a refused one.
  EXPECT_EQ(CallAndReadToTheEnd(port_), "") << "rang a second unanswered";
  EXPECT_TRUE(receive_until("STATUS=1 call; lines: idle"));
  // A rename does not affect a file that is already open: until SIGHUP the modem would go on
  // writing to the moved file. The next call waits for the "reopened" entry so that it lands in
  // the new one.
  std::filesystem::rename(dir_.File("calls.jsonl"), dir_.File("calls.jsonl.1"));
  ASSERT_EQ(kill(modem_->pid(), SIGHUP), 0);
  ASSERT_TRUE(ModemLogged("reopened the call log", 1)) << ModemLog();
  EXPECT_EQ(CallAndReadToTheEnd(port_), "");
  EXPECT_TRUE(modem_->running()) << "the modem goes on";
  EXPECT_EQ(Count(dir_.Read("calls.jsonl.1"), "\"outcome\":\"unanswered\""), 1u);
  // The second unanswered call from the address within the minute is summed
  // (one line at the minute's end, or when the modem stops) into the new file.
  ASSERT_EQ(kill(modem_->pid(), SIGTERM), 0);
  // The new file is read after the modem has exited, because stopping is what writes the summary
  // here.
  EXPECT_EQ(modem_->Wait(10000), 0);
  EXPECT_EQ(Count(CallLog(), "\"outcome\":\"unanswered\""), 1u) << CallLog();
  // The summary stands for an address and not for a single call, so its peer has no port and its
  // line is null. Its count is 1: the second call alone, as the first has its own line in the
  // moved file.
  EXPECT_NE(CallLog().find("\"peer\":\"127.0.0.1\",\"line\":null"), std::string::npos)
      << CallLog();
  EXPECT_NE(CallLog().find("\"count\":1,"), std::string::npos) << CallLog();
  close(notify);
}

}  // namespace
}  // namespace qp::e2e
