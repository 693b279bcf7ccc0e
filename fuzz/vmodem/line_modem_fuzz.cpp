// A whole line of qpmodem on an arbitrary script of events: the program on
// the line sends bytes and Hayes commands and moves its signals, callers ring
// the line, talk and leave, the program dials a caller of its own, and the
// fake clock runs the RING cadence, S0, S7 and the "+++" guard time. The line
// stays in one of its states, each rung call ends as exactly one call record
// (a connected dial as one more), and Shutdown leaves no call up. Sockets are real (the line's Unix
// socket, a socket pair per caller, a loopback listener for dials), so no dial leaves the machine:
// a 'D' the program types is taken as an 'X'.
//
// Script: a byte chooses the event (its value modulo kEvents); texts are a
// length byte and that many bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/serial/modem_line.h"
#include "vmodem/line_modem.h"
#include "vmodem/modem_clock.h"

namespace {

namespace line = qp::serial::line;
using qp::vmodem::CallRecord;
using qp::vmodem::FakeModemClock;
using qp::vmodem::LineModem;

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Text() {
    const size_t n = std::min<size_t>(Byte(), size_ - std::min(at_, size_));
    std::string text(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class Events final : public qp::vmodem::LineEvents {
 public:
  void CallEnded(const CallRecord&) override { ++records; }
  void LineStateChanged() override {}
  int records = 0;
};

// Reads and discards what is waiting on fd; false once the peer closed.
bool Drain(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0;  // 0: closed; EAGAIN: all read
  }
}

void Send(int fd, std::string_view bytes) {
  if (fd >= 0) (void)send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// The program's bytes as the line carries them, no dial among them.
std::string FromProgram(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == 'D' || c == 'd') c = 'X';
    line::AppendData(out, static_cast<uint8_t>(c));
  }
  return out;
}

constexpr std::string_view kCommands[] = {
    "ATA\r",    "ATH\r",   "ATH1\r",  "ATO\r",   "ATZ\r",     "+++",       "ATS0=1\r", "ATS0=0\r",
    "AT&C0\r",  "AT&C1\r", "AT&D0\r", "AT&D2\r", "ATE0\r",    "ATE1\r",    "ATV0\r",   "ATQ1\r",
    "ATS7=1\r", "ATI\r",   "AT&V\r",  "A/",      "ATS2=43\r", "ATS12=1\r", "ATX4\r",   "AT\r",
};
constexpr int kEvents = 12;

// The line's work for whatever is waiting on its sockets, and its timers.
void Pump(LineModem& modem, FakeModemClock& clock) {
  for (int round = 0; round < 8; ++round) {
    pollfd fds[LineModem::kPollFds];
    int timeout_ms = 0;
    modem.AddPollFds(fds, clock.Now(), &timeout_ms);
    const int ready = poll(fds, LineModem::kPollFds, 0);
    if (ready > 0) modem.HandlePoll(fds);
    modem.OnTimers(clock.Now());
    if (ready <= 0) return;
  }
}

struct Place {
  Place() {
    char dir_template[] = "/tmp/qp_line_fuzz_XXXXXX";
    if (mkdtemp(dir_template) == nullptr) abort();
    path = std::string(dir_template) + "/line";
    listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      abort();
    }
    dial = "ATD127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "\r";
  }
  std::string path;
  int listener = -1;
  std::string dial;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Place place;
  Script script(data, size);
  qp::vmodem::LineSettings settings;
  settings.telnet = (script.Byte() & 1) != 0;
  FakeModemClock clock;
  Events events;
  int rings = 0;
  int steps = 0;
  int program = -1;
  int caller = -1;
  int dialled = -1;
  {
    LineModem modem(place.path, settings, clock, events);
    if (!modem.Open()) abort();
    program = line::OpenLineSocket(place.path, true);
    while (!script.done()) {
      ++steps;
      switch (script.Byte() % kEvents) {
        case 0:
          Send(program, FromProgram(script.Text()));
          break;
        case 1:
          Send(program, FromProgram(kCommands[script.Byte() % std::size(kCommands)]));
          break;
        case 2: {
          std::string frame;
          line::AppendFrame(frame, line::kDtr, script.Byte() & 1);
          Send(program, frame);
          break;
        }
        case 3: {
          static constexpr uint8_t kFrames[] = {line::kRts, line::kDivisor, line::kLineControl,
                                                'Q'};
          std::string frame;
          const uint8_t which = kFrames[script.Byte() % std::size(kFrames)];
          line::AppendFrame(frame, which,
                            static_cast<uint16_t>(script.Byte() | script.Byte() << 8));
          Send(program, frame);
          break;
        }
        case 4: {
          if (!modem.free()) break;
          int pair[2];
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
            abort();
          CloseFd(&caller);
          caller = pair[1];
          modem.Ring(pair[0], "fuzz", clock.WallNow());
          ++rings;
          break;
        }
        case 5:
          Send(caller, script.Text());
          break;
        case 6:
          CloseFd(&caller);
          break;
        case 7:
          clock.Advance(std::chrono::milliseconds(script.Byte() * 50));
          break;
        case 8:
          clock.Advance(std::chrono::milliseconds(script.Byte() * 1000));
          break;
        case 9:
          // The program leaves and comes back.
          CloseFd(&program);
          Pump(modem, clock);
          program = line::OpenLineSocket(place.path, true);
          break;
        case 10:
          Send(program, FromProgram("AT"));
          Send(program, place.dial.substr(2));
          break;
        case 11:
          if (dialled < 0) {
            dialled = accept4(place.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          } else {
            Send(dialled, script.Text());
            if (script.Byte() & 1) CloseFd(&dialled);
          }
          break;
      }
      Pump(modem, clock);
      if (program >= 0 && !Drain(program)) CloseFd(&program);
      if (caller >= 0 && !Drain(caller)) CloseFd(&caller);
      if (dialled >= 0 && !Drain(dialled)) CloseFd(&dialled);
      const std::string state = modem.StateName();
      const std::string_view base = std::string_view(state).substr(0, state.find('/'));
      if (base != "idle" && base != "ringing" && base != "dialling" && base != "call" &&
          base != "off-hook") {
        abort();
      }
    }
    modem.Shutdown();
    const std::string state = modem.StateName();
    if (state.rfind("idle", 0) != 0 && state.rfind("off-hook", 0) != 0) abort();
    // Each rung call ends as one record (a dial that connected, also from
    // "A/", as one more).
    if (events.records < rings || events.records > rings + steps) abort();
  }
  CloseFd(&program);
  CloseFd(&caller);
  CloseFd(&dialled);
  // Dials the line made and nobody took.
  while (true) {
    const int fd = accept4(place.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    close(fd);
  }
  return 0;
}
