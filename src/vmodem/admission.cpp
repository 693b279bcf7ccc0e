/*
 * Decides which callers get through, from the raw network-order bytes of their address. AddressOf
 * brings a socket's peer into that form and ParseCidr a rule, so that Contains can compare leading
 * bits. AddressLimiter keeps the times of counted calls under an AddressKey: Allows drops the
 * expired ones and Count adds one, so both need times that do not run backwards.
 */
#include "vmodem/admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qp::vmodem {

namespace {

// The whole text must be a number from 0 to max: from_chars stops at the first other character, so
// "12x" fails the end test. Nine digits fit an int. *value may have changed even on false.
bool ParseNumber(std::string_view text, int max, int* value) {
  if (text.empty() || text.size() > 9) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size() && *value >= 0 && *value <= max;
}

constexpr unsigned char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

std::string AddressKey(const IpAddress& address) {
  return address.v6() ? address.bytes.substr(0, 8) + "/64" : address.bytes;
}

std::string AddressKeyText(const std::string& key) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (key.size() == 4) {
    inet_ntop(AF_INET, key.data(), text, sizeof(text));
    return text;
  }
  if (key.size() == 11) {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, key.data(), 8);
    inet_ntop(AF_INET6, bytes, text, sizeof(text));
    return std::string(text) + "/64";
  }
  return text;
}

std::optional<IpAddress> AddressOf(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return IpAddress{std::string(reinterpret_cast<const char*>(&in->sin_addr), 4)};
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    const char* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return IpAddress{std::string(bytes + 12, 4)};
    return IpAddress{std::string(bytes, 16)};
  }
  return std::nullopt;
}

std::optional<Cidr> ParseCidr(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Cidr> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const size_t slash = text.find('/');
  const std::string host(text.substr(0, slash));
  Cidr cidr;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    cidr.network.bytes.assign(reinterpret_cast<char*>(buf), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    cidr.network.bytes.assign(reinterpret_cast<char*>(buf), 16);
  } else {
    return fail("not an address or CIDR block: " + std::string(text));
  }
  const int max_bits = static_cast<int>(cidr.network.bytes.size()) * 8;
  cidr.prefix_bits = max_bits;
  if (slash != std::string_view::npos &&
      !ParseNumber(text.substr(slash + 1), max_bits, &cidr.prefix_bits)) {
    return fail("not an address or CIDR block: " + std::string(text));
  }
  for (int bit = cidr.prefix_bits; bit < max_bits; ++bit) {
    if (static_cast<uint8_t>(cidr.network.bytes[bit / 8]) & (0x80 >> (bit % 8))) {
      return fail(std::string(text) +
                  " has bits set after its prefix: write the block's first address, or the "
                  "host alone");
    }
  }
  // An IPv4-mapped rule (::ffff:a.b.c.d/96 and longer) is the IPv4 rule:
  // callers of a dual-stack listener are compared as IPv4 addresses.
  if (cidr.network.v6() && cidr.prefix_bits >= 96 &&
      std::memcmp(cidr.network.bytes.data(), kV4MappedPrefix, 12) == 0) {
    // A prefix below 96 stays IPv6, as it would turn negative here. Such a block, even ::/0,
    // matches no IPv4 caller, because Contains refuses an address of another length.
    cidr.network.bytes.erase(0, 12);
    cidr.prefix_bits -= 96;
  }
  return cidr;
}

bool Cidr::Contains(const IpAddress& address) const {
  if (address.bytes.size() != network.bytes.size()) return false;
  const int full = prefix_bits / 8;
  if (std::memcmp(address.bytes.data(), network.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  const int rest = prefix_bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (static_cast<uint8_t>(address.bytes[full]) & mask) ==
         (static_cast<uint8_t>(network.bytes[full]) & mask);
}

bool AllowList::Allows(const IpAddress& address) const {
  if (cidrs_.empty()) return true;
  return std::any_of(cidrs_.begin(), cidrs_.end(),
                     [&](const Cidr& c) { return c.Contains(address); });
}

// With 3 calls in 60 seconds, calls counted at 0, 10 and 20 block one at 59; at 60 the first has
// expired and the call is let in. Using find keeps unknown addresses out of the map.
bool AddressLimiter::Allows(const IpAddress& address, ModemClock::TimePoint now) {
  if (calls_ <= 0) return true;
  const auto it = recent_.find(AddressKey(address));
  if (it == recent_.end()) return true;
  std::deque<ModemClock::TimePoint>& times = it->second;
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  return static_cast<int>(times.size()) < calls_;
}

void AddressLimiter::Count(const IpAddress& address, ModemClock::TimePoint now) {
  if (calls_ <= 0) return;
  if (recent_.size() >= kMaxAddresses) Forget(now);
  recent_[AddressKey(address)].push_back(now);
}

void AddressLimiter::Forget(ModemClock::TimePoint now) {
  for (auto it = recent_.begin(); it != recent_.end();) {
    // The newest time is last, so once it has expired the whole entry has. Removing empty entries
    // here also keeps back() valid in the pass below.
    if (it->second.empty() || now - it->second.back() >= window_) {
      it = recent_.erase(it);
    } else {
      ++it;
    }
  }
  // Still full: many addresses within the window. Drop the half that called
  // least recently; they are the least likely to be limited anyway.
  if (recent_.size() >= kMaxAddresses) {
    std::vector<ModemClock::TimePoint> last;
    last.reserve(recent_.size());
    for (const auto& [key, times] : recent_) last.push_back(times.back());
    std::nth_element(last.begin(), last.begin() + last.size() / 2, last.end());
    const ModemClock::TimePoint cut = last[last.size() / 2];
    for (auto it = recent_.begin(); it != recent_.end();) {
      // The cut is the median of the newest times: with 4096 entries at least 2049 go. Ties at the
      // cut go too, so many calls at one instant can clear more than half.
      it = it->second.back() <= cut ? recent_.erase(it) : std::next(it);
    }
  }
}

bool ParseAddressLimit(std::string_view text, int* calls, int* seconds) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  if (!ParseNumber(text.substr(0, slash), 1000000, calls) ||
      !ParseNumber(text.substr(slash + 1), 100000000, seconds)) {
    return false;
  }
  // Both must be zero or neither: 5/0 and 0/60 are refused. The outputs are already overwritten by
  // then, so they count only when this returns true.
  return (*calls == 0) == (*seconds == 0);
}

}  // namespace qp::vmodem
