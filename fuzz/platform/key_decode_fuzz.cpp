// Bytes from standard input or a terminal as keys; text conversions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/dosfs.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  qp::ScriptedKeyboard keyboard;
  keyboard.PushText(bytes);
  // Incremental decoding as the host keyboard does it, byte by byte.
  bool after_cr = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    qp::Key key;
    size_t used = 0;
    auto status = qp::DecodeKey(bytes.substr(pos), /*complete=*/false, &after_cr, &key, &used);
    if (status == qp::DecodeStatus::kNeedMore) {
      status = qp::DecodeKey(bytes.substr(pos), /*complete=*/true, &after_cr, &key, &used);
    }
    if (used == 0 || used > bytes.size() - pos) __builtin_trap();
    pos += used;
  }
  std::string cp437 = qp::Utf8ToCp437(bytes);
  if (qp::Utf8ToCp437(qp::Cp437ToUtf8(cp437)) != cp437) __builtin_trap();
  size_t half = size / 2;
  (void)qp::dosfs::WildcardMatches(bytes.substr(0, half), bytes.substr(half));
  return 0;
}
