// One line of the virtual modem: the Unix-socket line a program opens as its
// COM port (modem_line.h protocol), the Hayes interpreter with its own
// S-registers, and the call on it. VirtualModem (modem.h) owns the TCP
// listener and hands each admitted caller to a free line. Bounded buffers: a
// side is not read while the buffer towards the other side is full.
//
// Call states (CallState) and what moves them:
//   kIdle      --a caller is handed to the line (Ring)----------> kRinging
//   kIdle      --ATD host:port (Dial)----------------------------> kDialing
//   kRinging   --ATA, S0 rings, --auto-answer (Answer)-----------> kConnected
//   kRinging   --ATZ, ATH0, DTR drops (HangUp)-------------------> kRinging (rings on)
//   kRinging   --caller leaves (OnCallReadable)------------------> kIdle (caller-left)
//   kRinging   --ring limit reached (OnTimers)-------------------> kIdle (unanswered)
//   kRinging   --no program opened the line in kUnattendedRing (OnTimers)
//                                                   ------------> kIdle (unanswered)
//   kDialing   --connect completes (OnDialDone)------------------> kConnected
//   kDialing   --refused, time-out, a byte from the line---------> kIdle (BUSY/NO CARRIER)
//   kConnected --remote closes (OnCallReadable)------------------> kIdle (NO CARRIER)
//   kConnected --no byte either way for the idle limit, or the call
//                limit reached (OnTimers)-------------------------> kIdle (NO CARRIER)
//   kConnected --DTR drops with &D2, ATH, ATZ (HangUp)-----------> kIdle
//   kDialing   --DTR drops with &D2 (HangUp)---------------------> kIdle
// While kConnected the line is in data mode, or in command mode after the
// "+++" escape (EnterCommandMode); ATO returns to data mode (GoOnline).
// Carrier (DCD) is on exactly in kConnected (always with &C0). ATH1 takes
// the line off hook (SetOffHook): it takes no caller until ATH0, ATZ or DTR
// dropping.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "comms/recording.h"
#include "platform/serial/modem_line.h"
#include "vmodem/call_log.h"
#include "vmodem/hayes.h"
#include "vmodem/modem_clock.h"
#include "vmodem/telnet.h"

namespace qp::vmodem {

// What every line of a modem shares.
struct LineSettings {
  std::string connect_text;  // after "CONNECT "; empty: the line's DTE speed
  bool telnet = false;
  bool auto_answer = false;
  std::chrono::seconds ring_limit{120};
  std::chrono::seconds idle_limit{600};   // an answered call with no byte either way; 0: off
  std::chrono::seconds call_limit{0};     // the longest answered call; 0: off
  std::string record_dir;                 // empty: no recordings
  uint64_t record_limit_bytes = 1 << 20;  // of one call's recording; 0: no limit
  // The phone book of ATD: PhoneBookKey(number) -> HOST:PORT.
  std::map<std::string, std::string> phone_book;
};

// A dialled number as the phone book files it: its digits, letters (upper
// case), "*" and "#"; "555-1234" and "555 1234" are one number.
std::string PhoneBookKey(std::string_view number);

// A caller rings a line no program has open for at most this long (or the
// ring limit, if shorter): a hub's program that is about to start opens it
// well within it, and silent callers cannot hold such lines for the ring limit.
inline constexpr std::chrono::seconds kUnattendedRing{30};
// Recordings kept in the recordings directory: beyond it the oldest go.
inline constexpr size_t kMaxRecordings = 1000;

// What a line tells its modem.
class LineEvents {
 public:
  virtual ~LineEvents() = default;
  virtual void CallEnded(const CallRecord& record) = 0;
  virtual void LineStateChanged() = 0;
};

// Removes the oldest recordings (*.call) of dir beyond the newest `keep`.
void PruneRecordings(const std::string& dir, size_t keep);

class LineModem final : public ModemActions {
 public:
  // Each line takes this many entries of the modem's poll set (AddPollFds).
  static constexpr size_t kPollFds = 3;

  // REQUIRES: settings, clock and events outlive the line.
  LineModem(std::string path, const LineSettings& settings, ModemClock& clock, LineEvents& events);
  ~LineModem() override;
  LineModem(const LineModem&) = delete;
  LineModem& operator=(const LineModem&) = delete;

  // Creates the line socket (mode 0660); false with a message on standard error.
  bool Open();

  // Free for a caller: no call, not ringing, not off hook.
  bool free() const { return call_ == CallState::kIdle && !off_hook_; }
  // A program has the line open with DTR up.
  bool program_ready() const { return line_fd_ >= 0 && dtr_; }
  const std::string& path() const { return path_; }
  // "idle", "ringing", "dialling", "call", "off-hook"; with "/open" while a
  // program holds the line.
  std::string StateName() const;

