#include "platform/serial/host_devices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/serial/device_lock.h"
#include "platform/serial/modem_line.h"

namespace qp::serial {

namespace {

// A termios device's buffers: what leaves before a change of the line is
// waited for (kChangeDrainMs), so they stay small next to its bit rate.
constexpr size_t kBufferBytes = 4096;
// A qpmodem line's buffers: the socket is fast and changes queue behind the
// data, so larger buffers mean fewer trips through the I/O thread.
constexpr size_t kLineBufferBytes = 65536;
constexpr int kLineSampleMs = 50;
constexpr int kHelloTimeoutMs = 2000;
// How long a reconnection to a lost qpmodem line waits for the modem's first
// frame before it tries again (a modem that is up answers in a moment).
constexpr int kReconnectHelloMs = 2000;
// A line found busy is asked again after this many polls.
constexpr int kBusyLineRetries = 10;
// Longest wait for the bytes written before a change of DTR/RTS or of the
// line settings to leave a termios device (4 KiB take about 1 s at 38400).
constexpr int kChangeDrainMs = 3000;
// Control frames kept in order while the line socket has no room; beyond
// this a new value replaces the newest waiting one of its signal.
constexpr size_t kMaxPendingFrames = 16;

struct Rate {
  int bps;
  speed_t speed;
};
constexpr Rate kRates[] = {{50, B50},        {75, B75},       {110, B110},     {134, B134},
                           {150, B150},      {200, B200},     {300, B300},     {600, B600},
                           {1200, B1200},    {1800, B1800},   {2400, B2400},   {4800, B4800},
                           {9600, B9600},    {19200, B19200}, {38400, B38400}, {57600, B57600},
                           {115200, B115200}};

const Rate& NearestRate(int bps) {
  const Rate* best = &kRates[0];
  for (const Rate& r : kRates) {
    if (std::abs(r.bps - bps) < std::abs(best->bps - bps)) best = &r;
  }
  return *best;
}

// Blocks for up to timeout_ms until fd is ready for `events`.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// Writes the queue to fd until it is empty or timeout_ms has passed.
void DrainQueue(int fd, ByteQueue& queue, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (fd >= 0 && !queue.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitFor(fd, POLLOUT, static_cast<int>(left.count()))) return;
    auto [data, n] = queue.Front();
    const ssize_t w = write(fd, data, n);
    if (w < 0 && errno != EAGAIN && errno != EINTR) return;
    if (w > 0) queue.Drop(static_cast<size_t>(w));
  }
}

// Waits until the kernel has sent what was written to the terminal fd
// (TIOCOUTQ empty, then tcdrain for the last character), for up to
// timeout_ms: bounded, unlike tcdrain alone on a line held up by flow control.
void WaitOutputSent(int fd, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int queued = 0;
  while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
    if (std::chrono::steady_clock::now() >= end) return;
    poll(nullptr, 0, 1);
  }
  tcdrain(fd);
}

// A host serial device: termios settings from the UART's line settings, DTR
// and RTS through the modem-control ioctls, DCD/RI/DSR/CTS sampled. CLOCAL
// stays set so that a carrier loss does not hang up the descriptor (DCD is
// read with TIOCMGET either way), and HUPCL is cleared so that closing leaves
// DTR up and the call alive.
class TermiosDevice final : public HostDevice {
 public:
  TermiosDevice(int fd, std::unique_ptr<DeviceLock> lock, const HostDeviceOptions& options)
      : HostDevice(options, kBufferBytes), fd_(fd), lock_(std::move(lock)) {
    termios t{};
    if (tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      t.c_cflag |= CREAD | CLOCAL;
      t.c_cflag &= ~(HUPCL | CRTSCTS);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      tcsetattr(fd_, TCSANOW, &t);
    }
    Sample();
    int bits = 0;
    initial_dtr_ = ioctl(fd_, TIOCMGET, &bits) == 0 && (bits & TIOCM_DTR);
  }
  ~TermiosDevice() override {
    Drain(2000);
    if (fd_ >= 0) {
      // Exclusive use ends with the program: a device that something else
      // still holds open (a front end, a line monitor) keeps the flag past
      // our close, and the next program of the event, not root, could not
      // open it.
      ioctl(fd_, TIOCNXCL);
      close(fd_);  // the lock goes after the device is closed
    }
  }

