/*
 * Joins one virtual serial line, a Unix socket that a program opens, to at most one TCP call that
 * rings in or is dialled out. AddPollFds names the descriptors and the next deadline, HandlePoll
 * then moves the bytes and OnTimers acts on the deadlines. In data mode the program's bytes go to
 * to_tcp_ and the caller's to to_line_; in command mode the program's bytes go to hayes_, which
 * calls back into Answer, Dial, GoOnline, HangUp and SetOffHook. The call_ state decides which of
 * these paths applies, and CloseCall returns it to idle and reports the call.
 */
#include "vmodem/line_modem.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/serial/host_devices.h"
#include "vmodem/net_util.h"

namespace qp::vmodem {

namespace line = serial::line;

namespace {

// The most that one read takes from either side. The room tests ask for two chunks because a byte
// may take two once it is encoded.
constexpr size_t kChunk = 16 * 1024;
// Each outgoing buffer holds at most about this much; the side that feeds it
// is not read while less than two chunks are free.
constexpr size_t kBufferCap = 128 * 1024;
// The ring cadence: RING is said every three seconds, and the ring indicator is on for the first
// second of each period.
constexpr auto kRingPeriod = std::chrono::seconds(3);
constexpr auto kRingIndicatorOn = std::chrono::seconds(1);

// A buffer may hold more than kBufferCap, since ToLineText and UpdateStatus let it run over by two
// chunks. The min keeps the unsigned subtraction from wrapping: 140000 pending gives 0, not a huge
// number.
size_t FreeSpace(size_t pending) { return kBufferCap - std::min(kBufferCap, pending); }

// Lowers *timeout_ms to this timer's wait if that is sooner. A negative *timeout_ms means no timer
// has been set yet, so the first active one replaces it.
void ConsiderTimer(bool active, ModemClock::TimePoint at, ModemClock::TimePoint now,
                   int* timeout_ms) {
  if (!active) return;
  // Rounded up, so that poll does not return just before the deadline and spin: 0.4 ms left waits
  // 1 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  // An overdue timer gives 0, and a far one is cut to a day so that the value fits an int. Waking
  // early is harmless, as OnTimers compares the times itself.
  const int t = static_cast<int>(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
  *timeout_ms = *timeout_ms < 0 ? t : std::min(*timeout_ms, t);
}

}  // namespace

// Drops the bytes already sent, but moves the rest forward only once more than 64 KiB has gone
// out, so that small sends do not each pay for a move. Offsets into bytes taken before the call
// are no longer valid after it.
void LineModem::Outgoing::Compact() {
  if (sent == bytes.size()) {
    bytes.clear();
    sent = 0;
  } else if (sent > kBufferCap / 2) {
    bytes.erase(0, sent);
    sent = 0;
  }
}

LineModem::LineModem(std::string path, const LineSettings& settings, ModemClock& clock,
                     LineEvents& events)
    : path_(std::move(path)), settings_(settings), clock_(clock), events_(events) {}

// Closes the descriptors without reporting a call that is still up; Shutdown is what ends such a
// call with a record.
LineModem::~LineModem() {
  if (call_fd_ >= 0) close(call_fd_);
  if (line_fd_ >= 0) close(line_fd_);
  if (line_listen_fd_ >= 0) {
    close(line_listen_fd_);
    // Only our own socket: another modem may have taken the path since.
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && st.st_ino == line_inode_) unlink(path_.c_str());
  }
}

// Creates and listens on the socket at path_. On false the reason has been logged and
// line_listen_fd_ is not left open.
bool LineModem::Open() {
  // A stale socket left by a modem that died is replaced; a live one, or
  // anything that is not a socket, is left alone.
  sockaddr_un addr{};
  // The path must leave room for the terminating zero, which the zeroed addr supplies; hence >=
  // and not >.
  if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
    ModemLog("the line path must be 1 to %zu characters", sizeof(addr.sun_path) - 1);
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  struct stat st {};
  // lstat, not stat: a symbolic link is judged as itself, so it counts as "not a socket" and is
  // left alone.
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ModemLog("%s exists and is not a socket", path_.c_str());
      return false;
    }
    // A socket file outlives the process that bound it, so its presence proves nothing. Only a
    // connect that succeeds shows that a modem is listening.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(probe);
    if (live) {
      ModemLog("%s is the line of a modem that is running", path_.c_str());
      return false;
    }
    unlink(path_.c_str());
  }
  line_listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the file with the mode the umask allows: 0777 without 0117 is 0660, so other
  // users have no access even for a moment. The umask belongs to the whole process and is put back
  // at once.
  const mode_t old_mask = umask(0117);
  const int bound = bind(line_listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  umask(old_mask);
  if (bound != 0 || listen(line_listen_fd_, 4) != 0) {
    ModemLog("cannot create the line %s: %s", path_.c_str(), std::strerror(errno));
    close(line_listen_fd_);
    line_listen_fd_ = -1;
    return false;
  }
  chmod(path_.c_str(), 0660);
  // Remembered so that the destructor removes the file only while it is still this one.
  if (stat(path_.c_str(), &st) == 0) line_inode_ = st.st_ino;
  comms::SetNonBlocking(line_listen_fd_);
  return true;
}

