#include "platform/serial/host_port_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/serial/host_devices.h"
#include "platform/serial/modem_line.h"
#include "support/ring_driver.h"
#include "support/temp_dir.h"

namespace qp::serial {
namespace {

using testing::RingDriver;

// The program's side of waiting: woken by the I/O threads, no wake-up lost
// (as the host clock's Idle).
class Waker {
 public:
  void Wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    cv_.notify_all();
  }
  // Waits until done() holds, for at most 10 s; false on time-out.
  bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_until(lock, end, [&] { return woken_; })) return done();
      woken_ = false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A stand-in for qpmodem's line: a listening Unix socket whose first
// connection is answered from a thread with `hello` (or closed if empty).
class FakeLine {
 public:
  explicit FakeLine(std::string hello) {
    path_ = dir_.File("line");
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    listen(listen_fd_, 4);
    acceptor_ = std::thread([this, hello] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (hello.empty()) {
        close(fd);
        return;
      }
      Write(fd, hello);
      fd_ = fd;
    });
  }
  ~FakeLine() {
    if (acceptor_.joinable()) acceptor_.join();
    if (fd_ >= 0) close(fd_);
    close(listen_fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int fd() {
    if (acceptor_.joinable()) acceptor_.join();
    return fd_;
  }
  void Send(std::string_view bytes) { Write(fd(), bytes); }
  // Reads until `n` bytes have come or 10 s passed.
  std::string Receive(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd(), POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      char buf[4096];
      const ssize_t got = read(fd(), buf, std::min(sizeof(buf), n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  void Hangup() {
    close(fd());
    fd_ = -1;
  }

  static void Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  qp::testing::TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::thread acceptor_;
};

std::string Frame(uint8_t frame, uint16_t value) {
  std::string s;
  line::AppendFrame(s, frame, value);
  return s;
}

std::unique_ptr<PortIo> PortIoWith(int com, std::string path, Waker& waker) {
  HostPortIoOptions options;
  options.path_of = [com, path](int n) { return n == com ? path : std::string(); };
  options.wake = [&waker] { waker.Wake(); };
  return MakeHostPortIo(std::move(options));
}

TEST(HostPortIoTest, NoUartWhereNothingOrABusyLineStands) {
  Waker waker;
  FakeLine busy("");
  for (const std::string& path :
       {std::string("/nonexistent/line"), busy.path(), std::string("/etc/hostname")}) {
    SCOPED_TRACE(path);
    auto io = PortIoWith(2, path, waker);
    RingDriver port(*io, 2);
    EXPECT_FALSE(port.Open());
    io->Out(0x2FA, 0x07);
    EXPECT_EQ(io->In(0x2FA), 0xFF);
  }
}

TEST(HostPortIoTest, ModemLineCarriesDataSignalsAndSettings) {
  Waker waker;
  FakeLine modem(Frame(line::kStatus,
                       line::kStatusDcd | line::kStatusCts | line::kStatusDsr | line::kStatusDtr));
  auto io = PortIoWith(2, modem.path(), waker);
  RingDriver port(*io, 2);
  ASSERT_TRUE(port.Open());
  EXPECT_TRUE(port.Carrier()) << "the call up before the program came is seen at once";
  EXPECT_EQ(io->In(0x2FC) & uart::kMcrDtr, uart::kMcrDtr) << "DTR as the modem last saw it";

  modem.Send("CONNECT\xFF\xFF!" + Frame(line::kStatus, line::kStatusCts | line::kStatusDsr));
  std::string got;
  ASSERT_TRUE(waker.WaitUntil([&] {
    got += port.Read();
    return got.size() >= 9 && !port.Carrier();
  })) << got;
  EXPECT_EQ(got, "CONNECT\xFF!");

  port.SetDivisor(3);
  port.Send("A\xFF");
  ASSERT_TRUE(waker.WaitUntil([&] { return port.TransmitEmpty(); }));
  port.SetDtr(false);
  const std::string expected = Frame(line::kDivisor, 0) + Frame(line::kLineControl, 3) +
                               Frame(line::kDtr, 1) + Frame(line::kRts, 1) +
                               Frame(line::kDivisor, 3) + Frame(line::kLineControl, 3) +
                               "A\xFF\xFF" + Frame(line::kDtr, 0) + Frame(line::kRts, 1);
  EXPECT_EQ(modem.Receive(expected.size()), expected);
}

TEST(HostPortIoTest, ModemGoingAwayDropsCarrierAndSwallowsOutput) {
  Waker waker;
  FakeLine modem(Frame(line::kStatus, line::kStatusDcd));
  auto io = PortIoWith(1, modem.path(), waker);
  RingDriver port(*io, 1);
  ASSERT_TRUE(port.Open());
  EXPECT_TRUE(port.Carrier());
  modem.Hangup();
  EXPECT_TRUE(waker.WaitUntil([&] { return !port.Carrier(); }));
  port.Send("lost");
  EXPECT_TRUE(waker.WaitUntil([&] { return port.TransmitEmpty(); }));
}

TEST(HostPortIoTest, FloodReachesAReadingProgramWithoutLossOrReordering) {
  Waker waker;
  FakeLine modem(Frame(line::kStatus, line::kStatusDcd));
  auto io = PortIoWith(3, modem.path(), waker);
  RingDriver port(*io, 3);
  ASSERT_TRUE(port.Open());
  std::string flood;
  for (int i = 0; i < 300000; ++i) flood.push_back(static_cast<char>('a' + i % 26));
  std::thread sender([&] {
    std::string encoded;
    for (char c : flood) line::AppendData(encoded, static_cast<uint8_t>(c));
    FakeLine::Write(modem.fd(), encoded);
  });
  std::string got;
  EXPECT_TRUE(waker.WaitUntil([&] {
    got += port.Read();
    return got.size() >= flood.size();
  }));
  sender.join();
  EXPECT_EQ(port.dropped(), 0);
  EXPECT_TRUE(got == flood) << got.size();
}

TEST(HostPortIoTest, ProgramFloodReachesTheModemInOrder) {
  Waker waker;
  FakeLine modem(Frame(line::kStatus, line::kStatusDcd));
  auto io = PortIoWith(2, modem.path(), waker);
  RingDriver port(*io, 2);
  ASSERT_TRUE(port.Open());
  std::string flood;
  for (int i = 0; i < 300000; ++i) flood.push_back(static_cast<char>(i * 7 + (i >> 9)));
  std::string encoded;
  for (char c : flood) line::AppendData(encoded, static_cast<uint8_t>(c));
  // Open's line settings and modem control come first.
  const size_t frames = 4 * Frame(line::kDtr, 0).size();
  std::string got;
  std::thread receiver([&] { got = modem.Receive(frames + encoded.size()); });
  for (size_t sent = 0; sent < flood.size();) {
    const size_t n = port.Send(std::string_view(flood).substr(sent));
    sent += n;
    if (n == 0 && !waker.WaitUntil([&] { return !port.TransmitFull(); })) break;
  }
  receiver.join();
  EXPECT_TRUE(got.size() == frames + encoded.size() && got.substr(frames) == encoded) << got.size();
}

TEST(HostPortIoTest, ProgramThatDoesNotReadHoldsTheLineBackInsteadOfLosingBytes) {
  Waker waker;
  FakeLine modem(Frame(line::kStatus, line::kStatusDcd));
  auto io = PortIoWith(1, modem.path(), waker);
  RingDriver port(*io, 1);
  ASSERT_TRUE(port.Open());
  std::string flood(5000, 'x');
  flood.back() = 'y';
  modem.Send(flood);
  ASSERT_TRUE(waker.WaitUntil([&] { return port.received_waiting() >= 512; }));
  // Deliveries beyond the ring would be dropped: give them the chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string got;
  EXPECT_TRUE(waker.WaitUntil([&] {
    got += port.Read();
    return got.size() >= flood.size();
  }));
  EXPECT_EQ(port.dropped(), 0);
  EXPECT_EQ(got, flood);
}

TEST(HostPortIoTest, TermiosDeviceCarriesDataBothWaysAndSurvivesItsRemoval) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  close(slave);
  Waker waker;
  {
    auto io = PortIoWith(4, name, waker);
    RingDriver port(*io, 4);
    ASSERT_TRUE(port.Open());
    port.SetDivisor(3);
    FakeLine::Write(master, "RING\r\n");
    std::string got;
    EXPECT_TRUE(waker.WaitUntil([&] {
      got += port.Read();
      return got.size() >= 6;
    }));
    EXPECT_EQ(got, "RING\r\n");
    port.Send("ATA\r");
    std::string sent;
    while (sent.size() < 4) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      char buf[16];
      const ssize_t n = read(master, buf, sizeof(buf));
      if (n <= 0) break;
      sent.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(sent, "ATA\r");

    // The device goes away (a USB adapter unplugged): sending does not hang.
    close(master);
    master = -1;
    port.Send(std::string(3000, 'x'));
    EXPECT_TRUE(waker.WaitUntil([&] { return port.TransmitEmpty(); }));
  }
  if (master >= 0) close(master);
}

TEST(HostDevicesTest, DivisorsMapToTheNearestStandardRate) {
  const std::pair<int, int> cases[] = {{115200, 115200}, {38400, 38400}, {2400, 2400},
                                       {14400, 9600},    {33600, 38400}, {2, 50},
                                       {16457, 19200}};
  for (auto [bps, rate] : cases) EXPECT_EQ(NearestStandardRate(bps), rate) << bps;
}

}  // namespace
}  // namespace qp::serial
