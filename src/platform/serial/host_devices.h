// The devices behind the host's UART models: a host serial device driven
// through termios (a real modem), and a line of the virtual modem qpmodem (a
// Unix socket speaking the protocol of modem_line.h). Each is served by its
// port's I/O thread with non-blocking reads and writes into bounded buffers:
// input stops being read while the receive buffer is full (a qpmodem line's:
// until a quarter of it is free), and the UART takes output only while the
// transmit buffer has room, so nothing grows without bound and nothing is
// dropped. All calls happen under the port I/O lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/device.h"
#include "platform/serial/receive_window.h"

namespace qp::serial {

// A fixed-capacity byte queue.
class ByteQueue final {
 public:
  explicit ByteQueue(size_t capacity) : bytes_(capacity) {}
  size_t size() const { return size_; }
  size_t free() const { return bytes_.size() - size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: free() >= n.
  void Push(const uint8_t* data, size_t n);
  void Push(uint8_t byte) { Push(&byte, 1); }
  uint8_t Pop();
  // The longest run of queued bytes that lies contiguous in memory.
  std::pair<const uint8_t*, size_t> Front() const;
  void Drop(size_t n);
  void Clear() { head_ = size_ = 0; }

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// How a port's device is opened.
struct HostDeviceOptions {
  std::string label;  // the port as the sysop knows it ("COM1"), for reports
  // Where serial devices are locked; "" for the system's lock directory.
  std::string lock_dir;
  // For a modem without carrier detect: carrier is on from a "CONNECT ..."
  // result until "NO CARRIER", a DTR drop or the device going away.
  bool carrier_from_result_codes = false;
  // How often the path of a lost qpmodem line is looked at.
  int line_poll_ms = 500;
  // Writes one line for the sysop (standard error): a qpmodem line lost or
  // back. Called under the port I/O lock.
  std::function<void(const std::string&)> report;
};

class HostDevice : public Device {
 public:
  // Received bytes wait in a buffer of `receive_bytes` until the UART takes
  // them.
  HostDevice(const HostDeviceOptions& options, size_t receive_bytes)
      : rx_(receive_bytes), options_(options) {}

  // -1 once the device is gone.
  virtual int fd() const = 0;
  // poll() events wanted now (POLLIN while there is room for input, POLLOUT
  // while output waits).
  virtual short PollEvents() const = 0;
  virtual void Service(short revents) = 0;
  // Modem lines that are sampled rather than signalled: the sampling period
  // (-1 for none) and the sampling itself.
  virtual int SampleIntervalMs() const { return -1; }
  virtual void Sample() {}
  // Writes what is still buffered, for up to timeout_ms (at program end).
  virtual void Drain(int timeout_ms) = 0;

  // Received bytes go to the UART while the window allows (pacing the line
  // to the driver's ring). REQUIRES: *window outlives the device.
  std::optional<uint8_t> TakeReceivedByte() final;
  void PaceBy(ReceiveWindow* window) { window_ = window; }
  bool HasBufferedInput() const { return !rx_.empty(); }

  // The device's lines, with carrier from the result codes when so set.
  ModemLines Lines() final;
  void ModemControlChanged(bool dtr, bool rts) final;

 protected:
  virtual ModemLines DeviceLines() = 0;
  virtual void ApplyModemControl(bool dtr, bool rts) = 0;
  // The device went away: carrier from result codes ends with it.
  void LostCarrier() { result_carrier_ = false; }
  void Report(const std::string& text) const {
    if (options_.report) options_.report(options_.label + ": " + text);
  }

 protected:
  ByteQueue rx_;  // received, not yet taken by the UART

 private:
  void WatchResultCodes(uint8_t byte);

  HostDeviceOptions options_;
  ReceiveWindow* window_ = nullptr;  // none: no limit
  std::string result_line_;          // the modem's output line so far
  bool result_carrier_ = false;
};

struct OpenedDevice {
  std::unique_ptr<HostDevice> device;  // null when nothing could be opened
  std::string problem;                 // why not, for the sysop; "" for no path
  std::string warning;                 // opened, but something the sysop should know
};

// Opens what `path` names: a character device as a termios serial device
// (locked and opened for exclusive use), a Unix socket as a qpmodem line.
// No device when the path is empty or names nothing usable, when the device
// cannot be opened or is locked by another process, or when the line is busy
// with another program; then `problem` says which (strerror's words where
// the system gives them).
OpenedDevice OpenHostDevice(const std::string& path, const HostDeviceOptions& options);

// The standard serial rate nearest to bits_per_second (50 .. 115200).
int NearestStandardRate(int bits_per_second);

}  // namespace qp::serial
