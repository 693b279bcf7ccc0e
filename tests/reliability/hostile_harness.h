// Hostile callers end to end: qpmodem on loopback as the hub's modem, axlecall
// on its line, and a caller that is a raw TCP socket driven by the test (or
// qpnode for honest calls). Programs run as processes whose memory (VmHWM)
// and descriptors are sampled from /proc while they run.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace qp::reliability {

struct ProcStats {
  long peak_hwm_kb = 0;  // highest VmHWM seen
  int peak_fds = 0;      // most open descriptors seen
};

// A program in the background, output to a file, sampled while it runs.
class Proc final {
 public:
  Proc(const std::string& program, const std::vector<std::string>& args,
       const std::vector<std::string>& env, const std::string& cwd, const std::string& out_path);
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool Running();
  void Terminate();  // SIGTERM, as an operator ending the program
  // The exit code, or -1 when still running after timeout_ms (then killed).
  int Wait(int timeout_ms);
  void Sample();
  int OpenDescriptors();  // now; -1 when not running
  long RssKb();           // VmRSS now
  const ProcStats& stats() const { return stats_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
  ProcStats stats_;
};

// A caller: a TCP connection to the modem.
class Caller final {
 public:
  explicit Caller(const std::string& port);
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Reads until `text` has arrived (true) or timeout_ms passed or the line
  // closed (false). Everything read is kept in received().
  bool ReadUntil(const std::string& text, int timeout_ms);
  void Drain(int ms);  // reads whatever comes for `ms`
  bool Send(const std::string& bytes, int timeout_ms = 5000);
  // Sends `total` bytes made by `fill` as fast as the other side takes them,
  // for at most timeout_ms; the number of bytes sent.
  size_t Flood(size_t total, char (*fill)(size_t), int timeout_ms);
  void Close();  // the carrier drops
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// A hub directory with the sample hub files and a modem for it.
class HubSite final {
 public:
  HubSite();
  ~HubSite();
  HubSite(const HubSite&) = delete;
  HubSite& operator=(const HubSite&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string hub_dir() const { return dir_.path() + "/hub"; }
  const std::string& port() const { return port_; }
  Proc& modem() { return *modem_; }

  // axlecall in the hub directory on the modem's line; returns once it waits
  // for a call (nullptr if it never did).
  std::unique_ptr<Proc> StartHub(const std::vector<std::string>& args = {"2"},
                                 const std::vector<std::string>& env = {});
  // A node call, by default an honest one (NODE07 with its password):
  // qpnode's exit code. Its output goes to qpnode.out in the root.
  int HonestNode(const std::vector<std::string>& extra = {}, const std::string& id = "NODE07",
                 const std::string& password = kNodePassword);
  static constexpr const char* kNodePassword = "trustno1";
  std::string Log() const;
  std::string Read(const std::string& name) const { return dir_.Read("hub/" + name); }
  std::string ReadRoot(const std::string& name) const { return dir_.Read(name); }

 private:
  e2e::TempDir dir_;
  std::string line_;
  std::string port_;
  std::unique_ptr<Proc> modem_;
};

// True when the environment asks for the long scenarios (QP_HOSTILE_LONG=1).
bool LongScenarios();

}  // namespace qp::reliability
