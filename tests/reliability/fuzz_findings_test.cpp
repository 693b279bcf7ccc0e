// Regressions of what the fuzz targets found, at the smallest input that
// shows each fault. They fail plainly here and loudly under the sanitizers.
#include <gtest/gtest.h>

#include <string>

#include "vmodem/hayes.h"

namespace qp::vmodem {
namespace {

class NoCalls final : public ModemActions {
 public:
  bool Answer() override { return false; }
  bool Dial(std::string_view) override { return false; }
  bool GoOnline() override { return false; }
  void HangUp() override {}
};

std::string FeedAll(HayesInterpreter& hayes, std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += hayes.Feed(static_cast<uint8_t>(c));
  return out;
}

// "A/" ran the stored last line while storing it anew, reading freed memory
// for a line too long to live inside the string itself.
TEST(FuzzFindingsTest, RepeatOfALongCommandLine) {
  NoCalls modem;
  HayesInterpreter hayes(&modem);
  const std::string line = "ATE0 S7=30 S0=0 Q0 V1 X4 M0 L0 &C1 &D2";
  EXPECT_EQ(FeedAll(hayes, line + "\r"), line + "\r\r\nOK\r\n");  // echoed before E0
  EXPECT_EQ(FeedAll(hayes, "A/"), "\r\nOK\r\n");
  EXPECT_EQ(FeedAll(hayes, "a/"), "\r\nOK\r\n");
  EXPECT_EQ(hayes.settings().s[7], 30);
}

}  // namespace
}  // namespace qp::vmodem
