#include "platform/serial/host_port_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/serial/com_ports.h"
#include "platform/serial/host_devices.h"
#include "platform/serial/pic_model.h"
#include "platform/serial/uart_model.h"

namespace qp::serial {

namespace {

// True on an I/O thread while it runs the interrupt handler: the handler's
// own interrupts-off sections are then no-ops, as on a CPU that entered the
// handler with interrupts off, and its register accesses find the state lock
// already held (taken once per handler run instead of once per access).
thread_local bool t_in_handler = false;

// The state lock, unless this thread runs the handler and so holds it.
std::unique_lock<std::mutex> LockState(std::mutex& state_mutex) {
  return t_in_handler ? std::unique_lock<std::mutex>(state_mutex, std::defer_lock)
                      : std::unique_lock<std::mutex>(state_mutex);
}

// Handler runs per I/O round before the thread looks at its device again.
constexpr int kMaxDeliveriesPerRound = 64;
// Pacing of received bytes. The driver's receive ring holds 1024 bytes and
// drops when full, and the UART here presents the next byte as soon as the
// handler has read one, so a flood must not reach the handler faster than the
// program empties its ring. The device may hand over kWindowBytes beyond
// what the program has read: it starts with that much credit and gets
// kBurstBytes more each time the program has been through two interrupts-off
// sections per byte of a burst (the driver reads its ring with ReceiveEmpty
// and ReadByte, a section each), or, with the credit spent, through one per
// byte and then left the port alone for kQuietMicros (read empty and
// waiting). The window is twice the burst so that the next burst is on its
// way while the program still reads the last one. A program that does not
// read holds the line back instead of losing bytes.
constexpr int kBurstBytes = 256;
constexpr int kWindowBytes = 2 * kBurstBytes;
constexpr uint64_t kSectionsPerBurst = 2 * kBurstBytes;
constexpr uint64_t kSectionsBeforeQuiet = kBurstBytes;
constexpr int kQuietMicros = 200;
constexpr uint64_t kNever = UINT64_MAX;

class HostPortIoImpl final : public PortIo {
 public:
  explicit HostPortIoImpl(HostPortIoOptions options) : options_(std::move(options)) {}
  ~HostPortIoImpl() override { Shutdown(); }

