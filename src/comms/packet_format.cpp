/*
 * Builds identification packets, tests received lines and cuts them back into fields. BuildPacket
 * joins the padded fields and appends the check value; TestPacket recomputes that value over the
 * same columns, and DecodeNodeIdent reads the fields by column. DecodeNodeIdent looks at the
 * version alone, so size and check are the business of TestPacket, to be run before it. The
 * functions share no state beyond the constant tables.
 */
#include "comms/packet_format.h"

#include <array>
#include <cctype>

#include "common/activity_log.h"
#include "common/dos_names.h"
#include "common/text_util.h"

namespace qp {
namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Each step moves one bit out at the low end and folds in the polynomial when that bit was 1.
    // For i = 0x80, seven plain shifts leave 1 and the eighth gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Columns (1-based) and widths of the fields.
struct Field {
  size_t column;
  size_t width;
};
constexpr Field kVersion{1, 5};
constexpr Field kNodeAddress{6, 10};
constexpr Field kNodeId{16, 8};
constexpr Field kPassword{24, 12};
constexpr Field kInitFlag{36, 2};
constexpr Field kProtocol{38, 3};
constexpr Field kArchive{41, 3};
constexpr Field kFunctionNumber{44, 3};
constexpr Field kReturnCode{47, 1};

std::string_view Columns(std::string_view line, Field f) {
  // Columns count from 1 and offsets from 0: the password starts at offset 23. A 30-character line
  // yields its last 7 characters for it, and a line that ends before the field yields nothing.
  const size_t start = f.column - 1;
  if (start >= line.size()) return {};
  return line.substr(start, f.width);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int32_t PacketCheckValue(std::string_view data) {
  uint32_t reg = 0xFFFFFFFFu;
  for (char ch : data) {
    reg = (reg >> 8) ^ kCrcTable[(reg ^ static_cast<uint8_t>(ch)) & 0xFF];
  }
  return static_cast<int32_t>(reg);
}

// The longest value, "-2147483648", fills the 11 columns exactly, so the result has a fixed
// length.
std::string FormatCheckValue(int32_t value) { return PadRight(std::to_string(value), 11); }

std::string BuildPacket(const NodeIdent& ident) {
  std::string data(kPacketVersion);
  data += PadRight(std::to_string(ident.NodeAddress), kNodeAddress.width);
  data += PadRight(ident.NodeId, kNodeId.width);
  data += PadRight(ident.Password, kPassword.width);
  data += PadRight(ident.InitFlag, kInitFlag.width);
  data += PadRight(ident.Protocol, kProtocol.width);
  data += PadRight(ident.Archive, kArchive.width);
  data += PadRight(std::to_string(ident.FunctionNumber), kFunctionNumber.width);
  data += ident.ReturnCode;
  // The blanks go in before the check value is computed, because TestPacket runs its check over
  // them too.
  data = PadRight(data, kPacketDataLength);
  return data + FormatCheckValue(PacketCheckValue(data));
}

PacketFault TestPacket(std::string_view line) {
  // The size test comes first so that both cuts below stay inside the line. The check is compared
  // as text, so the right number with other padding or leading zeros still fails.
  if (line.size() != kPacketLength) return PacketFault::kWrongSize;
  const std::string expected =
      FormatCheckValue(PacketCheckValue(line.substr(0, kPacketDataLength)));
  return line.substr(kPacketDataLength) == expected ? PacketFault::kNone : PacketFault::kWrongCheck;
}

NodeIdent DecodeNodeIdent(std::string_view line) {
  NodeIdent ident;
  ident.Version = std::string(Columns(line, kVersion));
  if (ident.Version != kPacketVersion) return ident;
  ident.NodeAddress = static_cast<int32_t>(DigitsOnlyNumber(Columns(line, kNodeAddress)));
  ident.NodeId = TrimControl(Columns(line, kNodeId));
  ident.Password = TrimControl(Columns(line, kPassword));
  ident.InitFlag = TrimControl(Columns(line, kInitFlag));
  ident.Protocol = TrimControl(Columns(line, kProtocol));
  ident.Archive = TrimControl(Columns(line, kArchive));
  ident.FunctionNumber = static_cast<uint16_t>(DigitsOnlyNumber(Columns(line, kFunctionNumber)));
  const std::string_view code = Columns(line, kReturnCode);
  ident.ReturnCode = code.empty() ? ' ' : code[0];
  return ident;
}

std::string DisplayLine(std::string_view raw) {
  const std::string printable = PrintableText(raw);
  const std::string_view line = printable;
  // The length test comes first: it covers the five indexed characters and means that at least one
  // password column is present.
  const bool looks_like_packet = line.size() >= kPassword.column && IsDigit(line[0]) &&
                                 IsDigit(line[1]) && line[2] == '.' && IsDigit(line[3]) &&
                                 IsDigit(line[4]);
  if (!looks_like_packet) return printable;
  // The raw line is asked here, since control characters show as "." in the printable copy and
  // would pass for a password.
  if (TrimControl(Columns(raw, kPassword)).empty()) return printable;  // none to hide
  std::string shown(line.substr(0, kPassword.column - 1));
  shown += kPasswordMask;
  // This is offset 35. The rest is taken from the original line, so the mask may have another
  // length than the 12 columns it replaces.
  const size_t after = kPassword.column - 1 + kPassword.width;
  if (after < line.size()) shown += line.substr(after);
  return shown;
}

}  // namespace qp
