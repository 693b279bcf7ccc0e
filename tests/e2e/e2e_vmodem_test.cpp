// qpmodem as a process: calls over TCP on loopback, the line over its Unix
// socket spoken by hand (data with FF doubled, frames FF letter lo hi).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program_runner.h"
#include "support/temp_dir.h"

namespace qp::e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);

constexpr uint16_t kDcd = 0x01;

std::string Frame(char letter, uint16_t value) {
  return std::string{'\xFF', letter, static_cast<char>(value & 0xFF),
                     static_cast<char>(value >> 8)};
}

// A connected socket with a read-until helper.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Reads for up to `wait`; false once the peer has closed.
  bool ReadSome(std::string* out, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return true;
    char buf[65536];
    const ssize_t n = read(fd_, buf, sizeof(buf));
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }
  // True when the peer closes within the wait (data before it is skipped).
  bool ClosedByPeer() {
    const auto end = Clock::now() + kWait;
    std::string ignored;
    while (Clock::now() < end) {
      if (!ReadSome(&ignored, std::chrono::milliseconds(100))) return true;
    }
    return false;
  }

 protected:
  int fd_;
};

class TcpCaller : public Conn {
 public:
  explicit TcpCaller(int port) : Conn(ConnectToLoopback(port)) {}
  // Waits until everything received so far contains `text`.
  bool Expect(std::string_view text) {
    const auto end = Clock::now() + kWait;
    while (received.find(text) == std::string::npos && Clock::now() < end) {
      if (!ReadSome(&received, std::chrono::milliseconds(100))) break;
    }
    return received.find(text) != std::string::npos;
  }
  std::string received;
};

// A program on the modem's line: decodes data and status frames.
class LineProgram : public Conn {
 public:
  explicit LineProgram(const std::string& path)
      : Conn(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) Close();
  }
  // Waits until the data received contains `text`.
  bool Expect(std::string_view text) {
    return WaitFor([&] { return data.find(text) != std::string::npos; });
  }
  bool ExpectCarrier(bool on) {
    return WaitFor([&] { return have_status && ((status & kDcd) != 0) == on; });
  }
  // The first status frame, which the modem sends at once; false if the line
  // was closed instead (a second program).
  bool Hello() {
    WaitFor([&] { return have_status; });
    return have_status && hello_first;
  }
  void SendData(std::string_view bytes) {
    std::string encoded;
    for (char c : bytes) {
      encoded.push_back(c);
      if (c == '\xFF') encoded.push_back(c);
    }
    Send(encoded);
  }
  void SetDtr(bool on) { Send(Frame('D', on ? 1 : 0)); }
  void SetDivisor(uint16_t divisor) { Send(Frame('B', divisor)); }

  std::string data;
  uint16_t status = 0;
  bool have_status = false;
  bool closed = false;

 private:
  template <class F>
  bool WaitFor(F done) {
    const auto end = Clock::now() + kWait;
    while (!done() && !closed && Clock::now() < end) {
      std::string raw;
      if (!ReadSome(&raw, std::chrono::milliseconds(100))) closed = true;
      for (char c : raw) Decode(static_cast<uint8_t>(c));
    }
    return done();
  }
  void Decode(uint8_t b) {
    raw_.push_back(static_cast<char>(b));
    if (raw_[0] != '\xFF') {
      data += raw_;
      raw_.clear();
    } else if (raw_.size() == 2 && raw_[1] == '\xFF') {
      data.push_back('\xFF');
      raw_.clear();
    } else if (raw_.size() == 4) {
      if (raw_[1] == 'S') {
        if (!have_status) hello_first = data.empty();
        status = static_cast<uint16_t>(static_cast<uint8_t>(raw_[2]) |
                                       (static_cast<uint8_t>(raw_[3]) << 8));
        have_status = true;
      }
      raw_.clear();
    }
  }
  std::string raw_;
  bool hello_first = false;
};

