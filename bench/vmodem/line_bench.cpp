// Throughput of the modem line: a call through qpmodem on loopback, bytes
// checked one by one, MB/s in each direction and any byte lost. The
// program's side runs twice: through the serial driver (SerialPort) on the
// host port I/O, as the hub's programs use the line, and speaking the line
// protocol on the socket itself, which shows what qpmodem alone carries.
//
// usage: vmodem_line_bench [--qpmodem PATH] [--megabytes N] [--driver-only]
// (--driver-only: the call through the serial driver alone)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "comms/serial_port.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/serial/host_port_io.h"
#include "platform/serial/modem_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// The byte at stream position i: every value, 0xFF (the line's escape) included.
uint8_t PatternAt(uint64_t i) { return static_cast<uint8_t>((i * 7) ^ (i >> 11)); }

// A file that can't be opened gives an empty string, so StartModem can poll the log before the
// child has created it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port of 0 means the modem has not reported where it listens, which main takes as a failed
// start. The pid is kept so that main can end the process and wait for it.
struct ModemProcess {
  pid_t pid = -1;
  int port = 0;
};

// Forks qpmodem with its stderr going to modem.log, then polls that log until the listening
// address shows up. If the program can't be run, the wait lasts the full ten seconds and the port
// stays 0.
ModemProcess StartModem(const std::string& program, const std::string& dir) {
  ModemProcess m;
  const std::string log = dir + "/modem.log";
  m.pid = fork();
  if (m.pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    const std::string line = dir + "/line";
    // Port 0 lets the system pick a free port, so the real number is known only from the log.
    execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--line", line.c_str(),
          "--auto-answer", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves out the exit handlers and stdio buffers that the
    // child copied from the parent.
    _exit(127);
  }
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (m.port == 0 && Clock::now() < end) {
    const std::string text = ReadFile(log);
    const size_t at = text.find("listening on 127.0.0.1:");
    if (at != std::string::npos) m.port = std::atoi(text.c_str() + at + 23);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return m;
}

// Returns a connected loopback socket, which the caller closes, or -1 when the connection fails.
int Dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  return fd;
}

// A megabyte is 1,000,000 bytes here, as in main's total: 16,000,000 bytes in 2 seconds give 8.00.
double MegabytesPerSecond(uint64_t bytes, Clock::duration took) {
  return bytes / 1e6 / std::chrono::duration<double>(took).count();
}

