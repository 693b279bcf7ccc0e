#include "platform/serial/host_port_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/mutex.h"
#include "platform/serial/host_devices.h"
#include "platform/serial/pic_model.h"
#include "platform/serial/receive_window.h"
#include "platform/serial/registers.h"
#include "platform/serial/uart_model.h"
#include "platform/thread_annotations.h"

namespace qp::serial {

namespace {

// True on a thread while it runs the interrupt handler: the handler's own
// interrupts-off sections are then no-ops, as on a CPU that entered the
// handler with interrupts off, and its register accesses find the state lock
// already held (taken once per handler run instead of once per access).
thread_local bool t_in_handler = false;
// True on the program's thread inside its interrupts-off sections.
thread_local bool t_interrupts_off = false;

// Holds the state lock for a register access: takes it, unless this thread
// runs the handler and so holds it already (DeliverLocked took it).
class QP_SCOPED_CAPABILITY StateLock final {
 public:
  explicit StateLock(Mutex& mutex) QP_ACQUIRE(mutex) QP_NO_THREAD_SAFETY_ANALYSIS
      : mutex_(mutex),
        taken_(!t_in_handler) {
    if (taken_) mutex_.Lock();
  }
  ~StateLock() QP_RELEASE() QP_NO_THREAD_SAFETY_ANALYSIS {
    if (taken_) mutex_.Unlock();
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  Mutex& mutex_;
  const bool taken_;
};

// Tells the processor that this thread spins on a lock.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// "Interrupts off": taken twice for each byte the program reads, so its
// uncontended path is one inline compare-and-swap and one exchange. A thread
// that finds it taken spins briefly (the program's sections are short), then
// sleeps until the holder lets go (a three-state futex lock).
// The analysis checks it as it checks a Mutex.
class QP_CAPABILITY("interrupts off") InterruptLock final {
 public:
  void lock() QP_ACQUIRE() {
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) LockSlow();
  }
  void unlock() QP_RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) state_.notify_one();
  }
  // For the analysis only: the caller is inside an interrupts-off section.
  void AssertHeld() QP_ASSERT_CAPABILITY(this) {}

 private:
  static constexpr int kFree = 0;
  static constexpr int kTaken = 1;
  static constexpr int kWaitedFor = 2;
  static constexpr int kSpins = 200;

