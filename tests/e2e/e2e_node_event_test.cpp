// A node's event against a hub's event, both with the suite's programs, on
// loopback (samples/events/demo_node_event.sh): LeafCall dials through the
// node's qpmodem, AxleCall answers on the hub's, and lrzsz moves the
// archives through qpline. Needs lrzsz, which scripts/setup.sh installs.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

RunResult RunEvents(const TempDir& dir, std::vector<std::string> env = {}) {
  return RunSampleScript("events/demo_node_event.sh", dir, std::move(env), 150000);
}

// Every file either side wrote is free of the password, apart from the
// password files themselves and the hub's NETMAIL.SYS, where AxleCall keeps
// the password of the call.
void ExpectNoPasswordWritten(const TempDir& dir, const std::string& output) {
  EXPECT_EQ(output.find("trustno1"), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename();
    const std::string relative = std::filesystem::relative(entry.path(), dir.path());
    if (name == "NODE07.NOD" || name == "HUB01.NOD" || relative == "hub/NETMAIL.SYS") continue;
    EXPECT_EQ(dir.Read(relative).find("trustno1"), std::string::npos) << relative;
  }
}

// LeafCall's exit codes as the node's event saw them.
void ExpectOnly0Or99(const std::string& event_out) {
  const std::regex errorlevel("LEAFCALL [^\\n]*\\n[^\\n]*errorlevel ([0-9]+)");
  int seen = 0;
  for (std::sregex_iterator it(event_out.begin(), event_out.end(), errorlevel), end; it != end;
       ++it) {
    const std::string code = (*it)[1];
    EXPECT_TRUE(code == "0" || code == "99") << code;
    ++seen;
  }
  EXPECT_GT(seen, 0) << event_out;
}

TEST(NodeEventE2E, TheNodesEventAndTheHubsEventExchangeTheirArchives) {
  ASSERT_TRUE(HaveLrzsz()) << "rz and sz are missing: scripts/setup.sh installs lrzsz";
  TempDir dir;
  const RunResult r = RunEvents(dir);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("hub/WORK/HUB.ZIP matches what was sent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node/WORK/NODE.ZIP matches what was sent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node_event: 1 call(s) made"), std::string::npos) << r.out;

  // The node's NETMAIL.SYS: what the hub settled, as QueryCtl read it.
  const std::string sys = dir.Read("node/NETMAIL.SYS");
  ASSERT_EQ(sys.size(), 500u);
  EXPECT_EQ(sys.substr(0, 7), "\x06NODE07");
  EXPECT_EQ(sys.substr(9, 6), "\x05HUB01");
  EXPECT_EQ(sys[36], 'N');
  EXPECT_EQ(sys.substr(150, 2), "\x01Z");
  EXPECT_NE(r.out.find("node_event:   protocol 26, function 0"), std::string::npos) << r.out;
  // Delivered: the node's packed mail is gone, the hub's pointers written.
  EXPECT_FALSE(dir.Exists("node/HUB01.ZIP"));
  EXPECT_FALSE(dir.Exists("node/HUB.ZIP"));
  EXPECT_TRUE(dir.Exists("hub/NODE07.PTR"));
  ExpectOnly0Or99(dir.Read("node/event.out"));
  ExpectNoPasswordWritten(dir, r.out + r.err);
}

TEST(NodeEventE2E, ATransferCutMidwayIsFollowedByASecondCallThatMovesEverything) {
  ASSERT_TRUE(HaveLrzsz()) << "rz and sz are missing: scripts/setup.sh installs lrzsz";
  TempDir dir;
  const RunResult r = RunEvents(dir, {"QP_DEMO_CUT_BYTES=20000"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("the line fails after 20000 bytes of HUB.ZIP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node_event:   transfer failed; calling again"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node_event: LEAFCALL 5 (call 2)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hub_event:   transfer failed; NODE07.ZIP kept for the next call"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("hub/WORK/HUB.ZIP matches what was sent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node/WORK/NODE.ZIP matches what was sent"), std::string::npos) << r.out;
  ExpectOnly0Or99(dir.Read("node/event.out"));
  ExpectNoPasswordWritten(dir, r.out + r.err);
}

}  // namespace
}  // namespace qp::e2e