  int fd() const override { return fd_; }
  short PollEvents() const override {
    short events = 0;
    if (rx_.free() > 0) events |= POLLIN;
    if (!tx_.empty()) events |= POLLOUT;
    return events;
  }
  void Service(short revents) override {
    if (fd_ < 0) return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[kBufferBytes];
      const ssize_t n = read(fd_, buf, rx_.free());
      if (n > 0) rx_.Push(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        Gone();
        return;
      }
    }
    if ((revents & POLLOUT) && !tx_.empty()) {
      auto [data, n] = tx_.Front();
      const ssize_t w = write(fd_, data, n);
      if (w > 0) tx_.Drop(static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) Gone();
    }
  }
  int SampleIntervalMs() const override { return kLineSampleMs; }
  void Sample() override {
    if (fd_ < 0) return;
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) {
      // No modem lines (a pseudo terminal): a line that is always ready.
      lines_ = {.cts = true, .dsr = true, .ri = false, .dcd = false};
      return;
    }
    lines_ = {.cts = (bits & TIOCM_CTS) != 0,
              .dsr = (bits & TIOCM_DSR) != 0,
              .ri = (bits & TIOCM_RI) != 0,
              .dcd = (bits & TIOCM_CD) != 0};
  }
  void Drain(int timeout_ms) override { DrainQueue(fd_, tx_, timeout_ms); }

  // A device that went away (unplugged) takes bytes and sends them nowhere.
  bool TransmitReady() override { return fd_ < 0 || tx_.free() > 0; }
  void TransmitByte(uint8_t byte) override {
    if (fd_ >= 0) tx_.Push(byte);
  }
  void ApplyModemControl(bool dtr, bool rts) override {
    if (fd_ < 0) return;
    SendWrittenFirst();
    int set = 0, clear = 0;
    (dtr ? set : clear) |= TIOCM_DTR;
    (rts ? set : clear) |= TIOCM_RTS;
    if (set) ioctl(fd_, TIOCMBIS, &set);
    if (clear) ioctl(fd_, TIOCMBIC, &clear);
  }
  void LineSettingsChanged(const LineSettings& s) override {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return;
    SendWrittenFirst();
    if (s.divisor != 0) {
      const speed_t speed = NearestRate(s.bits_per_second()).speed;
      cfsetispeed(&t, speed);
      cfsetospeed(&t, speed);
    }
    constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    t.c_cflag |= kSizes[s.data_bits() - 5];
    if (s.stop_bits() == 2) t.c_cflag |= CSTOPB;
    if (s.parity()) {
      t.c_cflag |= PARENB;
      if (!s.even_parity()) t.c_cflag |= PARODD;
      if (s.stick_parity()) t.c_cflag |= CMSPAR;
    }
    tcsetattr(fd_, TCSANOW, &t);  // the bytes before went out at the old rate
  }
  ModemLines DeviceLines() override { return lines_; }
  bool InitialDtr() override { return initial_dtr_; }

 private:
  // The bytes the UART handed over before a change go out before it, as
  // they would leave a real UART's shift register before its next write.
  void SendWrittenFirst() {
    DrainQueue(fd_, tx_, kChangeDrainMs);
    WaitOutputSent(fd_, kChangeDrainMs);
  }
  void Gone() {
    close(fd_);
    fd_ = -1;
    tx_.Clear();
    lines_ = {};
    LostCarrier();
  }

  int fd_;
  std::unique_ptr<DeviceLock> lock_;  // null where no lock directory is writable
  ByteQueue tx_{kBufferBytes};
  ModemLines lines_;
  bool initial_dtr_ = false;
};

