#include "platform/serial/modem_line.h"

namespace qp::serial::line {

void AppendData(std::string& out, uint8_t byte) {
  if (byte == kEscape) out.push_back(static_cast<char>(kEscape));
  out.push_back(static_cast<char>(byte));
}

void AppendFrame(std::string& out, uint8_t frame, uint16_t value) {
  out.push_back(static_cast<char>(kEscape));
  out.push_back(static_cast<char>(frame));
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

Decoder::Item Decoder::Feed(uint8_t byte) {
  switch (state_) {
    case State::kData:
      if (byte == kEscape) {
        state_ = State::kEscaped;
        return {};
      }
      return {Kind::kData, byte, 0};
    case State::kEscaped:
      if (byte == kEscape) {
        state_ = State::kData;
        return {Kind::kData, kEscape, 0};
      }
      frame_ = byte;
      state_ = State::kLow;
      return {};
    case State::kLow:
      low_ = byte;
      state_ = State::kHigh;
      return {};
    case State::kHigh:
      state_ = State::kData;
      return {Kind::kFrame, frame_, static_cast<uint16_t>(low_ | (byte << 8))};
  }
  return {};
}

}  // namespace qp::serial::line
