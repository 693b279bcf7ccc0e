// Hostile callers against a hub on loopback (see hostile_harness.h). Every
// scenario must make the hub give the call up within its protocol limits and
// go back to waiting, keep the memory and descriptors of axlecall and qpmodem
// bounded, and leave both able to serve the next honest call. The scenarios
// that wait out the 55- and 30-second protocol limits run only with
// QP_HOSTILE_LONG=1 (scripts/hostile.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comms/packet_format.h"
#include "hostile_harness.h"

namespace qp::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSignOnEnd = "No Humans ALLOWED!";
// Memory a hub or modem run may use at its peak (the sanitized build's
// programs included), whatever the caller sends.
constexpr long kMaxPeakKb = 96 * 1024;
constexpr int kMaxDescriptors = 16;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string Packet(const std::string& id, const std::string& password) {
  NodeIdent ident;
  ident.NodeAddress = 7;
  ident.NodeId = id;
  ident.Password = password;
  ident.Protocol = "Z";
  ident.Archive = "ZIP";
  return BuildPacket(ident);
}

// ENQ until the hub answers OK, as a node repeats it (the hub empties its
// receive buffer when the handshake begins, which may take an early ENQ).
bool Enquire(Caller& caller) {
  for (int i = 0; i < 15; ++i) {
    if (!caller.Send("ENQ\r")) return false;
    if (caller.ReadUntil("OK\r", 1000)) return true;
  }
  return false;
}

void Report(const char* scenario, Proc& hub, Proc& modem, int64_t ms) {
  std::printf(
      "hostile %s: call given up after %lld ms; hub peak %ld kB / %d fds, modem peak %ld kB / %d "
      "fds\n",
      scenario, static_cast<long long>(ms), hub.stats().peak_hwm_kb, hub.stats().peak_fds,
      modem.stats().peak_hwm_kb, modem.stats().peak_fds);
  std::fflush(stdout);
}

