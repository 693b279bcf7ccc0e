// qpmodem's modem: a TCP listener whose incoming connections are calls, the
// Unix-socket line a program opens as its COM port (modem_line.h protocol),
// and the Hayes interpreter between them. One poll loop, bounded buffers:
// a side is not read while the buffer towards the other side is full.
//
// Call states (CallState) and what moves them:
//   kIdle      --TCP connection arrives (OnIncoming)-------------> kRinging
//   kIdle      --ATD host:port (Dial)----------------------------> kDialing
//   kRinging   --ATA, S0 rings, --auto-answer (Answer)-----------> kConnected
//   kRinging   --caller leaves (OnCallReadable)------------------> kIdle
//   kDialing   --connect completes (OnDialDone)------------------> kConnected
//   kDialing   --refused, time-out, a byte from the line---------> kIdle (BUSY/NO CARRIER)
//   kConnected --remote closes (OnCallReadable)------------------> kIdle (NO CARRIER)
//   kConnected --DTR drops with &D2, ATH, ATZ (HangUp)-----------> kIdle
// While kConnected the line is in data mode, or in command mode after the
// "+++" escape (EnterCommandMode); ATO returns to data mode (GoOnline).
// Carrier (DCD) is on exactly in kConnected (always with &C0).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/serial/modem_line.h"
#include "vmodem/hayes.h"
#include "vmodem/telnet.h"

namespace qp::vmodem {

struct ModemOptions {
  std::string listen_host = "127.0.0.1";
  std::string listen_port = "0";
  std::string line_path;
  std::string connect_text;  // after "CONNECT "; empty: the line's DTE speed
  bool telnet = false;
  bool auto_answer = false;
};

class VirtualModem final : public ModemActions {
 public:
  explicit VirtualModem(ModemOptions options);
  ~VirtualModem() override;
  VirtualModem(const VirtualModem&) = delete;
  VirtualModem& operator=(const VirtualModem&) = delete;

  // Opens the TCP listener and creates the line socket (mode 0660); false
  // with a message on standard error.
  bool Start();
  // Serves calls and the line until stop_fd becomes readable.
  void Run(int stop_fd);
  int bound_port() const { return bound_port_; }

  // ModemActions
  bool Answer() override;
  bool Dial(std::string_view target) override;
  bool GoOnline() override;
  void HangUp() override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class CallState { kIdle, kRinging, kDialing, kConnected };

  // Encoded bytes on their way out, with what was already written.
  struct Outgoing {
    std::string bytes;
    size_t sent = 0;
    size_t pending() const { return bytes.size() - sent; }
    void Compact();
  };

  void OnIncoming();
  void OnLineAccept();
  void OnLineReadable();
  void OnLineClosed();
  void OnCallReadable(short revents);
  void OnDialDone();
  void OnTimers(Clock::time_point now);
  void LineByte(uint8_t byte, Clock::time_point now);
  void LineFrame(uint8_t frame, uint16_t value);
  void Connected();
  void EndCall(ResultCode result, const char* why);
  void CloseCall();
  void EnterCommandMode();

  // Output towards the program: results and echo are dropped when no program
  // is on the line or its buffer is full; call data waits for the next one.
  void SayResult(ResultCode code, std::string_view text = {});
  void ToLineText(std::string_view text);
  void ToLineData(std::string_view data);
  void UpdateStatus();
  uint16_t Status() const;
  std::string ConnectText() const;
  bool CarrierOn() const;
  bool InDataMode() const { return call_ == CallState::kConnected && data_mode_; }

  ModemOptions options_;
  HayesInterpreter hayes_{this};
  TelnetCodec telnet_;

  int listen_fd_ = -1;
  int bound_port_ = 0;
  int line_listen_fd_ = -1;
  ino_t line_inode_ = 0;
  int line_fd_ = -1;
  int call_fd_ = -1;

  CallState call_ = CallState::kIdle;
  bool data_mode_ = false;
  std::string peer_;
  int rings_ = 0;
  Clock::time_point next_ring_;
  bool ring_indicator_ = false;
  Clock::time_point ring_indicator_off_;
  Clock::time_point dial_deadline_;

  // The line's signals as the program last set them (kept while no program
  // is on the line).
  bool dtr_ = false;
  bool rts_ = false;
  uint16_t divisor_ = 0;
  serial::line::Decoder line_decoder_;

  Outgoing to_line_;
  serial::line::Decoder to_line_sent_;  // tracks unit boundaries of what was sent
  uint16_t status_sent_ = 0;
  bool status_dirty_ = false;
  Outgoing to_tcp_;

  // "+++" escape: escape characters seen in a row, and times.
  int escape_count_ = 0;
  Clock::time_point last_line_data_;
  Clock::time_point escape_at_;
};

}  // namespace qp::vmodem
