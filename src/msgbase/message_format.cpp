/*
 * Decodes 128-byte header blocks by fixed offsets, passing number fields through MbfToInt and
 * cutting character fields out with Chars; no field value is rejected.
 */
#include "msgbase/message_format.h"

#include "common/text_util.h"
#include "msgbase/mbf.h"

namespace qp {
namespace {

// The view points into the caller's block. Assigning it to a std::string field copies the
// characters, so a decoded header stays valid when the block buffer is reused.
std::string_view Chars(const uint8_t* block, size_t offset, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(block) + offset, size);
}

}  // namespace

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
  h.to = TrimControl(Chars(block, 23, 25));
  h.number48 = MbfToInt(block + 48);
  h.field52 = Chars(block, 52, 5);
  h.replied = block[57] == 'R';
  h.from = TrimControl(Chars(block, 58, 25));
  h.subject = TrimControl(Chars(block, 83, 25));
  h.field108 = TrimControl(Chars(block, 108, 12));
  h.echo = block[121] == 'E';
  return h;
}

}  // namespace qp
