// qpline: runs a command with its standard input and output on the call that
// is up on a qpmodem line, so that a transfer program that speaks over
// stdin/stdout (such as sz/rz) can carry the files of a mail event after
// AxleCall has validated the node and left the call up.
//
//   qpline --line PATH [--] COMMAND [ARGS...]
//   qpline --line PATH --hangup
//
// Bytes from the caller go to the command's standard input, what it writes to
// its standard output goes to the caller. DTR is kept up, so the call stays up
// after the command ends. When the caller hangs up the command's input ends.
// Exit code: the command's own; 2 bad command line, 3 no call on the line,
// 4 the line could not be opened, 127 the command could not be started.
//
// --hangup drops DTR, which makes the modem hang up, and waits until carrier
// is gone: the end of the transfer step, before AxleCall waits for the next
// call. Exit code 0 (also when no call was up), 4, or 5 when carrier stayed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial/modem_line.h"

namespace {

namespace line = qp::serial::line;

constexpr size_t kChunk = 16384;  // bounded buffers in each direction
constexpr int kHangUpWaitMs = 5000;

void Usage(FILE* out) {
  std::fputs(
      "usage: qpline --line PATH [--] COMMAND [ARGS...]\n"
      "       qpline --line PATH --hangup\n"
      "       qpline --help | --version\n"
      "Runs COMMAND with its standard input and output on the call that is up on the\n"
      "qpmodem line PATH (DTR stays up, so the call survives the command). --hangup\n"
      "drops DTR and waits until the modem has hung up.\n"
      "Exit code: the command's; 2 bad command line, 3 no call, 4 line not opened,\n"
      "5 carrier stayed after --hangup, 127 command not started.\n",
      out);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The line's descriptor and the modem's first status, or -1 after saying why.
int OpenLine(const std::string& path, uint16_t* status) {
  const int line_fd = line::ConnectLine(path, 5000, status);
  if (line_fd < 0) {
    std::fprintf(stderr,
                 "qpline: cannot open the line %s (missing, or in use by another program)\n",
                 path.c_str());
  }
  return line_fd;
}

// Drops DTR on the line and waits for the modem's status without carrier.
int HangUp(const std::string& path) {
  uint16_t status = 0;
  const int line_fd = OpenLine(path, &status);
  if (line_fd < 0) return 4;
  // The modem hangs up on DTR going from on to off: raise it first, as the
  // line may be held by nobody since a front end's modem answered.
  std::string drop;
  line::AppendFrame(drop, line::kDtr, 1);
  line::AppendFrame(drop, line::kDtr, 0);
  bool carrier = (status & line::kStatusDcd) != 0;
  if (carrier && WriteAll(line_fd, drop)) {
    line::Decoder decoder;
    pollfd pfd{line_fd, POLLIN, 0};
    while (carrier && poll(&pfd, 1, kHangUpWaitMs) > 0) {
      uint8_t buf[512];
      const ssize_t r = read(line_fd, buf, sizeof(buf));
      if (r <= 0) break;
      for (ssize_t k = 0; k < r; ++k) {
        const line::Decoder::Item item = decoder.Feed(buf[k]);
        if (item.kind == line::Decoder::Kind::kFrame && item.byte == line::kStatus) {
          carrier = (item.value & line::kStatusDcd) != 0;
        }
      }
    }
  }
  close(line_fd);
  if (carrier) std::fprintf(stderr, "qpline: the call on %s is still up\n", path.c_str());
  return carrier ? 5 : 0;
}

// The command line: --line PATH, --hangup, and the command from `command` on.
struct Args {
  std::string path;
  bool hang_up = false;
  int command = 0;  // index of the command in argv; argc when none
};

// Parses argv; returns an exit code when the run ends here (help, version).
std::optional<int> ParseArgs(int argc, char** argv, Args* args) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--line" && i + 1 < argc) {
      args->path = argv[++i];
    } else if (a == "--hangup") {
      args->hang_up = true;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("qpline %s\n", QP_VERSION);
      return 0;
    } else if (a == "--") {
      ++i;
      break;
    } else {
      break;
    }
  }
  args->command = i;
  return std::nullopt;
}

// Opens the line for a command: the call must be up; DTR and RTS are raised
// so that the call stays up however the command ends. -1 with the exit code.
int OpenCallLine(const std::string& path, int* exit_code) {
  uint16_t status = 0;
  const int line_fd = OpenLine(path, &status);
  if (line_fd < 0) {
    *exit_code = 4;
    return -1;
  }
  if (!(status & line::kStatusDcd)) {
    std::fprintf(stderr, "qpline: no call is up on %s\n", path.c_str());
    close(line_fd);
    *exit_code = 3;
    return -1;
  }
  std::string hello;
  line::AppendFrame(hello, line::kDtr, 1);
  line::AppendFrame(hello, line::kRts, 1);
  if (!WriteAll(line_fd, hello)) {
    close(line_fd);
    *exit_code = 4;
    return -1;
  }
  return line_fd;
}

struct Command {
  pid_t pid = -1;
  int in = -1;   // its standard input (ours to write, non-blocking)
  int out = -1;  // its standard output (ours to read)
};

// Starts argv[0] with pipes for its standard input and output.
std::optional<Command> StartCommand(char** argv) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return std::nullopt;
  }
  const pid_t child = fork();
  if (child == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv);
    std::fprintf(stderr, "qpline: cannot start %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (child < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return std::nullopt;
  }
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  return Command{child, in_pipe[1], out_pipe[0]};
}