// "/open" is added while a program holds the line, as in "idle/open" or "call/open". Off-hook
// shows only when there is no call.
std::string LineModem::StateName() const {
  std::string name;
  switch (call_) {
    case CallState::kIdle:
      name = off_hook_ ? "off-hook" : "idle";
      break;
    case CallState::kRinging:
      name = "ringing";
      break;
    case CallState::kDialing:
      name = "dialling";
      break;
    case CallState::kConnected:
      name = "call";
      break;
  }
  return line_fd_ >= 0 ? name + "/open" : name;
}

// Takes ownership of fd, which CloseCall closes. The line must have no call when this is called,
// because call_fd_ and the call's state are overwritten without being closed first.
void LineModem::Ring(int fd, std::string peer, ModemClock::WallTime start,
                     std::string address_key) {
  const TimePoint now = clock_.Now();
  call_fd_ = fd;
  peer_ = std::move(peer);
  caller_key_ = std::move(address_key);
  call_ = CallState::kRinging;
  hayes_.settings().s[sreg::kRingCount] = 0;
  // Due at once: the next OnTimers says the first RING, not this method.
  next_ring_ = now;
  ring_deadline_ = now + settings_.ring_limit;
  telnet_ = TelnetCodec();
  to_tcp_ = Outgoing();
  info_ = CallInfo();
  info_.logged = true;
  info_.start = start;
  info_.started = now;
  info_.program_seen = line_fd_ >= 0;
  // Recording begins with the ringing, but Connected is what opens the file, so a call that is
  // never answered leaves none.
  if (!settings_.record_dir.empty()) {
    info_.recording = std::make_unique<comms::RecordingWriter>(
        comms::RecordingHeader{Rfc3339(start, true), peer_, path_, settings_.telnet});
    // The starting point for UpdateStatus, which records DCD and RI only where they differ from
    // this.
    info_.recorded_status = Status() & (line::kStatusDcd | line::kStatusRi);
    RecordSignal("DTR", dtr_ ? 1 : 0);
    RecordSignal("SPEED", SpeedBps());
  }
  ModemLog("call from %s: ringing %s", peer_.c_str(), path_.c_str());
  events_.LineStateChanged();
}

// Fills three entries in a fixed order, line listener, line, call, which HandlePoll relies on. A
// descriptor of -1 stays in its place, since poll skips negative ones.
void LineModem::AddPollFds(pollfd* fds, TimePoint now, int* timeout_ms) const {
  fds[0] = {line_listen_fd_, POLLIN, 0};
  fds[1] = {line_fd_, 0, 0};
  fds[2] = {call_fd_, 0, 0};
  const size_t line_free = FreeSpace(to_line_.pending());
  const size_t tcp_free = FreeSpace(to_tcp_.pending());
  if (line_fd_ >= 0) {
    // Leaving out POLLIN is the flow control: the program's bytes wait in the socket until their
    // target buffer has room.
    if (RoomTowardsTarget()) fds[1].events |= POLLIN;
    if (to_line_.pending()) fds[1].events |= POLLOUT;
  }
  if (call_fd_ >= 0) {
    if (call_ == CallState::kDialing) {
      // A non-blocking connect reports its end, good or bad, by making the socket writable.
      fds[2].events = POLLOUT;
    } else if (!InDataMode()) {
      fds[2].events = POLLRDHUP;  // not reading: only a hang-up matters
    } else {
      // A hang-up is seen once the data before it has been read.
      if (line_free >= 2 * kChunk + 64 && tcp_free >= kChunk) fds[2].events = POLLIN | POLLRDHUP;
      if (to_tcp_.pending()) fds[2].events |= POLLOUT;
    }
  }
  // These timers mirror the tests in OnTimers. A deadline added there needs its line here too, or
  // poll may sleep past it.
  ConsiderTimer(call_ == CallState::kRinging, std::min(next_ring_, RingDeadline()), now,
                timeout_ms);
  ConsiderTimer(call_ == CallState::kConnected && settings_.idle_limit.count() > 0,
                info_.last_byte + settings_.idle_limit, now, timeout_ms);
  ConsiderTimer(call_ == CallState::kConnected && info_.logged && settings_.call_limit.count() > 0,
                info_.answered + settings_.call_limit, now, timeout_ms);
  ConsiderTimer(ring_indicator_, ring_indicator_off_, now, timeout_ms);
  ConsiderTimer(call_ == CallState::kDialing, dial_deadline_, now, timeout_ms);
  ConsiderTimer(escape_count_ == 3, escape_at_, now, timeout_ms);
  // A status that found no room in to_line_ raises no event of its own, so HandlePoll is brought
  // back after 10 ms to try again.
  ConsiderTimer(status_dirty_, now + std::chrono::milliseconds(10), now, timeout_ms);
}