// A line of qpmodem. Data and control frames share one ordered stream.
// Control frames waiting for room in the transmit buffer keep their order (a
// DTR drop and raise both reach the modem); past kMaxPendingFrames a new value
// replaces the newest waiting one of its signal, so a program toggling DTR
// against a stalled line needs no more memory. Data waits behind them.
class ModemLineDevice final : public HostDevice {
 public:
  ModemLineDevice(std::string path, int fd, uint16_t status, const HostDeviceOptions& options)
      : HostDevice(options, kLineBufferBytes),
        path_(std::move(path)),
        fd_(fd),
        line_poll_ms_(options.line_poll_ms) {
    SetStatus(status);
  }
  ~ModemLineDevice() override {
    Drain(2000);
    if (fd_ >= 0) close(fd_);
  }

  int fd() const override { return fd_; }
  // Input is read once a quarter of the buffer is free, not for each run the
  // program takes out of it; a reconnection's first frame is read whatever
  // the buffer still holds.
  short PollEvents() const override {
    short events = 0;
    if (connecting_ || rx_.free() >= kLineBufferBytes / 4) events |= POLLIN;
    if (!tx_.empty()) events |= POLLOUT;
    return events;
  }
  void Service(short revents) override {
    if (fd_ < 0) return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      // Each byte read yields at most one data byte: room is assured. While
      // connecting, bytes are read one at a time, so that data after the
      // modem's first frame never meets a full buffer.
      uint8_t* const buf = read_buffer_.data();
      const ssize_t n = read(fd_, buf, connecting_ ? 1 : rx_.free());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        Gone();
        return;
      }
      const uint8_t* const end = buf + n;
      for (const uint8_t* at = buf; at < end;) {
        if (decoder_.at_boundary()) {
          // Data bytes up to the next escape go in as one run.
          const void* escape = std::memchr(at, line::kEscape, static_cast<size_t>(end - at));
          const uint8_t* const run_end = escape ? static_cast<const uint8_t*>(escape) : end;
          if (!connecting_) rx_.Push(at, static_cast<size_t>(run_end - at));
          at = run_end;
          if (at == end) break;
        }
        const line::Decoder::Item item = decoder_.Feed(*at++);
        if (item.kind == line::Decoder::Kind::kData && !connecting_) rx_.Push(item.byte);
        if (item.kind == line::Decoder::Kind::kFrame && item.byte == line::kStatus) {
          SetStatus(item.value);
          if (connecting_) Reconnected();
        }
      }
    }
    if ((revents & POLLOUT) && !tx_.empty()) {
      auto [data, n] = tx_.Front();
      const ssize_t w = send(fd_, data, n, MSG_NOSIGNAL);
      if (w > 0) tx_.Drop(static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) Gone();
    }
    FlushControl();
  }
  void Drain(int timeout_ms) override {
    FlushControl();
    DrainQueue(fd_, tx_, timeout_ms);
  }
  // While the line is lost its path is looked at every line_poll_ms.
  int SampleIntervalMs() const override { return fd_ < 0 || connecting_ ? line_poll_ms_ : -1; }
  void Sample() override {
    if (fd_ < 0) {
      if (std::chrono::steady_clock::now() >= retry_at_) Reconnect();
    } else if (connecting_ && std::chrono::steady_clock::now() >= hello_deadline_) {
      Drop();  // a line that does not answer: try again later
    }
  }

  bool TransmitReady() override {
    if (fd_ < 0 || connecting_) return true;  // nothing on the line: bytes go nowhere
    return pending_.empty() && tx_.free() >= 2;
  }
  void TransmitByte(uint8_t byte) override {
    if (fd_ < 0 || connecting_) return;
    // The line's data encoding (the escape doubled), straight into the buffer.
    if (byte == line::kEscape) tx_.Push(line::kEscape);
    tx_.Push(byte);
  }
  void ApplyModemControl(bool dtr, bool rts) override {
    dtr_ = dtr;
    rts_ = rts;
    Control(line::kDtr, dtr);
    Control(line::kRts, rts);
  }
  void LineSettingsChanged(const LineSettings& s) override {
    settings_ = s;
    Control(line::kDivisor, s.divisor);
    Control(line::kLineControl, s.lcr);
  }
  ModemLines DeviceLines() override { return lines_; }
  bool InitialDtr() override { return (status_ & line::kStatusDtr) != 0; }

 private:
  struct Pending {
    uint8_t frame;
    uint16_t value;
  };

  void SetStatus(uint16_t status) {
    status_ = status;
    lines_ = {.cts = (status & line::kStatusCts) != 0,
              .dsr = (status & line::kStatusDsr) != 0,
              .ri = (status & line::kStatusRi) != 0,
              .dcd = (status & line::kStatusDcd) != 0};
  }
  void Control(uint8_t frame, uint16_t value) {
    if (fd_ < 0 || connecting_) return;
    if (pending_.size() >= kMaxPendingFrames) {
      for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
        if (p->frame == frame) {
          p->value = value;
          return;
        }
      }
    }
    pending_.push_back({frame, value});
    FlushControl();
  }
  void FlushControl() {
    while (!pending_.empty() && tx_.free() >= line::kMaxEncoded) {
      std::string encoded;
      line::AppendFrame(encoded, pending_.front().frame, pending_.front().value);
      tx_.Push(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
      pending_.erase(pending_.begin());
    }
  }
  // qpmodem went away (stopped or restarted): the port looks like a modem
  // that was switched off, no carrier and nothing to send to, until the
  // line can be reached again.
  void Gone() {
    const bool was_up = !connecting_;
    Drop();
    if (was_up) {
      Report("lost the qpmodem line " + path_ + "; waiting for it to come back");
    } else {
      // Refused: another program has the line. Asking less often keeps the
      // modem's log readable.
      retry_at_ = std::chrono::steady_clock::now() +
                  kBusyLineRetries * std::chrono::milliseconds(line_poll_ms_);
    }
  }
  void Drop() {
    close(fd_);
    fd_ = -1;
    connecting_ = false;
    tx_.Clear();
    pending_.clear();
    lines_ = {};
    LostCarrier();
  }

  // A socket at the path again (qpmodem restarted): connects without
  // waiting; the modem's first status frame (Service) completes the
  // reconnection, and a line that closes first is busy with another program.
  void Reconnect() {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    const int fd = line::OpenLineSocket(path_, true);
    if (fd < 0) return;  // not listening yet
    fd_ = fd;
    connecting_ = true;
    hello_deadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReconnectHelloMs);
    decoder_ = line::Decoder();
  }
  // The new modem learns the signals and settings the program set, as a
  // modem switched on finds them.
  void Reconnected() {
    connecting_ = false;
    Control(line::kDivisor, settings_.divisor);
    Control(line::kLineControl, settings_.lcr);
    Control(line::kDtr, dtr_);
    Control(line::kRts, rts_);
    Report("the qpmodem line " + path_ + " is back");
  }

  std::string path_;
  int fd_;
  int line_poll_ms_;
  bool connecting_ = false;  // connected again, the modem's first frame not yet in
  std::chrono::steady_clock::time_point hello_deadline_;
  std::chrono::steady_clock::time_point retry_at_;  // no reconnection before
  ByteQueue tx_{kLineBufferBytes};
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(kLineBufferBytes);
  std::vector<Pending> pending_;  // in order; a few per signal at most
  line::Decoder decoder_;
  uint16_t status_ = 0;
  ModemLines lines_;
  // What the program set last, for a reconnected line.
  bool dtr_ = false;
  bool rts_ = false;
  LineSettings settings_;
};

