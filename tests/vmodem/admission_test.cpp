/*
 * Checks who may call the modem: CIDR rules for an allow list, a sliding limit on calls per
 * address, and the text form of that limit. Addresses go from text through a sockaddr_storage and
 * AddressOf, the same route for IPv4 and IPv6, before they reach Cidr::Contains or
 * AddressLimiter::Admit. The limiter is handed its time by the caller, so the tests move through a
 * window by adding to a fixed start and do not sleep.
 */
#include "vmodem/admission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

namespace qp::vmodem {
namespace {

IpAddress Ip(const char* text) {
  sockaddr_storage storage{};
  if (std::strchr(text, ':')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
  }
  return *AddressOf(storage);
}

TEST(AllowListTest, CidrBlocksOfBothFamilies) {
  struct Case {
    const char* cidr;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.200", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"192.0.2.0/24", "::ffff:192.0.2.7", true},  // a dual-stack listener's IPv4 caller
      {"::/0", "192.0.2.7", false},                // families do not mix
      // IPv4-mapped rules are their IPv4 rules, for callers of both listeners.
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.200.0.1", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"::ffff:0.0.0.0/96", "203.0.113.9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cidr) + " " + c.address);
    const std::optional<Cidr> cidr = ParseCidr(c.cidr);
    ASSERT_TRUE(cidr);
    EXPECT_EQ(cidr->Contains(Ip(c.address)), c.contained);
  }
  for (const char* bad : {"", "192.0.2.0/33", "2001:db8::/129", "192.0.2/24", "10.0.0.0/", "x"}) {
    EXPECT_FALSE(ParseCidr(bad)) << bad;
  }
  // Bits after the prefix: refused, with a word on what to write instead.
  for (const char* bad : {"10.0.0.5/8", "192.0.2.1/31", "2001:db8::1/64", "::ffff:10.0.0.5/104"}) {
    std::string why;
    EXPECT_FALSE(ParseCidr(bad, &why)) << bad;
    EXPECT_NE(why.find("bits set after its prefix"), std::string::npos) << why;
  }
}

TEST(AddressLimiterTest, CountsPerAddressAndPerIpv6Slash64) {
  AddressLimiter limiter(2, std::chrono::seconds(60));
  ModemClock::TimePoint t{};
  EXPECT_TRUE(limiter.Admit(Ip("192.0.2.1"), t));
  EXPECT_TRUE(limiter.Admit(Ip("192.0.2.1"), t));
  EXPECT_FALSE(limiter.Admit(Ip("192.0.2.1"), t));
  EXPECT_TRUE(limiter.Admit(Ip("192.0.2.2"), t)) << "another address";
  EXPECT_TRUE(limiter.Admit(Ip("2001:db8:0:1::1"), t));
  EXPECT_TRUE(limiter.Admit(Ip("2001:db8:0:1:ffff::2"), t));
  EXPECT_FALSE(limiter.Admit(Ip("2001:db8:0:1::3"), t)) << "the same /64";
  EXPECT_TRUE(limiter.Admit(Ip("2001:db8:0:2::1"), t)) << "the next /64";
  // Both admitted calls were made at t. At 59 seconds they still fill the window of two, and at
  // exactly 60 they have left it.
  EXPECT_FALSE(limiter.Admit(Ip("192.0.2.1"), t + std::chrono::seconds(59)));
  EXPECT_TRUE(limiter.Admit(Ip("192.0.2.1"), t + std::chrono::seconds(60)));
}

TEST(AddressLimiterTest, KeysShowTheAddressOrTheSlash64) {
  EXPECT_EQ(AddressKeyText(AddressKey(Ip("192.0.2.7"))), "192.0.2.7");
  EXPECT_EQ(AddressKeyText(AddressKey(Ip("::ffff:192.0.2.7"))), "192.0.2.7");
  EXPECT_EQ(AddressKeyText(AddressKey(Ip("2001:db8:0:1:2:3:4:5"))), "2001:db8:0:1::/64");
}

TEST(AddressLimiterTest, ManyAddressesDoNotGrowItWithoutBound) {
  AddressLimiter limiter(1, std::chrono::seconds(60));
  ModemClock::TimePoint t{};
  // Each address is new and calls once, so a limit of one admits them all. They come a millisecond
  // apart, three times as many as may be remembered, which forces older entries out.
  for (uint32_t i = 0; i < 3 * AddressLimiter::kMaxAddresses; ++i) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0x0A000000 + i);
    ASSERT_TRUE(limiter.Admit(*AddressOf(storage), t + std::chrono::milliseconds(i)));
  }
  EXPECT_LE(limiter.remembered(), AddressLimiter::kMaxAddresses);
  // One millisecond after the last call, far inside its 60 seconds. A refusal here shows that the
  // last address survived the trimming.
  const ModemClock::TimePoint later =
      t + std::chrono::milliseconds(3 * AddressLimiter::kMaxAddresses);
  sockaddr_storage last{};
  reinterpret_cast<sockaddr_in*>(&last)->sin_family = AF_INET;
  reinterpret_cast<sockaddr_in*>(&last)->sin_addr.s_addr =
      htonl(0x0A000000 + 3 * AddressLimiter::kMaxAddresses - 1);
  EXPECT_FALSE(limiter.Admit(*AddressOf(last), later)) << "the newest callers are remembered";
}

TEST(AddressLimiterTest, LimitTextAndOff) {
  int calls = -1, seconds = -1;
  EXPECT_TRUE(ParseAddressLimit("6/60", &calls, &seconds));
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(seconds, 60);
  EXPECT_TRUE(ParseAddressLimit("0/0", &calls, &seconds));
  // Zero is accepted just as the pair "0/0"; a zero on one side alone is refused.
  for (const char* bad : {"6", "6/0", "0/60", "-1/60", "6/60x", "/60", "6/"}) {
    EXPECT_FALSE(ParseAddressLimit(bad, &calls, &seconds)) << bad;
  }
  AddressLimiter off(0, std::chrono::seconds(0));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(off.Admit(IpAddress{"\x7f\0\0\x01"}, {}));
}

}  // namespace
}  // namespace qp::vmodem
