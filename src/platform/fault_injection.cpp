/*
 * Counts file operations per kind and in total, and decides at each one whether it proceeds, fails
 * or ends the process. FailNth and CrashAt turn a distance from now into an absolute counter
 * value, which Check compares after counting the operation. LoadFromEnvironment arms the same
 * state from text. One mutex guards it all, so threads share a single sequence of counts.
 */
#include "platform/fault_injection.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qp::dosfs::faults {
namespace {

struct ArmedFault {
  Op op;
  int at_count;  // fails when the op's counter reaches this value
  int dos_error;
};

struct State {
  std::mutex mutex;
  int counts[static_cast<int>(Op::kCount)] = {};
  int total = 0;
  int crash_at = 0;  // 0: no crash point
  std::vector<ArmedFault> armed;
};

State& GetState() {
  static State* state = new State;  // never destroyed: used from exit paths
  return *state;
}

bool ParseOp(std::string_view name, Op* op) {
  // The order must follow enum Op, because the index found is cast to Op.
  static constexpr std::string_view kNames[] = {"create", "open",   "read", "write",
                                                "rename", "delete", "close"};
  for (int i = 0; i < static_cast<int>(Op::kCount); ++i) {
    if (name == kNames[i]) {
      *op = static_cast<Op>(i);
      return true;
    }
  }
  return false;
}

bool ParseNumber(std::string_view text, int* value) {
  // Nine digits at most keep the result within a 32-bit int; signs and blanks are refused.
  if (text.empty() || text.size() > 9) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

void FailNth(Op op, int n, int dos_error) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  // With 3 writes already counted, n = 2 stores 5, so the second write from now fails.
  s.armed.push_back({op, s.counts[static_cast<int>(op)] + n, dos_error});
}

void Reset() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  for (int& c : s.counts) c = 0;
  s.total = 0;
  s.crash_at = 0;
  s.armed.clear();
}

void CrashAt(int n) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  s.crash_at = n > 0 ? s.total + n : 0;
}

int TotalCount() {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.total;
}

int Count(Op op) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.counts[static_cast<int>(op)];
}

int Check(Op op) {
  State& s = GetState();
  std::lock_guard lock(s.mutex);
  int count = ++s.counts[static_cast<int>(op)];
  // The total is at least 1 once incremented, so the disarmed value 0 does not match. The crash
  // point is tested before the armed faults and wins over one due at the same operation.
  if (++s.total == s.crash_at) {
    // No handler, no flush, no close: what SIGKILL leaves.
    kill(getpid(), SIGKILL);
    _exit(137);
  }
  for (const ArmedFault& f : s.armed) {
    // The entry stays in the list but does not match again as the count moves on; Reset clears it.
    if (f.op == op && f.at_count == count) return f.dos_error;
  }
  return 0;
}

void LoadFromEnvironment() {
  int crash_at = 0;
  if (const char* crash = std::getenv("QP_CRASH"); crash && ParseNumber(crash, &crash_at)) {
    CrashAt(crash_at);
  }
  unsetenv("QP_CRASH");  // not inherited by the programs this one starts
  const char* spec = std::getenv("QP_FAULT");
  if (spec == nullptr) return;
  std::string_view rest(spec);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t c1 = item.find(':');
    // A missing first colon carries npos into c2, so one test covers both. In "write:2:101" c1 is
    // 5 and c2 is 7, giving write, 2 and 101.
    size_t c2 = c1 == std::string_view::npos ? c1 : item.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;  // malformed items are ignored
    Op op;
    int n = 0;
    int code = 0;
    if (ParseOp(item.substr(0, c1), &op) && ParseNumber(item.substr(c1 + 1, c2 - c1 - 1), &n) &&
        ParseNumber(item.substr(c2 + 1), &code) && n > 0) {
      FailNth(op, n, code);
    }
  }
}

}  // namespace qp::dosfs::faults
