#include "msgbase/message_format.h"

#include "msgbase/mbf.h"

namespace qp {
namespace {

std::string_view Chars(const uint8_t* block, size_t offset, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(block) + offset, size);
}

}  // namespace

std::string_view TrimField(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<uint8_t>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<uint8_t>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

BaseHeader DecodeBaseHeader(const uint8_t* block) {
  return BaseHeader{MbfToInt(block), MbfToInt(block + 4), MbfToInt(block + 8),
                    MbfToInt(block + 12)};
}

MessageHeader DecodeMessageHeader(const uint8_t* block) {
  MessageHeader h;
  h.status = static_cast<char>(block[0]);
  h.number = MbfToInt(block + 1);
  h.reference = MbfToInt(block + 5);
  h.blocks = block[9];
  h.date = Chars(block, 10, 8);
  h.time = Chars(block, 18, 5);
  h.to = TrimField(Chars(block, 23, 25));
  h.number48 = MbfToInt(block + 48);
  h.field52 = Chars(block, 52, 5);
  h.replied = block[57] == 'R';
  h.from = TrimField(Chars(block, 58, 25));
  h.subject = TrimField(Chars(block, 83, 25));
  h.field108 = TrimField(Chars(block, 108, 12));
  h.echo = block[121] == 'E';
  return h;
}

}  // namespace qp
