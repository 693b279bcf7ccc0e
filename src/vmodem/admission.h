// Who may ring the modem's lines: the allow list (--allow CIDR) and the
// per-address call limit (--address-limit N/SECONDS). Addresses are kept as
// raw bytes; an IPv4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack
// listener reports IPv4 callers) counts as the IPv4 address.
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

// "a.b.c.d/len", "v6::/len" or a bare address (the whole address).
struct Cidr {
  IpAddress network;
  int prefix_bits = 0;
  bool Contains(const IpAddress& address) const;
};
std::optional<Cidr> ParseCidr(std::string_view text);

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
  bool Admit(const IpAddress& address, ModemClock::TimePoint now);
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