OpenedDevice Problem(std::string text) {
  OpenedDevice opened;
  opened.problem = std::move(text);
  return opened;
}

// The lock first, so that a device another program has is not touched at
// all; then exclusive use (TIOCEXCL) against programs that take no lock.
OpenedDevice OpenTermios(const std::string& path, const HostDeviceOptions& options) {
  DeviceLock::Attempt lock = DeviceLock::Take(path, options.lock_dir);
  if (!lock.refusal.empty()) return Problem(lock.refusal);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Problem(std::strerror(errno));
  if (!isatty(fd)) {
    close(fd);
    return Problem("not a serial device");
  }
  ioctl(fd, TIOCEXCL);
  OpenedDevice opened;
  opened.warning = lock.warning;
  opened.device = std::make_unique<TermiosDevice>(fd, std::move(lock.lock), options);
  return opened;
}

// Connects and reads the modem's first status frame; a busy line closes
// before sending one.
OpenedDevice OpenModemLine(const std::string& path, const HostDeviceOptions& options) {
  uint16_t status = 0;
  const int fd = line::ConnectLine(path, kHelloTimeoutMs, &status);
  if (fd < 0) {
    if (errno == EBUSY) return Problem("the qpmodem line is in use by another program");
    if (errno == ECONNREFUSED) return Problem("no qpmodem is listening on the line");
    return Problem(std::strerror(errno));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  OpenedDevice opened;
  opened.device = std::make_unique<ModemLineDevice>(path, fd, status, options);
  return opened;
}

}  // namespace

