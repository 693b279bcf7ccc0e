// qpnode: the node's side of a hub call, for demonstrations and tests. It
// connects to the hub's modem over TCP, waits for the sign-on text, sends
// ENQ until OK, sends its identification packet, receives and checks the
// hub's answer packet, prints its fields and ends with the hub's return code.
// Given a command after "--", it hands an accepted call to that command (its
// standard input and output on the connection), as a node's event runs its
// transfer programs, and hangs up when the command ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "comms/packet_format.h"
#include "node_link.h"
#include "platform/env.h"

namespace {

using qp::node::Link;
using qp::node::MonoNow;
using qp::node::WallNow;

// Exit codes beyond the hub's return codes 0 to 3.
constexpr int kExitOtherCode = 4;      // the answer carried some other return code
constexpr int kExitNoConnection = 10;  // could not connect
constexpr int kExitNoOk = 11;          // no sign-on or no OK to ENQ (or the hub gave up)
constexpr int kExitNotAcked = 12;      // the identification packet was not acknowledged
constexpr int kExitNoAnswer = 13;      // no valid answer packet
constexpr int kExitLineDropped = 14;   // the connection closed during the exchange
constexpr int kExitHungUpInHold = 15;  // the hub hung up while --hold kept the line
constexpr int kExitUsage = 64;
constexpr int kExitNotStarted = 127;  // the command after "--" could not be started

// Both notices are compared with a whole line as Link cuts it, so the double spaces and the final
// punctuation have to match exactly.
constexpr std::string_view kSignOnEnd = "Mail Processing Enabled.  No Humans ALLOWED!";
constexpr std::string_view kDisconnectNotice = "Mail processing enabled.  Disconnect pending.";

constexpr char kUsage[] =
    "usage: qpnode HOST:PORT --id NODEID (--password TEXT | --password-file FILE)\n"
    "              [--protocol Z] [--archive ZIP] [--function N] [--address N]\n"
    "              [--signon-wait SECONDS] [--hold SECONDS] [--timing] [--quiet]\n"
    "              [-- COMMAND [ARGS...]]\n"
    "       qpnode --help | --version\n"
    "\n"
    "Calls a hub through its modem (qpmodem) and runs the node's side of the\n"
    "identification exchange, then prints the hub's answer packet. With a COMMAND,\n"
    "an accepted call is handed to it: its standard input and output are the\n"
    "connection (as for a transfer program such as sz or rz), and qpnode hangs up\n"
    "when it ends.\n"
    "\n"
    "  --id NODEID            node id sent to the hub (up to 8 characters)\n"
    "  --password TEXT        the node's password (up to 12 characters); never printed\n"
    "  --password-file FILE   read the password from the first line of FILE instead\n"
    "                         (or set QPNODE_PASSWORD)\n"
    "  --protocol P           transfer protocol letter asked for (default Z)\n"
    "  --archive A            archiver code (default ZIP)\n"
    "  --function N           external function asked for, 0 for none (default 0)\n"
    "  --address N            the node's node address (default 0)\n"
    "  --signon-wait SECONDS  wait this long for the hub's sign-on text before sending\n"
    "                         ENQ anyway, as for a call a front end answered (default 60)\n"
    "  --hold SECONDS         keep the line this long after the exchange and fail if\n"
    "                         the hub hangs up meanwhile (default 0)\n"
    "  --timing               print the times of the exchange on standard error\n"
    "  --quiet                no progress lines on standard error\n"
    "\n"
    "Exit code: the hub's return code: 0 accepted, 1 id or password wrong, 2 connect\n"
    "speed below the hub's minimum, 3 function locked; 4 another return code;\n"
    "10 no connection; 11 no sign-on or no OK to ENQ, or the hub gave up; 12 packet\n"
    "not acknowledged; 13 no valid answer packet; 14 the line dropped during the\n"
    "exchange; 15 the hub hung up during --hold; 64 bad command line. With a\n"
    "COMMAND, an accepted call ends with the command's exit code (127 when it\n"
    "could not be started).\n";

// ParseOptions fills and checks this once; main then holds it as const for the whole call.
struct Options {
  std::string host;
  std::string port;
  qp::NodeIdent ident;
  // With 0 the sign-on loop does not run at all and ENQ goes out without waiting for text.
  double signon_wait_s = 60;
  double hold_s = 0;
  bool timing = false;
  bool quiet = false;
  std::vector<std::string> command;  // after "--": runs on an accepted call
};

// Copied from the options by main so that Progress needs no parameter. Usage does not look at it:
// a bad command line is reported even with --quiet.
bool quiet = false;

void Progress(const std::string& text) {
  if (!quiet) std::fprintf(stderr, "qpnode: %s\n", text.c_str());
}

// Does not return, so callers need no error path after it. It is called only while options are
// parsed, before a connection exists.
[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "qpnode: %s\n%s", problem.c_str(), kUsage);
  std::exit(kExitUsage);
}

