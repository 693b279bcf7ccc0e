#include "vmodem/net_util.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace qp::vmodem {

namespace {

// Lines a second standard error takes at most; beyond that a flood's lines
// are counted, and their number logged once the next second has room.
constexpr int kLinesPerSecond = 20;

struct LogBudget {
  std::chrono::steady_clock::time_point second_start;
  int lines = 0;
  unsigned long long dropped = 0;
};

}  // namespace

void ModemLog(const char* format, ...) {
  static LogBudget budget;
  const auto now = std::chrono::steady_clock::now();
  if (now - budget.second_start >= std::chrono::seconds(1)) {
    budget.second_start = now;
    budget.lines = 0;
  }
  if (budget.lines >= kLinesPerSecond) {
    ++budget.dropped;
    return;
  }
  ++budget.lines;
  if (budget.dropped > 0) {
    std::fprintf(stderr, "qpmodem: %llu log lines left out (more than %d a second)\n",
                 budget.dropped, kLinesPerSecond);
    budget.dropped = 0;
  }
  va_list args;
  va_start(args, format);
  std::fputs("qpmodem: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

}  // namespace qp::vmodem
