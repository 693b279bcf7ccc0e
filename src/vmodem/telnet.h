// The telnet side of a call (qpmodem --telnet): incoming bytes are freed of
// IAC sequences (commands stripped, option negotiations answered, IAC IAC
// kept as one FF), outgoing FF bytes are doubled. The modem asks for binary
// mode and suppress-go-ahead both ways and refuses every other option.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qp::vmodem {

namespace telnet {
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kSuppressGoAhead = 3;
}  // namespace telnet

class TelnetCodec final {
 public:
  // What the modem sends when the call starts; the options asked for count
  // as in effect, so that the peer's acknowledgements get no answer.
  std::string Greeting();

  // Appends the data bytes of `in` to *data and any negotiation answers to
  // *reply. Keeps a partial sequence across calls; a subnegotiation is
  // skipped whatever its length.
  void Decode(std::string_view in, std::string* data, std::string* reply);
  // Appends `in` with FF doubled.
  static void Encode(std::string_view in, std::string* out);

 private:
  enum class State { kData, kIac, kOption, kSub, kSubIac, kCr };
  State state_ = State::kData;
  uint8_t verb_ = 0;
  // Options in effect, to answer each change once (no negotiation loops).
  bool local_[256] = {};   // we WILL
  bool remote_[256] = {};  // they WILL
};

}  // namespace qp::vmodem
