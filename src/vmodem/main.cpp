// qpmodem: the virtual Hayes modem. Runs in the foreground until SIGINT or
// SIGTERM, logging to standard error; SIGHUP reopens the call log. Under
// systemd (NOTIFY_SOCKET set) it reports READY=1 once it listens, and its
// calls and line states as STATUS=.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vmodem/options.h"
#include "vmodem/service_notify.h"

int main(int argc, char** argv) {
  using qp::vmodem::ParsedCommandLine;
  const ParsedCommandLine parsed = qp::vmodem::ParseModemCommandLine(argc, argv);
  switch (parsed.action) {
    case ParsedCommandLine::Action::kHelp:
      std::fputs(qp::vmodem::ModemUsage(), stdout);
      return 0;
    case ParsedCommandLine::Action::kVersion:
      std::printf("qpmodem %s\n", QP_VERSION);
      return 0;
    case ParsedCommandLine::Action::kBad:
      std::fprintf(stderr, "qpmodem: %s\n", parsed.error.c_str());
      std::fputs(qp::vmodem::ModemUsage(), stderr);
      return 2;
    case ParsedCommandLine::Action::kRun:
      break;
  }

  // The signals arrive through a descriptor the modem's loop polls; writes
  // to a peer that has gone report EPIPE instead of killing the modem.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);

  qp::vmodem::ServiceNotifier notifier(qp::Environment::FromHost());
  qp::vmodem::VirtualModem modem(parsed.options);
  if (!modem.Start()) return 1;
  modem.WatchControl(signal_fd, [&] {
    signalfd_siginfo info{};
    while (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
      if (info.ssi_signo != SIGHUP) return false;
      modem.ReopenCallLog();
    }
    return true;
  });
  modem.OnStatus([&](const std::string& status) { notifier.Send("STATUS=" + status); });
  notifier.Send("READY=1");
  modem.Run();
  notifier.Send("STOPPING=1");
  std::fputs("qpmodem: stopped\n", stderr);
  return 0;
}
