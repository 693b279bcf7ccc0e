// The mail event of samples/events run whole on loopback: qpmodem, the hub's
// event script (FormCtl, Update, AxleCall, QueryCtl, rz/sz through qpline,
// Update) and a node calling with qpnode and handing the call to sz/rz. Needs
// lrzsz, which scripts/setup.sh installs.
#include <gtest/gtest.h>

#include <string>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

RunResult RunEvent(const TempDir& dir, std::vector<std::string> env = {}) {
  return RunSampleScript("events/demo_event.sh", dir, std::move(env), 120000);
}

TEST(MailEventE2E, BothArchivesCrossTheCallUnchanged) {
  ASSERT_TRUE(HaveLrzsz()) << "rz and sz are missing: scripts/setup.sh installs lrzsz";
  TempDir dir;
  const RunResult r = RunEvent(dir);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("hub/WORK/HUB.ZIP matches what was sent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node/WORK/NODE.ZIP matches what was sent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Return code   : 0 (accepted)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node NODE07, protocol 26, function 0"), std::string::npos) << r.out;

  // FormCtl's fresh record let AxleCall set the start of the calling period
  // and record the node; Update wrote the caller's pointers; the node's
  // archive, delivered, is gone from the hub.
  const std::string sys = dir.Read("hub/NETMAIL.SYS");
  ASSERT_EQ(sys.size(), 500u);
  EXPECT_EQ(sys.substr(0, 6), "\x05HUB01");
  EXPECT_EQ(sys.substr(9, 7), "\x06NODE07");
  EXPECT_NE(sys.substr(34, 2), std::string(2, '\0')) << "StartCall set by AxleCall";
  EXPECT_TRUE(dir.Exists("hub/NODE07.PTR"));
  EXPECT_FALSE(dir.Exists("hub/NODE07.ZIP"));
}

TEST(MailEventE2E, ARejectedNodeMovesNothingAndTheHubKeepsItsArchive) {
  ASSERT_TRUE(HaveLrzsz()) << "rz and sz are missing: scripts/setup.sh installs lrzsz";
  TempDir dir;
  const RunResult r = RunEvent(dir, {"QP_DEMO_PASSWORD=wrong"});
  EXPECT_NE(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Return code   : 1 (node id or password wrong)"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("node/WORK/NODE.ZIP was not received"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rz: receiving"), std::string::npos) << "no transfer for a rejected node";
  EXPECT_TRUE(dir.Exists("hub/NODE07.ZIP"));
}

}  // namespace
}  // namespace qp::e2e
