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

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool hang_up = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--line" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--hangup") {
      hang_up = true;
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
  signal(SIGPIPE, SIG_IGN);
  if (hang_up && !path.empty() && i >= argc) return HangUp(path);
  if (path.empty() || i >= argc || hang_up) {
    Usage(stderr);
    return 2;
  }

  uint16_t status = 0;
  const int line_fd = OpenLine(path, &status);
  if (line_fd < 0) return 4;
  line::Decoder decoder;
  std::string to_child;  // caller -> command
  if (!(status & line::kStatusDcd)) {
    std::fprintf(stderr, "qpline: no call is up on %s\n", path.c_str());
    return 3;
  }
  std::string hello;
  line::AppendFrame(hello, line::kDtr, 1);
  line::AppendFrame(hello, line::kRts, 1);
  if (!WriteAll(line_fd, hello)) return 4;

  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return 127;
  const pid_t child = fork();
  if (child == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "qpline: cannot start %s: %s\n", argv[i], strerror(errno));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  int child_in = in_pipe[1];
  int child_out = out_pipe[0];
  fcntl(child_in, F_SETFL, O_NONBLOCK);

  std::string to_line;  // command -> caller, encoded
  bool carrier = true;
  bool line_open = true;
  while (child_out >= 0 || !to_line.empty()) {
    pollfd fds[3];
    int n = 0;
    int line_slot = -1, in_slot = -1, out_slot = -1;
    if (line_open) {
      short events = 0;
      if (to_child.size() < kChunk) events |= POLLIN;
      if (!to_line.empty()) events |= POLLOUT;
      fds[n] = {line_fd, events, 0};
      line_slot = n++;
    }
    if (child_in >= 0 && !to_child.empty()) {
      fds[n] = {child_in, POLLOUT, 0};
      in_slot = n++;
    }
    if (child_out >= 0 && to_line.size() < kChunk) {
      fds[n] = {child_out, POLLIN, 0};
      out_slot = n++;
    }
    if (!line_open && child_out < 0) break;  // nothing can move any more
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (line_slot >= 0 && (fds[line_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      uint8_t buf[4096];
      const ssize_t r = read(line_fd, buf, sizeof(buf));
      if (r <= 0) {
        line_open = false;
        carrier = false;
        to_line.clear();
      }
      for (ssize_t k = 0; k < r; ++k) {
        const line::Decoder::Item item = decoder.Feed(buf[k]);
        if (item.kind == line::Decoder::Kind::kData)
          to_child.push_back(static_cast<char>(item.byte));
        if (item.kind == line::Decoder::Kind::kFrame && item.byte == line::kStatus) {
          carrier = (item.value & line::kStatusDcd) != 0;
        }
      }
    }
    if (line_slot >= 0 && line_open && (fds[line_slot].revents & POLLOUT) && !to_line.empty()) {
      const ssize_t w = send(line_fd, to_line.data(), to_line.size(), MSG_NOSIGNAL);
      if (w > 0) to_line.erase(0, static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        line_open = false;
        to_line.clear();
      }
    }
    if (in_slot >= 0 && (fds[in_slot].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = write(child_in, to_child.data(), to_child.size());
      if (w > 0) to_child.erase(0, static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) {
        close(child_in);  // the command stopped reading
        child_in = -1;
        to_child.clear();
      }
    }
    if (child_in < 0) to_child.clear();
    // Once the caller has gone and its last bytes are delivered, the
    // command's input ends.
    if (!carrier && child_in >= 0 && to_child.empty()) {
      close(child_in);
      child_in = -1;
    }
    if (out_slot >= 0 && (fds[out_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      const ssize_t r = read(child_out, buf, sizeof(buf));
      if (r <= 0) {
        close(child_out);
        child_out = -1;
      } else if (line_open) {
        for (ssize_t k = 0; k < r; ++k) line::AppendData(to_line, static_cast<uint8_t>(buf[k]));
      }
    }
    if (!line_open) to_line.clear();
  }
  if (child_in >= 0) close(child_in);
  if (child_out >= 0) close(child_out);
  close(line_fd);  // DTR as last set (up): the call stays up
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
}
