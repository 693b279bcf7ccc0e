// Byte layout of message bases and packets. Both are sequences of 128-byte
// blocks: a base starts with its base header block, a packet does not; each
// message is one header block followed by its text blocks. Numbers are MBF
// singles (mbf.h); character fields are fixed-width and blank-padded.
//
// Base header block:            Message header block:
//  Offset Size Content           Offset Size Content
//    0     4   high msg number     0     1   status character
//    4     4   low msg number      1     4   message number
//    8     4   message count       5     4   reference number
//   12     4   fourth number       9     1   block count, header included
//   16     6   "LOCKED" / blanks  10     8   date
//   22   106   blanks             18     5   time
//                                 23    25   to (trimmed)
// Message text: the characters    48     4   a number, not interpreted
// of the text blocks in order;    52     5   5 characters, not interpreted
// code 227 ends a line; after     57     1   "R": the message had replies
// the last line's 227 the block   58    25   from (trimmed)
// is padding.                     83    25   subject (trimmed)
//                                108    12   12 characters (trimmed)
//                                120     1   not interpreted
//                                121     1   "E": an echo message
//                                122     6   not read
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

inline constexpr size_t kBlockSize = 128;
inline constexpr uint8_t kLineEnd = 227;  // E3 hex

struct BaseHeader {
  int32_t high = 0;
  int32_t low = 0;
  int32_t count = 0;
  int32_t fourth = 0;
};

struct MessageHeader {
  char status = ' ';
  int32_t number = 0;
  int32_t reference = 0;
  uint8_t blocks = 0;
  std::string date;  // 8 characters as stored
  std::string time;  // 5 characters as stored
  std::string to;
  int32_t number48 = 0;
  std::string field52;  // 5 characters as stored
  bool replied = false;
  std::string from;
  std::string subject;
  std::string field108;
  bool echo = false;
};

// REQUIRES: block points to kBlockSize readable bytes.
BaseHeader DecodeBaseHeader(const uint8_t* block);
MessageHeader DecodeMessageHeader(const uint8_t* block);

}  // namespace qp
