/*
 * Port accesses go to the PIC model or to the UART that owns the port, and simulated time enters
 * through AdvanceTo; both can end in Deliver, which runs the installed handler. IRQ requests are
 * recomputed from the UARTs each time, so a condition the handler has cleared drops out by itself.
 */
#include "platform/serial/simulated_port_io.h"

#include "platform/serial/registers.h"

namespace qp::serial {

namespace {
// A handler that leaves its condition pending and still sends EOI would be
// called forever; past this many back-to-back deliveries the rest waits for
// the next event.
constexpr int kMaxBackToBackDeliveries = 100000;
}  // namespace

SimulatedPortIo::SimulatedPortIo() = default;

// The clock's hooks share ownership of this flag, so they can still test it once the object is
// gone.
SimulatedPortIo::~SimulatedPortIo() { *alive_ = false; }

void SimulatedPortIo::Attach(int com, Device* device) {
  const int i = com - 1;
  if (i < 0 || i >= 4) return;
  devices_[i] = device;
  uarts_[i].reset();
  if (device) {
    device->Tick(now_ms_);
    uarts_[i] = std::make_unique<UartModel>(device);
  }
}

void SimulatedPortIo::AdvanceTo(int64_t elapsed_ms) {
  // An earlier time never moves the clock back, but devices and UARTs still catch up, which Settle
  // relies on.
  if (elapsed_ms > now_ms_) now_ms_ = elapsed_ms;
  for (int i = 0; i < 4; ++i) {
    if (!uarts_[i]) continue;
    devices_[i]->Tick(now_ms_);
    uarts_[i]->Poll();
  }
  Deliver();
}

std::optional<int64_t> SimulatedPortIo::NextEventMs() const {
  std::optional<int64_t> next;
  for (int i = 0; i < 4; ++i) {
    if (!uarts_[i]) continue;
    const std::optional<int64_t> at = devices_[i]->NextEventMs();
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

uint8_t SimulatedPortIo::In(uint16_t port) {
  if (port == pic::kCommandPort || port == pic::kMaskPort) {
    pic_.set_requests(IrqRequests());
    return pic_.Read(port);
  }
  const int i = ComIndexOf(port);
  if (i < 0 || !uarts_[i]) return 0xFF;
  const uint8_t value = uarts_[i]->Read(port - kComPorts[i].base);
  // The value is taken first because the handler may access the same UART's registers.
  Deliver();
  return value;
}

void SimulatedPortIo::Out(uint16_t port, uint8_t value) {
  if (port == pic::kCommandPort || port == pic::kMaskPort) {
    pic_.Write(port, value);
  } else {
    const int i = ComIndexOf(port);
    if (i < 0 || !uarts_[i]) return;
    uarts_[i]->Write(port - kComPorts[i].base, value);
  }
  Deliver();
}

void SimulatedPortIo::SetVector(uint8_t vector, InterruptHandler handler) {
  vectors_[vector] = std::move(handler);
}

void SimulatedPortIo::EnableInterrupts() {
  interrupts_enabled_ = true;
  Deliver();
}

uint8_t SimulatedPortIo::IrqRequests() const {
  uint8_t requests = 0;
  for (int i = 0; i < 4; ++i) {
    // COM1 on IRQ 4 sets 10 hex; ports sharing an IRQ merge into one bit.
    if (uarts_[i] && uarts_[i]->IrqLine()) requests |= 1 << kComPorts[i].irq;
  }
  return requests;
}

void SimulatedPortIo::Deliver() {
  // in_handler_ prevents nesting even if the handler calls EnableInterrupts; the loop picks up
  // what became pending meanwhile.
  if (!interrupts_enabled_ || in_handler_) return;
  for (int n = 0; n < kMaxBackToBackDeliveries; ++n) {
    const int irq = pic_.NextIrq(IrqRequests());
    if (irq < 0) return;
    // A copy, so the handler can replace its own vector while running.
    InterruptHandler handler = vectors_[pic::kVectorBase + irq];
    if (!handler) return;  // nobody listens: the request stays pending
    pic_.Acknowledge(irq);
    in_handler_ = true;
    interrupts_enabled_ = false;  // the CPU clears IF on entry, IRET restores it
    ++handler_runs_;
    handler();
    interrupts_enabled_ = true;
    in_handler_ = false;
  }
}

}  // namespace qp::serial