// Which buffer the program's bytes fill depends on the mode: to_tcp_ in data mode, but to_line_ in
// command mode, where they come back as echo and results. Reading stops once more than 131072 -
// 32768 = 98304 bytes are pending.
bool LineModem::RoomTowardsTarget() const {
  return InDataMode() ? FreeSpace(to_tcp_.pending()) >= 2 * kChunk
                      : FreeSpace(to_line_.pending()) >= 2 * kChunk;
}

void LineModem::HandlePoll(const pollfd* fds) {
  if (fds[0].revents & POLLIN) OnLineAccept();
  // OnLineAccept may have closed the old line and put a new one in its place, and events polled
  // for the old descriptor must not be applied to the new one. The numbers differ because the new
  // one is accepted while the old is still open.
  if (line_fd_ >= 0 && fds[1].fd == line_fd_) {
    if (fds[1].revents & POLLOUT) {
      const size_t before = to_line_.sent;
      const bool ok = comms::SendPending(line_fd_, to_line_.bytes, &to_line_.sent);
      // to_line_sent_ follows the bytes that really went out, so that OnLineClosed can tell
      // whether the stream stopped inside a unit. This has to come before Compact, which shifts
      // the offsets.
      for (size_t i = before; i < to_line_.sent; ++i) {
        to_line_sent_.Feed(static_cast<uint8_t>(to_line_.bytes[i]));
      }
      to_line_.Compact();
      if (!ok) OnLineClosed();
    }
    // A hang-up also leads to a read, so bytes the program wrote before closing are taken first;
    // the read that returns 0 closes the line.
    if (line_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) OnLineReadable();
  }
  if (call_fd_ >= 0 && fds[2].fd == call_fd_) {
    if (call_ == CallState::kDialing) {
      if (fds[2].revents) OnDialDone();
    } else {
      if ((fds[2].revents & POLLOUT) && !FlushCall()) {
        EndCall(ResultCode::kNoCarrier, "the caller went away", EndedBy::kCaller);
      }
      // call_fd_ is tested again because a failed flush has just ended the call and set it to -1.
      if (call_fd_ >= 0 && (fds[2].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
        OnCallReadable();
      }
    }
  }
  if (status_dirty_) UpdateStatus();
}

// Returns false when the connection is broken but leaves ending the call to its caller: CloseCall
// flushes through here too, and would otherwise be entered again.
bool LineModem::FlushCall() {
  const size_t before = to_tcp_.sent;
  const bool ok = comms::SendPending(call_fd_, to_tcp_.bytes, &to_tcp_.sent);
  const size_t sent = to_tcp_.sent - before;
  info_.bytes_to_caller += sent;
  // Only bytes the socket took count as activity for the idle limit; bytes stuck in to_tcp_ do not
  // put it off.
  if (sent > 0) info_.last_byte = clock_.Now();
  if (info_.recording && sent > 0) {
    info_.recording->Bytes(CallSeconds(), false,
                           std::string_view(to_tcp_.bytes).substr(before, sent));
  }
  // Last, because the recording above reads the sent bytes out of the buffer.
  to_tcp_.Compact();
  return ok;
}

// Counted from the first ring for an incoming call and from the connection for a dialled one.
// Recording times and the logged seconds therefore include the ringing.
double LineModem::CallSeconds() const {
  return std::chrono::duration<double>(clock_.Now() - info_.started).count();
}

void LineModem::OnLineAccept() {
  const int fd = accept4(line_listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (line_fd_ >= 0) {
    // The program on the line may have ended just now, its close still
    // waiting behind its last bytes: take those first.
    for (int reads = 0; line_fd_ >= 0 && reads < 64; ++reads) {
      pollfd p{line_fd_, POLLIN, 0};
      if (!RoomTowardsTarget() || poll(&p, 1, 0) != 1) break;
      OnLineReadable();
    }
  }
  // Still held after its waiting input was read, so the first program keeps the line and the new
  // one sees its connection closed.
  if (line_fd_ >= 0) {
    ModemLog("refused a second program on the line %s", path_.c_str());
    close(fd);
    return;
  }
  comms::SetNonBlocking(fd);
  line_fd_ = fd;
  if (call_ == CallState::kRinging) info_.program_seen = true;
  // New decoders, so that a unit the last program left half written is not joined to this one's
  // first bytes.
  line_decoder_ = line::Decoder();
  to_line_sent_ = line::Decoder();
  // The status comes first, before call data kept from before.
  std::string hello;
  // Noted as sent, so that UpdateStatus sends this program only what changes from here on.
  status_sent_ = Status();
  status_dirty_ = false;
  line::AppendFrame(hello, line::kStatus, status_sent_);
  to_line_.bytes.insert(to_line_.sent, hello);
  ModemLog("%s: a program opened the line%s", path_.c_str(), CarrierOn() ? " (call up)" : "");
  events_.LineStateChanged();
}

// A program leaving does not hang up: call_ and dtr_ stay as they are, and the next program finds
// the call up. Only a DTR frame or a command ends it from this side.
void LineModem::OnLineClosed() {
  close(line_fd_);
  line_fd_ = -1;
  // Finish the unit the program was cut off in, then keep only call data for
  // the next program: results and status were meant for this one.
  while (to_line_.sent < to_line_.bytes.size() && !to_line_sent_.at_boundary()) {
    // When part of a unit has gone out, its remainder is skipped here; the decoder below would
    // otherwise take the middle of a unit for the start of one.
    to_line_sent_.Feed(static_cast<uint8_t>(to_line_.bytes[to_line_.sent++]));
  }
  std::string kept;
  line::Decoder decoder;
  for (size_t i = to_line_.sent; i < to_line_.bytes.size(); ++i) {
    const line::Decoder::Item item = decoder.Feed(static_cast<uint8_t>(to_line_.bytes[i]));
    // Decoded and encoded again rather than copied, which drops the status frames lying between
    // the data.
    if (item.kind == line::Decoder::Kind::kData) line::AppendData(kept, item.byte);
  }
  to_line_ = Outgoing();
  to_line_.bytes = std::move(kept);
  ModemLog("%s: the program left the line with DTR %s%s", path_.c_str(), dtr_ ? "on" : "off",
           CarrierOn() ? "; the call stays up" : "");
  events_.LineStateChanged();
}

void LineModem::OnLineReadable() {
  uint8_t buf[kChunk];
  const ssize_t n = read(line_fd_, buf, sizeof(buf));
  // EAGAIN and EINTR fall through with n = -1, and the loop below then does nothing.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    OnLineClosed();
    return;
  }
  const TimePoint now = clock_.Now();
  for (ssize_t i = 0; i < n; ++i) {
    // The decoder keeps its state between reads, so a unit split over two reads comes out whole.
    // Each byte is handled under the mode the one before it left: data that follows "ATA" and its
    // CR in the same read goes to the caller.
    const line::Decoder::Item item = line_decoder_.Feed(buf[i]);
    if (item.kind == line::Decoder::Kind::kData) LineByte(item.byte, now);
    if (item.kind == line::Decoder::Kind::kFrame) LineFrame(item.byte, item.value);
  }
}

void LineModem::LineByte(uint8_t byte, TimePoint now) {
  if (call_ == CallState::kDialing) {
    // Any key stops a dial in progress, as on a real modem. The byte itself is used up and reaches
    // neither the interpreter nor a caller.
    EndCall(ResultCode::kNoCarrier, "dialling abandoned", EndedBy::kHub);
    return;
  }
  if (!InDataMode()) {
    // Results of the command (CONNECT from ATA, say) and the status change
    // that comes with them follow the echo of the command line's CR.
    in_command_ = true;
    const std::string echo_and_result = hayes_.Feed(byte);
    in_command_ = false;
    ToLineText(echo_and_result);
    ToLineText(deferred_results_);
    deferred_results_.clear();
    UpdateStatus();  // &C, ATA or ATH may have changed what DCD shows
    return;
  }
  const char c = static_cast<char>(byte);
  if (settings_.telnet) {
    TelnetCodec::Encode(std::string_view(&c, 1), &to_tcp_.bytes);
  } else {
    to_tcp_.bytes.push_back(c);
  }
  // "+++" with a guard time of silence before and after it.
  const uint8_t escape = hayes_.settings().escape_char();
  // S12 counts fiftieths of a second: the default 50 gives 50 * 20 = 1000 ms.
  const auto guard = std::chrono::milliseconds(hayes_.settings().guard_time_ms());
  // The first escape character needs the guard time of silence before it, the next two must each
  // follow within it. With 1000 ms and silence since 3.0 s, "+" at 5.0, 5.2 and 5.4 sets
  // escape_at_ to 6.4, and any byte before then clears the count. The characters have already been
  // queued for the caller. An S2 above 127 turns the escape off.
  if (escape < 128 && byte == escape &&
      (escape_count_ == 0 ? now - last_line_data_ >= guard
                          : escape_count_ < 3 && now - last_line_data_ < guard)) {
    if (++escape_count_ == 3) escape_at_ = now + guard;
  } else {
    escape_count_ = 0;
  }
  // Set after the test above, which needs the time of the byte before this one.
  last_line_data_ = now;
}

void LineModem::LineFrame(uint8_t frame, uint16_t value) {
  switch (frame) {
    case line::kDtr: {
      const bool was = dtr_;
      dtr_ = value != 0;
      if (was != dtr_) RecordSignal("DTR", dtr_ ? 1 : 0);
      // Only the change from on to off acts, so repeated "off" frames do nothing. &D2 and &D3 hang
      // up, &D1 goes to command mode with the call kept, &D0 ignores it.
      if (was && !dtr_) {
        const int mode = hayes_.settings().dtr_mode;
        if (mode >= 2) {
          if (call_ == CallState::kConnected || call_ == CallState::kDialing) {
            ModemLog("DTR dropped: hanging up");
          }
          HangUp();
        } else if (mode == 1 && InDataMode()) {
          EnterCommandMode();
        }
      }
      UpdateStatus();
      events_.LineStateChanged();
      break;
    }
    case line::kRts:
      rts_ = value != 0;
      break;
    case line::kDivisor:
      if (value != divisor_) {
        divisor_ = value;
        RecordSignal("SPEED", SpeedBps());
      }
      break;
    default:
      break;  // line control and anything newer: nothing to do on a virtual line
  }
}

void LineModem::OnCallReadable() {
  // Outside data mode AddPollFds asks for hang-ups only, so arriving here means the connection has
  // ended, not that there is data to read.
  if (!InDataMode()) {
    // Ringing, or the line in command mode: the caller hung up.
    if (call_ == CallState::kRinging) {
      ModemLog("the caller %s left before the answer", peer_.c_str());
      // CloseCall and not EndCall: no call was set up, so the program is told no result and just
      // hears no more rings.
      CloseCall(EndedBy::kCaller);
      UpdateStatus();
    } else {
      EndCall(ResultCode::kNoCarrier, "the caller hung up", EndedBy::kCaller);
    }
    return;
  }
  char buf[kChunk];
  const ssize_t n = recv(call_fd_, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // 0 is an orderly close by the caller, a negative value a broken connection; both end the call
  // alike.
  if (n <= 0) {
    EndCall(ResultCode::kNoCarrier, "the caller hung up", EndedBy::kCaller);
    return;
  }
  const std::string_view got(buf, static_cast<size_t>(n));
  // Counts and records the bytes as they came from the network, before telnet decoding takes its
  // commands out.
  info_.bytes_from_caller += got.size();
  info_.last_byte = clock_.Now();
  if (info_.recording) info_.recording->Bytes(CallSeconds(), true, got);
  if (settings_.telnet) {
    std::string data;
    // Decode also gets to_tcp_ for the replies the telnet side asks for, which is why AddPollFds
    // wants a chunk free there before it reads the caller.
    telnet_.Decode(got, &data, &to_tcp_.bytes);
    ToLineData(data);
  } else {
    ToLineData(got);
  }
}

void LineModem::OnDialDone() {
  int error = 0;
  socklen_t len = sizeof(error);
  // SO_ERROR holds the result of the connect that ran in the background; 0 means it succeeded.
  getsockopt(call_fd_, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error == 0) {
    Connected();
    return;
  }
  ModemLog("dialling %s failed: %s", peer_.c_str(), std::strerror(error));
  // A refused connection is the nearest thing to an engaged number, so it reads BUSY. The reason
  // is null because it was logged just above.
  EndCall(error == ECONNREFUSED ? ResultCode::kBusy : ResultCode::kNoCarrier, nullptr,
          EndedBy::kModem);
}

// Any step may end or answer the call, so each one tests call_ afresh. The ring deadline comes
// before the ring itself, so that a call cut off now does not ring once more.
void LineModem::OnTimers(TimePoint now) {
  if (ring_indicator_ && now >= ring_indicator_off_) {
    ring_indicator_ = false;
    UpdateStatus();
  }
  if (call_ == CallState::kRinging && now >= RingDeadline()) {
    // Worked out before CloseCall, which clears the info_ that RingDeadline reads.
    const bool unattended = RingDeadline() < ring_deadline_;
    ModemLog("the call from %s rang unanswered for %llds%s: disconnected", peer_.c_str(),
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::seconds>(now - info_.started).count()),
             unattended ? " on a line no program opened" : "");
    CloseCall(unattended ? EndedBy::kNoProgram : EndedBy::kModem);
    UpdateStatus();
  }
  if (call_ == CallState::kConnected && settings_.idle_limit.count() > 0 &&
      now - info_.last_byte >= settings_.idle_limit) {
    ModemLog("%s: no byte either way for %llds: hanging up", peer_.c_str(),
             static_cast<long long>(settings_.idle_limit.count()));
    EndCall(ResultCode::kNoCarrier, nullptr, EndedBy::kIdleLimit);
  }
  if (call_ == CallState::kConnected && info_.logged && settings_.call_limit.count() > 0 &&
      now - info_.answered >= settings_.call_limit) {
    ModemLog("%s: the call reached its limit of %llds: hanging up", peer_.c_str(),
             static_cast<long long>(settings_.call_limit.count()));
    EndCall(ResultCode::kNoCarrier, nullptr, EndedBy::kCallLimit);
  }
  if (call_ == CallState::kRinging && now >= next_ring_) {
    // Counted from now and not from the missed time, so a late wake-up gives one ring and not a
    // burst.
    next_ring_ = now + kRingPeriod;
    // S1 is the ring counter itself: ATZ (or the program writing S1) starts
    // it again, and S0 counts the rings from there.
    uint8_t& rings = hayes_.settings().s[sreg::kRingCount];
    // Stops at 255, since a wrap to 0 would make S0 start counting again.
    if (rings < 255) ++rings;
    ring_indicator_ = true;
    ring_indicator_off_ = now + kRingIndicatorOn;
    SayResult(ResultCode::kRing);
    UpdateStatus();
    const int auto_rings = hayes_.settings().auto_answer_rings();
    // With S0 = 2 the call rings at 0 s and is answered with the second ring at 3 s. The
    // auto_answer setting answers with the first ring whatever S0 says.
    if (settings_.auto_answer || (auto_rings > 0 && rings >= auto_rings)) Answer();
  }
  if (call_ == CallState::kDialing && now >= dial_deadline_) {
    EndCall(ResultCode::kNoCarrier, "no answer to the dial", EndedBy::kModem);
  }
  // A byte sent after the third escape character would have cleared escape_count_ in LineByte, so
  // a count still at 3 means the silence was kept.
  if (escape_count_ == 3 && now >= escape_at_) {
    escape_count_ = 0;
    if (InDataMode() &&
        now - last_line_data_ >= std::chrono::milliseconds(hayes_.settings().guard_time_ms())) {
      EnterCommandMode();
    }
  }
}

void LineModem::Shutdown() {
  if (call_ != CallState::kIdle) CloseCall(EndedBy::kModem);
}

// A call on a line that no program has open gets the shorter kUnattendedRing. Once a program has
// been there during the ringing, program_seen keeps the full limit even if it leaves again.
LineModem::TimePoint LineModem::RingDeadline() const {
  if (info_.program_seen || line_fd_ >= 0) return ring_deadline_;
  return std::min(ring_deadline_, info_.started + kUnattendedRing);
}

// Removes the oldest ".call" files until keep are left: with 12 of them and keep = 9, the first 3
// in name order go. Other files are neither counted nor touched, and a directory that cannot be
// opened is passed over.
void PruneRecordings(const std::string& dir, size_t keep) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name.size() > 5 && name.substr(name.size() - 5) == ".call") names.emplace_back(name);
  }
  closedir(d);
  if (names.size() <= keep) return;
  // The names begin with the call's start time: the oldest sort first.
  std::sort(names.begin(), names.end());
  const size_t remove = names.size() - keep;
  for (size_t i = 0; i < remove; ++i) unlink((dir + "/" + names[i]).c_str());
  ModemLog("%s: removed the %zu oldest recordings (%zu kept)", dir.c_str(), remove, keep);
}

