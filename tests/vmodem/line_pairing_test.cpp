// The two ends of the modem line together: qpmodem as a process, the
// program's side through HostPortIo and an interrupt-driven port user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/serial/host_port_io.h"
#include "support/ring_driver.h"
#include "support/temp_dir.h"

namespace qp::vmodem {
namespace {

using Clock = std::chrono::steady_clock;
using serial::testing::RingDriver;

// A file that does not exist yet reads as an empty string, so SetUp can poll the log before the
// child has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// qpmodem --auto-answer in a temp dir, and one caller.
class Line : public ::testing::Test {
 protected:
  // Starts qpmodem on a free port, learns the port from its log, connects a caller and waits for
  // CONNECT. A test body therefore begins with the call already answered and no program on the
  // line.
  void SetUp() override {
    const std::string log = dir_.File("modem.log");
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Sends the child's stderr to the log, the one place where the chosen port and CONNECT can
      // be read.
      dup2(fd, 2);
      const std::string program = std::string(QP_BIN_DIR) + "/qpmodem";
      const std::string line = dir_.File("line");
      execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--line", line.c_str(),
            "--auto-answer", static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from the
      // parent by fork.
      _exit(127);
    }
    int port = 0;
    // Looks every 5 ms for up to 10 seconds. The searched text is 23 characters long, so the
    // port's digits begin at `at + 23`.
    for (const auto end = Clock::now() + std::chrono::seconds(10); !port && Clock::now() < end;) {
      const std::string text = ReadFile(log);
      const size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos) port = std::atoi(text.c_str() + at + 23);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(port, 0) << ReadFile(log);
    caller_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(caller_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("CONNECT") != std::string::npos; }));
  }
  void TearDown() override {
    if (caller_ >= 0) close(caller_);
    // The guard matters: kill with -1, the value before fork, would signal every process the user
    // may signal. waitpid then reaps the child.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // A program's port I/O: COM1 is the modem's line.
  std::unique_ptr<serial::PortIo> OpenProgram() {
    serial::HostPortIoOptions options;
    // Only COM1 has a path; other ports get an empty string.
    options.path_of = [this](int com) { return com == 1 ? dir_.File("line") : std::string(); };
    // The callbacks capture the fixture, so the port I/O must be gone before the fixture is.
    options.wake = [this] { Wake(); };
    return serial::MakeHostPortIo(std::move(options));
  }
  void Wake() {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock so that a wake arriving just before the wait starts is not
    // lost.
    woken_ = true;
    cv_.notify_all();
  }
  // Tries done() after each wake and at least about every 20 ms, because a change in the log file
  // wakes nobody. done() runs without the lock held. After 10 seconds it is tried once more, and
  // that result is returned.
  bool WaitUntil(const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, std::min(end, Clock::now() + std::chrono::milliseconds(20)),
                          [&] { return woken_; }) &&
          Clock::now() >= end) {
        return done();
      }
      woken_ = false;
    }
    return true;
  }
  // Stops at n bytes, when the caller's socket closes, or after 10 seconds of silence. A read may
  // bring more than n, so tests compare against all that was sent.
  std::string CallerReads(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{caller_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      char buf[256];
      const ssize_t got = read(caller_, buf, sizeof(buf));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  testing::TempDir dir_;
  pid_t pid_ = -1;
  int caller_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

TEST_F(Line, CallOutlivesTheProgramAndDtrDropFromTheNextOneHangsUp) {
  {
    auto io = OpenProgram();
    // The driver refers to *io, so it is declared second and destroyed first.
    RingDriver port(*io, 1);
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.Carrier()) << "answered before the program came";
    port.SetDtr(true);
    port.Send("sign-on\r\n");
    EXPECT_EQ(CallerReads(9), "sign-on\r\n");
    // Four bytes are sent, without the terminating NUL. 0xFF is among them to show that it crosses
    // the line as plain data.
    const char reply[] = "ENQ\xFF";
    ASSERT_EQ(write(caller_, reply, 4), 4);
    std::string got;
    EXPECT_TRUE(WaitUntil([&] {
      // Read may return the reply in pieces, so they are gathered across tries.
      got += port.Read();
      return got.find("ENQ\xFF") != std::string::npos;
    })) << got;
  }  // the program ends: the port I/O shuts down with DTR left on

  auto io = OpenProgram();
  RingDriver port(*io, 1);
  ASSERT_TRUE(port.Open());
  EXPECT_TRUE(port.Carrier()) << "the next program finds the call up at once";
  // 0x3FC is COM1's modem control register and bit 0 is DTR. The new program has not touched it
  // yet, so a 1 comes from the previous one.
  EXPECT_EQ(io->In(0x3FC) & 0x01, 0x01) << "and DTR as the last program left it";
  port.SetDtr(false);
  // A hang-up makes read return 0, which ends the loop with nothing gathered.
  EXPECT_EQ(CallerReads(1), "") << "the caller is hung up on";
  EXPECT_TRUE(WaitUntil([&] { return !port.Carrier(); }));
}

}  // namespace
}  // namespace qp::vmodem