// The whole text has to be a number: for "12x" strtod stops at the x and the value is refused.
// Fractions pass, so "2.5" is 2.5 seconds for --hold but becomes 2 where the caller casts to an
// integer. On failure *value is left as it was.
bool ParseNumber(const std::string& text, double max, double* value) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || v < 0 || v > max) return false;
  *value = v;
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.ident.Version = std::string(qp::kPacketVersion);
  o.ident.Protocol = "Z";
  o.ident.Archive = "ZIP";
  bool have_password = false;
  std::string target;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::printf("qpnode %s\n", QP_VERSION);
      std::exit(0);
    }
    if (arg == "--") {
      // Everything after "--" belongs to the command, even words that look like qpnode's own
      // options, so parsing has to stop here.
      o.command.assign(argv + i + 1, argv + argc);
      if (o.command.empty()) Usage("-- needs a command");
      break;
    }
    if (arg == "--timing") {
      o.timing = true;
      continue;
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    // A word without a leading "--" is taken as the target. This includes one with a single dash,
    // apart from -h, which was handled above.
    if (arg.rfind("--", 0) != 0) {
      if (!target.empty()) Usage("more than one HOST:PORT");
      target = arg;
      continue;
    }
    // Every option that reaches this point takes a value, and the next word is used as that value
    // even if it starts with "--". An unknown option given last is therefore reported as needing a
    // value.
    if (i + 1 >= argc) Usage(arg + " needs a value");
    const std::string value = argv[++i];
    double number = 0;
    if (arg == "--id") {
      o.ident.NodeId = value;
    } else if (arg == "--password") {
      o.ident.Password = value;
      have_password = true;
    } else if (arg == "--password-file") {
      std::ifstream in(value);
      // An empty file fails here, but an empty first line counts as an empty password. getline
      // leaves the CR of a CR LF line end in place, so it is removed below.
      if (!in || !std::getline(in, o.ident.Password)) Usage("cannot read " + value);
      if (!o.ident.Password.empty() && o.ident.Password.back() == '\r') o.ident.Password.pop_back();
      have_password = true;
    } else if (arg == "--protocol") {
      o.ident.Protocol = value;
    } else if (arg == "--archive") {
      o.ident.Archive = value;
    } else if (arg == "--function") {
      if (!ParseNumber(value, 999, &number)) Usage("--function takes 0 to 999");
      o.ident.FunctionNumber = static_cast<uint16_t>(number);
    } else if (arg == "--address") {
      if (!ParseNumber(value, 99999, &number)) Usage("--address takes 0 to 99999");
      o.ident.NodeAddress = static_cast<int32_t>(number);
    } else if (arg == "--signon-wait") {
      if (!ParseNumber(value, 3600, &o.signon_wait_s)) Usage("--signon-wait takes seconds");
    } else if (arg == "--hold") {
      if (!ParseNumber(value, 3600, &o.hold_s)) Usage("--hold takes seconds");
    } else {
      Usage("unknown option " + arg);
    }
  }
  // The environment is asked only when the command line gave no password. An empty --password
  // value counts as given, which is why a flag is kept instead of testing the text.
  if (!have_password) {
    if (auto env = qp::Environment::FromHost().Get("QPNODE_PASSWORD")) {
      o.ident.Password = *env;
      have_password = true;
    }
  }
  // The last colon separates the port, so an IPv6 address can contain colons: "[::1]:2400" splits
  // into "[::1]" and "2400", and the brackets are then removed because getaddrinfo takes the bare
  // address.
  const size_t colon = target.rfind(':');
  if (target.empty() || colon == std::string::npos || colon == 0 || colon + 1 == target.size()) {
    Usage("HOST:PORT is missing");
  }
  o.host = target.substr(0, colon);
  o.port = target.substr(colon + 1);
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']') {
    o.host = o.host.substr(1, o.host.size() - 2);
  }
  if (o.ident.NodeId.empty() || o.ident.NodeId.size() > 8) Usage("--id takes 1 to 8 characters");
  if (!have_password) Usage("a password is needed (--password, --password-file)");
  if (o.ident.Password.size() > 12) Usage("the password has at most 12 characters");
  if (o.ident.Protocol.size() > 3 || o.ident.Archive.size() > 3) {
    Usage("--protocol and --archive take up to 3 characters");
  }
  return o;
}