// False when nothing is ringing, which the interpreter turns into NO CARRIER.
bool LineModem::Answer() {
  if (call_ != CallState::kRinging) return false;
  Connected();
  return true;
}

// Reduces a number to its letters, digits, * and #, in upper case, so that "555-1234" and "(555)
// 1234" both give "5551234". The phone book's keys must have the same form for Dial to find them.
std::string PhoneBookKey(std::string_view number) {
  std::string key;
  for (const char c : number) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '*' || c == '#') {
      key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return key;
}

// True means a result is said from here or follows when the dial ends; false makes the interpreter
// say NO CARRIER at once. The name lookup comes after the phone book and the test for a bare
// number.
bool LineModem::Dial(std::string_view dialled) {
  if (call_ != CallState::kIdle) return false;
  std::string_view target = dialled;
  const auto entry = settings_.phone_book.find(PhoneBookKey(dialled));
  if (entry != settings_.phone_book.end()) {
    target = entry->second;
    ModemLog("number %s is %s", std::string(dialled).c_str(), entry->second.c_str());
  }
  // A phone number the book does not hold is never taken for an address
  // ("5551234" would read as an IPv4 address, "555-1234" as a host name).
  const bool phone_number =
      entry == settings_.phone_book.end() &&
      dialled.find_first_not_of("0123456789*#,-() ") == std::string_view::npos;
  std::string host, port;
  if (phone_number || !comms::SplitHostPort(target, &host, &port)) {
    ModemLog("cannot dial %s: not in the phone book", std::string(dialled).c_str());
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
    ModemLog("cannot dial %s: unknown host", std::string(target).c_str());
    return false;
  }
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        found->ai_protocol);
  const int rc = fd < 0 ? -1 : connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (fd < 0 || (rc != 0 && errno != EINPROGRESS)) {
    // Saved first, because close may change errno.
    const int error = errno;
    if (fd >= 0) close(fd);
    if (error == ECONNREFUSED) {
      // Returning true after saying BUSY keeps the interpreter from adding NO CARRIER to it.
      SayResult(ResultCode::kBusy);
      return true;
    }
    return false;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Even a connect that succeeded at once is left as dialling: the socket is writable, so the next
  // poll leads to OnDialDone, and both cases take one path.
  call_fd_ = fd;
  peer_ = std::string(target);
  caller_key_.clear();
  call_ = CallState::kDialing;
  off_hook_ = false;
  telnet_ = TelnetCodec();
  to_tcp_ = Outgoing();
  info_ = CallInfo();
  // S7 is the wait in seconds, 50 by default. A value of 0 still gives one second.
  dial_deadline_ = clock_.Now() +
                   std::chrono::seconds(std::max<int>(1, hayes_.settings().s[sreg::kCarrierWait]));
  ModemLog("dialling %s", peer_.c_str());
  events_.LineStateChanged();
  return true;
}

