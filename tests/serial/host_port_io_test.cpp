/*
 * Runs the port I/O against real kernel objects: Unix sockets play the modem line and pseudo
 * terminals play serial devices. PortIoWith builds the I/O for one port with callbacks into the
 * test. The I/O threads call the wake callback, and the test thread sleeps in Waker::WaitUntil,
 * testing its condition again after a wake. Tests act as the program through a RingDriver, or a
 * SerialPort in one case, and compare the bytes, signals and reports with what the far end sent or
 * received. The callbacks hold plain references to the Waker and Reports, so those are declared
 * before the I/O and outlive it.
 */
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "comms/serial_port.h"
#include "platform/serial/device_lock.h"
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
    // The flag stays set until a waiter clears it, so a wake that falls between a failed done()
    // and the wait ends that wait at once instead of being lost.
    woken_ = true;
    cv_.notify_all();
  }
  // Waits until done() holds, for at most 10 s; false on time-out.
  bool WaitUntil(const std::function<bool()>& done) {
    // One deadline covers the whole call; wakes that do not satisfy done() do not extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // done() runs without the mutex, because it usually calls into the port I/O, whose threads
    // must be free to call Wake() meanwhile.
    while (!done()) {
      std::unique_lock lock(mutex_);
      // On time-out done() gets a last look, so a change that came without a wake still counts.
      if (!cv_.wait_until(lock, end, [&] { return woken_; })) return done();
      // Cleared before done() is tested again: a wake that arrives during that test sets the flag
      // anew and the next wait returns at once.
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
  // At `path` when given, else in a temp dir of its own.
  explicit FakeLine(std::string hello, std::string path = "") {
    path_ = path.empty() ? dir_.File("line") : path;
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    listen(listen_fd_, 4);
    // The socket already listens before the thread starts, so a port may connect as soon as the
    // constructor returns.
    acceptor_ = std::thread([this, hello] {
      pollfd p{listen_fd_, POLLIN, 0};
      // The limit lets the destructor's join end when nobody ever connects; fd_ then stays -1.
      if (poll(&p, 1, 10000) != 1) return;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (hello.empty()) {
        // Closing before any greeting is how a line that already has a user looks to the port,
        // which then reports it as in use by another program.
        close(fd);
        return;
      }
      Write(fd, hello);
      fd_ = fd;
    });
  }
  ~FakeLine() {
    // The thread must be finished before listen_fd_ is closed, since it polls and accepts on that
    // descriptor.
    if (acceptor_.joinable()) acceptor_.join();
    if (fd_ >= 0) close(fd_);
    close(listen_fd_);
    // Closing a Unix socket leaves its file behind, and bind fails on an existing path. Removing
    // it lets a test start another FakeLine at the same path.
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // Joining the acceptor first makes fd_ readable without a lock, as the thread's write to it is
  // then complete. The call therefore waits until a port has connected, and gives -1 if the
  // connection was refused or never came. Two threads must not make the first call at the same
  // time, because both would join.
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
      // The 10 s start afresh for each piece that arrives.
      if (poll(&p, 1, 10000) != 1) break;
      char buf[4096];
      // Never asks for more than is still missing, so bytes after the first n stay in the socket
      // for the next Receive.
      const ssize_t got = read(fd(), buf, std::min(sizeof(buf), n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  void Hangup() {
    close(fd());
    // Keeps the destructor from closing the descriptor a second time, when its number may belong
    // to something else.
    fd_ = -1;
  }

  static void Write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take only part of the bytes, so the loop goes on with the rest. An error ends
      // it silently, and the test notices by the bytes that do not arrive.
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

// Frames are built as strings so that a test can join them with plain data and compare the whole
// stream, order included.
std::string Frame(uint8_t frame, uint16_t value) {
  std::string s;
  line::AppendFrame(s, frame, value);
  return s;
}

// What a port I/O reported, line by line (reports come from the I/O threads).
class Reports {
 public:
  void Add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_ += line + "\n";
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

// Sends `bytes` as the modem's data from a thread of its own.
std::thread SendAsData(FakeLine& modem, const std::string& bytes) {
  // Both arguments are captured by reference and must live until the thread is joined. A thread is
  // needed because the write blocks once the buffers are full, and the test itself has to do the
  // reading that empties them.
  return std::thread([&modem, &bytes] {
    std::string encoded;
    // The encoding doubles a 0xFF byte, which would otherwise begin a frame: data \xFF travels as
    // \xFF\xFF.
    for (char c : bytes) line::AppendData(encoded, static_cast<uint8_t>(c));
    FakeLine::Write(modem.fd(), encoded);
  });
}

struct PortSetup {
  std::string lock_dir;  // "" for a fresh temp dir
  bool carrier_from_result_codes = false;
  // Null leaves the report callback unset; otherwise it must outlive the port I/O.
  Reports* reports = nullptr;
};

std::unique_ptr<PortIo> PortIoWith(int com, std::string path, Waker& waker,
                                   const PortSetup& setup = {}) {
  // Made at the first call and shared by all later calls that name no lock directory.
  static qp::testing::TempDir shared_lock_dir;
  HostPortIoOptions options;
  // Any other port number gets an empty path, which means no UART. The values are copied because
  // the callback is used after this function has returned.
  options.path_of = [com, path](int n) { return n == com ? path : std::string(); };
  options.carrier_from_result_codes = [setup](int) { return setup.carrier_from_result_codes; };
  options.lock_dir = setup.lock_dir.empty() ? shared_lock_dir.path() : setup.lock_dir;
  options.line_poll_ms = 10;
  if (Reports* reports = setup.reports) {
    options.report = [reports](const std::string& line) { reports->Add(line); };
  }
  options.wake = [&waker] { waker.Wake(); };
  return MakeHostPortIo(std::move(options));
}

// A pseudo terminal: the modem's side (master) and the port's path.
class Pty {
 public:
  Pty() {
    int slave = -1;
    char name[256];
    EXPECT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
    // Only the name is needed, as the port opens the device itself; the open master keeps the
    // terminal in existence.
    close(slave);
    path_ = name;
  }
  ~Pty() { Close(); }
  int master() const { return master_; }
  const std::string& path() const { return path_; }
  void Close() {
    if (master_ >= 0) close(master_);
    // Makes a second Close, such as the destructor's after a test's own, do nothing.
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

TEST(HostPortIoTest, NoUartWhereNothingUsableStandsAndTheReasonIsReported) {
  Waker waker;
  FakeLine busy("");
  qp::testing::TempDir lock_dir;
  Pty locked;
  {
    // A lock of a live process (ours stands in for a getty).
    std::ofstream lock(lock_dir.path() + "/" + DeviceLock::FileName(locked.path()));
    lock << std::string(4, ' ') << getppid() << "\n";
  }
  // The socket file of a qpmodem that is gone.
  const std::string dead_socket = lock_dir.path() + "/dead.line";
  const int dead = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, dead_socket.c_str());
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The socket was bound but never listened, and its file outlives the close, so connecting to it
  // is refused just as after a qpmodem that died.
  close(dead);

  const struct {
    std::string path;
    std::string reason;
  } kCases[] = {
      {"/nonexistent/line", "No such file or directory"},
      {"/etc/hostname", "not a serial device or a qpmodem line"},
      {"/dev/null", "not a serial device"},
      {busy.path(), "the qpmodem line is in use by another program"},
      {dead_socket, "no qpmodem is listening on the line"},
      {locked.path(), "locked by process " + std::to_string(getppid())},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    Reports reports;
    auto io = PortIoWith(2, c.path, waker, {.lock_dir = lock_dir.path(), .reports = &reports});
    RingDriver port(*io, 2);
    EXPECT_FALSE(port.Open());
    // Register 2 of COM2 (0x2F8 + 2) must act like an empty bus: the write has no effect and the
    // read gives 0xFF, which is how programs tell that no UART is there.
    io->Out(0x2FA, 0x07);
    EXPECT_EQ(io->In(0x2FA), 0xFF);
    EXPECT_TRUE(reports.Text().starts_with("COM2 is " + c.path + ": " + c.reason))
        << reports.Text();
  }
  unlink(dead_socket.c_str());
}

TEST(HostPortIoTest, AnEmptyPathIsNoUartWithoutAWord) {
  Waker waker;
  Reports reports;
  PortSetup setup;
  setup.reports = &reports;
  auto io = PortIoWith(1, "", waker, setup);
  RingDriver port(*io, 1);
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(reports.Text(), "");
}

TEST(HostPortIoTest, ATermiosDeviceIsLockedWhileOpenAndStaleLocksAreTaken) {
  Waker waker;
  qp::testing::TempDir lock_dir;
  Pty pty;
  const std::string lock_path = lock_dir.path() + "/" + DeviceLock::FileName(pty.path());
  {
    // Left by a process that is gone.
    std::ofstream stale(lock_path);
    // Above the highest process number Linux hands out (4194304), so no live process can own this
    // lock.
    stale << "    999999999\n";
  }
  Reports reports;
  auto first = PortIoWith(1, pty.path(), waker, {.lock_dir = lock_dir.path(), .reports = &reports});
  RingDriver first_port(*first, 1);
  ASSERT_TRUE(first_port.Open()) << reports.Text();
  std::ifstream in(lock_path);
  std::string owner((std::istreambuf_iterator<char>(in)), {});
  // The owner is written right-aligned in ten characters with a newline: process 1234 gives six
  // blanks, then 1234.
  EXPECT_EQ(owner, std::string(10 - std::to_string(getpid()).size(), ' ') +
                       std::to_string(getpid()) + "\n");

  // A second opener (another hub, a getty) is kept off while the first has it.
  auto second =
      PortIoWith(1, pty.path(), waker, {.lock_dir = lock_dir.path(), .reports = &reports});
  RingDriver second_port(*second, 1);
  // Refused although the lock names this very process: the lock stands for one opener, not for one
  // process.
  EXPECT_FALSE(second_port.Open());
  EXPECT_NE(reports.Text().find("locked by process " + std::to_string(getpid())),
            std::string::npos);

  first_port.Close();
  ShutDownPortIo(*first);
  // Checked while the first I/O object still exists, so it is the shutdown that removes the file
  // and not the destructor.
  EXPECT_FALSE(std::filesystem::exists(lock_path)) << "the lock goes with the device";
}

TEST(HostPortIoTest, CarrierFromResultCodesOnADeviceWithoutCarrierDetect) {
  Waker waker;
  Pty pty;
  PortSetup setup;
  setup.carrier_from_result_codes = true;
  auto io = PortIoWith(1, pty.path(), waker, setup);
  RingDriver port(*io, 1);
  ASSERT_TRUE(port.Open());
  port.SetDtr(true);
  std::string got;
  // Plays the modem sending `text` and waits until the program has read it and carrier stands as
  // expected. The text collects in `got` across calls, so only its end is compared.
  auto receive = [&](const std::string& text, bool carrier) {
    FakeLine::Write(pty.master(), text);
    return waker.WaitUntil([&] {
      got += port.Read();
      return got.ends_with(text) && port.Carrier() == carrier;
    });
  };
  EXPECT_FALSE(port.Carrier());
  EXPECT_TRUE(receive("RING\r\n", false)) << got;
  EXPECT_TRUE(receive("CONNECT 2400/ARQ\r\n", true)) << got;
  EXPECT_TRUE(receive("data CONNECT NO CARRIER data\r\n", true)) << "only whole lines count";
  EXPECT_TRUE(receive("NO CARRIER\r\n", false)) << got;
  EXPECT_TRUE(receive("CONNECT\r\n", true)) << got;
  port.SetDtr(false);  // the modem hangs up on the DTR drop
  // No result code is sent here, so carrier can fall only because DTR did.
  EXPECT_TRUE(waker.WaitUntil([&] { return !port.Carrier(); }));
}

TEST(HostPortIoTest, ALostModemLineIsTakenUpAgainWhenItComesBack) {
  Waker waker;
  Reports reports;
  qp::testing::TempDir dir;
  const std::string path = dir.path() + "/modem.line";
  auto modem = std::make_unique<FakeLine>(Frame(line::kStatus, line::kStatusCts), path);
  PortSetup setup;
  setup.reports = &reports;
  auto io = PortIoWith(1, path, waker, setup);
  RingDriver port(*io, 1);
  ASSERT_TRUE(port.Open());
  port.SetDivisor(12);
  port.SetDtr(true);
  // Four frames from Open and two from the divisor change, at four bytes each. Taking them makes
  // sure they have left the port before the line goes away.
  modem->Receive(6 * 4);  // Open's settings and signals, the divisor, DTR

  modem.reset();  // qpmodem stopped: a switched-off modem
  // CTS is watched in the modem status register because this line never reported carrier, so
  // Carrier() was false already.
  EXPECT_TRUE(waker.WaitUntil([&] { return (io->In(0x3FE) & uart::kMsrCts) == 0; }));
  EXPECT_EQ(reports.Text(),
            "COM1: lost the qpmodem line " + path + "; waiting for it to come back\n");

  // Another program took the line meanwhile: refused, the port stays off.
  modem = std::make_unique<FakeLine>("", path);
  modem->fd();  // the refusal was made
  modem.reset();
  EXPECT_FALSE(port.Carrier());
  EXPECT_EQ(reports.Text().find("is back"), std::string::npos);

  // Started again: the port finds it, tells it what the program set, and
  // carries the call as before.
  modem =
      std::make_unique<FakeLine>(Frame(line::kStatus, line::kStatusCts | line::kStatusDcd), path);
  // This greeting carries DCD, unlike the first one, so carrier can only come from the new
  // connection.
  EXPECT_TRUE(waker.WaitUntil([&] { return port.Carrier(); }));
  // The port sends the state as it now stands, each setting once, and not the history of changes
  // that led to it.
  const std::string settings = Frame(line::kDivisor, 12) + Frame(line::kLineControl, 3) +
                               Frame(line::kDtr, 1) + Frame(line::kRts, 1);
  EXPECT_EQ(modem->Receive(settings.size()), settings);
  EXPECT_TRUE(reports.Text().ends_with("COM1: the qpmodem line " + path + " is back\n"));
  port.Send("ATA\r");
  // Exactly the settings were taken above, so these are the first bytes that follow them.
  EXPECT_EQ(modem->Receive(4), "ATA\r");
  port.Close();
}

TEST(HostPortIoTest, ALineLostWhileItsInputWaitsUnreadIsTakenUpAgain) {
  Waker waker;
  qp::testing::TempDir dir;
  const std::string path = dir.path() + "/modem.line";
  auto modem = std::make_unique<FakeLine>(Frame(line::kStatus, line::kStatusDcd), path);
  auto io = PortIoWith(1, path, waker);
  RingDriver port(*io, 1);
  ASSERT_TRUE(port.Open());
  // Sent from the test's own thread with no reader, so the ring and the buffers before it must
  // hold all 80000 bytes or this would block.
  modem->Send(std::string(80000, 'x'));  // the program reads none of it
  ASSERT_TRUE(waker.WaitUntil([&] { return port.received_waiting() == RingDriver::kSize; }));
  modem.reset();
  // The program makes no room in its ring, so the port has to notice the loss while input is still
  // waiting to be delivered.
  EXPECT_TRUE(waker.WaitUntil([&] { return !port.Carrier(); }));
  modem =
      std::make_unique<FakeLine>(Frame(line::kStatus, line::kStatusDcd | line::kStatusCts), path);
  EXPECT_TRUE(waker.WaitUntil([&] { return port.Carrier(); }));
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
    // Nine bytes are CONNECT, one \xFF from the doubled pair, and the exclamation mark. The status
    // frame behind them drops carrier and must leave no byte in the data.
    return got.size() >= 9 && !port.Carrier();
  })) << got;
  EXPECT_EQ(got, "CONNECT\xFF!");

  port.SetDivisor(3);
  port.Send("A\xFF");
  // The data must be out before DTR changes, or the order expected below would not be fixed.
  ASSERT_TRUE(waker.WaitUntil([&] { return port.TransmitEmpty(); }));
  port.SetDtr(false);
  // Open sends four frames, with divisor 0 as none is set yet. The divisor change sends the
  // divisor and the line control (3 is 8 data bits, no parity, one stop bit), then come the data
  // with \xFF doubled and the frames of the DTR change.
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
  // The listener stays open but answers no second connection, so the line does not come back
  // during this test.
  modem.Hangup();
  EXPECT_TRUE(waker.WaitUntil([&] { return !port.Carrier(); }));
  port.Send("lost");
  // Output to a lost line is taken and thrown away; if it stayed queued, a program waiting for the
  // transmitter to empty would never go on.
  EXPECT_TRUE(waker.WaitUntil([&] { return port.TransmitEmpty(); }));
}

TEST(HostPortIoTest, FloodReachesAReadingProgramWithoutLossOrReordering) {
  // A program that reads all it finds, and one pre-empted between short
  // reads: the line waits for the room its ring really has, however long the
  // program is away.
  const struct {
    const char* reader;
    int flood_bytes;
    // SIZE_MAX means no limit and no pause. With 300, the 60000 bytes take at least 200 reads with
    // a pause after each.
    size_t bite;  // read at most this much, then pause
  } kReaders[] = {{"keeps up", 300000, SIZE_MAX}, {"falls behind", 60000, 300}};
  for (const auto& r : kReaders) {
    SCOPED_TRACE(r.reader);
    Waker waker;
    FakeLine modem(Frame(line::kStatus, line::kStatusDcd));
    auto io = PortIoWith(3, modem.path(), waker);
    RingDriver port(*io, 3);
    ASSERT_TRUE(port.Open());
    std::string flood;
    // The shifted term moves the pattern on by one every 256 bytes (byte 0 is 0, byte 256 is 1),
    // so a lost or swapped block of 256 shows up.
    for (int i = 0; i < r.flood_bytes; ++i) flood.push_back(static_cast<char>(i * 13 + (i >> 8)));
    std::thread sender = SendAsData(modem, flood);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < flood.size() && std::chrono::steady_clock::now() < end) {
      const std::string bite = port.Read(r.bite);
      got += bite;
      if (bite.empty()) {
        // Sleeps only when the ring was empty; the deadline of the outer loop ends the test if
        // nothing more comes.
        waker.WaitUntil([&] { return port.received_waiting() > 0; });
      } else if (r.bite != SIZE_MAX) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
    sender.join();
    EXPECT_EQ(port.dropped(), 0);
    // Compared as a truth value so that a failure prints the size and not the whole flood.
    EXPECT_TRUE(got == flood) << got.size();
  }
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
  // The modem's side must read while the program sends, or the buffers between them would fill and
  // stop both. `got` belongs to this thread until the join.
  std::thread receiver([&] { got = modem.Receive(frames + encoded.size()); });
  for (size_t sent = 0; sent < flood.size();) {
    // Send may take only part of what is offered, so the loop goes on from the count it returns
    // and waits for room only when nothing was taken.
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
  // A different last byte shows in the final comparison that the end of the flood came through
  // too.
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

TEST(HostPortIoTest, AFlushedOrReopenedRingTakesTheLinesBytesAgain) {
  // The driver's ring full, then emptied by a flush or by opening the port
  // again: the bytes the line held back come on.
  Waker waker;
  FakeLine modem(Frame(line::kStatus, line::kStatusDcd));
  auto io = PortIoWith(1, modem.path(), waker);
  qp::SerialPort port(*io);
  ASSERT_EQ(port.Open(1), qp::kOpenOk);
  auto ring_full = [&] { return port.receive_ring().count == qp::SerialPort::kRingSlots; };
  // Reads until the marked last byte arrives. Only the end is checked, because the flush or the
  // reopening throws away an unspecified number of the x bytes.
  auto read_through = [&](char last) {
    std::string got;
    return waker.WaitUntil([&] {
      while (!port.ReceiveEmpty()) got.push_back(static_cast<char>(port.ReadByte()));
      return !got.empty() && got.back() == last;
    });
  };
  // Longer than the ring, so the mark is still held back when the ring is full and cannot be
  // thrown away with its contents.
  modem.Send(std::string(3000, 'x') + "1");
  ASSERT_TRUE(waker.WaitUntil(ring_full));
  port.FlushReceive();
  EXPECT_TRUE(read_through('1')) << "after the flush";

  modem.Send(std::string(3000, 'x') + "2");
  ASSERT_TRUE(waker.WaitUntil(ring_full));
  port.Close();
  // FakeLine answers only one connection, so the reopened port has to go on with the one it
  // already had.
  ASSERT_EQ(port.Open(1), qp::kOpenOk);
  EXPECT_TRUE(read_through('2')) << "after opening again";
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
    // The carriage return arrives unchanged, although a terminal's default settings turn it into a
    // newline on input.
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
    // Nothing but the program's bytes may come back: with the terminal's default echo on, the RING
    // sent above would appear here as well.
    EXPECT_EQ(sent, "ATA\r");

    // The device goes away (a USB adapter unplugged): sending does not hang.
    close(master);
    master = -1;
    port.Send(std::string(3000, 'x'));
    EXPECT_TRUE(waker.WaitUntil([&] { return port.TransmitEmpty(); }));
  }
  if (master >= 0) close(master);
}

TEST(HostDevicesTest, TermiosDeviceSendsWhatWasWrittenBeforeAChangeOfTheLine) {
  // The device alone, with no I/O thread to write its buffer: only the
  // changes themselves can send the bytes handed over before them.
  Pty pty;
  qp::testing::TempDir lock_dir;
  for (const bool modem_control : {true, false}) {
    SCOPED_TRACE(modem_control ? "DTR" : "divisor");
    HostDeviceOptions options;
    options.lock_dir = lock_dir.path();
    // Both rounds open the same path with the same lock directory, so the first device must have
    // given up its lock when it went out of scope.
    OpenedDevice opened = OpenHostDevice(pty.path(), options);
    ASSERT_TRUE(opened.device) << opened.problem;
    const std::string words = "EOT\rEOT\rEOT\r";
    for (char c : words) opened.device->TransmitByte(static_cast<uint8_t>(c));
    if (modem_control) {
      // Dropping DTR makes a modem hang up, so bytes still buffered at that moment would be lost
      // to the caller if they were not sent first.
      opened.device->ModemControlChanged(false, true);
    } else {
      // Divisor 48 is 2400 bps (115200 / 48). Bytes handed over earlier belong to the old speed
      // and have to go out before the change.
      opened.device->LineSettingsChanged({.divisor = 48, .lcr = 0x03});
    }
    std::string got;
    char buf[64];
    for (pollfd p{pty.master(), POLLIN, 0}; got.size() < words.size() && poll(&p, 1, 5000) == 1;) {
      const ssize_t n = read(pty.master(), buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, words);
  }
}

TEST(HostDevicesTest, DivisorsMapToTheNearestStandardRate) {
  // 14400 lies 4800 from both 9600 and 19200, and the lower rate wins the tie. 2 is below the
  // lowest rate and gives 50. 16457 is what divisor 7 yields (115200 / 7), and 19200 is nearer to
  // it than 9600.
  const std::pair<int, int> cases[] = {{115200, 115200}, {38400, 38400}, {2400, 2400},
                                       {14400, 9600},    {33600, 38400}, {2, 50},
                                       {16457, 19200}};
  for (auto [bps, rate] : cases) EXPECT_EQ(NearestStandardRate(bps), rate) << bps;
}

}  // namespace
}  // namespace qp::serial
