// qpmodem: the virtual Hayes modem. Runs in the foreground until SIGINT or
// SIGTERM, logging to standard error.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vmodem/modem.h"

namespace {

void Usage() {
  std::fputs(
      "usage: qpmodem --listen HOST:PORT --line PATH [--connect TEXT] [--telnet] "
      "[--auto-answer]\n"
      "  --listen HOST:PORT  where calls come in (PORT 0: any free port, logged)\n"
      "  --line PATH         the Unix socket a program opens as its COM port (QP_COMn)\n"
      "  --connect TEXT      what follows CONNECT (default: the line's DTE speed)\n"
      "  --telnet            the callers speak telnet\n"
      "  --auto-answer       answer every call on the first ring\n",
      stderr);
}

bool SplitListen(const std::string& value, qp::vmodem::ModemOptions* options) {
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return false;
  std::string host = value.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  options->listen_host = host;
  options->listen_port = value.substr(colon + 1);
  return options->listen_port.find_first_not_of("0123456789") == std::string::npos &&
         options->listen_port.size() <= 5;
}

}  // namespace

int main(int argc, char** argv) {
  qp::vmodem::ModemOptions options;
  bool have_listen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--listen" && has_value) {
      if (!SplitListen(argv[++i], &options)) {
        std::fprintf(stderr, "qpmodem: --listen wants HOST:PORT, not %s\n", argv[i]);
        return 2;
      }
      have_listen = true;
    } else if (arg == "--line" && has_value) {
      options.line_path = argv[++i];
    } else if (arg == "--connect" && has_value) {
      options.connect_text = argv[++i];
    } else if (arg == "--telnet") {
      options.telnet = true;
    } else if (arg == "--auto-answer") {
      options.auto_answer = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "qpmodem: unknown or incomplete option %s\n", arg.c_str());
      Usage();
      return 2;
    }
  }
  if (!have_listen || options.line_path.empty()) {
    Usage();
    return 2;
  }

  // SIGINT and SIGTERM end the loop through a descriptor; writes to a peer
  // that has gone report EPIPE instead of killing the modem.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  signal(SIGPIPE, SIG_IGN);

  qp::vmodem::VirtualModem modem(options);
  if (!modem.Start()) return 1;
  modem.Run(stop_fd);
  std::fputs("qpmodem: stopped\n", stderr);
  return 0;
}