// Takes the call back into data mode. What the caller sent meanwhile was left unread in the socket
// and is read from now on.
bool LineModem::GoOnline() {
  if (call_ != CallState::kConnected) return false;
  data_mode_ = true;
  SayResult(ResultCode::kConnect, ConnectText());
  return true;
}

void LineModem::HangUp() {
  off_hook_ = false;
  // An unanswered call is a telephone ringing on a line that is on hook
  // already: ATZ or ATH0 in a program's init string leave it ringing, to be
  // answered by ATA or S0 as before.
  if (call_ == CallState::kIdle || call_ == CallState::kRinging) {
    events_.LineStateChanged();
    return;
  }
  ModemLog("hung up the call with %s", peer_.c_str());
  // No result is said from here: for ATH and ATZ the interpreter gives the OK, and after a DTR
  // drop the program sees the carrier go.
  CloseCall(EndedBy::kHub);
  UpdateStatus();
}

void LineModem::SetOffHook(bool off_hook) {
  off_hook_ = off_hook;
  events_.LineStateChanged();
}

// The common end of Answer and OnDialDone. Whether the call was dialled has to be read before
// call_ is overwritten.
void LineModem::Connected() {
  const bool dialled = call_ == CallState::kDialing;
  call_ = CallState::kConnected;
  data_mode_ = true;
  escape_count_ = 0;
  // The silence before "+++" is measured from the connection until the program sends its first
  // byte.
  last_line_data_ = clock_.Now();
  ring_indicator_ = false;
  info_.answered = clock_.Now();
  info_.last_byte = info_.answered;
  if (dialled) {
    // A call the line made: logged under the address it reached.
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    info_.logged = true;
    info_.start = clock_.WallNow();
    info_.started = clock_.Now();
    // Replaces the dialled name with the address really reached; if that cannot be had, the name
    // stays.
    if (getpeername(call_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      peer_ = comms::PeerName(addr);
    }
  }
  if (info_.recording) {
    const std::string name =
        settings_.record_dir + "/" + comms::RecordingFileName(Rfc3339(info_.start, true), peer_);
    // One fewer than the limit, which leaves room for the file about to be opened.
    PruneRecordings(settings_.record_dir, kMaxRecordings - 1);
    info_.recording->set_limit_bytes(settings_.record_limit_bytes);
    if (!info_.recording->Open(name)) {
      ModemLog("cannot record the call in %s: %s", name.c_str(), std::strerror(errno));
      // The call goes on without a recording; the null pointer turns off every later recording
      // step.
      info_.recording.reset();
    }
  }
  if (settings_.telnet) to_tcp_.bytes += telnet_.Greeting();
  const std::string text = ConnectText();
  ModemLog("connected with %s on %s: CONNECT %s", peer_.c_str(), path_.c_str(), text.c_str());
  // CONNECT is queued before the status that raises DCD, the reverse of EndCall, so with &C1 the
  // result text lies outside the time the carrier is on.
  SayResult(ResultCode::kConnect, text);
  UpdateStatus();
  events_.LineStateChanged();
}

// CloseCall plus what the program is told. A null why means the caller of this method has already
// logged the reason.
void LineModem::EndCall(ResultCode result, const char* why, EndedBy by) {
  if (why) ModemLog("%s: %s", peer_.c_str(), why);
  CloseCall(by);
  // Carrier drops first, then the modem says why: a program that passes the
  // call's data on (qpline) stops at the carrier and passes no result text.
  UpdateStatus();
  SayResult(result);
}

// Releases the call and reports it, but sends the program neither status nor result: callers
// follow it with UpdateStatus where the line lives on. The old state is kept in was, because the
// outcome and the last flush depend on it after call_ is idle.
void LineModem::CloseCall(EndedBy by) {
  const CallState was = call_;
  if (call_fd_ >= 0 && was != CallState::kConnected) {
    // Bytes a caller sent before the answer were never read: count them.
    int unread = 0;
    if (ioctl(call_fd_, FIONREAD, &unread) == 0 && unread > 0) {
      info_.bytes_from_caller += static_cast<uint64_t>(unread);
    }
  }
  if (call_fd_ >= 0) {
    // What the program sent last still goes out before the line drops.
    if (was == CallState::kConnected) FlushCall();
    close(call_fd_);
  }
  call_fd_ = -1;
  call_ = CallState::kIdle;
  // Moved out here so that the member is empty afterwards whether or not the call is logged.
  std::string caller_key = std::move(caller_key_);
  caller_key_.clear();
  data_mode_ = false;
  hayes_.settings().s[sreg::kRingCount] = 0;
  ring_indicator_ = false;
  escape_count_ = 0;
  to_tcp_ = Outgoing();
  if (info_.logged) {
    CallRecord record;
    record.start = info_.start;
    record.peer = peer_;
    record.line = path_;
    record.outcome = was == CallState::kConnected ? CallOutcome::kAnswered
                     : by == EndedBy::kCaller     ? CallOutcome::kCallerLeft
                                                  : CallOutcome::kUnanswered;
    record.seconds = CallSeconds();
    record.bytes_from_caller = info_.bytes_from_caller;
    record.bytes_to_caller = info_.bytes_to_caller;
    record.ended_by = by;
    record.address_key = std::move(caller_key);
    if (info_.recording && info_.recording->cut()) {
      ModemLog("%s: the recording stopped at %llu bytes", peer_.c_str(),
               static_cast<unsigned long long>(settings_.record_limit_bytes));
    }
    // A recording without a path was never opened, as for a call nobody answered, so there is no
    // file to finish.
    if (info_.recording && !info_.recording->path().empty()) {
      info_.recording->End(record.seconds, EndedByName(by));
    }
    events_.CallEnded(record);
  }
  // Cleared last, since the record and CallSeconds read it. The recording goes with it, so the
  // carrier drop that follows is not recorded.
  info_ = CallInfo();
  events_.LineStateChanged();
}

// The call stays connected and DCD stays on; AddPollFds merely stops reading the caller until
// GoOnline.
void LineModem::EnterCommandMode() {
  data_mode_ = false;
  escape_count_ = 0;
  SayResult(ResultCode::kOk);
}

// While hayes_.Feed runs, its echo has not been queued yet, so results are held back for LineByte
// to add after it. For ATA the program thus gets the echoed CR first and then CONNECT.
void LineModem::SayResult(ResultCode code, std::string_view text) {
  if (in_command_) {
    deferred_results_ += hayes_.Result(code, text);
    return;
  }
  ToLineText(hayes_.Result(code, text));
}

// Text is dropped when no program has the line open, and dropped whole, never in part, when it
// might not fit. The limit is two chunks above kBufferCap, 163840 bytes, so results still get in
// when call data has filled the buffer to its cap.
void LineModem::ToLineText(std::string_view text) {
  if (line_fd_ < 0 || text.empty()) return;
  if (to_line_.pending() + 2 * text.size() > kBufferCap + 2 * kChunk) return;
  for (char c : text) line::AppendData(to_line_.bytes, static_cast<uint8_t>(c));
}

// Tests no limit itself: AddPollFds lets the caller be read only when a chunk fits even at double
// size. It also queues with no program on the line, which keeps the data for the next one.
void LineModem::ToLineData(std::string_view data) {
  to_line_.bytes.reserve(to_line_.bytes.size() + data.size() + data.size() / 64);
  for (char c : data) line::AppendData(to_line_.bytes, static_cast<uint8_t>(c));
}

bool LineModem::CarrierOn() const {
  return call_ == CallState::kConnected || hayes_.settings().carrier_mode == 0;
}

uint16_t LineModem::Status() const {
  uint16_t status = line::kStatusDsr | line::kStatusCts;
  if (CarrierOn()) status |= line::kStatusDcd;
  if (ring_indicator_) status |= line::kStatusRi;
  if (dtr_) status |= line::kStatusDtr;
  return status;
}

void LineModem::RecordSignal(std::string_view name, long value) {
  if (info_.recording) info_.recording->Signal(CallSeconds(), name, value);
}

// Brings the recording and the program up to date with Status, sending a frame only when something
// changed. Call it after any change to the carrier, ring indicator or DTR.
void LineModem::UpdateStatus() {
  if (in_command_) {
    status_dirty_ = true;  // after the echo and results of the command
    return;
  }
  const uint16_t now = Status();
  // Done before the test for an open line, so that signals are recorded with no program there too.
  if (info_.recording) {
    const uint16_t signals = now & (line::kStatusDcd | line::kStatusRi);
    const uint16_t changed = signals ^ info_.recorded_status;
    if (changed & line::kStatusDcd) RecordSignal("DCD", (signals & line::kStatusDcd) ? 1 : 0);
    if (changed & line::kStatusRi) RecordSignal("RING", (signals & line::kStatusRi) ? 1 : 0);
    info_.recorded_status = signals;
  }
  status_dirty_ = false;
  if (line_fd_ < 0 || now == status_sent_) return;
  if (to_line_.pending() + line::kMaxEncoded > kBufferCap + 2 * kChunk) {
    status_dirty_ = true;  // sent once there is room again
    return;
  }
  status_sent_ = now;
  line::AppendFrame(to_line_.bytes, line::kStatus, status_sent_);
}

// Follows the UART rule that the rate is 115200 divided by the divisor: 12 gives 9600. A divisor
// of 0 is answered with 38400 before the division is reached.
int LineModem::SpeedBps() const {
  return divisor_ == 0 ? 38400 : serial::NearestStandardRate(115200 / divisor_);
}

// A configured text replaces the speed after CONNECT; otherwise the program sees the rate it set
// itself, not that of the network.
std::string LineModem::ConnectText() const {
  if (!settings_.connect_text.empty()) return settings_.connect_text;
  return std::to_string(SpeedBps());
}

}  // namespace qp::vmodem