// The node's side: sends `total` bytes of the pattern on the call until done
// or stopped.
std::thread SendPattern(int call, uint64_t total, const std::atomic<bool>& stop) {
  // The thread holds a reference to stop, so the caller must join it before its flag goes out of
  // scope. The socket and the total are copied.
  return std::thread([call, total, &stop] {
    char buf[65536];
    for (uint64_t sent = 0; sent < total && !stop;) {
      // The last block is cut to what is left: a total of 100,000 goes out as 65,536 and then
      // 34,464 bytes.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), total - sent));
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(PatternAt(sent + i));
      // send may take only part of the block, so it is repeated from the first byte not yet taken.
      for (size_t off = 0; off < n && !stop;) {
        const ssize_t w = send(call, buf + off, n - off, MSG_NOSIGNAL);
        // An error ends the thread without a report; the reading side then notices that the bytes
        // stop coming.
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
      sent += n;
    }
  });
}

// The node sends, the program reads with ReceiveEmpty/ReadByte and waits on
// the clock when nothing is there. Returns the bytes that arrived in order.
uint64_t NodeToProgram(qp::SerialPort& port, int call, uint64_t total, Clock::duration* took) {
  // Set by this function to end the sender early; every way out sets it and joins the thread
  // before the flag is destroyed.
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::thread node = SendPattern(call, total, stop);
  uint64_t got = 0;
  auto last_progress = Clock::now();
  while (got < total) {
    bool any = false;
    // Takes everything that is there before looking at the clock. got is both the count and the
    // position of the byte expected next, so a lost byte shows up as a mismatch.
    while (!port.ReceiveEmpty()) {
      if (port.ReadByte() != PatternAt(got)) {
        std::fprintf(stderr, "node -> program: wrong byte at offset %llu\n",
                     static_cast<unsigned long long>(got));
        stop = true;
        node.join();
        *took = Clock::now() - start;
        return got;
      }
      ++got;
      any = true;
    }
    if (any) {
      // The five seconds for a stall count from the last pass that brought a byte, not from the
      // start. A stalled run's time includes this wait, which lowers its MB/s.
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > std::chrono::seconds(5)) {
      std::fprintf(stderr, "node -> program: stalled after %llu bytes\n",
                   static_cast<unsigned long long>(got));
      break;
    } else {
      // This is the clock that main's wake callback wakes, so the port I/O can cut the wait short.
      qp::CurrentPlatform().clock->Idle(100);
    }
  }
  *took = Clock::now() - start;
  stop = true;
  node.join();
  return got;
}

// The program sends with SendByte (which waits while its ring is full); the
// node reads and checks.
uint64_t ProgramToNode(qp::SerialPort& port, int call, uint64_t total, Clock::duration* took) {
  // The node thread writes got and wrong while this thread sends, hence the atomics.
  std::atomic<uint64_t> got{0};
  std::atomic<bool> wrong{false};
  const auto start = Clock::now();
  std::thread node([&] {
    char buf[65536];
    uint64_t n_got = 0;
    auto last = Clock::now();
    while (n_got < total) {
      pollfd p{call, POLLIN, 0};
      // The short poll lets the thread look at the time five times a second; it gives up after
      // five seconds without data.
      if (poll(&p, 1, 200) != 1) {
        if (Clock::now() - last > std::chrono::seconds(5)) break;
        continue;
      }
      const ssize_t n = read(call, buf, sizeof(buf));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (static_cast<uint8_t>(buf[i]) != PatternAt(n_got + i)) {
          wrong = true;
          // The offset of the wrong byte equals the number of good bytes before it: with 1000
          // checked earlier and a mismatch at i = 5, got is 1005.
          got = n_got + i;
          return;
        }
      }
      n_got += static_cast<uint64_t>(n);
      got = n_got;
      last = Clock::now();
    }
  });
  // Checks wrong before each byte, so that sending ends soon after the node has found a mismatch.
  for (uint64_t i = 0; i < total && !wrong; ++i) port.SendByte(PatternAt(i));
  // Joined before the time is taken, so the figure runs until the node has read the bytes, not
  // just until SendByte has accepted them.
  node.join();
  *took = Clock::now() - start;
  if (wrong) {
    std::fprintf(stderr, "program -> node: wrong byte at offset %llu\n",
                 static_cast<unsigned long long>(got.load()));
  }
  return got;
}

// The program's side on the line socket itself: the call's bytes arrive
// decoded from the line protocol and are checked in order.
uint64_t RawNodeToProgram(int line_fd, int call, uint64_t total, Clock::duration* took) {
  std::atomic<bool> stop{false};
  const auto start = Clock::now();
  std::thread node = SendPattern(call, total, stop);
  // A fresh decoder can start here because main's own one stops right after a complete data byte,
  // the newline that ends the CONNECT line.
  qp::serial::line::Decoder decoder;
  uint64_t got = 0;
  uint8_t buf[65536];
  while (got < total) {
    pollfd p{line_fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
      std::fprintf(stderr, "node -> program (line): stalled after %llu bytes\n",
                   static_cast<unsigned long long>(got));
      break;
    }
    const ssize_t n = read(line_fd, buf, sizeof(buf));
    if (n <= 0) break;
    bool wrong = false;
    for (ssize_t i = 0; i < n && !wrong; ++i) {
      const auto item = decoder.Feed(buf[i]);
      // Only data items count towards the pattern. A data byte FF takes two bytes on the line, so
      // n bytes read can give fewer than n data bytes.
      if (item.kind != qp::serial::line::Decoder::Kind::kData) continue;
      wrong = item.byte != PatternAt(got);
      if (!wrong) ++got;
    }
    if (wrong) {
      std::fprintf(stderr, "node -> program (line): wrong byte at offset %llu\n",
                   static_cast<unsigned long long>(got));
      break;
    }
  }
  *took = Clock::now() - start;
  stop = true;
  node.join();
  return got;
}

