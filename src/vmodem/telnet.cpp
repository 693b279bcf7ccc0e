/*
 * Separates telnet commands from call data with a state machine that takes one byte at a time, so
 * a command split between two reads carries on in the next Decode. Greeting must come first: it
 * marks the requested options as on, and Decode compares the peer's answers with those same
 * tables. Encode needs no state.
 */
#include "vmodem/telnet.h"

namespace qp::vmodem {

using namespace telnet;

namespace {
bool Wanted(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

void Say(std::string* reply, uint8_t verb, uint8_t option) {
  reply->push_back(static_cast<char>(kIac));
  reply->push_back(static_cast<char>(verb));
  reply->push_back(static_cast<char>(option));
}
}  // namespace

std::string TelnetCodec::Greeting() {
  // Set before the peer has agreed, so its DO or WILL for these options is no change and gets no
  // reply.
  for (uint8_t option : {kBinary, kSuppressGoAhead}) local_[option] = remote_[option] = true;
  std::string out;
  Say(&out, kWill, kBinary);
  Say(&out, kDo, kBinary);
  Say(&out, kWill, kSuppressGoAhead);
  Say(&out, kDo, kSuppressGoAhead);
  return out;
}

void TelnetCodec::Decode(std::string_view in, std::string* data, std::string* reply) {
  for (char ch : in) {
    const uint8_t b = static_cast<uint8_t>(ch);
    switch (state_) {
      case State::kCr:
        // Outside binary mode CR travels as CR NUL or CR LF.
        state_ = State::kData;
        // Drops the NUL of CR NUL. Any other byte falls through to the data case, so the LF of CR
        // LF is kept and an IAC right after a CR still starts a command.
        if (b == 0 && !remote_[kBinary]) break;
        [[fallthrough]];
      case State::kData:
        if (b == kIac) {
          state_ = State::kIac;
        } else {
          data->push_back(ch);
          if (b == '\r') state_ = State::kCr;
        }
        break;
      case State::kIac:
        if (b == kIac) {
          data->push_back(ch);
          state_ = State::kData;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = State::kOption;
        } else if (b == kSb) {
          state_ = State::kSub;
        } else {
          state_ = State::kData;  // NOP, GA, AYT, ...: no data
        }
        break;
      case State::kOption: {
        state_ = State::kData;
        const bool want = Wanted(b);
        if (verb_ == kWill || verb_ == kWont) {
          const bool on = verb_ == kWill && want;
          // Replies to a change, and to each WILL we refuse. WILL for option 1 gets DONT although
          // it was off already; WONT for an option that is off gets nothing, which stops loops.
          if (remote_[b] != on || (verb_ == kWill && !want)) Say(reply, on ? kDo : kDont, b);
          remote_[b] = on;
        } else {
          const bool on = verb_ == kDo && want;
          // The same rule for our own side: DO and DONT are answered with WILL or WONT.
          if (local_[b] != on || (verb_ == kDo && !want)) Say(reply, on ? kWill : kWont, b);
          local_[b] = on;
        }
        break;
      }
      case State::kSub:
        if (b == kIac) state_ = State::kSubIac;
        break;
      case State::kSubIac:
        // Only IAC SE ends the block; after IAC IAC or another pair the skipping goes on.
        state_ = b == kSe ? State::kData : State::kSub;
        break;
    }
  }
}

void TelnetCodec::Encode(std::string_view in, std::string* out) {
  for (char ch : in) {
    out->push_back(ch);
    if (static_cast<uint8_t>(ch) == kIac) out->push_back(ch);
  }
}

}  // namespace qp::vmodem
