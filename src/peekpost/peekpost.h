// PeekPost: dumps a message packet or a message base as readable text into
// MESSAGES.OUT in the current directory, one entry per message (header fields
// on labelled lines, then the text), each enclosed in "#CARD" / "#ENDCARD"
// with the card option. PEEKPOST messagefile [/CARD]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/message_base.h"
#include "msgbase/message_format.h"
#include "platform/platform.h"

namespace qp {

inline constexpr std::string_view kPeekPostTitle =
    "PeekPost - View Message Packets / Message Bases V1.8";
inline constexpr int kKeptTextBlocks = 56;
inline constexpr int kLineSlots = 99;  // the last slot is never written
inline constexpr size_t kLineChars = 72;

// One message as read: the header and up to 56 text blocks.
struct PeekMessage {
  MessageHeader header;
  uint8_t text[kKeptTextBlocks * kBlockSize];
  size_t text_bytes = 0;
  // A text block could not be read in full: nothing follows this message.
  bool truncated = false;
  // The header block was the file's last block.
  bool header_only = false;
};

// Reads the next message. False when no whole header block is left.
bool ReadMessage(BlockReader& reader, PeekMessage* message);

// Appends the message's entry to *out: CR LF line ends; the text cut into at
// most 98 lines of at most 72 characters at each code 227, the text after the
// last 227 dropped.
void AppendEntry(const PeekMessage& message, bool card, std::string* out);

// The program body: 0, or 99 when the input or MESSAGES.OUT cannot be opened.
int PeekPostMain(Platform& platform);

}  // namespace qp
