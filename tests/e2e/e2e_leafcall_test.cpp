// Whole node calls on loopback: leafcall on the node's qpmodem line dials
// the hub's number, which the node's modem's phone book turns into the hub's
// qpmodem, where axlecall answers. One table of cases, each its own test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

constexpr char kPassword[] = "trustno1";
constexpr char kNumber[] = "555-1234";

// How the hub's end is set up for a case.
enum class HubSide {
  kAxleCall,   // axlecall waits for the call
  kNoProgram,  // nothing answers: the hub's modem rings until its ring limit
  kLineTaken,  // another caller rings the hub's only line: the node hears BUSY
  kRefusing,   // the number leads to a port where nothing listens
};

struct Case {
  const char* name;
  HubSide hub = HubSide::kAxleCall;
  std::vector<std::string> leafcall_args = {"1"};
  std::string password = kPassword;  // in the node's HUB01.NOD
  std::string function = "0";        // FORMCTL's function request
  std::string number = kNumber;      // FORMCTL's number to dial
  std::vector<std::string> hub_env;  // BAUD
  bool call_up_before = false;       // the node's line already has the call (/CD)
  int expected = 99;
  const char* logged;
  int max_seconds = 40;
};

const Case kCases[] = {
    {.name = "Accepted", .expected = 0, .logged = "Node Identification Accepted!"},
    {.name = "WrongPassword",
     .password = "guess",
     .logged = "HUB01 rejected the call: node id or password wrong."},
    {.name = "SpeedBelowBaud",
     .hub_env = {"BAUD=57600"},
     .logged = "HUB01 rejected the call: connect speed below the hub's minimum."},
    {.name = "FunctionLocked",
     .function = "5",
     .logged = "HUB01 rejected the call: external function locked."},
    {.name = "HubNotAnswering",
     .hub = HubSide::kNoProgram,
     .leafcall_args = {"0"},
     .logged = "Result: NO CARRIER (the line dropped before the hub's sign-on)"},
    {.name = "HubBusy",
     .hub = HubSide::kLineTaken,
     .leafcall_args = {"0"},
     .logged = "Result: BUSY (the hub's line is busy)"},
    {.name = "HubNumberRefuses",
     .hub = HubSide::kRefusing,
     .leafcall_args = {"0"},
     .logged = "Result: BUSY",
     .max_seconds = 10},
    {.name = "NumberUnknown",
     .leafcall_args = {"0"},
     .number = "5559999",  // digits alone: never taken for an IPv4 address
     .logged = "Result: NO CARRIER",
     .max_seconds = 10},
    {.name = "CdWithTheCallUp",
     .leafcall_args = {"/CD"},
     .call_up_before = true,
     .expected = 0,
     .logged = "Node Identification Accepted!"},
    {.name = "CdWithoutCarrier",
     .hub = HubSide::kNoProgram,
     .leafcall_args = {"/CD"},
     .logged = "InitialCD enabled but no CD present!",
     .max_seconds = 10},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Reads what the modem says on a line socket until `text` shows (the line
// protocol's status frames pass by as bytes); false after timeout_ms.
bool AwaitOnLine(int fd, const std::string& text, int timeout_ms) {
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    if (seen.find(text) != std::string::npos) return true;
  }
  return false;
}

// Dials `number` on a qpmodem line as a front end would, and leaves the call
// up for the next program. True when it connected.
bool DialFromLine(const std::string& line, const std::string& number) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, line.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return false;
  }
  const std::string dtr_on = {'\xFF', 'D', '\x01', '\x00'};
  const std::string dial = dtr_on + "ATDT" + number + "\r";
  (void)!write(fd, dial.data(), dial.size());
  const bool connected = AwaitOnLine(fd, "CONNECT", 10000);
  close(fd);  // DTR stays as it was: the modem keeps the call
  return connected;
}

