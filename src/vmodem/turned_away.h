// The tally of callers the modem turns away (busy, limited, refused) and of
// callers gone before the answer (caller-left, unanswered), so that
// a flood of connections writes a bounded amount of log: per address (an IPv4
// address or an IPv6 /64), outcome and who ended the call, the first
// connection of an interval is logged as it comes and the rest are summed
// into one summary when the interval ends (count, first and last time, bytes
// of busy text sent). Only an unanswered call can end more than one way (the
// ring limit, or a line no program opened, or the hub hanging up), so an
// address has at most one summary per outcome and interval but for those.
// Immediate lines are further held to a few a second across all addresses,
// and at most kMaxEntries tallies are kept: connections from addresses beyond
// that are summed under "other addresses".
//
// Worst case under any flood: kImmediatePerSecond lines a second, plus one
// summary per tally per interval (kMaxEntries plus the few "other addresses"
// tallies, one per outcome and ending, per 60 s), each as a
// call-log line (about 260 bytes) and a standard-error line (about 130).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "vmodem/call_log.h"
#include "vmodem/modem_clock.h"

namespace qp::vmodem {

class TurnedAwayLog final {
 public:
  static constexpr size_t kMaxEntries = 512;
  static constexpr int kImmediatePerSecond = 8;
  static constexpr const char* kOtherAddresses = "other addresses";

  explicit TurnedAwayLog(std::chrono::seconds interval = std::chrono::seconds(60))
      : interval_(interval) {}

  // A summary due: the call-log record and the standard-error text.
  struct Summary {
    CallRecord record;
    std::string text;
  };

  // A turned-away connection from the address `key_text` (AddressKeyText),
  // told as `what` ("no line free, sent the busy text"). True when it is to
  // be logged on its own now; false when it was summed for later.
  bool Take(const std::string& key_text, const CallRecord& record, const std::string& what,
            ModemClock::TimePoint now);
  // The summaries whose interval has ended by `now` (all of them when
  // `all`, at shutdown), oldest first; their tallies are dropped.
  std::vector<Summary> Due(ModemClock::TimePoint now, bool all = false);
  // When the next interval ends; time_point::max() when none is open.
  ModemClock::TimePoint NextDue() const;
  size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    ModemClock::TimePoint ends;
    std::string what;
    uint64_t count = 0;  // summed, not logged yet
    ModemClock::WallTime first;
    ModemClock::WallTime last;
    uint64_t bytes_from_caller = 0;
    uint64_t bytes_to_caller = 0;
  };

  std::chrono::seconds interval_;
  // (address, outcome, ended_by)
  using Key = std::tuple<std::string, CallOutcome, EndedBy>;
  std::map<Key, Entry> entries_;
  ModemClock::TimePoint second_start_;
  int immediate_in_second_ = 0;
};

}  // namespace qp::vmodem