  [[gnu::noinline]] void LockSlow() {
    for (int i = 0; i < kSpins; ++i) {
      int expected = kFree;
      if (state_.load(std::memory_order_relaxed) == kFree &&
          state_.compare_exchange_weak(expected, kTaken, std::memory_order_acquire)) {
        return;
      }
      SpinPause();
    }
    while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree) {
      state_.wait(kWaitedFor, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_{kFree};
};

class QP_SCOPED_CAPABILITY InterruptsOffLock final {
 public:
  explicit InterruptsOffLock(InterruptLock& lock) QP_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~InterruptsOffLock() QP_RELEASE() { lock_.unlock(); }
  InterruptsOffLock(const InterruptsOffLock&) = delete;
  InterruptsOffLock& operator=(const InterruptsOffLock&) = delete;

 private:
  InterruptLock& lock_;
};

// Handler runs per round before the thread looks at its device again.
constexpr int kMaxDeliveriesPerRound = 64;
// How long a transmitter interrupt that the program raised (queueing bytes
// for an idle transmitter) is left for the program to take itself, when its
// ring is full or it waits for it to empty, before the I/O thread takes it:
// bytes queued one call at a time then leave in runs, not one per handler run.
constexpr auto kTransmitBatch = std::chrono::microseconds(500);

using SteadyClock = std::chrono::steady_clock;

// Who runs the interrupt handler. A port's I/O thread takes what its device
// raises (bytes in, room for bytes out, modem lines) and wakes the program.
// What the program raises itself is taken on its own thread, so that it does
// not wait for a hand-off to an I/O thread for work it started: room made in
// its receive ring, or an interrupt raised by a register write, is taken as
// the interrupts-off section ends (as a CPU takes it once interrupts are on
// again); a transmitter interrupt waits up to kTransmitBatch for the program
// to take it (TakePendingInterrupts) once its ring is full or it waits for it
// to empty, and only then is taken by the I/O thread. The I/O thread is
// signalled when its device wants something new of it (output to write, room
// to read into), when a deferred transmitter interrupt needs its timer, or
// when the program touched the port with interrupts on.
class HostPortIoImpl final : public PortIo {
 public:
  explicit HostPortIoImpl(HostPortIoOptions options) : options_(std::move(options)) {}
  ~HostPortIoImpl() override { Shutdown(); }

  // Stops the I/O threads and closes the devices (output written out, DTR
  // left as it is); afterwards no UART answers. Idempotent.
  void Shutdown() {
    {
      InterruptsOffLock interrupts_off(irq_mutex_);
      stop_ = true;
    }
    for (Port& p : ports_) Signal(p);
    for (Port& p : ports_) {
      if (p.thread.joinable()) p.thread.join();
    }
    MutexLock state(state_mutex_);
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
    StateLock state(state_mutex_);
    if (port == pic::kCommandPort || port == pic::kMaskPort) {
      pic_.set_requests(Requests());
      return pic_.Read(port);
    }
    const int i = ComIndexOf(port);
    if (i < 0) return 0xFF;
    Port& p = Probe(i);
    if (!p.uart) return 0xFF;
    const int offset = port - kComPorts[i].base;
    if (t_in_handler || offset != uart::kData) return p.uart->Read(offset);
    // A driver that polls the receive buffer makes room in the device.
    const short events_before = p.device->PollEvents();
    const uint8_t value = p.uart->Read(offset);
    if (p.device->PollEvents() & ~events_before) Signal(p);
    return value;
  }

  void Out(uint16_t port, uint8_t value) override {
    StateLock state(state_mutex_);
    if (port == pic::kCommandPort || port == pic::kMaskPort) {
      if (!t_in_handler) {
        for (Port& p : ports_) Touch(p);
      }
      pic_.Write(port, value);
      return;
    }
    const int i = ComIndexOf(port);
    if (i < 0) return;
    Port& p = Probe(i);
    if (!p.uart) return;
    if (!t_in_handler) Touch(p);
    p.uart->Write(port - kComPorts[i].base, value);
  }

  InterruptHandler GetVector(uint8_t vector) override {
    StateLock state(state_mutex_);
    return vectors_[vector];
  }
  void SetVector(uint8_t vector, InterruptHandler handler) override {
    StateLock state(state_mutex_);
    vectors_[vector] = std::move(handler);
  }

  // The section spans two calls (and the handler's own are no-ops): outside
  // what the analysis follows.
  void DisableInterrupts() override QP_NO_THREAD_SAFETY_ANALYSIS {
    if (t_in_handler) return;
    irq_mutex_.lock();
    t_interrupts_off = true;
  }
  void EnableInterrupts() override QP_NO_THREAD_SAFETY_ANALYSIS {
    if (t_in_handler) return;
    if (touched_ || RefillDue()) TakeRaisedInterrupts();
    t_interrupts_off = false;
    irq_mutex_.unlock();
  }

  bool TakePendingInterrupts() override {
    if (t_in_handler || t_interrupts_off) return false;
    InterruptsOffLock interrupts_off(irq_mutex_);
    MutexLock state(state_mutex_);
    std::array<short, 4> events_before{};
    for (size_t i = 0; i < ports_.size(); ++i) {
      if (ports_[i].uart) events_before[i] = ports_[i].device->PollEvents();
    }
    const int ran = DeliverLocked(kMaxDeliveriesPerRound);
    SignalWhereWanted(events_before);
    return ran > 0;
  }

  void ReceiveRingOpened(uint16_t base, int slots) override {
    StateLock state(state_mutex_);
    const int i = ComIndexOf(base);
    if (i < 0) return;
    Port& p = Probe(i);
    if (p.uart) p.window.Reset(slots, p.uart->receive_buffer_full() ? 1 : 0);
  }
  void ReceiveRingRemoved(uint16_t base, uint32_t removed_total) override {
    const int i = ComIndexOf(base);
    if (i >= 0) ports_[i].window.Removed(removed_total);
  }

 private:
  struct Port {
    bool probed = false;
    std::unique_ptr<HostDevice> device;
    std::unique_ptr<UartModel> uart;
    std::thread thread;
    int wake_pipe[2] = {-1, -1};
    std::atomic<bool> wake_requested{false};
    ReceiveWindow window;
    // Written by the program inside its current interrupts-off section, and
    // what the device wanted of its I/O thread before (irq_mutex_ guards both).
    bool touched = false;
    short events_before_touch = 0;
    // A transmitter interrupt the program raised and nobody has taken yet:
    // since when, and whether the I/O thread keeps a timer for it (state lock).
    std::optional<SteadyClock::time_point> transmit_deferred_since;
    bool batch_timer_set = false;
  };

  // The port, its device opened on first use.
  Port& Probe(int i) QP_REQUIRES(state_mutex_) {
    Port& p = ports_[i];
    if (!p.probed) OpenDevice(i);
    return p;
  }

  [[gnu::noinline]] void OpenDevice(int i) QP_REQUIRES(state_mutex_) {
    Port& p = ports_[i];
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
    if (!p.device) return;
    if (pipe2(p.wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      p.device.reset();
      return;
    }
    p.device->PaceBy(&p.window);
    p.uart = std::make_unique<UartModel>(p.device.get());
    p.thread = std::thread([this, i] { Serve(ports_[i]); });
  }

  // The program writes to the port: inside a section the interrupts it
  // raises are taken when the section ends; otherwise the I/O thread looks at
  // once.
  void Touch(Port& p) QP_REQUIRES(state_mutex_) {
    if (!p.uart) return;
    if (!t_interrupts_off) {
      Signal(p);
      return;
    }
    irq_mutex_.AssertHeld();  // this thread's section
    if (!p.touched) {
      p.touched = true;
      p.events_before_touch = p.device->PollEvents();
    }
    touched_ = true;
  }

  bool RefillDue() const {
    for (const Port& p : ports_) {
      if (p.window.RefillDue()) return true;
    }
    return false;
  }

  // On the program's thread at the end of its section (irq_mutex_ held):
  // catches the UARTs up with what the program did (a byte for a ring with
  // room again, the transmitter for a queued run), runs the handler for what
  // that raised, or leaves a transmitter interrupt for later (kTransmitBatch),
  // and signals the I/O threads whose devices now want more.
  [[gnu::noinline]] void TakeRaisedInterrupts() QP_REQUIRES(irq_mutex_) {
    MutexLock state(state_mutex_);
    std::array<short, 4> events_before{};
    bool refilled = false;
    bool deliver = false;
    for (size_t i = 0; i < ports_.size(); ++i) {
      Port& p = ports_[i];
      if (!p.uart) continue;
      const bool refill = p.window.RefillDue();
      events_before[i] = p.touched ? p.events_before_touch : p.device->PollEvents();
      if (p.touched || refill) p.uart->Poll();
      refilled |= refill;
      deliver |= refill;
      if (!p.touched || !p.uart->IrqLine()) continue;
      if (p.uart->pending_interrupt() != uart::kIirTransmitEmpty) {
        deliver = true;
      } else if (!p.transmit_deferred_since) {
        p.transmit_deferred_since = SteadyClock::now();
        if (!p.batch_timer_set) Signal(p);
      }
    }
    const int ran = deliver ? DeliverLocked(kMaxDeliveriesPerRound) : 0;
    for (Port& p : ports_) p.touched = false;
    touched_ = false;
    SignalWhereWanted(events_before);
    // The bytes came in as the program was about to look: should it look
    // just before and wait, its wait ends at once.
    if (refilled && ran > 0 && options_.wake) options_.wake();
  }

  // Signals the I/O threads whose devices want more of them than they did
  // before (output to write, room to read into). Output waits for a thread
  // whose batch timer runs: it looks within kTransmitBatch anyway, and a
  // flood then leaves in larger writes.
  void SignalWhereWanted(const std::array<short, 4>& events_before) QP_REQUIRES(state_mutex_) {
    for (size_t i = 0; i < ports_.size(); ++i) {
      Port& p = ports_[i];
      if (!p.uart) continue;
      short gained = p.device->PollEvents() & ~events_before[i];
      if (p.batch_timer_set) gained &= ~POLLOUT;
      if (gained) Signal(p);
    }
  }

  // Wakes the port's I/O thread (once until it has looked).
  void Signal(Port& p) {
    if (p.wake_pipe[1] < 0 || p.wake_requested.exchange(true)) return;
    const char c = 0;
    [[maybe_unused]] ssize_t n = write(p.wake_pipe[1], &c, 1);
  }

  uint8_t Requests() const QP_REQUIRES(state_mutex_) {
    uint8_t requests = 0;
    for (int i = 0; i < 4; ++i) {
      if (ports_[i].uart && ports_[i].uart->IrqLine()) requests |= 1 << kComPorts[i].irq;
    }
    return requests;
  }

  // The handler to run now, or none.
  InterruptHandler Deliverable(int* irq) QP_REQUIRES(state_mutex_) {
    *irq = pic_.NextIrq(Requests());
    if (*irq < 0) return {};
    return vectors_[pic::kVectorBase + *irq];
  }

  // Runs the handler while an unmasked interrupt is pending, at most `limit`
  // times; returns how often.
  int DeliverLocked(int limit) QP_REQUIRES(irq_mutex_, state_mutex_) {
    int ran = 0;
    for (; ran < limit && !stop_; ++ran) {
      int irq;
      const InterruptHandler handler = Deliverable(&irq);
      if (!handler) break;
      pic_.Acknowledge(irq);
      t_in_handler = true;
      handler();
      t_in_handler = false;
      for (Port& p : ports_) {
        if (p.uart && !p.uart->IrqLine()) p.transmit_deferred_since.reset();
      }
    }
    return ran;
  }

  // On an I/O thread: runs the handler while an unmasked interrupt is
  // pending, letting the program in between runs; returns how often it ran.
  int Deliver() {
    int ran = 0;
    for (int n = 0; n < kMaxDeliveriesPerRound && !stop_; ++n) {
      int irq;
      {
        MutexLock state(state_mutex_);
        if (!Deliverable(&irq)) break;
      }
      InterruptsOffLock interrupts_off(irq_mutex_);
      MutexLock state(state_mutex_);
      if (DeliverLocked(1) == 0) break;
      ++ran;
    }
    return ran;
  }

  void Serve(Port& p) {
    using Clock = std::chrono::steady_clock;
    int sample_ms = -1;  // the device's sampling period, looked at each round
    auto next_sample = Clock::now();
    bool again = false;  // look at the device again without waiting
    // When a transmitter interrupt the program left is due to be taken here.
    std::optional<Clock::time_point> batch_end;
    while (!stop_) {
      pollfd fds[2] = {{-1, 0, 0}, {p.wake_pipe[0], POLLIN, 0}};
      {
        MutexLock state(state_mutex_);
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
      if (batch_end) {
        const int64_t left = std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(*batch_end - Clock::now())
                   .count());
        timeout_us = timeout_us < 0 ? left : std::min(timeout_us, left);
      }
      if (again) timeout_us = 0;
      again = false;
      const timespec ts{static_cast<time_t>(timeout_us / 1000000),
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
      bool deliver = true;
      {
        MutexLock state(state_mutex_);
        const ModemLines before = p.device->Lines();
        if (fds[0].revents) p.device->Service(fds[0].revents);
        const auto now = Clock::now();
        if (sample_ms >= 0 && now >= next_sample) {
          p.device->Sample();
          next_sample = now + std::chrono::milliseconds(sample_ms);
        }
        const bool transmit_held = p.uart->transmit_holding_full();
        p.uart->Poll();
        lines_changed = !(p.device->Lines() == before);
        // The device took the byte the transmitter held: the program may be
        // waiting for the room that makes, so its interrupt is not left over.
        if (transmit_held && !p.uart->transmit_holding_full()) p.transmit_deferred_since.reset();
        batch_end.reset();
        if (p.transmit_deferred_since && p.uart->pending_interrupt() == uart::kIirTransmitEmpty &&
            now < *p.transmit_deferred_since + kTransmitBatch) {
          batch_end = *p.transmit_deferred_since + kTransmitBatch;
          deliver = false;
        }
        p.batch_timer_set = batch_end.has_value();
      }
      const int ran = deliver ? Deliver() : 0;
      if (ran == kMaxDeliveriesPerRound) again = true;
      if ((ran > 0 || lines_changed) && options_.wake) options_.wake();
    }
  }

  HostPortIoOptions options_;
  InterruptLock irq_mutex_;  // "interrupts off"
  Mutex state_mutex_;        // registers, PIC, vectors, devices
  std::atomic<bool> stop_{false};
  // Some port touched in the current section.
  bool touched_ QP_GUARDED_BY(irq_mutex_) = false;
  PicModel pic_ QP_GUARDED_BY(state_mutex_);
  std::array<InterruptHandler, 256> vectors_ QP_GUARDED_BY(state_mutex_);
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
