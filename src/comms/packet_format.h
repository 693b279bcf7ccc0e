// The identification packet of the hub-node link: 80 printable characters,
// 69 of data (the NodeIdent fields, blank-padded) and an 11-character check.
// Pure formatting and checking, shared by AxleCall and the node-side tool.
//
//  Columns  Size  Field            Written as
//   1- 5      5   Version          always "00.00"
//   6-15     10   NodeAddress      signed decimal, left-aligned
//  16-23      8   NodeId           text, left-aligned
//  24-35     12   Password         text
//  36-37      2   InitFlag         text
//  38-40      3   Protocol         text
//  41-43      3   Archive          text
//  44-46      3   FunctionNumber   unsigned decimal, left-aligned
//  47         1   ReturnCode       one character
//  48-69     22   blanks
//  70-80     11   check value of columns 1-69, signed decimal, left-aligned
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

inline constexpr size_t kPacketLength = 80;
inline constexpr size_t kPacketDataLength = 69;
inline constexpr std::string_view kPacketVersion = "00.00";

struct NodeIdent {
  std::string Version;
  int32_t NodeAddress = 0;
  std::string NodeId;
  std::string Password;
  std::string InitFlag;
  std::string Protocol;
  std::string Archive;
  uint16_t FunctionNumber = 0;
  char ReturnCode = ' ';
};

// CRC-32 (reflected polynomial EDB88320, register started at FFFFFFFF, no
// final inversion) of the bytes, as a signed number: the ones' complement of
// the usual CRC-32. "abc" gives -891568579.
int32_t PacketCheckValue(std::string_view data);
// The check value as the packet writes it: signed decimal, blank-padded on
// the right to 11 characters.
std::string FormatCheckValue(int32_t value);

// The packet line (without its carriage return). A field wider than its
// columns lengthens the line, which the receiver rejects for its size.
std::string BuildPacket(const NodeIdent& ident);
// Size and check test, without any output.
enum class PacketFault { kNone, kWrongSize, kWrongCheck };
PacketFault TestPacket(std::string_view line);
// The fields of a packet line; with a version other than "00.00" only Version
// is filled. Short lines read as blank-padded.
NodeIdent DecodeNodeIdent(std::string_view line);

// A received line as it may be shown or logged: control characters as ".",
// and when it looks like a packet (begins with a version "NN.NN") and carries
// a password, its password columns 24-35 replaced by the password mask.
std::string DisplayLine(std::string_view line);

}  // namespace qp
