// Model of the master 8259 interrupt controller of a PC as the serial driver
// uses it: the mask register (IMR, port 21 hex), the command port (20 hex:
// end of interrupt, OCW3 register select) and the in-service bits. Request
// lines are levels given by the owner on each query; an IRQ is delivered when
// requested, unmasked and nothing of equal or higher priority is in service,
// so a condition still pending after EOI is delivered again.
#pragma once

#include <cstdint>

#include "platform/serial/registers.h"

namespace qp::serial {

class PicModel final {
 public:
  uint8_t Read(uint16_t port) const;
  void Write(uint16_t port, uint8_t value);

  // The IRQ to deliver for the request lines (bit n = IRQ n), or -1.
  int NextIrq(uint8_t requests) const;
  // Delivery of an IRQ: it is in service until an end of interrupt.
  void Acknowledge(int irq);

  uint8_t mask() const { return mask_; }
  uint8_t in_service() const { return in_service_; }
  // The request lines as last reported by the owner (read through OCW3).
  void set_requests(uint8_t requests) { requests_ = requests; }

 private:
  uint8_t mask_ = pic::kBiosMask;
  uint8_t in_service_ = 0;
  uint8_t requests_ = 0;
  bool read_in_service_ = false;
};

}  // namespace qp::serial