// One hub run waits for calls through a whole test: a refused or broken call
// sends it back to waiting, and the honest call at the end must be served.
class HostileCallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.find("Long") != std::string::npos && !LongScenarios()) {
      GTEST_SKIP() << "set QP_HOSTILE_LONG=1 (scripts/hostile.sh)";
    }
    ASSERT_FALSE(site_.port().empty()) << "qpmodem did not start";
    modem_fds_ = site_.modem().OpenDescriptors();
    hub_ = site_.StartHub({"10"});
    ASSERT_NE(hub_, nullptr) << site_.ReadRoot("axlecall.out");
  }

  void TearDown() override {
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_TRUE(hub_->Running()) << "the hub stopped waiting for calls";
    EXPECT_EQ(site_.HonestNode(), 0) << site_.Log();
    EXPECT_EQ(hub_->Wait(30000), 0);
    EXPECT_LE(hub_->stats().peak_hwm_kb, kMaxPeakKb);
    EXPECT_LE(hub_->stats().peak_fds, kMaxDescriptors);
    site_.modem().Sample();
    EXPECT_LE(site_.modem().stats().peak_hwm_kb, kMaxPeakKb);
    EXPECT_LE(site_.modem().stats().peak_fds, kMaxDescriptors);
    EXPECT_TRUE(site_.modem().Running());
  }

  // The hub's own time-out lines so far.
  int TimeOuts() {
    const std::string log = site_.Log();
    int n = 0;
    for (const char* line : {"Handshake time out.", "Receive Packet timeout!"}) {
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    }
    return n;
  }

  int Waits() {
    const std::string log = site_.Log();
    int n = 0;
    for (size_t at = log.find(kWaiting); at != std::string::npos; at = log.find(kWaiting, at + 1)) {
      ++n;
    }
    return n;
  }

  // A caller the hub answered; it has read the sign-on text.
  std::unique_ptr<Caller> Answered() {
    waits_ = Waits();
    auto caller = std::make_unique<Caller>(site_.port());
    EXPECT_TRUE(caller->connected());
    EXPECT_TRUE(caller->ReadUntil(kSignOnEnd, 20000))
        << caller->received() << "\n"
        << site_.Log() << site_.ReadRoot("qpmodem.log");
    return caller;
  }

  // Waits until the hub is back waiting for a call, sampling both programs;
  // the milliseconds it took, or -1 after limit_ms.
  int64_t BackToWaiting(int limit_ms) {
    const auto start = Clock::now();
    while (Waits() <= waits_) {
      hub_->Sample();
      site_.modem().Sample();
      if (MsSince(start) > limit_ms || !hub_->Running()) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return MsSince(start);
  }

  // The carrier drops; the hub gives the call up within `limit_ms` and the
  // modem gives back what the call used.
  void DropAndExpectEnd(const char* scenario, Caller& caller, int limit_ms = 30000) {
    caller.Close();
    const int64_t ms = BackToWaiting(limit_ms);
    EXPECT_GE(ms, 0) << scenario << ": the hub did not give the call up\n" << site_.Log();
    Report(scenario, *hub_, site_.modem(), ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The modem holds its listener and the line to the hub: as at the start,
    // plus the program's line connection.
    EXPECT_LE(site_.modem().OpenDescriptors(), modem_fds_ + 1) << scenario;
  }

  static constexpr const char* kWaiting = "Waiting for a call...";
  HubSite site_;
  std::unique_ptr<Proc> hub_;
  int modem_fds_ = 0;
  int waits_ = 0;
};

TEST_F(HostileCallerTest, CarrierDroppedInEveryPhase) {
  const std::string packet = Packet("NODE07", "trustno1");
  const char* kPhases[] = {"after the sign-on", "after ENQ", "inside the packet",
                           "after the packet", "during the answer"};
  for (int phase = 0; phase < 5; ++phase) {
    SCOPED_TRACE(kPhases[phase]);
    auto caller = Answered();
    ASSERT_FALSE(HasFailure());
    if (phase >= 1) {
      ASSERT_TRUE(Enquire(*caller));
    }
    if (phase == 2) {
      ASSERT_TRUE(caller->Send(packet.substr(0, 40)));
    }
    if (phase >= 3) {
      ASSERT_TRUE(caller->Send(packet + "\r"));
      ASSERT_TRUE(caller->ReadUntil("ACK\r", 10000));
    }
    if (phase >= 4) {
      ASSERT_TRUE(caller->Send("EOT\rEOT\rEOT\r"));
      ASSERT_TRUE(caller->ReadUntil("HUB", 10000)) << caller->received();
    }
    DropAndExpectEnd(kPhases[phase], *caller);
  }
}

// A hub that falls behind the rings (stopped here for seven seconds while
// the call rings, as a loaded machine may hold it) finds three ring reports
// waiting when it runs again. It answers once: the caller hears the sign-on
// and never an "ATA" meant for the modem.
TEST_F(HostileCallerTest, AHubThatFallsBehindTheRingsAnswersOnce) {
  waits_ = Waits();
  ASSERT_EQ(kill(hub_->pid(), SIGSTOP), 0);
  auto caller = std::make_unique<Caller>(site_.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(7000));
  ASSERT_EQ(kill(hub_->pid(), SIGCONT), 0);
  ASSERT_TRUE(caller->ReadUntil(kSignOnEnd, 20000))
      << caller->received() << "\n"
      << site_.Log() << site_.ReadRoot("qpmodem.log");
  caller->Drain(1500);
  EXPECT_EQ(caller->received().find("ATA"), std::string::npos) << caller->received();
  DropAndExpectEnd("a hub behind the rings", *caller);
}

TEST_F(HostileCallerTest, NoiseBadPacketsAndFloods) {
  auto caller = Answered();
  ASSERT_FALSE(HasFailure());
  std::mt19937 rng(7);
  std::string noise(4000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  ASSERT_TRUE(caller->Send(noise));
  ASSERT_TRUE(caller->Send("\r"));
  ASSERT_TRUE(Enquire(*caller)) << site_.Log();
  std::string wrong_check = Packet("NODE07", "trustno1");
  wrong_check[20] = 'X';
  for (const std::string& bad : {Packet("NODE07", "trustno1").substr(0, 79),
                                 Packet("NODE07", "trustno1") + "0", wrong_check}) {
    ASSERT_TRUE(caller->Send(bad + "\r"));
    caller->Drain(300);
  }
  // Floods the line cannot carry in time: the modem passes on what the line
  // takes and holds the rest back.
  const size_t flood = LongScenarios() ? 10u << 20 : 1u << 20;
  const int flood_ms = LongScenarios() ? 40000 : 3000;
  const size_t nuls = caller->Flood(
      flood, [](size_t) { return '\0'; }, flood_ms);
  const size_t letters = caller->Flood(
      flood, [](size_t i) { return char('A' + i % 26); }, flood_ms);
  std::printf("hostile floods: %zu NUL bytes and %zu bytes without a CR taken in %d ms each\n",
              nuls, letters, flood_ms);
  DropAndExpectEnd("noise, bad packets and floods", *caller);
  const std::string screen = site_.ReadRoot("axlecall.out");
  EXPECT_NE(screen.find("Packet not correct size!"), std::string::npos);
  EXPECT_NE(screen.find("Packet CRC ERROR!"), std::string::npos);
}

TEST_F(HostileCallerTest, NodeIdsThatNameAPathOrADeviceAreRefused) {
  // A FIFO blocks whoever opens it: a hub that tried would never answer.
  for (const char* trap : {"CON.NOD", "NUL.NOD", "AUX.NOD", "COM1.NOD", "PRN.NOD", "LPT1.NOD"}) {
    ASSERT_EQ(mkfifo((site_.hub_dir() + "/" + trap).c_str(), 0644), 0);
  }
  ASSERT_EQ(mkfifo((site_.root() + "/TRAP.NOD").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((site_.root() + "/TRAP.LOK").c_str(), 0644), 0);
  std::vector<std::string> ids = {"CON", "..\\TRAP", "../TRAP", "nul"};
  if (LongScenarios()) ids.insert(ids.end(), {"AUX", "COM1", "PRN", "LPT1", "C:TRAP", "\\TRAP"});
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    waits_ = Waits();
    EXPECT_EQ(site_.HonestNode({}, id), 1);
    EXPECT_GE(BackToWaiting(15000), 0) << site_.Log();
  }
}

TEST_F(HostileCallerTest, TwoHundredConnectionsInARow) {
  // The hub answers one of them and gives it up when it hangs up; the
  // others are refused while a call rings or is up.
  for (int i = 0; i < 200; ++i) {
    Caller caller(site_.port());
    EXPECT_TRUE(caller.connected()) << i;
    if (i % 20 == 0) site_.modem().Sample();
  }
  waits_ = Waits() - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GE(BackToWaiting(15000), 0) << site_.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(site_.modem().OpenDescriptors(), modem_fds_ + 1);
  std::printf("hostile 200 connections: modem peak %ld kB / %d fds\n",
              site_.modem().stats().peak_hwm_kb, site_.modem().stats().peak_fds);
}

// The waits of the protocol in real time: a caller that says nothing, one
// that stops after ENQ, and one that never stops talking.
TEST_F(HostileCallerTest, LongSilentAndEndlessCallersAreTimedOut) {
  struct Case {
    const char* name;
    bool enq;
    bool noise;
    int limit_ms;  // from the sign-on
  };
  // Measured from the sign-on to the hub's own time-out line; hanging up and
  // preparing the modem for the next call follow it.
  for (const Case& c : {Case{"silent caller", false, false, 55000 + 8000},
                        Case{"silence after ENQ", true, false, 30000 + 8000},
                        Case{"endless noise", false, true, 55000 + 8000}}) {
    SCOPED_TRACE(c.name);
    const int timeouts = TimeOuts();
    auto caller = Answered();
    ASSERT_FALSE(HasFailure());
    const auto start = Clock::now();
    if (c.enq) {
      ASSERT_TRUE(Enquire(*caller));
    }
    std::mt19937 rng(3);
    while (TimeOuts() <= timeouts && MsSince(start) < c.limit_ms) {
      if (c.noise) {
        std::string bytes(256, '\0');
        for (char& b : bytes) b = static_cast<char>('!' + rng() % 90);
        caller->Send(bytes + "\r", 200);
      }
      caller->Drain(100);
      hub_->Sample();
      site_.modem().Sample();
    }
    const int64_t ms = MsSince(start);
    EXPECT_LT(ms, c.limit_ms) << site_.Log().substr(0, 4000);
    Report(c.name, *hub_, site_.modem(), ms);
    caller->Close();
    EXPECT_GE(BackToWaiting(30000), 0) << site_.Log().substr(0, 4000);
  }
}

}  // namespace
}  // namespace qp::reliability