// Carries the call's bytes between the line and the command until the
// command's output ends (and what it wrote has reached the line) or the
// line is gone. The caller's bytes are the command's input, and nothing
// else: once the carrier is off (the caller hung up) what the modem says on
// the line (NO CARRIER) is not passed on, and the input ends after the
// caller's last bytes.
class Relay final {
 public:
  Relay(int line_fd, Command& command) : line_fd_(line_fd), command_(command) {}

  void Run() {
    while (command_.out >= 0 || !to_line_.empty()) {
      if (!line_open_ && command_.out < 0) break;  // nothing can move any more
      MakePollSet();
      if (poll(fds_, static_cast<nfds_t>(count_), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (Ready(line_slot_, POLLIN | POLLHUP | POLLERR)) FromLine();
      if (line_open_ && Ready(line_slot_, POLLOUT)) ToLine();
      if (Ready(in_slot_, POLLOUT | POLLERR | POLLHUP)) ToCommand();
      EndInputOnceTheCallerHasGone();
      if (Ready(out_slot_, POLLIN | POLLHUP | POLLERR)) FromCommand();
      if (!line_open_) to_line_.clear();
    }
  }

 private:
  bool Ready(int slot, short events) const { return slot >= 0 && (fds_[slot].revents & events); }

  void MakePollSet() {
    count_ = 0;
    line_slot_ = in_slot_ = out_slot_ = -1;
    if (line_open_) {
      short events = 0;
      if (to_command_.size() < kChunk) events |= POLLIN;
      if (!to_line_.empty()) events |= POLLOUT;
      fds_[count_] = {line_fd_, events, 0};
      line_slot_ = count_++;
    }
    if (command_.in >= 0 && !to_command_.empty()) {
      fds_[count_] = {command_.in, POLLOUT, 0};
      in_slot_ = count_++;
    }
    if (command_.out >= 0 && to_line_.size() < kChunk) {
      fds_[count_] = {command_.out, POLLIN, 0};
      out_slot_ = count_++;
    }
  }

  void FromLine() {
    uint8_t buf[4096];
    const ssize_t r = read(line_fd_, buf, sizeof(buf));
    if (r <= 0) {
      line_open_ = false;
      carrier_ = false;
      to_line_.clear();
      return;
    }
    for (ssize_t k = 0; k < r; ++k) {
      const line::Decoder::Item item = decoder_.Feed(buf[k]);
      if (item.kind == line::Decoder::Kind::kData && carrier_) {
        to_command_.push_back(static_cast<char>(item.byte));
      }
      if (item.kind == line::Decoder::Kind::kFrame && item.byte == line::kStatus) {
        carrier_ = (item.value & line::kStatusDcd) != 0;
      }
    }
  }

  void ToLine() {
    if (to_line_.empty()) return;
    const ssize_t w = send(line_fd_, to_line_.data(), to_line_.size(), MSG_NOSIGNAL);
    if (w > 0) to_line_.erase(0, static_cast<size_t>(w));
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      line_open_ = false;
      to_line_.clear();
    }
  }

  void ToCommand() {
    const ssize_t w = write(command_.in, to_command_.data(), to_command_.size());
    if (w > 0) to_command_.erase(0, static_cast<size_t>(w));
    if (w < 0 && errno != EAGAIN && errno != EINTR) CloseInput();  // it stopped reading
  }

  void EndInputOnceTheCallerHasGone() {
    if (command_.in < 0) to_command_.clear();
    if (!carrier_ && command_.in >= 0 && to_command_.empty()) CloseInput();
  }

  void CloseInput() {
    close(command_.in);
    command_.in = -1;
    to_command_.clear();
  }

  void FromCommand() {
    char buf[4096];
    const ssize_t r = read(command_.out, buf, sizeof(buf));
    if (r <= 0) {
      close(command_.out);
      command_.out = -1;
    } else if (line_open_) {
      for (ssize_t k = 0; k < r; ++k) line::AppendData(to_line_, static_cast<uint8_t>(buf[k]));
    }
  }

  int line_fd_;
  Command& command_;
  line::Decoder decoder_;
  std::string to_command_;  // caller -> command
  std::string to_line_;     // command -> caller, encoded
  bool carrier_ = true;
  bool line_open_ = true;
  pollfd fds_[3];
  int count_ = 0;
  int line_slot_ = -1, in_slot_ = -1, out_slot_ = -1;
};

// The command's exit code as qpline's: its own, or 128 + the signal.
int WaitForCommand(Command& command) {
  if (command.in >= 0) close(command.in);
  if (command.out >= 0) close(command.out);
  int wstatus = 0;
  while (waitpid(command.pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (const std::optional<int> done = ParseArgs(argc, argv, &args)) return *done;
  signal(SIGPIPE, SIG_IGN);
  const bool has_command = args.command < argc;
  if (args.hang_up && !args.path.empty() && !has_command) return HangUp(args.path);
  if (args.path.empty() || !has_command || args.hang_up) {
    Usage(stderr);
    return 2;
  }
  int exit_code = 0;
  const int line_fd = OpenCallLine(args.path, &exit_code);
  if (line_fd < 0) return exit_code;
  std::optional<Command> command = StartCommand(argv + args.command);
  if (!command) {
    close(line_fd);
    return 127;
  }
  Relay(line_fd, *command).Run();
  close(line_fd);  // DTR as last set (up): the call stays up
  return WaitForCommand(*command);
}