  // Hands an accepted caller to the line, which starts ringing and owns fd.
  // `address_key` is what the per-address limits count it under.
  // REQUIRES: free().
  void Ring(int fd, std::string peer, ModemClock::WallTime start, std::string address_key = {});
  // The address key of the caller ringing or connected on the line; empty
  // when the line is free or made the call itself.
  const std::string& caller_key() const { return caller_key_; }

  // Fills fds[0..kPollFds) and lowers *timeout_ms to the next timer.
  void AddPollFds(pollfd* fds, ModemClock::TimePoint now, int* timeout_ms) const;
  // Handles what poll reported for the entries AddPollFds filled.
  void HandlePoll(const pollfd* fds);
  // Runs the timers that are due.
  void OnTimers(ModemClock::TimePoint now);
  // Ends the call the modem is shutting down on.
  void Shutdown();

  // ModemActions
  bool Answer() override;
  bool Dial(std::string_view target) override;
  bool GoOnline() override;
  void HangUp() override;
  void SetOffHook(bool off_hook) override;

 private:
  using TimePoint = ModemClock::TimePoint;
  enum class CallState { kIdle, kRinging, kDialing, kConnected };

  // Encoded bytes on their way out, with what was already written.
  struct Outgoing {
    std::string bytes;
    size_t sent = 0;
    size_t pending() const { return bytes.size() - sent; }
    void Compact();
  };

  // What the call log and the recording need of the current call.
  struct CallInfo {
    bool logged = false;  // a record is written when the call ends
    ModemClock::WallTime start;
    TimePoint started;
    uint64_t bytes_from_caller = 0;
    uint64_t bytes_to_caller = 0;
    std::unique_ptr<comms::RecordingWriter> recording;
    uint16_t recorded_status = 0;  // DCD and RI as last recorded
    TimePoint answered;            // kConnected since
    TimePoint last_byte;           // the last byte either way on the call
    bool program_seen = false;     // a program had the line open while it rang
  };

  void OnLineAccept();
  void OnLineReadable();
  void OnLineClosed();
  void OnCallReadable();
  void OnDialDone();
  void LineByte(uint8_t byte, TimePoint now);
  void LineFrame(uint8_t frame, uint16_t value);
  void Connected();
  void EndCall(ResultCode result, const char* why, EndedBy by);
  void CloseCall(EndedBy by);
  void EnterCommandMode();
  bool FlushCall();
  bool RoomTowardsTarget() const;
  double CallSeconds() const;

  // Output towards the program: results and echo are dropped when no program
  // is on the line or its buffer is full; call data waits for the next one.
  void SayResult(ResultCode code, std::string_view text = {});
  void ToLineText(std::string_view text);
  void ToLineData(std::string_view data);
  void UpdateStatus();
  void RecordSignal(std::string_view name, long value);
  uint16_t Status() const;
  std::string ConnectText() const;
  int SpeedBps() const;
  bool CarrierOn() const;
  // When the ringing call is disconnected: the ring limit, or sooner on a
  // line no program has opened since the ring began (kUnattendedRing).
  TimePoint RingDeadline() const;
  bool InDataMode() const { return call_ == CallState::kConnected && data_mode_; }

  std::string path_;
  const LineSettings& settings_;
  ModemClock& clock_;
  LineEvents& events_;
  HayesInterpreter hayes_{this};
  TelnetCodec telnet_;

  int line_listen_fd_ = -1;
  ino_t line_inode_ = 0;
  int line_fd_ = -1;
  int call_fd_ = -1;

  CallState call_ = CallState::kIdle;
  bool data_mode_ = false;
  bool off_hook_ = false;
  std::string peer_;
  std::string caller_key_;
  CallInfo info_;
  TimePoint next_ring_;
  TimePoint ring_deadline_;
  bool ring_indicator_ = false;
  TimePoint ring_indicator_off_;
  TimePoint dial_deadline_;

  // The line's signals as the program last set them (kept while no program
  // is on the line).
  bool dtr_ = false;
  bool rts_ = false;
  uint16_t divisor_ = 0;
  serial::line::Decoder line_decoder_;

  // While the interpreter runs a command line, results the modem says and
  // status changes wait here, so the echo of the command comes first.
  bool in_command_ = false;
  std::string deferred_results_;

  Outgoing to_line_;
  serial::line::Decoder to_line_sent_;  // tracks unit boundaries of what was sent
  uint16_t status_sent_ = 0;
  bool status_dirty_ = false;
  Outgoing to_tcp_;

  // "+++" escape: escape characters seen in a row, and times.
  int escape_count_ = 0;
  TimePoint last_line_data_;
  TimePoint escape_at_;
};

}  // namespace qp::vmodem
