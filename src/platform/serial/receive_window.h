// Pacing of received bytes toward a driver's receive ring. A host line
// delivers far faster than a UART's bit rate, so a flood would overrun a ring
// that the program empties at its own pace. The driver reports its ring (its
// size, just emptied) and the running count of bytes it has taken out; a byte
// is presented to the UART only while the bytes presented since the report
// and not yet taken out leave a slot free. Once the ring has filled, the next
// run waits until a quarter of it is free again, so that the handler moves
// bytes in runs rather than one per read. Without a reported ring there is no
// limit: a driver that reads the receive buffer itself loses nothing, as the
// UART holds the next byte until then.
//
// Threads: Reset, MayPresent and Presented run under the port I/O's state
// lock; Removed and RefillDue on the program's thread without it. The
// held-back flag and the removal count are a Dekker pair (each side writes its
// own, then reads the other's, sequentially consistent), so a ring that the
// program empties while the device is being held back is noticed by at least
// one of the two sides.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace qp::serial {

class ReceiveWindow final {
 public:
  // A ring of `slots` bytes, just emptied; `in_flight` bytes presented
  // already (the one in the UART's receive buffer) will go into it.
  void Reset(int slots, int in_flight) {
    removed_.store(0);
    presented_.store(static_cast<uint32_t>(in_flight), std::memory_order_relaxed);
    held_back_.store(false);
    slots_.store(std::max(slots, 0), std::memory_order_relaxed);
  }
  // The driver has taken `total` bytes out of its ring (read, flushed or
  // dropped) since it reported the ring.
  void Removed(uint32_t total) { removed_.store(total); }

  // Whether the device may hand the UART one more byte now; false holds the
  // device back until RefillDue.
  bool MayPresent() {
    const int slots = slots_.load(std::memory_order_relaxed);
    if (slots == 0) return true;
    const int refill = RefillSlots(slots);
    if (held_back_.load()) {
      if (Room(slots) < refill) return false;
      held_back_.store(false);
      return true;
    }
    if (Room(slots) > 0) return true;
    held_back_.store(true);
    // The program may have emptied its ring between the two looks.
    if (Room(slots) < refill) return false;
    held_back_.store(false);
    return true;
  }
  void Presented() {
    presented_.store(presented_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Held back, and room enough now for the next run.
  bool RefillDue() const {
    if (!held_back_.load()) return false;
    const int slots = slots_.load(std::memory_order_relaxed);
    return Room(slots) >= RefillSlots(slots);
  }

 private:
  static int RefillSlots(int slots) { return std::max(1, slots / 4); }
  // Free slots not yet promised to a presented byte.
  int Room(int slots) const {
    const uint32_t in_ring = presented_.load(std::memory_order_relaxed) - removed_.load();
    return slots - static_cast<int>(in_ring);
  }

  std::atomic<int> slots_{0};  // 0: no ring reported, no limit
  std::atomic<uint32_t> presented_{0};
  std::atomic<uint32_t> removed_{0};
  std::atomic<bool> held_back_{false};
};

}  // namespace qp::serial