  // Stops the I/O threads and closes the devices (output written out, DTR
  // left as it is); afterwards no UART answers. Idempotent.
  void Shutdown() {
    {
      std::lock_guard interrupts_off(irq_mutex_);
      stop_ = true;
    }
    for (Port& p : ports_) Signal(p);
    for (Port& p : ports_) {
      if (p.thread.joinable()) p.thread.join();
    }
    std::lock_guard state(state_mutex_);
    for (Port& p : ports_) {
      p.probed = true;
      if (p.uart) {
        // A byte still in the transmit holding register goes out too.
        p.device->Drain(1000);
        p.uart->Poll();
      }
      p.uart.reset();
      p.device.reset();
      for (int& fd : p.wake_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    }
  }

  uint8_t In(uint16_t port) override {
    auto state = LockState(state_mutex_);
    if (port == pic::kCommandPort || port == pic::kMaskPort) {
      pic_.set_requests(Requests());
      return pic_.Read(port);
    }
    const int i = ComIndexOf(port);
    if (i < 0) return 0xFF;
    Port& p = Probe(i);
    if (!p.uart) return 0xFF;
    return p.uart->Read(port - kComPorts[i].base);
  }

  void Out(uint16_t port, uint8_t value) override {
    auto state = LockState(state_mutex_);
    if (port == pic::kCommandPort || port == pic::kMaskPort) {
      pic_.Write(port, value);
      if (!t_in_handler) {
        for (Port& p : ports_) Signal(p);
      }
      return;
    }
    const int i = ComIndexOf(port);
    if (i < 0) return;
    Port& p = Probe(i);
    if (!p.uart) return;
    p.uart->Write(port - kComPorts[i].base, value);
    if (!t_in_handler) Signal(p);
  }

  InterruptHandler GetVector(uint8_t vector) override {
    auto state = LockState(state_mutex_);
    return vectors_[vector];
  }
  void SetVector(uint8_t vector, InterruptHandler handler) override {
    auto state = LockState(state_mutex_);
    vectors_[vector] = std::move(handler);
  }

  void DisableInterrupts() override {
    if (t_in_handler) return;
    irq_mutex_.lock();
    sections_.fetch_add(1, std::memory_order_relaxed);
  }
  void EnableInterrupts() override {
    if (t_in_handler) return;
    irq_mutex_.unlock();
    const uint64_t sections = sections_.load(std::memory_order_relaxed);
    for (Port& p : ports_) {
      if (sections >= p.wake_at_sections.load(std::memory_order_relaxed) &&
          p.wake_at_sections.exchange(kNever) != kNever) {
        Signal(p);
      }
    }
  }

 private:
  struct Port {
    bool probed = false;
    std::unique_ptr<HostDevice> device;
    std::unique_ptr<UartModel> uart;
    std::thread thread;
    int wake_pipe[2] = {-1, -1};
    std::atomic<bool> wake_requested{false};
    // The program's section count when the current burst opened, and the
    // count at which its EnableInterrupts wakes this port's thread (once).
    std::atomic<uint64_t> burst_base{0};
    std::atomic<uint64_t> wake_at_sections{kNever};
  };

  // REQUIRES: state_mutex_ held.
  Port& Probe(int i) {
    Port& p = ports_[i];
    if (p.probed) return p;
    p.probed = true;
    const int com = i + 1;
    const std::string path = options_.path_of ? options_.path_of(com) : std::string();
    HostDeviceOptions device_options;
    device_options.label = "COM" + std::to_string(com);
    device_options.lock_dir = options_.lock_dir;
    device_options.line_poll_ms = options_.line_poll_ms;
    device_options.carrier_from_result_codes =
        options_.carrier_from_result_codes && options_.carrier_from_result_codes(com);
    device_options.report = options_.report;
    OpenedDevice opened = OpenHostDevice(path, device_options);
    const std::string note = !opened.problem.empty() ? opened.problem : opened.warning;
    if (!note.empty() && options_.report) {
      options_.report(device_options.label + " is " + path + ": " + note);
    }
    p.device = std::move(opened.device);
    if (!p.device) return p;
    if (pipe2(p.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.device.reset();
      return p;
    }
    p.device->GrantBurst(kWindowBytes);
    p.burst_base = sections_.load();
    p.uart = std::make_unique<UartModel>(p.device.get());
    p.thread = std::thread([this, i] { Serve(ports_[i]); });
    return p;
  }

  // Wakes the port's I/O thread (once until it has looked).
  void Signal(Port& p) {
    if (p.wake_pipe[1] < 0 || p.wake_requested.exchange(true)) return;
    const char c = 0;
    [[maybe_unused]] ssize_t n = write(p.wake_pipe[1], &c, 1);
  }

  // REQUIRES: state_mutex_ held.
  uint8_t Requests() const {
    uint8_t requests = 0;
    for (int i = 0; i < 4; ++i) {
      if (ports_[i].uart && ports_[i].uart->IrqLine()) requests |= 1 << kComPorts[i].irq;
    }
    return requests;
  }

  // REQUIRES: state_mutex_ held. The handler to run now, or none.
  InterruptHandler Deliverable(int* irq) {
    *irq = pic_.NextIrq(Requests());
    if (*irq < 0) return {};
    return vectors_[pic::kVectorBase + *irq];
  }

  // Runs the handler while an unmasked interrupt is pending; returns how
  // often it ran.
  int Deliver() {
    int ran = 0;
    for (int n = 0; n < kMaxDeliveriesPerRound && !stop_; ++n) {
      int irq;
      {
        std::lock_guard state(state_mutex_);
        if (!Deliverable(&irq)) break;
      }
      std::lock_guard interrupts_off(irq_mutex_);
      std::lock_guard state(state_mutex_);
      const InterruptHandler handler = Deliverable(&irq);
      if (!handler || stop_) break;
      pic_.Acknowledge(irq);
      t_in_handler = true;
      handler();
      t_in_handler = false;
      ++ran;
    }
    return ran;
  }

  void Serve(Port& p) {
    using Clock = std::chrono::steady_clock;
    int sample_ms = -1;  // the device's sampling period, looked at each round
    auto next_sample = Clock::now();
    uint64_t quiet_mark = 0;  // section count last seen while gated, and since when
    auto quiet_since = Clock::now();
    bool quiet_timing = false;  // gated, with enough sections for the quiet rule
    bool again = false;         // look at the device again without waiting
    while (!stop_) {
      pollfd fds[2] = {{-1, 0, 0}, {p.wake_pipe[0], POLLIN, 0}};
      {
        std::lock_guard state(state_mutex_);
        fds[0].fd = p.device->fd();
        fds[0].events = p.device->PollEvents();
        const int was = sample_ms;
        sample_ms = p.device->SampleIntervalMs();
        if (was < 0 && sample_ms >= 0)
          next_sample = Clock::now() + std::chrono::milliseconds(sample_ms);
      }
      int64_t timeout_us = -1;
      if (sample_ms >= 0) {
        timeout_us = std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(next_sample - Clock::now())
                   .count());
      }
      if (quiet_timing) {
        timeout_us = timeout_us < 0 ? kQuietMicros : std::min<int64_t>(timeout_us, kQuietMicros);
      }
      if (again) timeout_us = 0;
      again = false;
      timespec ts{static_cast<time_t>(timeout_us / 1000000),
                  static_cast<long>(timeout_us % 1000000) * 1000};
      ppoll(fds, 2, timeout_us < 0 ? nullptr : &ts, nullptr);
      if (fds[1].revents) {
        // Drain first, then take wake-ups again: one that comes in between
        // finds the flag still up, and the state it signals is looked at below.
        char buf[64];
        while (read(p.wake_pipe[0], buf, sizeof(buf)) > 0) {
        }
        p.wake_requested = false;
      }
      bool lines_changed = false;
      {
        std::lock_guard state(state_mutex_);
        const ModemLines before = p.device->Lines();
        if (fds[0].revents) p.device->Service(fds[0].revents);
        const auto now = Clock::now();
        if (sample_ms >= 0 && now >= next_sample) {
          p.device->Sample();
          next_sample = now + std::chrono::milliseconds(sample_ms);
        }
        {
          const uint64_t sections = sections_.load();
          if (sections != quiet_mark) {
            quiet_mark = sections;
            quiet_since = now;
          }
          const uint64_t since_burst = sections - p.burst_base;
          if (since_burst >= kSectionsPerBurst) {
            // Credit for the bursts read, never more than a window at once
            // (sections made while the ring was empty read nothing).
            const uint64_t bursts = since_burst / kSectionsPerBurst;
            const int room = kWindowBytes - p.device->burst_left();
            const int grant = static_cast<int>(std::min<uint64_t>(bursts * kBurstBytes, room));
            if (grant > 0) p.device->GrantBurst(grant);
            p.burst_base = grant < static_cast<int>(bursts * kBurstBytes)
                               ? sections
                               : p.burst_base + bursts * kSectionsPerBurst;
          } else if (p.device->burst_spent() && since_burst >= kSectionsBeforeQuiet &&
                     now - quiet_since >= std::chrono::microseconds(kQuietMicros)) {
            p.device->GrantBurst(kBurstBytes);
            p.burst_base = sections;
          }
        }
        p.uart->Poll();
        lines_changed = !(p.device->Lines() == before);
      }
      const int ran = Deliver();
      if (ran == kMaxDeliveriesPerRound) again = true;
      if ((ran > 0 || lines_changed) && options_.wake) options_.wake();
      {
        // Gated: the program's sections wake this thread (EnableInterrupts)
        // when they reach the quiet rule's count (from then on it looks every
        // kQuietMicros) or the burst count. The threshold goes up before the
        // second look, so sections made in between are not missed; a program
        // that leaves the port alone costs no wake-ups.
        std::lock_guard state(state_mutex_);
        quiet_timing = false;
        if (p.device->burst_spent() && p.device->HasBufferedInput()) {
          const uint64_t base = p.burst_base;
          quiet_timing = sections_.load() - base >= kSectionsBeforeQuiet;
          p.wake_at_sections = base + (quiet_timing ? kSectionsPerBurst : kSectionsBeforeQuiet);
          const uint64_t since_burst = sections_.load() - base;
          if (since_burst >= kSectionsPerBurst ||
              (!quiet_timing && since_burst >= kSectionsBeforeQuiet)) {
            again = true;
          }
        } else {
          p.wake_at_sections = kNever;
        }
      }
    }
  }

  HostPortIoOptions options_;
  std::mutex irq_mutex_;    // "interrupts off"
  std::mutex state_mutex_;  // registers, PIC, vectors, devices
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sections_{0};  // the program's interrupts-off sections
  PicModel pic_;
  std::array<InterruptHandler, 256> vectors_;
  std::array<Port, 4> ports_;
};

}  // namespace

std::unique_ptr<PortIo> MakeHostPortIo(HostPortIoOptions options) {
  return std::make_unique<HostPortIoImpl>(std::move(options));
}

void ShutDownPortIo(PortIo& io) {
  if (auto* host = dynamic_cast<HostPortIoImpl*>(&io)) host->Shutdown();
}

std::string DefaultComPath(int com, const char* qp_com_value) {
  if (qp_com_value) return qp_com_value;
  return "/dev/ttyS" + std::to_string(com - 1);
}

bool CarrierFromResultCodes(const char* qp_com_carrier_value) {
  return qp_com_carrier_value && std::string_view(qp_com_carrier_value) == "result-codes";
}

}  // namespace qp::serial
