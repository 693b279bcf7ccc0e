// qpmodem's front door: the TCP listener whose incoming connections are
// calls, and the lines they ring (line_modem.h). Each caller passes the
// allow list, then the per-address limit, then hunts for a free line in the
// order the lines were given, preferring one whose program has it open with
// DTR up; a caller who finds none gets the busy text. Every connection ends
// as one call-log record. One poll loop serves the listener and all lines.
//
// A caller's way in (OnIncoming):
//   not on the allow list ---------------> closed at once, no text (refused)
//   over its address's limit ------------> busy text, closed (limited)
//   its address has --address-calls calls
//     up or ringing already -------------> busy text, closed (limited)
//   no line free ------------------------> busy text, closed (busy)
//   otherwise ---------------------------> rings the line (LineModem::Ring),
//                                          and counts towards the limit
// Turned-away callers are logged through a tally (turned_away.h), so that a
// flood writes a bounded amount of call log and standard error.
//
// Threads: one. The poll loop (Step) serves the listener, every line and
// the signals (a signalfd), so no state here is shared between threads and
// none carries thread-safety annotations; a second thread that touches the
// modem would need a qp::Mutex (platform/mutex.h) and GUARDED_BY on what it
// shares.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vmodem/admission.h"
#include "vmodem/call_log.h"
#include "vmodem/line_modem.h"
#include "vmodem/modem_clock.h"
#include "vmodem/turned_away.h"

namespace qp::vmodem {

struct ModemOptions {
  std::string listen_host = "127.0.0.1";
  std::string listen_port = "0";
  std::vector<std::string> line_paths;  // the hunt group, in order
  LineSettings line;
  std::string busy_text = "BUSY";
  int address_limit_calls = 6;  // 0: no limit
  int address_limit_seconds = 60;
  int address_calls = 2;    // calls up or ringing from one address at once; 0: no limit
  std::vector<Cidr> allow;  // empty: everyone
  std::string call_log;     // empty: none
};

class VirtualModem final : public LineEvents {
 public:
  // REQUIRES: clock outlives the modem.
  explicit VirtualModem(ModemOptions options, ModemClock& clock = HostModemClock());
  ~VirtualModem() override;
  VirtualModem(const VirtualModem&) = delete;
  VirtualModem& operator=(const VirtualModem&) = delete;

  // Checks the recordings' directory, opens the call log, the TCP listener
  // and the line sockets; false with a message on standard error.
  bool Start();
  // Also polls fd; when it is readable, on_readable runs and the loop ends
  // if it returns false (main uses it for signals).
  void WatchControl(int fd, std::function<bool()> on_readable);
  // Called with a one-line summary whenever calls or line states change.
  void OnStatus(std::function<void(const std::string&)> sink) { status_sink_ = std::move(sink); }

  // Waits up to max_wait_ms (-1: until the next timer or event) and handles
  // what happened. False once the control handler asked to stop.
  bool Step(int max_wait_ms);
  // Steps until the control handler asks to stop, then ends every call.
  void Run();
  // Ends every call (ended by the modem) and writes their records.
  void Shutdown();
  bool ReopenCallLog();

  int bound_port() const { return bound_port_; }
  uint64_t calls() const { return calls_; }
  std::string StatusText() const;

  // LineEvents
  void CallEnded(const CallRecord& record) override;
  void LineStateChanged() override { status_changed_ = true; }

 private:
  // A caller turned away who had sent something: its text is out, and its
  // socket is kept open a little while (reading and discarding) so the text
  // is not lost to a reset.
  struct Departing {
    int fd = -1;
    ModemClock::TimePoint until;
  };
  static constexpr size_t kMaxDeparting = 8;

  void OnIncoming();
  void TurnAway(int fd, CallRecord record, const std::string& key, const char* what,
                bool with_text);
  void WriteTurnedAwaySummaries(ModemClock::TimePoint now, bool all);
  int CallsFrom(const std::string& key) const;
  LineModem* HuntFreeLine();
  void ServeDeparting(const pollfd* fds, size_t count, ModemClock::TimePoint now);

  ModemOptions options_;
  ModemClock& clock_;
  std::vector<std::unique_ptr<LineModem>> lines_;
  AllowList allow_;
  AddressLimiter limiter_;
  CallLog call_log_;
  TurnedAwayLog turned_away_;

  int listen_fd_ = -1;
  int bound_port_ = 0;
  int control_fd_ = -1;
  std::function<bool()> on_control_;
  std::vector<Departing> departing_;
  std::vector<pollfd> fds_;

  uint64_t calls_ = 0;
  bool status_changed_ = true;
  std::string status_sent_;
  std::function<void(const std::string&)> status_sink_;
};

}  // namespace qp::vmodem
