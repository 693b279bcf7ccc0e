/*
 * Keeps the mask and in-service bits that decide which interrupt may be delivered: NextIrq only
 * picks, Acknowledge marks the pick, and an EOI through Write releases it.
 */
#include "platform/serial/pic_model.h"

namespace qp::serial {

uint8_t PicModel::Read(uint16_t port) const {
  if (port == pic::kMaskPort) return mask_;
  return read_in_service_ ? in_service_ : requests_;
}

void PicModel::Write(uint16_t port, uint8_t value) {
  if (port == pic::kMaskPort) {
    mask_ = value;
    return;
  }
  if (value & 0x10) return;      // ICW1: re-initialisation is not modelled
  if ((value & 0x18) == 0x08) {  // OCW3
    // Without bit 1 the earlier selection stays: 0x0B selects in-service, 0x0A requests, 0x08
    // changes nothing.
    if (value & 0x02) read_in_service_ = (value & 0x01) != 0;
    return;
  }
  // OCW2: 0x20 non-specific EOI (highest priority in service), 0x60 | n specific.
  switch (value & 0xE0) {
    case 0x20:
      for (int irq = 0; irq < 8; ++irq) {
        if (in_service_ & (1 << irq)) {
          in_service_ &= ~(1 << irq);
          break;
        }
      }
      break;
    case 0x60:
      in_service_ &= ~(1 << (value & 0x07));
      break;
    default:
      break;
  }
}

// Testing in-service first makes an IRQ block itself and higher numbers: with IRQ 4 in service, 3
// can still be returned.
int PicModel::NextIrq(uint8_t requests) const {
  for (int irq = 0; irq < 8; ++irq) {
    if (in_service_ & (1 << irq)) return -1;
    if ((requests & (1 << irq)) && !(mask_ & (1 << irq))) return irq;
  }
  return -1;
}

void PicModel::Acknowledge(int irq) { in_service_ |= 1 << irq; }

}  // namespace qp::serial
