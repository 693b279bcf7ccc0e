/*
 * Builds one-line error messages and decides when they reach standard error. Failures to report
 * pass through SayLocked, which drops repeats and either writes the line or keeps it while the
 * screen is owned. Noted failures wait in a single slot until ScreenGivenBack says or discards
 * them. All state sits in one sink behind one mutex.
 */
#include "platform/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "platform/mutex.h"

namespace qp::diagnostics {
namespace {

struct Sink {
  Mutex mutex;
  bool held QP_GUARDED_BY(mutex) = false;
  std::vector<std::string> kept QP_GUARDED_BY(mutex);
  // Grows for the whole run and is never cleared, so a line stays said across several screen
  // periods.
  std::set<std::string> said QP_GUARDED_BY(mutex);
  std::string noted QP_GUARDED_BY(mutex);  // the last open or read failure, as a line
  bool noted_at_every_end QP_GUARDED_BY(mutex) = false;
};

Sink& TheSink() {
  static Sink* sink = new Sink;  // never destroyed: reports may come at exit
  return *sink;
}

// A relative host path is shown from the current directory.
std::string Absolute(std::string_view host_path) {
  std::string path(host_path);
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

std::string Line(std::string_view dos_name, std::string_view raw_host_path,
                 std::string_view reason) {
  const std::string host_path = Absolute(raw_host_path);
  std::string line = program_invocation_short_name;
  line += ": ";
  if (!dos_name.empty()) {
    line += dos_name;
    line += " (";
    line += host_path;
    line += ")";
  } else {
    line += host_path;
  }
  line += ": ";
  line += reason;
  return line;
}

// Loops because write may take only part of the text or be interrupted; on other failures the rest
// is dropped, as there is nowhere left to report it.
void WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void SayLocked(Sink& sink, const std::string& line) QP_REQUIRES(sink.mutex) {
  // Recorded before the held check, so a line repeated while the screen is owned is kept only
  // once.
  if (!sink.said.insert(line).second) return;
  if (sink.held) {
    sink.kept.push_back(line);
  } else {
    WriteLine(line);
  }
}

}  // namespace

void ReportHostError(std::string_view dos_name, std::string_view host_path, int host_errno) {
  // Building and writing the line can change errno; restoring it lets callers report first and
  // still map errno afterwards.
  const int saved = errno;
  const std::string line = Line(dos_name, host_path, std::strerror(host_errno));
  Sink& sink = TheSink();
  {
    MutexLock lock(sink.mutex);
    SayLocked(sink, line);
  }
  errno = saved;
}

void NoteHostError(std::string_view dos_name, std::string_view host_path, int host_errno) {
  const int saved = errno;
  std::string line =
      Line(dos_name, host_path, host_errno == 0 ? "not a regular file" : std::strerror(host_errno));
  Sink& sink = TheSink();
  {
    MutexLock lock(sink.mutex);
    sink.noted = std::move(line);
  }
  errno = saved;
}

void ReportMissing(std::string_view dos_name, std::string_view host_path) {
  const int saved = errno;
  struct stat st {};
  const std::string host(host_path);
  // Stays 0 when the path exists and is not a directory; then nothing is said.
  const int reason = stat(host.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (reason != 0) ReportHostError(dos_name, host_path, reason);
  errno = saved;
}

void ForgetNoted() {
  Sink& sink = TheSink();
  MutexLock lock(sink.mutex);
  sink.noted.clear();
}

void SayNotedAtEveryEnd() {
  Sink& sink = TheSink();
  MutexLock lock(sink.mutex);
  sink.noted_at_every_end = true;
}

void Say(std::string_view text) {
  std::string line = program_invocation_short_name;
  line += ": ";
  line += text;
  Sink& sink = TheSink();
  MutexLock lock(sink.mutex);
  SayLocked(sink, line);
}

void HoldWhileScreenOwned() {
  Sink& sink = TheSink();
  MutexLock lock(sink.mutex);
  sink.held = true;
}

void ScreenGivenBack(int exit_code) {
  Sink& sink = TheSink();
  MutexLock lock(sink.mutex);
  sink.held = false;
  // Written directly: these lines are already in said, so SayLocked would drop them.
  for (const std::string& line : sink.kept) WriteLine(line);
  sink.kept.clear();
  if ((exit_code != 0 || sink.noted_at_every_end) && !sink.noted.empty()) {
    SayLocked(sink, sink.noted);
  }
  // Cleared even when not said, so an old failure cannot surface at a later end.
  sink.noted.clear();
}

}  // namespace qp::diagnostics
