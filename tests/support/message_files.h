// Small builders for message files, shared by the message base, Update and
// PeekPost tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/mbf.h"
#include "msgbase/message_format.h"
#include "platform/coding.h"

namespace qp::testing {

// Overwrites four bytes in place. The block must already reach offset + 4, because indexing does
// not grow the string.
inline void PutMbf(std::string* block, size_t offset, int32_t value) {
  const MbfBytes b = IntToMbf(value);
  for (int i = 0; i < 4; ++i) (*block)[offset + i] = static_cast<char>(b[i]);
}

// Replaces exactly as many bytes as the text has, so later fields keep their offsets and a short
// text leaves the blanks behind it as padding. The text must end within the block, or the string
// grows.
inline void PutText(std::string* block, size_t offset, std::string_view text) {
  block->replace(offset, text.size(), text);
}

// A base header block: four numbers, "LOCKED" or blanks, blanks.
inline std::string BaseHeaderBlock(int32_t high, int32_t low, int32_t count, bool locked = false) {
  std::string block(kBlockSize, ' ');
  PutMbf(&block, 0, high);
  PutMbf(&block, 4, low);
  PutMbf(&block, 8, count);
  PutMbf(&block, 12, 0);
  if (locked) PutText(&block, 16, "LOCKED");
  return block;
}

// The defaults make a valid short message, so a test sets just the fields it cares about. Setting
// blocks changes the stored count alone, not the text written, which allows a header that
// disagrees with its text.
struct MessageFields {
  char status = ' ';
  int32_t number = 1;
  int32_t reference = 0;
  int blocks = -1;  // -1: header plus the text's blocks
  std::string date = "12-19-91";
  std::string time = "14:05";
  std::string to = "ALL";
  std::string from = "SYSOP";
  std::string subject = "HELLO";
  bool replied = false;
  bool echo = false;
  std::string text;  // code 227 ends a line; padded with blanks to whole blocks
};

// Text that already fills whole blocks, or is empty, gets no padding; one byte over a block
// boundary gets kBlockSize - 1 blanks.
inline std::string TextBlocks(std::string_view text) {
  std::string blocks(text);
  const size_t rest = blocks.size() % kBlockSize;
  if (rest != 0) blocks.append(kBlockSize - rest, ' ');
  return blocks;
}

// A header block followed by the text blocks.
inline std::string Message(const MessageFields& m) {
  const std::string text = TextBlocks(m.text);
  std::string block(kBlockSize, ' ');
  block[0] = m.status;
  PutMbf(&block, 1, m.number);
  PutMbf(&block, 5, m.reference);
  // The text is already padded, so the division is exact: no text gives 1, two text blocks give 3.
  // The count is stored in a single byte.
  const int blocks = m.blocks >= 0 ? m.blocks : static_cast<int>(1 + text.size() / kBlockSize);
  block[9] = static_cast<char>(blocks);
  // The cuts keep a long value out of the next field: the date fills bytes 10 to 17, the time 18
  // to 22, and the addressee 23 to 47, just before the number at 48.
  PutText(&block, 10, m.date.substr(0, 8));
  PutText(&block, 18, m.time.substr(0, 5));
  PutText(&block, 23, m.to.substr(0, 25));
  PutMbf(&block, 48, 0);
  block[57] = m.replied ? 'R' : ' ';
  PutText(&block, 58, m.from.substr(0, 25));
  PutText(&block, 83, m.subject.substr(0, 25));
  block[121] = m.echo ? 'E' : ' ';
  return block + text;
}

// The last line gets its end code too, and an empty list gives an empty text.
inline std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    text.append(line);
    text.push_back(static_cast<char>(kLineEnd));
  }
  return text;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file reads as "", the same as an empty one; FileExists tells them apart.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// The pointer file's entries, decoded.
inline std::vector<int32_t> PointerEntries(const std::string& bytes) {
  std::vector<int32_t> entries;
  // An incomplete entry at the end is ignored: 10 bytes give two entries.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    entries.push_back(GetLe32(reinterpret_cast<const uint8_t*>(bytes.data() + i)));
  }
  return entries;
}

}  // namespace qp::testing