// Waits for the sign-on text (up to `wait_s`). False when the hub gave up or
// the line dropped.
bool AwaitSignOn(Link& link, double wait_s, int* exit_code) {
  // Limits use the monotonic clock, so setting the host's time during the call neither shortens
  // nor stretches the wait.
  const double start = MonoNow();
  while (link.connected() && MonoNow() - start < wait_s) {
    while (std::optional<std::string> line = link.TakeLine()) {
      if (!line->empty()) Progress("hub: " + qp::DisplayLine(*line));
      if (*line == kSignOnEnd) return true;
      if (*line == kDisconnectNotice) {
        *exit_code = kExitNoOk;
        return false;
      }
    }
    // Pump returns as soon as bytes arrive; the 100 ms slice only bounds how late the time limit
    // is noticed on a silent line.
    link.Pump(100);
  }
  if (!link.connected()) {
    *exit_code = kExitLineDropped;
    return false;
  }
  // Running out of time is not a failure: the caller goes on to ENQ as if the text had been seen.
  // Only the disconnect notice or a dropped line ends the call here.
  if (wait_s > 0) Progress("no sign-on text; sending ENQ anyway");
  return true;
}

// ENQ shortly after the sign-on, then every second, until "OK" (60 s at most).
bool EnqUntilOk(Link& link, int* exit_code) {
  const double start = MonoNow();
  double next_enq = start + 0.1;
  while (link.connected() && MonoNow() - start < 60) {
    if (MonoNow() >= next_enq) {
      link.SendWord("ENQ");
      // The next time is counted from the schedule and not from now, so delays do not add up: ENQ
      // is due 0.1, 1.1, 2.1 seconds after the start, and so on.
      next_enq += 1.0;
    }
    while (std::optional<std::string> line = link.TakeLine()) {
      // Only a line that is exactly "OK" counts; other text, such as the rest of a sign-on, is
      // taken from the queue and ignored.
      if (*line == "OK") return true;
      if (*line == kDisconnectNotice) {
        Progress("the hub gave up waiting");
        *exit_code = kExitNoOk;
        return false;
      }
    }
    // Sleeps until the next ENQ is due. The floor of 1 ms matters twice: 0.4 ms would be cut to 0
    // and make the loop spin, and a time already past would give a negative timeout, with which
    // poll waits without limit.
    link.Pump(std::max(1, static_cast<int>((next_enq - MonoNow()) * 1000)));
  }
  *exit_code = link.connected() ? kExitNoOk : kExitLineDropped;
  Progress(link.connected() ? "no OK to ENQ" : "the line dropped");
  return false;
}

void PrintAnswer(const qp::NodeIdent& answer) {
  std::printf("Hub address   : %d\n", answer.NodeAddress);
  std::printf("Hub id        : %s\n", qp::DisplayLine(answer.NodeId).c_str());
  std::printf("Protocol      : %s\n", qp::DisplayLine(answer.Protocol).c_str());
  std::printf("Archive       : %s\n", qp::DisplayLine(answer.Archive).c_str());
  std::printf("Function      : %u\n", static_cast<unsigned>(answer.FunctionNumber));
  const char* meaning = "unknown";
  // The return code is a character from the packet, so the cases are '0' to '3' and not the
  // numbers. Any other character is still printed, with the meaning "unknown".
  switch (answer.ReturnCode) {
    case '0':
      meaning = "accepted";
      break;
    case '1':
      meaning = "node id or password wrong";
      break;
    case '2':
      meaning = "connect speed below the hub's minimum";
      break;
    case '3':
      meaning = "external function locked";
      break;
  }
  std::printf("Return code   : %s (%s)\n",
              qp::DisplayLine(std::string(1, answer.ReturnCode)).c_str(), meaning);
  // Shows the answer at once even when standard output is a pipe, as a hold or a long-running
  // command may follow.
  std::fflush(stdout);
}

