/*
 * Plays a script against simulated time. Future bytes and line changes wait in two maps keyed by
 * due time, and Tick() moves the due ones into the arrival queue or the modem lines. Bytes the
 * UART transmits are logged and compared with the reply triggers, whose answers are scheduled
 * through the same map as scripted input.
 */
#include "platform/serial/scripted_device.h"

namespace qp::serial {

ScriptedDevice::ScriptedDevice() {
  lines_.cts = true;
  lines_.dsr = true;
}

void ScriptedDevice::ReceiveAt(int64_t at_ms, std::string_view bytes) {
  scheduled_.emplace(at_ms, std::string(bytes));
  // Ticking at the current time releases an entry that is already due: with the time at 500, bytes
  // for 300 have arrived on return.
  Tick(now_ms_);
}

void ScriptedDevice::CarrierAt(int64_t at_ms, bool on) {
  line_events_.emplace(at_ms, LineEvent{false, on});
  Tick(now_ms_);
}

void ScriptedDevice::RingAt(int64_t at_ms, bool on) {
  line_events_.emplace(at_ms, LineEvent{true, on});
  Tick(now_ms_);
}

void ScriptedDevice::AddReply(std::string_view when_sent, std::string_view reply,
                              int64_t delay_ms) {
  replies_.push_back({std::string(when_sent), std::string(reply), delay_ms});
}

std::string ScriptedDevice::TakeSent() {
  // The log is kept whole and only the offset moves, so a reply trigger can still match text that
  // spans two calls.
  std::string out = sent_.substr(taken_sent_);
  taken_sent_ = sent_.size();
  return out;
}

size_t ScriptedDevice::pending_receive() const {
  size_t n = arrived_.size();
  for (const auto& [at, bytes] : scheduled_) n += bytes.size();
  return n;
}

void ScriptedDevice::TransmitByte(uint8_t byte) {
  sent_.push_back(static_cast<char>(byte));
  wire_.push_back(static_cast<char>(byte));
  for (const Reply& r : replies_) {
    // Each matching reply fires, in the order added; one with no delay has arrived before this
    // returns.
    if (std::string_view(sent_).ends_with(r.when_sent)) ReceiveAfter(r.delay_ms, r.reply);
  }
}

void ScriptedDevice::ModemControlChanged(bool dtr, bool rts) {
  if (dtr != dtr_) {
    dtr_changes_.push_back({now_ms_, dtr});
    wire_ += dtr ? "<DTR on>" : "<DTR off>";
    if (!dtr && hang_up_on_dtr_drop_) lines_.dcd = false;
  }
  dtr_ = dtr;
  rts_ = rts;
}

std::optional<uint8_t> ScriptedDevice::TakeReceivedByte() {
  if (arrived_.empty()) return std::nullopt;
  const uint8_t byte = arrived_.front();
  arrived_.pop_front();
  return byte;
}

void ScriptedDevice::Tick(int64_t elapsed_ms) {
  // An earlier time never turns the clock back, but entries already due are still released.
  if (elapsed_ms > now_ms_) now_ms_ = elapsed_ms;
  // Entries with equal times keep their insertion order in a multimap, so bytes scheduled for the
  // same millisecond arrive in the order scheduled.
  while (!scheduled_.empty() && scheduled_.begin()->first <= now_ms_) {
    for (char c : scheduled_.begin()->second) arrived_.push_back(static_cast<uint8_t>(c));
    scheduled_.erase(scheduled_.begin());
  }
  while (!line_events_.empty() && line_events_.begin()->first <= now_ms_) {
    const LineEvent e = line_events_.begin()->second;
    (e.ring ? lines_.ri : lines_.dcd) = e.on;
    line_events_.erase(line_events_.begin());
  }
}

std::optional<int64_t> ScriptedDevice::NextEventMs() const {
  std::optional<int64_t> next;
  if (!scheduled_.empty()) next = scheduled_.begin()->first;
  if (!line_events_.empty() && (!next || line_events_.begin()->first < *next)) {
    next = line_events_.begin()->first;
  }
  return next;
}

}  // namespace qp::serial
