/*
 * Checks the telnet codec from both ends. The table test gives a new codec one complete input per
 * row and compares the data and the reply; the second test carries one codec through greeting,
 * acknowledgements and data, where the outcome depends on what was negotiated before.
 */
#include "vmodem/telnet.h"

#include <gtest/gtest.h>

namespace qp::vmodem {
namespace {

using namespace telnet;

// Takes ints so that values above 127 need no cast at the call, and keeps zero bytes, which a
// plain string literal would cut off.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(TelnetCodecTest, DecodeStripsCommandsAndAnswersNegotiations) {
  struct Case {
    const char* name;
    std::string in;
    std::string data;
    std::string reply;
  };
  const Case cases[] = {
      {"plain", "ab\r\n", "ab\r\n", ""},
      {"doubled IAC is one FF", Bytes({'a', kIac, kIac, 'b'}), Bytes({'a', kIac, 'b'}), ""},
      {"NOP and GA vanish", Bytes({'a', kIac, 241, kIac, 249, 'b'}), "ab", ""},
      {"wanted option accepted", Bytes({kIac, kDo, kBinary}), "", Bytes({kIac, kWill, kBinary})},
      {"unwanted DO refused", Bytes({kIac, kDo, 1}), "", Bytes({kIac, kWont, 1})},
      {"unwanted WILL refused", Bytes({kIac, kWill, 24}), "", Bytes({kIac, kDont, 24})},
      {"WONT of an option not in effect", Bytes({kIac, kWont, 1}), "", ""},
      {"subnegotiation skipped", Bytes({'x', kIac, kSb, 24, 1, kIac, kIac, 2, kIac, kSe, 'y'}),
       "xy", ""},
      {"CR NUL outside binary mode", Bytes({'\r', 0, 'a'}), "\ra", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new codec for each row: the accepted binary option would otherwise carry over and change
    // the CR NUL row.
    TelnetCodec codec;
    std::string data, reply;
    codec.Decode(c.in, &data, &reply);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(reply, c.reply);
  }
}

TEST(TelnetCodecTest, SequencesSplitAcrossReadsAndAcknowledgementsOfTheGreeting) {
  TelnetCodec codec;
  const std::string greeting = codec.Greeting();
  EXPECT_EQ(greeting, Bytes({kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill,
                             kSuppressGoAhead, kIac, kDo, kSuppressGoAhead}));
  std::string data, reply;
  const std::string in =
      Bytes({kIac, kDo, kBinary, kIac, kWill, kBinary, 'a', kIac, kIac, '\r', 0});
  // One byte per call, so a command begun in one call must be finished in a later one; data and
  // reply gather output over the whole loop.
  for (char c : in) codec.Decode(std::string_view(&c, 1), &data, &reply);
  EXPECT_EQ(reply, "") << "acknowledgements are not answered again";
  EXPECT_EQ(data, Bytes({'a', kIac, '\r', 0})) << "binary mode keeps CR NUL";

  std::string out;
  TelnetCodec::Encode(Bytes({1, kIac, 2}), &out);
  EXPECT_EQ(out, Bytes({1, kIac, kIac, 2}));
}

}  // namespace
}  // namespace qp::vmodem
