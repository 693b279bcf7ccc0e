#include "vmodem/turned_away.h"

#include <algorithm>
#include <utility>

namespace qp::vmodem {

bool TurnedAwayLog::Take(const std::string& key_text, const CallRecord& record,
                         const std::string& what, ModemClock::TimePoint now) {
  Key key{key_text, record.outcome, record.ended_by};
  auto it = entries_.find(key);
  if (it == entries_.end() && entries_.size() >= kMaxEntries) {
    std::get<0>(key) = kOtherAddresses;
    it = entries_.find(key);
  }
  if (now - second_start_ >= std::chrono::seconds(1)) {
    second_start_ = now;
    immediate_in_second_ = 0;
  }
  const bool fresh = it == entries_.end();
  if (fresh) {
    Entry entry;
    entry.ends = now + interval_;
    entry.what = what;
    it = entries_.emplace(std::move(key), std::move(entry)).first;
  }
  // The first of an interval from a known address is logged at once, while
  // the second's few immediate lines last.
  if (fresh && std::get<0>(it->first) != kOtherAddresses &&
      immediate_in_second_ < kImmediatePerSecond) {
    ++immediate_in_second_;
    return true;
  }
  Entry& entry = it->second;
  if (entry.count == 0) entry.first = record.start;
  ++entry.count;
  entry.last = record.start;
  entry.bytes_to_caller += record.bytes_to_caller;
  entry.bytes_from_caller += record.bytes_from_caller;
  return false;
}

std::vector<TurnedAwayLog::Summary> TurnedAwayLog::Due(ModemClock::TimePoint now, bool all) {
  std::vector<std::pair<ModemClock::TimePoint, Summary>> due;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (!all && now < entry.ends) {
      ++it;
      continue;
    }
    if (entry.count > 0) {
      const auto& [address, outcome, ended_by] = it->first;
      Summary summary;
      CallRecord& r = summary.record;
      r.start = entry.first;
      r.last = entry.last;
      r.count = entry.count;
      r.peer = address;
      r.bytes_from_caller = entry.bytes_from_caller;
      r.outcome = outcome;
      r.bytes_to_caller = entry.bytes_to_caller;
      r.ended_by = ended_by;
      summary.text = "calls from " + address + ": " + std::to_string(entry.count) + " more " +
                     entry.what +
                     (ended_by == EndedBy::kNoProgram ? " on a line no program opened" : "") +
                     ", from " + Rfc3339(entry.first) + " to " + Rfc3339(entry.last);
      due.emplace_back(entry.ends, std::move(summary));
    }
    it = entries_.erase(it);
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Summary> out;
  out.reserve(due.size());
  for (auto& [ends, summary] : due) out.push_back(std::move(summary));
  return out;
}

ModemClock::TimePoint TurnedAwayLog::NextDue() const {
  ModemClock::TimePoint next = ModemClock::TimePoint::max();
  for (const auto& [key, entry] : entries_) next = std::min(next, entry.ends);
  return next;
}

}  // namespace qp::vmodem