class LeafCallE2E : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir_.MakeDir("hub");
    dir_.MakeDir("node");
    for (const char* name : {"NETMAIL.CNF", "NETMAIL.SYS", "NODE07.NOD", "NODE07.LOK",
                             "_GLOBAL_.LOK", "PROTOCOL.DAT"}) {
      std::filesystem::copy_file(std::string(QP_SOURCE_DIR) + "/samples/axlecall/" + name,
                                 dir_.File("hub/" + std::string(name)));
    }
    std::filesystem::copy_file(std::string(QP_SOURCE_DIR) + "/samples/axlecall/NETMAIL.CNF",
                               dir_.File("node/NETMAIL.CNF"));
  }

  // Starts a qpmodem; the port it listens on.
  std::string StartModem(std::unique_ptr<Background>* modem, const std::string& name,
                         std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--line",
                                     dir_.File(name + ".line")};
    args.insert(args.end(), extra.begin(), extra.end());
    *modem = std::make_unique<Background>(ProgramPath("qpmodem"), args, std::vector<std::string>{},
                                          dir_.path(), dir_.File(name + ".log"));
    const std::string kListening = "listening on 127.0.0.1:";
    EXPECT_TRUE(
        WaitUntil([&] { return Read(name + ".log").find(", line ") != std::string::npos; }, 5000));
    const std::string log = Read(name + ".log");
    const size_t at = log.find(kListening) + kListening.size();
    return log.substr(at, log.find(',', at) - at);
  }

  std::string Read(const std::string& name) { return dir_.Read(name); }
  std::string Outputs() {
    return "--- leafcall\n" + leafcall_.out + leafcall_.err + "--- node NETMAIL.LOG\n" +
           Read("node/NETMAIL.LOG") + "--- axlecall\n" + Read("hub/axlecall.out") +
           "--- hub modem\n" + Read("hubmodem.log") + "--- node modem\n" + Read("nodemodem.log");
  }

  TempDir dir_;
  std::unique_ptr<Background> hub_modem_;
  std::unique_ptr<Background> node_modem_;
  std::unique_ptr<Background> hub_;
  int occupant_ = -1;
  RunResult leafcall_;
};

TEST_P(LeafCallE2E, Call) {
  const Case& c = GetParam();
  std::string hub_port;
  if (c.hub == HubSide::kRefusing) {
    // A port bound but not listening refuses calls, and no other test can
    // take it meanwhile.
    occupant_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(occupant_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(getsockname(occupant_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    hub_port = std::to_string(ntohs(addr.sin_port));
  } else {
    std::vector<std::string> hub_args;
    if (c.hub == HubSide::kNoProgram) hub_args = {"--ring-limit", "2"};
    hub_port = StartModem(&hub_modem_, "hubmodem", hub_args);
  }
  StartModem(&node_modem_, "nodemodem",
             {"--dial", std::string(kNumber) + "=127.0.0.1:" + hub_port});

  if (c.hub == HubSide::kAxleCall) {
    std::vector<std::string> env = c.hub_env;
    env.push_back("QP_COM1=" + dir_.File("hubmodem.line"));
    hub_ = std::make_unique<Background>(ProgramPath("axlecall"), std::vector<std::string>{"2"}, env,
                                        dir_.File("hub"), dir_.File("hub/axlecall.out"));
    ASSERT_TRUE(WaitUntil(
        [&] { return Read("hub/NETMAIL.LOG").find("Waiting for a call...") != std::string::npos; },
        10000))
        << Outputs();
  }
  if (c.hub == HubSide::kLineTaken) {
    occupant_ = ConnectToLoopback(std::stoi(hub_port));
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Read("hubmodem.log").find("RING") != std::string::npos ||
                 Read("hubmodem.log").find("ringing") != std::string::npos;
        },
        5000))
        << Outputs();
  }

  // The node's files, as DC_NODE.BAT's FORMCTL %1 %2 %3 %5 %6 makes them.
  RunOptions formctl;
  formctl.args = {"NODE07", "HUB01", c.number, "G", c.function};
  formctl.cwd = dir_.File("node");
  ASSERT_EQ(qp::e2e::Run(ProgramPath("formctl"), formctl).exit_code, 0);
  dir_.Write("node/HUB01.NOD", c.password + "\r\n");
  const std::string node_line = dir_.File("nodemodem.line");
  if (c.call_up_before) ASSERT_TRUE(DialFromLine(node_line, kNumber)) << Outputs();

  RunOptions leafcall;
  leafcall.args = c.leafcall_args;
  leafcall.env = {"QP_COM1=" + node_line};
  leafcall.cwd = dir_.File("node");
  leafcall.timeout_ms = c.max_seconds * 1000;
  leafcall_ = qp::e2e::Run(ProgramPath("leafcall"), leafcall);
  if (occupant_ >= 0) close(occupant_);

  EXPECT_EQ(leafcall_.exit_code, c.expected) << Outputs();
  const std::string log = Read("node/NETMAIL.LOG");
  EXPECT_NE(log.find(c.logged), std::string::npos) << Outputs();
  // The password is never written or shown, on either side.
  for (const std::string& text : {log, leafcall_.out, leafcall_.err, Read("hub/NETMAIL.LOG"),
                                  Read("hub/axlecall.out"), Read("node/NETMAIL.SYS")}) {
    EXPECT_EQ(text.find(c.password), std::string::npos) << Outputs();
  }

  if (c.expected == 0) {
    // What DC_NODE.BAT asks next, and the call still up for the transfer.
    RunOptions query;
    query.cwd = dir_.File("node");
    query.args = {"/P"};
    EXPECT_EQ(qp::e2e::Run(ProgramPath("queryctl"), query).exit_code, 7) << "G";
    query.args = {"/F"};
    EXPECT_EQ(qp::e2e::Run(ProgramPath("queryctl"), query).exit_code, 0);
    const std::string sys = Read("node/NETMAIL.SYS");
    ASSERT_EQ(sys.size(), 500u);
    EXPECT_EQ(sys.substr(0, 7), "\x06NODE07");
    EXPECT_EQ(sys.substr(9, 6), "\x05HUB01");
    EXPECT_EQ(sys[36], 'N');
    EXPECT_EQ(sys.substr(154, 4), "\x03ZIP");
    RunOptions still_up;
    still_up.args = {"--line", node_line, "--", "true"};
    EXPECT_EQ(qp::e2e::Run(ProgramPath("qpline"), still_up).exit_code, 0) << "the call is up";
    EXPECT_EQ(hub_->Wait(20000), 0) << Outputs();
  } else {
    EXPECT_EQ(leafcall_.exit_code, 99);
    const std::string sys = Read("node/NETMAIL.SYS");
    ASSERT_EQ(sys.size(), 500u);
    EXPECT_EQ(sys[36], '\0') << "NETMAIL.SYS untouched";
  }
}

