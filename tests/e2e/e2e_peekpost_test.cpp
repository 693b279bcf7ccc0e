// PeekPost run as a process on the sample packet and bases.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

// Feeds sample message files to the built viewer and judges each run by its exit code, its printed
// text and the MESSAGES.OUT it leaves. The PeekPost helper starts the program inside the test's
// own TempDir, so the dump lands there and is read back through the same object. A test that
// expects failure also checks that no dump file appeared.
const std::string kSamples = std::string(QP_SOURCE_DIR) + "/samples/msgbase";

RunResult PeekPost(const TempDir& dir, std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  options.cwd = dir.path();
  return Run(ProgramPath("peekpost"), options);
}

TEST(PeekPostE2eTest, DumpsTheSamplePacket) {
  TempDir dir;
  const RunResult r = PeekPost(dir, {kSamples + "/SAMPLE.PKT"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PeekPost - View Message Packets / Message Bases V1.8"), std::string::npos);
  EXPECT_NE(r.out.find("Message 1\r"), std::string::npos);
  EXPECT_NE(r.out.find("Messages copied to MESSAGES.OUT text file.\n"), std::string::npos);
  const std::string rule(80, '-');
  // Only the first message is compared in full. Its long body line is cut after 72 characters,
  // which is why the expected text stops at "dump l".
  const std::string expected_head =
      rule + "\r\n" +
      "  Number: 1  RefNum: 0 Blocks: 3 Had Replys: FALSE\r\n"
      "FROM: NODE07 SYSOP                  12-19-91 02:41  ECHO\r\n"
      "TO  : ALL\r\n"
      "SUBJ: Hello from node 07\r\n" +
      rule + "\r\n" +
      "This message came in the node's packet.\r\n"
      "\r\n"
      "A line that runs on and on past the seventy-two characters that a dump l\r\n"
      "-- NODE07\r\n" +
      std::string(80, '=') + "\r\n";
  const std::string out = dir.Read("MESSAGES.OUT");
  EXPECT_EQ(out.substr(0, expected_head.size()), expected_head);
  EXPECT_NE(out.find("SUBJ: Meeting\r\n"), std::string::npos);
}

TEST(PeekPostE2eTest, DumpsABaseAsCards) {
  TempDir dir;
  const RunResult r = PeekPost(dir, {kSamples + "/bbs/PCB/GENERAL/MSGS", "/Card"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string out = dir.Read("MESSAGES.OUT");
  EXPECT_EQ(out.find("#CARD\r\n"), 0u);
  size_t cards = 0;
  // Restarting at p + 1 steps past the marker just found; restarting at p would find it again and
  // never end.
  for (size_t p = out.find("#ENDCARD\r\n"); p != std::string::npos; p = out.find("#ENDCARD", p + 1))
    ++cards;
  EXPECT_EQ(cards, 3u);
  EXPECT_NE(out.find("  Number: 102  RefNum: 101 Blocks: 2 Had Replys: TRUE\r\n"),
            std::string::npos);
}

TEST(PeekPostE2eTest, UsageAndUnreadableInput) {
  TempDir dir;
  RunResult r = PeekPost(dir, {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage:\n\n    PEEKPOST messagefile [/CARD]\n"), std::string::npos) << r.out;

  dir.Write("ONEBYTE", "x");
  // A missing file and a one-byte file must fail alike, and neither may leave an output file
  // behind.
  for (const char* input : {"NOSUCH.PKT", "ONEBYTE"}) {
    r = PeekPost(dir, {input});
    EXPECT_EQ(r.exit_code, 99) << input;
    EXPECT_NE(r.out.find("Error opening message packet/base!\n"), std::string::npos) << r.out;
    EXPECT_FALSE(dir.Exists("MESSAGES.OUT"));
  }
}

}  // namespace
}  // namespace qp::e2e
