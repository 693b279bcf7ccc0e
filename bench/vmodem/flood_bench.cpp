// A scanner flood against a hub's qpmodem: many short TCP connections a
// second from many loopback addresses (127.0.0.2 and up), each sending noise
// or nothing and leaving within a second, while an honest node (qpnode, from
// 127.0.0.1) calls every few seconds and the hub (axlecall, restarted after
// each call as the event's batch file does) answers on the one line. Reports
// whether every honest call was accepted, qpmodem's peak resident memory and
// its CPU share, and the call log's outcomes.
//
// usage: vmodem_flood_bench [--bin DIR] [--samples DIR] [--seconds 30] [--rate 200]
//                           [--addresses 20] [--honest-every 20]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which the callers take as "nothing there
// yet" or as a missing process.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The child changes to cwd before it opens out and executes program, so relative paths would be
// resolved there. It gets only PATH, TZ and the entries of env, not the caller's environment.
// Output is appended, so repeated runs share one file. A failed chdir or exec shows up as exit
// code 127.
pid_t Start(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& cwd, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> all_args = {program};
    all_args.insert(all_args.end(), args.begin(), args.end());
    std::vector<std::string> all_env = {"PATH=/usr/bin:/bin", "TZ=UTC"};
    all_env.insert(all_env.end(), env.begin(), env.end());
    // These pointers refer into the strings of all_args and all_env, which must not change from
    // here on. execve needs a null pointer at the end of both arrays.
    std::vector<char*> argv, envp;
    for (auto& a : all_args) argv.push_back(a.data());
    for (auto& e : all_env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Blocks until the process ends; one ended by a signal gives -1, which no exit code can equal.
int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// utime + stime of a process in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself contain spaces or parentheses, so fields are
  // counted from the last one. Skipping two characters makes the first word read field 3, the
  // state; 14 and 15 are the two times.
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// Linux keeps this peak itself, so one reading at the end is enough, but it must be taken while
// the process still runs.
long PeakResidentKb(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// One open connection of the flood: it is closed at `leave`, or earlier if the other side closes,
// and sends its noise at most once.
struct Scanner {
  int fd = -1;
  Clock::time_point leave;
  bool noise = false;
  bool sent = false;
};

// Opens `rate` connections a second from the addresses 127.0.0.2 .. 2+addresses-1.
uint64_t Flood(int port, int rate, int addresses, Clock::time_point until) {
  std::mt19937 random(12345);
  std::vector<Scanner> open;
  uint64_t made = 0;
  // A rate of 200 gives 5000 microseconds between connections; the rate must not be 0.
  const auto period = std::chrono::microseconds(1000000 / rate);
  auto next = Clock::now();
  while (Clock::now() < until) {
    const auto now = Clock::now();
    // `next` moves by whole periods instead of restarting from now, so a late pass catches up:
    // with a 5 ms period and `next` 12 ms behind, three connections open at once.
    while (next <= now) {
      next += period;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7F000002 + static_cast<uint32_t>(made % addresses));
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The socket does not block, so this returns before the connection stands, and poll reports
      // the outcome later. `made` therefore counts attempts.
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      open.push_back({fd, now + std::chrono::milliseconds(random() % 1000), random() % 2 == 0});
      ++made;
    }
    std::vector<pollfd> fds;
    for (const Scanner& s : open) {
      // Writability is asked for only while noise is still unsent; an idle socket is nearly always
      // writable and would make poll return at once on every pass.
      fds.push_back({s.fd, static_cast<short>(POLLIN | (s.noise && !s.sent ? POLLOUT : 0)), 0});
    }
    // The short timeout lets new connections and departures keep their times even when no socket
    // has an event.
    poll(fds.data(), fds.size(), 2);
    size_t kept = 0;
    for (size_t i = 0; i < open.size(); ++i) {
      // fds[i] belongs to open[i], so the order must hold until this loop ends. Survivors move
      // down to open[kept]; kept never exceeds i, so no unread entry is overwritten.
      Scanner s = open[i];
      bool done = Clock::now() >= s.leave;
      if (fds[i].revents & POLLOUT) {
        char noise[32];
        for (char& c : noise) c = static_cast<char>(random());
        send(s.fd, noise, sizeof(noise), MSG_NOSIGNAL);
        s.sent = true;
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[256];
        // Received bytes are thrown away; 0 means the other side closed, a negative result an
        // error.
        if (recv(s.fd, buf, sizeof(buf), 0) <= 0) done = true;
      }
      if (done) {
        close(s.fd);
      } else {
        open[kept++] = s;
      }
    }
    open.resize(kept);
  }
  for (const Scanner& s : open) close(s.fd);
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = fs::absolute(argv[0]).parent_path().string();
  std::string samples = std::string(QP_SOURCE_DIR) + "/samples/axlecall";
  int seconds = 30, rate = 200, addresses = 20, honest_every = 20;
  // Options come in pairs; unknown names and a last option without a value are passed over
  // silently.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--bin") bin = fs::absolute(argv[i + 1]).string();
    if (a == "--samples") samples = argv[i + 1];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--rate") rate = std::atoi(argv[i + 1]);
    if (a == "--addresses") addresses = std::atoi(argv[i + 1]);
    if (a == "--honest-every") honest_every = std::atoi(argv[i + 1]);
  }
  // An ignored signal stays ignored across exec, so the started programs inherit this too.
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  char dir_template[] = "/tmp/qp_flood_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string hub = dir + "/hub";
  fs::create_directories(hub);
  // The hub works on a copy, so its runs leave the samples unchanged.
  for (const auto& entry : fs::directory_iterator(samples)) {
    if (entry.path().extension() != ".sh")
      fs::copy_file(entry.path(), hub / entry.path().filename());
  }
  const std::string line = hub + "/modem.line";
  const std::string modem_log = dir + "/qpmodem.log";
  // Port 0 lets the system pick a free port, which is then read from the log, for up to about 10
  // seconds.
  const pid_t modem =
      Start(bin + "/qpmodem",
            {"--listen", "127.0.0.1:0", "--line", line, "--call-log", dir + "/calls.jsonl"}, {},
            dir, modem_log);
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    const std::string text = ReadFile(modem_log);
    const size_t at = text.find("listening on 127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(text.c_str() + at + 23);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) {
    std::fprintf(stderr, "qpmodem did not start: %s\n", ReadFile(modem_log).c_str());
    return 1;
  }

  std::atomic<bool> running{true};
  std::atomic<int> hub_runs{0};
  std::thread hub_loop([&] {
    // The flag is looked at only between runs, so the join at the end waits for the current
    // axlecall to finish.
    while (running) {
      const pid_t axlecall =
          Start(bin + "/axlecall", {"2"}, {"QP_COM1=" + line}, hub, dir + "/axlecall.out");
      WaitExit(axlecall);
      ++hub_runs;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the hub waits for calls

  const auto start = Clock::now();
  const long cpu_before = CpuTicks(modem);
  const auto until = start + std::chrono::seconds(seconds);
  int honest_calls = 0, honest_accepted = 0;
  std::thread honest([&] {
    // Calls run one after another at fixed times from the start: 30 seconds with one every 20
    // gives calls at 2 and 22 seconds. If a call overruns the next time, the next one starts at
    // once.
    for (auto at = start + std::chrono::seconds(2); at < until;
         at += std::chrono::seconds(honest_every)) {
      std::this_thread::sleep_until(at);
      const pid_t node = Start(
          bin + "/qpnode",
          {"127.0.0.1:" + std::to_string(port), "--id", "NODE07", "--archive", "ZIP", "--quiet"},
          {"QPNODE_PASSWORD=trustno1"}, dir, dir + "/qpnode.out");
      ++honest_calls;
      const int code = WaitExit(node);
      if (code == 0) ++honest_accepted;
      std::printf("honest call %d: qpnode exit code %d\n", honest_calls, code);
    }
  });
  const uint64_t made = Flood(port, rate, addresses, until);
  const auto flood_took = Clock::now() - start;
  // Taken before the join, so that the CPU time covers the same span as flood_took, even if an
  // honest call outlasts the flood.
  const long cpu_after = CpuTicks(modem);
  // The last honest call needs the modem, so it must end before the modem is stopped. The join
  // also makes the plain counters safe to read here.
  honest.join();
  running = false;
  const long peak_kb = PeakResidentKb(modem);
  kill(modem, SIGTERM);
  WaitExit(modem);
  hub_loop.join();

  const double wall_s = std::chrono::duration<double>(flood_took).count();
  // Ticks become seconds, then a share of the wall time: 90 ticks at 100 a second over 30 seconds
  // are 3%.
  const double cpu_percent = 100.0 * (cpu_after - cpu_before) / sysconf(_SC_CLK_TCK) / wall_s;
  std::map<std::string, int> outcomes;
  std::istringstream calls(ReadFile(dir + "/calls.jsonl"));
  for (std::string record; std::getline(calls, record);) {
    const size_t at = record.find("\"outcome\":\"");
    if (at != std::string::npos) {
      // The searched text is 11 characters long, so the name starts at at + 11 and runs to the
      // next quote.
      ++outcomes[record.substr(at + 11, record.find('"', at + 11) - at - 11)];
    }
  }
  std::printf("flood: %llu connections in %.1f s from %d addresses (%.0f a second)\n",
              static_cast<unsigned long long>(made), wall_s, addresses, made / wall_s);
  std::printf("honest calls accepted by axlecall: %d of %d\n", honest_accepted, honest_calls);
  std::printf("qpmodem: peak resident memory %ld kB, CPU %.1f%% of a core\n", peak_kb, cpu_percent);
  std::printf("call log:");
  for (const auto& [outcome, n] : outcomes) std::printf(" %s %d", outcome.c_str(), n);
  std::printf("\n");
  // A run too short for an honest call, 2 seconds or less, does not meet the goals.
  const bool ok = honest_accepted == honest_calls && honest_calls > 0 && peak_kb < 16 * 1024 &&
                  cpu_percent < 10;
  std::printf("goals (every honest call, < 16 MB, < 10%% CPU): %s\n", ok ? "met" : "NOT met");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