// Runs the command with its standard input and output on the connection and
// waits for it; its exit code, 127 when it could not be started.
int HandCallTo(Link& link, const std::vector<std::string>& command) {
  // Transfer programs expect blocking reads and writes.
  const int fd = link.fd();
  // The flag belongs to the open socket, which dup2 and fork share, so clearing it here also
  // applies to the command's descriptors 0 and 1.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Text still buffered at the fork would exist in both processes, and in the child descriptor 1
  // becomes the connection.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return kExitNotStarted;
  if (child == 0) {
    // The copies made by dup2 stay open across exec, while the original socket was opened
    // close-on-exec and goes away. Standard error is left alone, so the command's messages do not
    // reach the hub.
    dup2(fd, 0);
    dup2(fd, 1);
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which stay in place until exec replaces the
    // process. execvp needs the null pointer at the end of the list.
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "qpnode: cannot start %s: %s\n", argv[0], std::strerror(errno));
    // _exit skips the exit handlers and stdio buffers the child inherited, which are the parent's
    // to run and flush.
    _exit(kExitNotStarted);
  }
  int status = 0;
  // A signal can interrupt the wait while the command is still running, so only EINTR is tried
  // again.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a command killed by signal 15 gives 143.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  quiet = options.quiet;

  Link link;
  // An empty string means connected. The 10 seconds apply to each address the name resolves to.
  if (std::string problem = link.Connect(options.host, options.port, 10); !problem.empty()) {
    Progress(problem);
    return kExitNoConnection;
  }
  Progress("connected to " + options.host + ":" + options.port);

  int exit_code = 0;
  // The steps run in the order of the exchange, and each failure returns its own exit code; Link's
  // destructor then closes the connection.
  if (!AwaitSignOn(link, options.signon_wait_s, &exit_code)) return exit_code;
  if (!EnqUntilOk(link, &exit_code)) return exit_code;
  // The marks for --timing are wall-clock times, so that they can be set beside another program's
  // log; the limits use MonoNow instead.
  const double ok_at = WallNow();
  Progress("OK received; sending the identification packet");

  if (!qp::node::SendPacket(link, qp::BuildPacket(options.ident))) {
    Progress(link.connected() ? "packet not acknowledged" : "the line dropped");
    // A failed step alone does not tell why, so the link's state separates a hub that stayed
    // silent from a line that dropped.
    return link.connected() ? kExitNotAcked : kExitLineDropped;
  }
  const double packet_acked_at = WallNow();
  Progress("packet acknowledged; waiting for the answer");

  double answer_acked_at = 0;
  const std::string answer_line = qp::node::ReceivePacket(link, &answer_acked_at);
  if (answer_line.empty()) {
    Progress(link.connected() ? "no valid answer packet" : "the line dropped");
    return link.connected() ? kExitNoAnswer : kExitLineDropped;
  }
  const qp::NodeIdent answer = qp::DecodeNodeIdent(answer_line);
  PrintAnswer(answer);
  if (options.timing) {
    std::fprintf(stderr, "qpnode timing: ok=%.3f packet_acked=%.3f answer_acked=%.3f\n", ok_at,
                 packet_acked_at, answer_acked_at);
  }

  // The hold runs whatever return code the hub gave, and before the call is handed to a command.
  // If the hub hangs up meanwhile, exit code 15 replaces the hub's own code and the command is not
  // started.
  if (options.hold_s > 0) {
    const double start = MonoNow();
    while (link.connected() && MonoNow() - start < options.hold_s) {
      link.Pump(100);
      // Lines that arrive during the hold are thrown away, which keeps the queue from filling up.
      while (link.TakeLine()) {
      }
    }
    if (!link.connected()) {
      Progress("the hub hung up");
      return kExitHungUpInHold;
    }
    Progress("the line is still up");
  }

  // Only '0' hands the call over. With another code the command is skipped and the hub's code
  // becomes the exit code below.
  if (!options.command.empty() && answer.ReturnCode == '0') {
    Progress("handing the call to " + options.command[0]);
    const int command_rc = HandCallTo(link, options.command);
    // This process kept its own descriptor while the command ran, so the command's exit alone does
    // not end the connection.
    link.Close();  // hangs up
    Progress(options.command[0] + " ended with " + std::to_string(command_rc) + "; hung up");
    return command_rc;
  }

  // Turns the character into a number, so '2' exits with 2. Characters outside '0' to '3' share
  // exit code 4.
  if (answer.ReturnCode >= '0' && answer.ReturnCode <= '3') return answer.ReturnCode - '0';
  return kExitOtherCode;
}