// The program encodes the bytes (FF doubled) and writes them to the line.
uint64_t RawProgramToNode(int line_fd, int call, uint64_t total, Clock::duration* took) {
  std::atomic<uint64_t> got{0};
  const auto start = Clock::now();
  std::thread node([&] {
    char buf[65536];
    uint64_t n_got = 0;
    while (n_got < total) {
      pollfd p{call, POLLIN, 0};
      // One poll of five seconds serves as the stall limit, since each read starts a new one.
      if (poll(&p, 1, 5000) != 1) break;
      const ssize_t n = read(call, buf, sizeof(buf));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (static_cast<uint8_t>(buf[i]) != PatternAt(n_got + i)) {
          std::fprintf(stderr, "program -> node (line): wrong byte at offset %llu\n",
                       static_cast<unsigned long long>(n_got + i));
          got = n_got + i;
          return;
        }
      }
      n_got += static_cast<uint64_t>(n);
      got = n_got;
    }
  });
  std::string encoded;
  for (uint64_t sent = 0; sent < total;) {
    encoded.clear();
    // Doubling can at worst turn these 32,768 bytes into 65,536 on the line.
    const uint64_t n = std::min<uint64_t>(32768, total - sent);
    for (uint64_t i = 0; i < n; ++i) qp::serial::line::AppendData(encoded, PatternAt(sent + i));
    sent += n;
    std::string_view rest = encoded;
    while (!rest.empty()) {
      const ssize_t w = send(line_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (w <= 0) break;
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
  node.join();
  *took = Clock::now() - start;
  return got;
}

// Opens the line with DTR up and reads away the modem's words up to CONNECT.
int OpenRawLine(const std::string& path) {
  uint16_t status = 0;
  const int fd = qp::serial::line::ConnectLine(path, 5000, &status);
  if (fd < 0) return -1;
  std::string dtr;
  // Does on the socket what RaiseDtr does for the driver's run; it has to go out before main waits
  // for the modem's words.
  qp::serial::line::AppendFrame(dtr, qp::serial::line::kDtr, 1);
  send(fd, dtr.data(), dtr.size(), MSG_NOSIGNAL);
  return fd;
}

}  // namespace

// Starts one modem and runs the driver's call, then the raw call unless told not to, and ends the
// modem. Returns 0 only if each direction that ran delivered its full total, 1 for a failure and 2
// for wrong arguments.
int main(int argc, char** argv) {
  std::string qpmodem = std::string(argv[0]);
  // Looks for qpmodem beside this program: "build/vmodem_line_bench" gives "build/qpmodem".
  // Without a slash, rfind returns npos, npos + 1 wraps to 0, and the name stands alone.
  qpmodem = qpmodem.substr(0, qpmodem.rfind('/') + 1) + "qpmodem";
  uint64_t megabytes = 16;
  bool driver_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--driver-only") == 0) {
      driver_only = true;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--qpmodem") == 0) {
      qpmodem = argv[++i];
    } else if (i + 1 < argc && std::strcmp(argv[i], "--megabytes") == 0) {
      megabytes = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--qpmodem PATH] [--megabytes N] [--driver-only]\n", argv[0]);
      return 2;
    }
  }
  const uint64_t total = megabytes * 1000000;
  // A write to a closed socket now returns an error instead of ending the bench. Set before the
  // fork, so qpmodem inherits the ignored signal through execl.
  signal(SIGPIPE, SIG_IGN);
  // Line buffering shows each result when it is ready, even if the output goes to a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // mkdtemp writes the final name into this array, so it can't be a string constant.
  char dir_template[] = "/tmp/qp_line_bench_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const ModemProcess modem = StartModem(qpmodem, dir);
  if (modem.port == 0) {
    std::fprintf(stderr, "qpmodem did not start (%s)\n", qpmodem.c_str());
    return 1;
  }
  const int call = Dial(modem.port);
  const int one = 1;
  // Without this, small writes could be held back while earlier ones wait to be acknowledged.
  setsockopt(call, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  qp::Platform platform;
  platform.clock = &qp::HostClock();
  // Must come before the measurements, since NodeToProgram gets its clock through CurrentPlatform.
  qp::SetCurrentPlatform(&platform);
  int status = 1;
  {
    qp::serial::HostPortIoOptions options;
    options.path_of = [&](int com) { return com == 1 ? dir + "/line" : std::string(); };
    options.wake = [] { qp::HostClock().Wake(); };
    auto io = qp::serial::MakeHostPortIo(std::move(options));
    // The port uses *io, so it is declared after it and destroyed first. Both are gone when the
    // block ends, before the second run opens the same line.
    qp::SerialPort port(*io);
    if (port.Open(1) != qp::kOpenOk) {
      std::fprintf(stderr, "cannot open the line\n");
    } else {
      port.SetSpeed(38400);
      port.SetLine(0, 1);
      port.RaiseDtr();
      // One deadline covers the carrier, the first byte and the CONNECT text together.
      const auto end = Clock::now() + std::chrono::seconds(5);
      while (!port.CarrierDetect() && Clock::now() < end) platform.clock->Idle(10);
      // The modem's CONNECT text came before the call data: read it away.
      while (port.ReceiveEmpty() && Clock::now() < end) platform.clock->Idle(10);
      std::string banner;
      // back() is reached only once CONNECT has been found, so never on an empty string. Reading
      // stops at the newline, which leaves the next byte as offset 0 of the pattern.
      while (banner.find("CONNECT") == std::string::npos || banner.back() != '\n') {
        if (port.ReceiveEmpty()) {
          if (Clock::now() > end) break;
          platform.clock->Idle(10);
          continue;
        }
        banner.push_back(static_cast<char>(port.ReadByte()));
      }
      Clock::duration took{};
      const uint64_t in = NodeToProgram(port, call, total, &took);
      std::printf("node -> program: %llu of %llu bytes in order, %.2f MB/s\n",
                  static_cast<unsigned long long>(in), static_cast<unsigned long long>(total),
                  MegabytesPerSecond(in, took));
      const uint64_t out = ProgramToNode(port, call, total, &took);
      std::printf("program -> node: %llu of %llu bytes in order, %.2f MB/s\n",
                  static_cast<unsigned long long>(out), static_cast<unsigned long long>(total),
                  MegabytesPerSecond(out, took));
      // The only place that sets success; a line that can't be opened leaves the status at 1.
      status = in == total && out == total ? 0 : 1;
      port.Close();
    }
  }
  // Hanging up here is what the wait below looks for in the log, for at most 500 times 10 ms, or 5
  // seconds.
  close(call);

  // Again with the line protocol spoken directly: a new call on the same
  // modem, once it has seen the first one end (a caller while the line is
  // taken would hear BUSY).
  for (int i = 0; !driver_only && i < 500 &&
                  ReadFile(dir + "/modem.log").find("the caller hung up") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!driver_only) {
    const int raw_call = Dial(modem.port);
    setsockopt(raw_call, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const int line_fd = raw_call < 0 ? -1 : OpenRawLine(dir + "/line");
    if (line_fd < 0) {
      std::fprintf(stderr, "cannot open the line for the second call\n");
      status = 1;
    } else {
      // Auto-answer: the call is up once RING and CONNECT have come.
      std::string words;
      qp::serial::line::Decoder decoder;
      uint8_t c = 0;
      while (words.find("CONNECT") == std::string::npos || words.back() != '\n') {
        pollfd p{line_fd, POLLIN, 0};
        // Reads one byte at a time so that nothing after the CONNECT line is taken from
        // RawNodeToProgram.
        if (poll(&p, 1, 5000) != 1 || read(line_fd, &c, 1) != 1) break;
        const auto item = decoder.Feed(c);
        if (item.kind == qp::serial::line::Decoder::Kind::kData)
          words.push_back(static_cast<char>(item.byte));
      }
      Clock::duration took{};
      const uint64_t in = RawNodeToProgram(line_fd, raw_call, total, &took);
      std::printf(
          "node -> program (line protocol, qpmodem alone): %llu of %llu bytes in order, %.2f "
          "MB/s\n",
          static_cast<unsigned long long>(in), static_cast<unsigned long long>(total),
          MegabytesPerSecond(in, took));
      const uint64_t out = RawProgramToNode(line_fd, raw_call, total, &took);
      std::printf(
          "program -> node (line protocol, qpmodem alone): %llu of %llu bytes in order, %.2f "
          "MB/s\n",
          static_cast<unsigned long long>(out), static_cast<unsigned long long>(total),
          MegabytesPerSecond(out, took));
      // Only ever sets a failure, so a good second run can't hide a bad first one.
      if (in != total || out != total) status = 1;
      close(line_fd);
    }
    close(raw_call);
  }
  kill(modem.pid, SIGTERM);
  // Waits until the modem has ended before its log is deleted; rmdir needs the directory to be
  // empty.
  waitpid(modem.pid, nullptr, 0);
  unlink((dir + "/modem.log").c_str());
  rmdir(dir.c_str());
  return status;
}