void ByteQueue::Push(const uint8_t* data, size_t n) {
  size_t at = head_ + size_;
  if (at >= bytes_.size()) at -= bytes_.size();
  const size_t first = std::min(n, bytes_.size() - at);
  std::memcpy(bytes_.data() + at, data, first);
  std::memcpy(bytes_.data(), data + first, n - first);
  size_ += n;
}

uint8_t ByteQueue::Pop() {
  const uint8_t byte = bytes_[head_];
  if (++head_ == bytes_.size()) head_ = 0;
  --size_;
  return byte;
}

std::pair<const uint8_t*, size_t> ByteQueue::Front() const {
  return {bytes_.data() + head_, std::min(size_, bytes_.size() - head_)};
}

void ByteQueue::Drop(size_t n) {
  head_ = (head_ + n) % bytes_.size();
  size_ -= n;
}

std::optional<uint8_t> HostDevice::TakeReceivedByte() {
  if (!HasBufferedInput() || (window_ && !window_->MayPresent())) return std::nullopt;
  const uint8_t byte = rx_.Pop();
  if (window_) window_->Presented();
  if (options_.carrier_from_result_codes) WatchResultCodes(byte);
  return byte;
}

ModemLines HostDevice::Lines() {
  ModemLines lines = DeviceLines();
  if (options_.carrier_from_result_codes) lines.dcd = result_carrier_;
  return lines;
}

void HostDevice::ModemControlChanged(bool dtr, bool rts) {
  // The modem hangs up when DTR drops (as set up for the hub).
  if (!dtr) result_carrier_ = false;
  ApplyModemControl(dtr, rts);
}

// Result codes come as lines of their own; "CONNECT" with or without a
// speed after it starts a call, "NO CARRIER" ends it.
void HostDevice::WatchResultCodes(uint8_t byte) {
  constexpr size_t kLongestResult = 40;
  if (byte == '\r' || byte == '\n') {
    if (result_line_.starts_with("CONNECT")) result_carrier_ = true;
    if (result_line_ == "NO CARRIER") result_carrier_ = false;
    result_line_.clear();
  } else if (result_line_.size() < kLongestResult) {
    result_line_.push_back(static_cast<char>(byte));
  }
}

int NearestStandardRate(int bits_per_second) { return NearestRate(bits_per_second).bps; }

OpenedDevice OpenHostDevice(const std::string& path, const HostDeviceOptions& options) {
  struct stat st {};
  if (path.empty()) return {};
  if (stat(path.c_str(), &st) != 0) return Problem(std::strerror(errno));
  if (S_ISCHR(st.st_mode)) return OpenTermios(path, options);
  if (S_ISSOCK(st.st_mode)) return OpenModemLine(path, options);
  return Problem("not a serial device or a qpmodem line");
}

}  // namespace qp::serial
