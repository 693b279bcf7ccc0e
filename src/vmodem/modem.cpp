/*
 * Answers the modem's TCP port with one poll loop: an accepted caller passes the address checks
 * and is handed to a free line, or is turned away. Start has to succeed before Run, which repeats
 * Step until the control callback or a poll failure ends it, then shuts the lines down. A step
 * runs the line timers, builds the poll set, sleeps, and serves the results by position in that
 * set. Lines report ended calls back, and these share with turned-away callers the call log and
 * the summaries that keep floods out of it.
 */
#include "vmodem/modem.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vmodem/net_util.h"

namespace qp::vmodem {

namespace {

// Connections taken from the listener per wake-up, so a flood cannot starve
// the lines of the loop's attention.
constexpr int kAcceptsPerStep = 64;
// The deadline is set once, when the caller is turned away; data arriving later does not extend
// it.
constexpr auto kDepartingLinger = std::chrono::seconds(2);

}  // namespace

VirtualModem::VirtualModem(ModemOptions options, ModemClock& clock)
    : options_(std::move(options)),
      clock_(clock),
      limiter_(options_.address_limit_calls, std::chrono::seconds(options_.address_limit_seconds)) {
  for (const Cidr& cidr : options_.allow) allow_.Add(cidr);
  for (const std::string& path : options_.line_paths) {
    // The line keeps references to options_.line and the clock, not copies, so both must stay in
    // place for as long as the lines exist.
    lines_.push_back(std::make_unique<LineModem>(path, options_.line, clock_, *this));
  }
}

// After a normal Run this is the second Shutdown, so it must bear repeating. It runs in the body
// because lines report ended calls to members that are destroyed afterwards.
VirtualModem::~VirtualModem() {
  Shutdown();
  for (const Departing& d : departing_) close(d.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

// On failure the listener may already be open; it stays in listen_fd_ for the destructor to close.
bool VirtualModem::Start() {
  if (lines_.empty()) {
    ModemLog("no line given");
    return false;
  }
  const std::string& record_dir = options_.line.record_dir;
  // Creating a file in a directory takes both write and search permission.
  if (!record_dir.empty() && access(record_dir.c_str(), W_OK | X_OK) != 0) {
    ModemLog("cannot record calls in %s: %s", record_dir.c_str(), std::strerror(errno));
    return false;
  }
  if (!call_log_.Open(options_.call_log)) {
    ModemLog("cannot open the call log %s: %s", options_.call_log.c_str(), std::strerror(errno));
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc =
      getaddrinfo(options_.listen_host.c_str(), options_.listen_port.c_str(), &hints, &found);
  if (rc != 0) {
    ModemLog("cannot listen on %s:%s: %s", options_.listen_host.c_str(),
             options_.listen_port.c_str(), gai_strerror(rc));
    return false;
  }
  int error = 0;
  // Stops at the first address that binds and listens, so a host name with several addresses is
  // served on one of them.
  for (addrinfo* a = found; a && listen_fd_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    // Lets a restarted modem bind while connections of the previous run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) {
      listen_fd_ = fd;
    } else {
      // Saved before close, which may overwrite errno.
      error = errno;
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    ModemLog("cannot listen on %s:%s: %s", options_.listen_host.c_str(),
             options_.listen_port.c_str(), std::strerror(error));
    return false;
  }
  // OnIncoming accepts until accept4 fails; on a blocking listener that last accept would stall
  // every line.
  comms::SetNonBlocking(listen_fd_);
  // Asks the socket for its port, because with port 0 the kernel chooses one.
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  bound_port_ =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::string paths;
  for (const auto& line : lines_) {
    if (!line->Open()) return false;
    paths += (paths.empty() ? "" : ", ") + line->path();
  }
  // An IPv6 literal is bracketed to set its colons apart from the port: "::1" and 7000 are logged
  // as [::1]:7000.
  const bool v6 = options_.listen_host.find(':') != std::string::npos;
  ModemLog("listening on %s%s%s:%d, line%s %s%s%s", v6 ? "[" : "", options_.listen_host.c_str(),
           v6 ? "]" : "", bound_port_, lines_.size() > 1 ? "s" : "", paths.c_str(),
           options_.line.telnet ? ", telnet" : "",
           options_.line.auto_answer ? ", auto-answer" : "");
  return true;
}

// The callback returns false to end the loop. The descriptor remains the caller's to close.
void VirtualModem::WatchControl(int fd, std::function<bool()> on_readable) {
  control_fd_ = fd;
  on_control_ = std::move(on_readable);
}

bool VirtualModem::Step(int max_wait_ms) {
  ModemClock::TimePoint now = clock_.Now();
  for (const auto& line : lines_) line->OnTimers(now);

  // Poll set: control, listener, kPollFds per line, then departing callers.
  fds_.clear();
  // poll skips negative descriptors, so without a control descriptor this entry still holds index
  // 0 and the positions after it do not shift.
  fds_.push_back({control_fd_, POLLIN, 0});
  fds_.push_back({listen_fd_, POLLIN, 0});
  int timeout_ms = -1;
  for (const auto& line : lines_) {
    fds_.resize(fds_.size() + LineModem::kPollFds);
    // The pointer is good only for this call: the next resize may move the array.
    line->AddPollFds(&fds_[fds_.size() - LineModem::kPollFds], now, &timeout_ms);
  }
  const size_t departing_at = fds_.size();
  for (const Departing& d : departing_) {
    fds_.push_back({d.fd, POLLIN, 0});
    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
    // deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d.until - now).count();
    const int t = static_cast<int>(std::max<int64_t>(0, ms));
    timeout_ms = timeout_ms < 0 ? t : std::min(timeout_ms, t);
  }
  const ModemClock::TimePoint summary_due = turned_away_.NextDue();
  if (summary_due != ModemClock::TimePoint::max()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(summary_due - now).count();
    // Capped at an hour so the value fits an int; waking early is harmless, as the next step
    // computes the wait again.
    const int t = static_cast<int>(std::clamp<int64_t>(ms, 0, 3600 * 1000));
    timeout_ms = timeout_ms < 0 ? t : std::min(timeout_ms, t);
  }
  if (max_wait_ms >= 0)
    timeout_ms = timeout_ms < 0 ? max_wait_ms : std::min(timeout_ms, max_wait_ms);

  // Sent once before sleeping, so several changes in one step make one message. Without a sink the
  // flag stays set, and a sink added later gets the current state.
  if (status_changed_ && status_sink_) {
    status_changed_ = false;
    const std::string status = StatusText();
    if (status != status_sent_) {
      status_sent_ = status;
      status_sink_(status);
    }
  }

  if (poll(fds_.data(), fds_.size(), timeout_ms) < 0) {
    if (errno == EINTR) return true;
    ModemLog("poll: %s", std::strerror(errno));
    return false;
  }
  if (control_fd_ >= 0 && fds_[0].revents && !on_control_()) return false;
  // A caller accepted here can start ringing on a line whose poll entries were filled before the
  // call existed; HandlePoll then receives those older entries.
  if (fds_[1].revents & POLLIN) OnIncoming();
  for (size_t i = 0; i < lines_.size(); ++i) {
    lines_[i]->HandlePoll(&fds_[2 + i * LineModem::kPollFds]);
  }
  // Read again because poll may have slept for long.
  now = clock_.Now();
  ServeDeparting(&fds_[departing_at], fds_.size() - departing_at, now);
  WriteTurnedAwaySummaries(now, false);
  return true;
}

void VirtualModem::Run() {
  while (Step(-1)) {
  }
  Shutdown();
}

// Lines go first, so calls they end can still enter the summaries; the flush then writes even
// those not yet due.
void VirtualModem::Shutdown() {
  for (const auto& line : lines_) line->Shutdown();
  WriteTurnedAwaySummaries(clock_.Now(), true);
}

bool VirtualModem::ReopenCallLog() {
  if (!call_log_.enabled()) return true;  // nothing to reopen
  if (call_log_.Reopen()) {
    ModemLog("reopened the call log");
    return true;
  }
  ModemLog("cannot reopen the call log %s: %s", options_.call_log.c_str(), std::strerror(errno));
  return false;
}

void VirtualModem::OnIncoming() {
  for (int taken = 0; taken < kAcceptsPerStep; ++taken) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Covers an empty queue as well as errors. Callers left waiting make the listener readable
    // again at the next poll.
    if (fd < 0) return;
    ++calls_;
    status_changed_ = true;
    CallRecord record;
    record.start = clock_.WallNow();
    record.peer = comms::PeerName(addr);
    const std::optional<IpAddress> address = AddressOf(addr);
    const std::string key = address ? AddressKey(*address) : std::string();
    // Tested first, since the checks below dereference address.
    if (!address || !allow_.Allows(*address)) {
      record.outcome = CallOutcome::kRefused;
      TurnAway(fd, std::move(record), key, "not allowed", false);
      continue;
    }
    const ModemClock::TimePoint now = clock_.Now();
    if (!limiter_.Allows(*address, now)) {
      record.outcome = CallOutcome::kLimited;
      TurnAway(fd, std::move(record), key, "over its address's call limit", true);
      continue;
    }
    // With a limit of 2, a third call is turned away while two lines carry the same key; 0
    // switches the check off.
    if (options_.address_calls > 0 && CallsFrom(key) >= options_.address_calls) {
      record.outcome = CallOutcome::kLimited;
      TurnAway(fd, std::move(record), key, "its address has calls up or ringing on enough lines",
               true);
      continue;
    }
    LineModem* line = HuntFreeLine();
    if (!line) {
      record.outcome = CallOutcome::kBusy;
      TurnAway(fd, std::move(record), key, "no line free", true);
      continue;
    }
    // Only calls that ring count towards the limit: a node that redials
    // after BUSY is not limited for it.
    limiter_.Count(*address, now);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    line->Ring(fd, std::move(record.peer), record.start, key);
  }
}

LineModem* VirtualModem::HuntFreeLine() {
  LineModem* first_free = nullptr;
  for (const auto& line : lines_) {
    if (!line->free()) continue;
    if (line->program_ready()) return line.get();
    if (!first_free) first_free = line.get();
  }
  return first_free;
}

int VirtualModem::CallsFrom(const std::string& key) const {
  int calls = 0;
  // Free lines have an empty key as well, so an empty key must match nothing.
  for (const auto& line : lines_) calls += !key.empty() && line->caller_key() == key;
  return calls;
}

// Takes over fd: it is closed here or passed to departing_.
void VirtualModem::TurnAway(int fd, CallRecord record, const std::string& key, const char* what,
                            bool with_text) {
  record.ended_by = EndedBy::kModem;
  if (with_text) {
    const std::string text = options_.busy_text + "\r\n";
    size_t sent = 0;
    comms::SendPending(fd, text, &sent);
    record.bytes_to_caller = sent;
  }
  const std::string told = std::string(what) + (with_text ? ", sent the busy text" : "");
  const std::string key_text = key.empty() ? record.peer : AddressKeyText(key);
  // False means this call is left to a later summary, so neither the message nor the record is
  // written now.
  if (turned_away_.Take(key_text, record, told, clock_.Now())) {
    ModemLog("call from %s: %s", record.peer.c_str(), told.c_str());
    call_log_.Write(record);
  }
  status_changed_ = true;
  if (!with_text) {
    close(fd);
    return;
  }
  // Closing a socket with unread bytes resets the connection, and the reset
  // can overtake the text. A caller who has sent nothing (a node waiting for
  // the sign-on) is closed at once; one who has is read and dropped for a
  // while, a few at a time, until it closes.
  shutdown(fd, SHUT_WR);
  char buf[1024];
  const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  // The size limit bounds the descriptors that turned-away callers can hold.
  if (n <= 0 || departing_.size() >= kMaxDeparting) {
    close(fd);
    return;
  }
  departing_.push_back({fd, clock_.Now() + kDepartingLinger});
}

void VirtualModem::WriteTurnedAwaySummaries(ModemClock::TimePoint now, bool all) {
  for (const TurnedAwayLog::Summary& summary : turned_away_.Due(now, all)) {
    ModemLog("%s", summary.text.c_str());
    call_log_.Write(summary.record);
  }
}

void VirtualModem::ServeDeparting(const pollfd* fds, size_t count, ModemClock::TimePoint now) {
  // fds[i] belongs to departing_[i]: departing_ only grew since the poll set
  // was made, at its end.
  size_t kept = 0;
  for (size_t i = 0; i < departing_.size(); ++i) {
    Departing d = departing_[i];
    bool done = now >= d.until;
    // Callers added by OnIncoming in this step have no poll entry yet; i < count keeps them from
    // reading past the array.
    if (!done && i < count && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[1024];
      const ssize_t n = recv(d.fd, buf, sizeof(buf), MSG_DONTWAIT);
      // One read per step is enough: leftover bytes wake the next poll. Zero means the caller
      // closed.
      done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    }
    if (done) {
      close(d.fd);
    } else {
      // Compacts in place: kept never exceeds i, so no unvisited entry is overwritten. If the
      // first of three is done, the other two move to 0 and 1.
      departing_[kept++] = d;
    }
  }
  departing_.resize(kept);
}

void VirtualModem::CallEnded(const CallRecord& record) {
  status_changed_ = true;
  // Calls gone before the answer are summed as turned-away ones are: a flood
  // from many addresses rings free lines, each for a moment.
  const bool unanswered =
      record.outcome == CallOutcome::kCallerLeft || record.outcome == CallOutcome::kUnanswered;
  // A record without an address key skips the summing and is always logged.
  if (unanswered && !record.address_key.empty() &&
      !turned_away_.Take(
          AddressKeyText(record.address_key), record,
          record.outcome == CallOutcome::kCallerLeft ? "left before the answer" : "rang unanswered",
          clock_.Now())) {
    return;
  }
  call_log_.Write(record);
}

// Gives, for example, "1 call; lines: idle ringing/open". The count includes callers turned away.
std::string VirtualModem::StatusText() const {
  std::string text = std::to_string(calls_) + (calls_ == 1 ? " call" : " calls") + "; lines:";
  for (const auto& line : lines_) text += " " + line->StateName();
  return text;
}

}  // namespace qp::vmodem
