/*
 * Turns register accesses into calls on the device, and the device's state into register bits and
 * a pending interrupt. One-byte receive and transmit buffers, each with a full flag, sit between
 * the two sides. Reads can have side effects: reading data refills the buffer, and reading the
 * status registers clears latched bits. Modem control and line setting changes are first marked as
 * held, then delivered once the transmit buffer no longer holds an earlier byte. Poll() picks up
 * what changed on the device's side.
 */
#include "platform/serial/uart_model.h"

namespace qp::serial {

using namespace uart;

UartModel::UartModel(Device* device) : device_(device) {
  // This first sample is the baseline, so lines already on at attach set no delta bits.
  lines_ = device_->Lines();
  if (device_->InitialDtr()) mcr_ |= kMcrDtr;
  FillReceiveBuffer();
}

uint8_t UartModel::PendingIir() const {
  // The order of the tests is the priority. With a received byte and an empty THR both pending and
  // enabled, IIR shows 0x04 first, and 0x02 once no byte is waiting.
  if ((ier_ & kIerLineStatus) && lsr_errors_) return kIirLineStatus;
  if ((ier_ & kIerReceived) && rbr_full_) return kIirReceived;
  if ((ier_ & kIerTransmitEmpty) && thre_interrupt_) return kIirTransmitEmpty;
  if ((ier_ & kIerModemStatus) && msr_deltas_) return kIirModemStatus;
  return kIirNone;
}

uint8_t UartModel::Read(int offset) {
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kData: {
      if (dlab) return divisor_ & 0xFF;
      // Saved before the refill, which may overwrite rbr_; reading an empty buffer returns the
      // previous byte again.
      const uint8_t value = rbr_;
      rbr_full_ = false;
      FillReceiveBuffer();
      return value;
    }
    case kIer:
      if (dlab) return divisor_ >> 8;
      return ier_;
    case kIir: {
      const uint8_t id = PendingIir();
      // Cleared only when it is the cause reported, so a THR-empty interrupt hidden by a higher
      // one is not lost.
      if (id == kIirTransmitEmpty) thre_interrupt_ = false;
      return id | (fifo_enabled_ ? kIirFifoBits : 0);
    }
    case kLcr:
      return lcr_;
    case kMcr:
      return mcr_;
    case kLsr: {
      uint8_t value = lsr_errors_;
      if (rbr_full_) value |= kLsrDataReady;
      if (!thr_full_) value |= kLsrThrEmpty | kLsrTransmitterEmpty;
      lsr_errors_ = 0;
      return value;
    }
    case kMsr: {
      // Sampling first makes the delta bits and the levels below describe the same moment.
      SampleLines();
      uint8_t value = msr_deltas_;
      if (lines_.cts) value |= kMsrCts;
      if (lines_.dsr) value |= kMsrDsr;
      if (lines_.ri) value |= kMsrRi;
      if (lines_.dcd) value |= kMsrDcd;
      msr_deltas_ = 0;
      return value;
    }
    case kScratch:
      return scratch_;
    default:
      return 0xFF;
  }
}

void UartModel::Write(int offset, uint8_t value) {
  const bool dlab = (lcr_ & kLcrDlab) != 0;
  switch (offset) {
    case kData:
      if (dlab) {
        divisor_ = (divisor_ & 0xFF00) | value;
        return;
      }
      // Writing a full THR overwrites the byte not yet sent, as on the chip;
      // a change held back for that byte then takes effect before the new one.
      if (thr_full_) DeliverHeldChanges();
      thr_ = value;
      thr_full_ = true;
      // This must come before TryTransmit(): a ready device takes the byte at once, which sets the
      // latch again.
      thre_interrupt_ = false;
      TryTransmit();
      return;
    case kIer:
      if (dlab) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
        return;
      }
      ier_ = value & 0x0F;
      // Enabling the THR-empty interrupt while THR is empty raises it.
      if ((ier_ & kIerTransmitEmpty) && !thr_full_) thre_interrupt_ = true;
      return;
    case kIir:  // FCR
      fifo_enabled_ = (value & 0x01) != 0;
      return;
    case kLcr:
      lcr_ = value;
      // Settings are passed on only with DLAB off, which keeps a half-written divisor from the
      // device. Writing LCR 0x83, data 0x03, IER 0x00, then LCR 0x03 gets here once, with divisor
      // 3.
      if (!(lcr_ & kLcrDlab)) NotifyLineSettings();
      return;
    case kMcr: {
      const uint8_t before = mcr_;
      mcr_ = value & 0x1F;
      // Changes in other bits stay in the model: going from 0x01 to 0x09 turns on OUT2 only, and
      // the device hears nothing.
      if ((before ^ mcr_) & (kMcrDtr | kMcrRts)) {
        modem_control_held_ = true;
        DeliverChangesInOrder();
      }
      return;
    }
    case kScratch:
      scratch_ = value;
      return;
    default:  // LSR and MSR are read-only
      return;
  }
}

void UartModel::Poll() {
  FillReceiveBuffer();
  TryTransmit();
  SampleLines();
}

void UartModel::SignalLineError(uint8_t lsr_bits) { lsr_errors_ |= lsr_bits & kLsrErrors; }

void UartModel::FillReceiveBuffer() {
  if (rbr_full_) return;
  if (auto byte = device_->TakeReceivedByte()) {
    rbr_ = *byte;
    rbr_full_ = true;
  }
}

void UartModel::TryTransmit() {
  if (!thr_full_ || !device_->TransmitReady()) return;
  device_->TransmitByte(thr_);
  thr_full_ = false;
  thre_interrupt_ = true;
  DeliverHeldChanges();
}

void UartModel::DeliverChangesInOrder() {
  TryTransmit();
  // If the device refuses the byte, the held flags stay set until it is taken or overwritten.
  if (!thr_full_) DeliverHeldChanges();
}

void UartModel::DeliverHeldChanges() {
  if (modem_control_held_) {
    modem_control_held_ = false;
    // The state is read at delivery, so several MCR writes made behind a blocked byte reach the
    // device as one call with the last values.
    device_->ModemControlChanged(dtr(), rts());
  }
  if (line_settings_held_) {
    line_settings_held_ = false;
    const LineSettings now{divisor_, static_cast<uint8_t>(lcr_ & ~kLcrDlab)};
    // Rewriting the same settings is not reported again.
    if (now == notified_) return;
    notified_ = now;
    device_->LineSettingsChanged(now);
  }
}

void UartModel::SampleLines() {
  const ModemLines now = device_->Lines();
  if (now.cts != lines_.cts) msr_deltas_ |= kMsrDeltaCts;
  if (now.dsr != lines_.dsr) msr_deltas_ |= kMsrDeltaDsr;
  // Unlike the other lines, RI sets its bit only when going from on to off.
  if (lines_.ri && !now.ri) msr_deltas_ |= kMsrTrailingRi;
  if (now.dcd != lines_.dcd) msr_deltas_ |= kMsrDeltaDcd;
  // The new baseline makes each change count once; its delta bit stays latched until MSR is read,
  // even if the line has returned to its old level.
  lines_ = now;
}

void UartModel::NotifyLineSettings() {
  line_settings_held_ = true;
  DeliverChangesInOrder();
}

}  // namespace qp::serial