// qpmodem running in a temp dir, stopped with SIGTERM at the end.
class Modem {
 public:
  explicit Modem(std::vector<std::string> extra = {}) {
    line_ = dir_.File("line");
    const std::string log = dir_.File("modem.log");
    std::vector<std::string> args = {ProgramPath("qpmodem"), "--listen", "127.0.0.1:0", "--line",
                                     line_};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    const auto end = Clock::now() + kWait;
    while (port_ == 0 && Clock::now() < end) {
      const std::string text = Log();
      const size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 23);
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Modem() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // Resident memory of the modem process in kB.
  long ResidentKb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }
  const std::string& line() const { return line_; }
  std::string Log() const { return dir_.Read("modem.log"); }
  // Waits until the log holds `text` `times` times.
  bool WaitForLog(std::string_view text, int times = 1) const {
    const auto end = Clock::now() + kWait;
    for (;;) {
      const std::string log = Log();
      int found = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++found;
      }
      if (found >= times) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Ends the modem with SIGTERM; its exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  TempDir dir_;
  std::string line_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(QpModemTest, AnsweredCallCarriesDataBothWaysUntilTheCallerHangsUp) {
  Modem modem;
  ASSERT_NE(modem.port(), 0) << modem.Log();
  LineProgram program(modem.line());
  ASSERT_TRUE(program.Hello());
  EXPECT_FALSE(program.status & kDcd);
  program.SetDtr(true);
  program.SetDivisor(12);

  TcpCaller caller(modem.port());
  ASSERT_TRUE(program.Expect("\r\nRING\r\n"));
  TcpCaller second(modem.port());
  EXPECT_TRUE(second.ClosedByPeer()) << "a second caller while ringing";
  program.SendData("ATA\r");
  ASSERT_TRUE(program.Expect("\r\nCONNECT 9600\r\n")) << program.data;
  EXPECT_TRUE(program.ExpectCarrier(true));

  const std::string binary("to the node \xFF\x00\x01 end", 19);
  program.SendData(binary);
  EXPECT_TRUE(caller.Expect(binary));
  caller.Send(std::string("from the node \xFF!", 16));
  EXPECT_TRUE(program.Expect(std::string("from the node \xFF!", 16)));

  TcpCaller third(modem.port());
  EXPECT_TRUE(third.ClosedByPeer()) << "a second caller while the call is up";

  caller.Close();
  EXPECT_TRUE(program.Expect("\r\nNO CARRIER\r\n"));
  EXPECT_TRUE(program.ExpectCarrier(false));
  EXPECT_EQ(modem.Stop(), 0);
}

TEST(QpModemTest, DtrDropFromTheProgramHangsUp) {
  Modem modem;
  ASSERT_NE(modem.port(), 0) << modem.Log();
  LineProgram program(modem.line());
  ASSERT_TRUE(program.Hello());
  program.SetDtr(true);
  program.SendData("ATS0=1\r");
  ASSERT_TRUE(program.Expect("OK\r\n"));
  TcpCaller caller(modem.port());
  ASSERT_TRUE(program.Expect("\r\nCONNECT 38400\r\n")) << "answered after S0 rings";
  ASSERT_TRUE(program.ExpectCarrier(true));
  program.SetDtr(false);
  EXPECT_TRUE(caller.ClosedByPeer());
  EXPECT_TRUE(program.ExpectCarrier(false));
}

TEST(QpModemTest, CallStaysUpWhileProgramsComeAndGoOnTheLine) {
  Modem modem({"--auto-answer", "--connect", "14400/ARQ"});
  ASSERT_NE(modem.port(), 0) << modem.Log();
  TcpCaller caller(modem.port());
  {
    LineProgram first(modem.line());
    ASSERT_TRUE(first.Hello());
    EXPECT_TRUE(first.ExpectCarrier(true)) << "answered before any program came";
    LineProgram busy(modem.line());
    EXPECT_TRUE(busy.ClosedByPeer()) << "one program at a time";
    first.SetDtr(true);
    first.SendData("first program\r\n");
    EXPECT_TRUE(caller.Expect("first program\r\n"));
  }
  ASSERT_TRUE(modem.WaitForLog("left the line with DTR on; the call stays up"));
  // Sent while no program is on the line: kept for the next one.
  caller.Send("for whoever comes next");
  LineProgram second(modem.line());
  ASSERT_TRUE(second.Hello());
  EXPECT_TRUE(second.status & kDcd) << "carrier on at once";
  EXPECT_TRUE(second.status & 0x100) << "DTR as the first program left it";
  EXPECT_TRUE(second.Expect("for whoever comes next"));
  second.SendData("second program");
  EXPECT_TRUE(caller.Expect("second program"));
}

TEST(QpModemTest, EscapeToCommandModeAndDialOut) {
  // A peer to dial: a listening socket on an ephemeral loopback port.
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  listen(peer, 1);
  socklen_t len = sizeof(addr);
  getsockname(peer, reinterpret_cast<sockaddr*>(&addr), &len);
  const int peer_port = ntohs(addr.sin_port);

  Modem modem;
  ASSERT_NE(modem.port(), 0) << modem.Log();
  LineProgram program(modem.line());
  ASSERT_TRUE(program.Hello());
  program.SendData("ATS12=5\r");  // a guard time of 100 ms
  ASSERT_TRUE(program.Expect("OK\r\n"));
  program.SendData("ATDT127.0.0.1:" + std::to_string(peer_port) + "\r");
  ASSERT_TRUE(program.Expect("CONNECT 38400\r\n")) << program.data;
  Conn remote(accept(peer, nullptr, nullptr));
  ASSERT_TRUE(remote.ok());

  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  program.SendData("+++");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  program.data.clear();
  ASSERT_TRUE(program.Expect("\r\nOK\r\n")) << "in command mode with the call up";
  program.SendData("ATH0\r");
  EXPECT_TRUE(remote.ClosedByPeer());
  EXPECT_TRUE(program.ExpectCarrier(false));
  close(peer);

  // Nobody listens there any more: the line is busy.
  program.data.clear();
  program.SendData("ATD127.0.0.1:" + std::to_string(peer_port) + "\r");
  EXPECT_TRUE(program.Expect("\r\nBUSY\r\n")) << program.data << modem.Log();
}

TEST(QpModemTest, TelnetCallerGetsBinaryModeAndEscapedData) {
  Modem modem({"--telnet", "--auto-answer"});
  ASSERT_NE(modem.port(), 0) << modem.Log();
  LineProgram program(modem.line());
  ASSERT_TRUE(program.Hello());
  TcpCaller caller(modem.port());
  ASSERT_TRUE(program.Expect("CONNECT"));
  EXPECT_TRUE(caller.Expect("\xFF\xFB\x00\xFF\xFD\x00"));  // WILL BINARY, DO BINARY
  caller.Send(
      "\xFF\xFD\x01"
      "a\xFF\xFF"
      "b");  // DO ECHO, then a FF b
  EXPECT_TRUE(caller.Expect("\xFF\xFC\x01")) << "echo refused";
  EXPECT_TRUE(
      program.Expect("a\xFF"
                     "b"));
  program.SendData("\xFF");
  EXPECT_TRUE(caller.Expect("\xFF\xFF"));
}

// Sends until the peer has taken nothing for 300 ms (it holds back), or
// `limit` bytes went out; returns the bytes sent.
size_t SendUntilHeldBack(int fd, size_t limit) {
  const std::string chunk(65536, 'A');
  size_t sent = 0;
  while (sent < limit) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 300) != 1) break;
    const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// How much qpmodem may grow under a flood. A sanitized build's allocator
// holds freed memory back in quarantine, so it gets more room there.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kGrowthLimitKb = 16384;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kGrowthLimitKb = 16384;
#else
constexpr long kGrowthLimitKb = 4096;
#endif
#else
constexpr long kGrowthLimitKb = 4096;
#endif

TEST(QpModemTest, FloodsFromEitherSideAreHeldBackWithBoundedMemory) {
  constexpr size_t kFlood = 256u << 20;
  Modem modem({"--auto-answer"});
  ASSERT_NE(modem.port(), 0) << modem.Log();
  LineProgram program(modem.line());
  ASSERT_TRUE(program.Hello());
  TcpCaller caller(modem.port());
  ASSERT_TRUE(program.Expect("CONNECT"));
  const long before_kb = modem.ResidentKb();

  // Neither side reads: each flood stops once the socket buffers and the
  // modem's own bounded buffers are full.
  EXPECT_LT(SendUntilHeldBack(caller.fd(), kFlood), kFlood) << "caller towards the program";
  EXPECT_LT(SendUntilHeldBack(program.fd(), kFlood), kFlood) << "program towards the caller";
  EXPECT_LT(modem.ResidentKb() - before_kb, kGrowthLimitKb);

  // The call is still in order: the caller hangs up, the program hears of it
  // behind the data.
  caller.Close();
  std::string ignored;
  const auto end = Clock::now() + kWait;
  while (program.data.find("NO CARRIER") == std::string::npos && !program.closed &&
         Clock::now() < end) {
    program.data.erase(0, program.data.size() > 16 ? program.data.size() - 16 : 0);
    program.Expect("NO CARRIER");
  }
  EXPECT_NE(program.data.find("NO CARRIER"), std::string::npos);
}

TEST(QpModemTest, EndlessCommandLineIsCutWithBoundedMemory) {
  Modem modem;
  ASSERT_NE(modem.port(), 0) << modem.Log();
  LineProgram program(modem.line());
  ASSERT_TRUE(program.Hello());
  program.SendData("ATE0\r");
  ASSERT_TRUE(program.Expect("OK\r\n"));
  const long before_kb = modem.ResidentKb();
  program.SendData("AT" + std::string(8u << 20, '9'));
  program.SendData("\rAT\r");
  ASSERT_TRUE(program.Expect("\r\nERROR\r\n\r\nOK\r\n")) << program.data;
  EXPECT_LT(modem.ResidentKb() - before_kb, kGrowthLimitKb);
}

TEST(QpModemTest, LineSocketIsGroupOnlyAndARunningModemKeepsIt) {
  Modem modem;
  ASSERT_NE(modem.port(), 0) << modem.Log();
  struct stat st {};
  ASSERT_EQ(stat(modem.line().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  RunOptions options;
  options.args = {"--listen", "127.0.0.1:0", "--line", modem.line()};
  const RunResult clash = e2e::Run(ProgramPath("qpmodem"), options);
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_NE(clash.err.find("is the line of a modem that is running"), std::string::npos);
  // The second modem's probe looked like a program on the line for a moment.
  ASSERT_TRUE(modem.WaitForLog("left the line"));
  LineProgram program(modem.line());
  EXPECT_TRUE(program.Hello()) << "the first modem still serves its line";
}

// qpline runs a command on the call: the caller's bytes (here sent before
// the command starts, kept by the modem for the next program) are its input,
// its output goes to the caller, and the call stays up afterwards.
TEST(QpLineTest, CommandTalksOverTheCallAndTheCallStaysUp) {
  Modem modem({"--auto-answer"});
  ASSERT_NE(modem.port(), 0) << modem.Log();
  TcpCaller caller(modem.port());
  ASSERT_TRUE(modem.WaitForLog("CONNECT")) << modem.Log();
  caller.Send("world\xFF");

  RunOptions o;
  o.args = {"--line", modem.line(), "sh", "-c", "printf hello; head -c 6; exit 7"};
  const RunResult r = e2e::Run(ProgramPath("qpline"), o);
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_TRUE(caller.Expect("helloworld\xFF")) << caller.received;

  LineProgram next(modem.line());
  ASSERT_TRUE(next.Hello());
  EXPECT_TRUE(next.ExpectCarrier(true)) << "the call survives the command";
}

// When the caller hangs up, the command's input ends after the caller's own
// bytes: the modem's NO CARRIER result is for a program that speaks to the
// modem, not for a transfer program.
TEST(QpLineTest, TheCommandReadsTheCallersBytesAndNothingElse) {
  Modem modem({"--auto-answer"});
  ASSERT_NE(modem.port(), 0) << modem.Log();
  TcpCaller caller(modem.port());
  ASSERT_TRUE(modem.WaitForLog("CONNECT")) << modem.Log();
  qp::testing::TempDir dir;  // of this run alone: /tmp is shared
  const std::string got = dir.File("qpline_input.bin");
  RunOptions o;
  o.args = {"--line", modem.line(), "sh", "-c", "cat > " + got};
  RunResult r;
  std::thread command([&] { r = e2e::Run(ProgramPath("qpline"), o); });
  ASSERT_TRUE(modem.WaitForLog("a program opened the line")) << modem.Log();
  caller.Send("rz\r**\x18" "B0100");
  caller.Close();
  command.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(got, std::ios::binary);
  std::stringstream input;
  input << in.rdbuf();
  EXPECT_EQ(input.str(), "rz\r**\x18" "B0100");
}

// --hangup ends the transfer step: the caller is disconnected and the next
// program finds no carrier; on a line without a call it has nothing to do.
TEST(QpLineTest, HangUpDisconnectsTheCaller) {
  Modem modem({"--auto-answer"});
  ASSERT_NE(modem.port(), 0) << modem.Log();
  TcpCaller caller(modem.port());
  ASSERT_TRUE(modem.WaitForLog("CONNECT")) << modem.Log();
  RunOptions o;
  o.args = {"--line", modem.line(), "--hangup"};
  RunResult r = e2e::Run(ProgramPath("qpline"), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(caller.ClosedByPeer());
  {
    LineProgram next(modem.line());
    ASSERT_TRUE(next.Hello());
    EXPECT_TRUE(next.ExpectCarrier(false));
  }
  r = e2e::Run(ProgramPath("qpline"), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(QpLineTest, NoCallOnTheLineIsExitCodeThree) {
  Modem modem;
  ASSERT_NE(modem.port(), 0) << modem.Log();
  RunOptions o;
  o.args = {"--line", modem.line(), "true"};
  const RunResult r = e2e::Run(ProgramPath("qpline"), o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("no call is up"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qp::e2e
