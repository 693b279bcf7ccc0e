// Who may ring the modem's lines: the allow list (--allow CIDR) and the
// per-address call limit (--address-limit N/SECONDS). Addresses are kept as
// raw bytes; an IPv4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack
// listener reports IPv4 callers) counts as the IPv4 address, in a caller's
// address and in an allow rule alike (::ffff:10.0.0.0/104 is 10.0.0.0/8).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vmodem/modem_clock.h"

namespace qp::vmodem {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IpAddress {
  std::string bytes;
  bool v6() const { return bytes.size() == 16; }
};

// The caller's address from an accepted socket's peer; nullopt for other families.
std::optional<IpAddress> AddressOf(const sockaddr_storage& peer);

// What the limits count a caller under: an IPv4 address, or an IPv6
// address's /64 (one subscriber's network). AddressKeyText shows it
// ("192.0.2.7", "2001:db8:0:1::/64").
std::string AddressKey(const IpAddress& address);
std::string AddressKeyText(const std::string& key);

// "a.b.c.d/len", "v6::/len" or a bare address (the whole address). A block
// with bits set after its prefix (10.0.0.5/8) is refused: it names no block,
// and whether the host or the block was meant cannot be told. *error says
// why a text was refused.
struct Cidr {
  IpAddress network;
  int prefix_bits = 0;
  bool Contains(const IpAddress& address) const;
};
std::optional<Cidr> ParseCidr(std::string_view text, std::string* error = nullptr);

// Empty: everyone may ring.
class AllowList final {
 public:
  void Add(const Cidr& cidr) { cidrs_.push_back(cidr); }
  bool Allows(const IpAddress& address) const;
  bool empty() const { return cidrs_.empty(); }

 private:
  std::vector<Cidr> cidrs_;
};

// At most `calls` calls from one IPv4 address or IPv6 /64 within `window`.
// Only calls let through count, so a caller that keeps trying while limited
// is let in again once its earlier calls leave the window. A limit of 0
// calls turns it off.
class AddressLimiter final {
 public:
  // Most distinct addresses remembered; beyond it the stalest are forgotten,
  // so a scan from many addresses cannot grow the modem without bound.
  static constexpr size_t kMaxAddresses = 4096;

  AddressLimiter(int calls, std::chrono::seconds window) : calls_(calls), window_(window) {}
  // True when the call may go on (and counts it); false when it is over the limit.
  bool Admit(const IpAddress& address, ModemClock::TimePoint now) {
    if (!Allows(address, now)) return false;
    Count(address, now);
    return true;
  }
  // The two halves of Admit: the modem counts only calls that ring a line,
  // so a caller who found every line busy is not limited for redialling.
  bool Allows(const IpAddress& address, ModemClock::TimePoint now);
  void Count(const IpAddress& address, ModemClock::TimePoint now);
  size_t remembered() const { return recent_.size(); }

 private:
  void Forget(ModemClock::TimePoint now);

  int calls_;
  std::chrono::seconds window_;
  std::unordered_map<std::string, std::deque<ModemClock::TimePoint>> recent_;
};

// "N/SECONDS" with both numbers zero or both positive ("0/0": off).
bool ParseAddressLimit(std::string_view text, int* calls, int* seconds);

}  // namespace qp::vmodem
