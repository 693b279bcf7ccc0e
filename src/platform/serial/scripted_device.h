// A device for tests: received bytes and carrier/ring changes scheduled at
// simulated times (the fake clock's elapsed milliseconds), replies sent when
// the program's output ends with a given text, and everything the program did
// captured (bytes sent, DTR/RTS changes with their times, line settings).
// Used behind a SimulatedPortIo, which gives it the time through Tick().
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/device.h"

namespace qp::serial {

class ScriptedDevice final : public Device {
 public:
  struct DtrChange {
    int64_t at_ms;
    bool dtr;
    bool operator==(const DtrChange&) const = default;
  };

  ScriptedDevice();

  // Bytes that arrive at simulated time at_ms (at once when it has passed).
  void ReceiveAt(int64_t at_ms, std::string_view bytes);
  // Bytes that arrive after_ms from now.
  void ReceiveAfter(int64_t after_ms, std::string_view bytes) {
    ReceiveAt(now_ms_ + after_ms, bytes);
  }
  void CarrierAt(int64_t at_ms, bool on);
  void RingAt(int64_t at_ms, bool on);
  // Lines that change now (CTS and DSR start on, DCD and RI off).
  void set_carrier(bool on) { lines_.dcd = on; }
  void set_lines(ModemLines lines) { lines_ = lines; }
  // Whenever what was sent ends with `when_sent`, `reply` arrives delay_ms later.
  void AddReply(std::string_view when_sent, std::string_view reply, int64_t delay_ms = 0);
  // Carrier drops when DTR goes from on to off (a modem that hangs up on DTR).
  void set_hang_up_on_dtr_drop(bool on) { hang_up_on_dtr_drop_ = on; }
  // Makes the device refuse bytes (TransmitReady false) while set.
  void set_transmit_blocked(bool blocked) { transmit_blocked_ = blocked; }
  void set_initial_dtr(bool on) { initial_dtr_ = on; }

  const std::string& sent() const { return sent_; }
  // What was sent since the last call.
  std::string TakeSent();
  const std::vector<DtrChange>& dtr_changes() const { return dtr_changes_; }
  // The bytes sent with the changes of DTR ("<DTR off>") and of the line
  // settings ("<divisor 3>") in the order the device met them.
  const std::string& wire() const { return wire_; }
  bool dtr() const { return dtr_; }
  bool rts() const { return rts_; }
  const LineSettings& line_settings() const { return settings_; }
  ModemLines lines() const { return lines_; }
  int64_t now_ms() const { return now_ms_; }
  // Bytes scheduled or arrived and not yet taken by the UART.
  size_t pending_receive() const;

  // Device
  bool TransmitReady() override { return !transmit_blocked_; }
  void TransmitByte(uint8_t byte) override;
  void ModemControlChanged(bool dtr, bool rts) override;
  void LineSettingsChanged(const LineSettings& settings) override {
    settings_ = settings;
    wire_ += "<divisor " + std::to_string(settings.divisor) + ">";
  }
  std::optional<uint8_t> TakeReceivedByte() override;
  ModemLines Lines() override { return lines_; }
  bool InitialDtr() override { return initial_dtr_; }
  void Tick(int64_t elapsed_ms) override;
  std::optional<int64_t> NextEventMs() const override;

 private:
  struct LineEvent {
    bool ring;  // else carrier
    bool on;
  };
  struct Reply {
    std::string when_sent;
    std::string reply;
    int64_t delay_ms;
  };

  int64_t now_ms_ = 0;
  std::multimap<int64_t, std::string> scheduled_;
  std::multimap<int64_t, LineEvent> line_events_;
  std::deque<uint8_t> arrived_;
  std::vector<Reply> replies_;
  ModemLines lines_;
  std::string sent_;
  std::string wire_;
  size_t taken_sent_ = 0;
  std::vector<DtrChange> dtr_changes_;
  bool dtr_ = false;
  bool rts_ = false;
  bool hang_up_on_dtr_drop_ = false;
  bool transmit_blocked_ = false;
  bool initial_dtr_ = false;
  LineSettings settings_;
};

}  // namespace qp::serial