// Single cases beside the table, on the same two-modem set-up.
class NodeSideE2E : public LeafCallE2E {};

// A terminated LeafCall says why in its log, as AxleCall does.
TEST_F(NodeSideE2E, ATerminatedLeafCallSaysWhyInItsLog) {
  const std::string hub_port = StartModem(&hub_modem_, "hubmodem", {});
  StartModem(&node_modem_, "nodemodem",
             {"--dial", std::string(kNumber) + "=127.0.0.1:" + hub_port});
  RunOptions formctl;
  formctl.args = {"NODE07", "HUB01", kNumber};
  formctl.cwd = dir_.File("node");
  ASSERT_EQ(qp::e2e::Run(ProgramPath("formctl"), formctl).exit_code, 0);
  dir_.Write("node/HUB01.NOD", std::string(kPassword) + "\r\n");
  Background leafcall(ProgramPath("leafcall"), {"1"}, {"QP_COM1=" + dir_.File("nodemodem.line")},
                      dir_.File("node"), dir_.File("node/leafcall.out"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Read("node/NETMAIL.LOG").find("Beginning handshake sequence") != std::string::npos;
      },
      10000))
      << Read("node/leafcall.out");
  kill(leafcall.pid(), SIGTERM);
  EXPECT_EQ(leafcall.Wait(10000), 255);
  EXPECT_NE(Read("node/NETMAIL.LOG").find("Ended by SIGTERM"), std::string::npos)
      << Read("node/NETMAIL.LOG");
}

// qpnode, the scriptable node, runs the same node's half over TCP.

TEST_F(NodeSideE2E, ARejectedNodeEndsWithTheHubsCodeAlsoWhenHolding) {
  const std::string port = StartModem(&hub_modem_, "hubmodem", {});
  hub_ = std::make_unique<Background>(
      ProgramPath("axlecall"), std::vector<std::string>{"2"},
      std::vector<std::string>{"QP_COM1=" + dir_.File("hubmodem.line")}, dir_.File("hub"),
      dir_.File("hub/axlecall.out"));
  ASSERT_TRUE(WaitUntil(
      [&] { return Read("hub/NETMAIL.LOG").find("Waiting for a call...") != std::string::npos; },
      10000));
  RunOptions node;
  node.args = {"127.0.0.1:" + port, "--id", "NODE07", "--password", "guess", "--hold", "3"};
  const RunResult r = qp::e2e::Run(ProgramPath("qpnode"), node);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Return code   : 1 (node id or password wrong)"), std::string::npos);
}

TEST_F(NodeSideE2E, AHubLineThatIsTakenIsReportedAsBusy) {
  const std::string port = StartModem(&hub_modem_, "hubmodem", {});
  occupant_ = ConnectToLoopback(std::stoi(port));
  ASSERT_TRUE(
      WaitUntil([&] { return Read("hubmodem.log").find("ringing") != std::string::npos; }, 5000))
      << Read("hubmodem.log");
  RunOptions node;
  node.args = {"127.0.0.1:" + port, "--id", "NODE07", "--password", "x"};
  const RunResult r = qp::e2e::Run(ProgramPath("qpnode"), node);
  close(occupant_);
  EXPECT_EQ(r.exit_code, 16) << r.err;
  EXPECT_NE(r.err.find("the hub's line is busy"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, LeafCallE2E, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp::e2e
