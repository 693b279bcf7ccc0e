/*
 * Builds CRC index keys from the little-endian value at record offset 4; inverting the top bit
 * sorts -1 (7F FF FF FF) before 0 (80 00 00 00).
 */
#include "keyedfile/crc_records.h"

#include "platform/coding.h"

namespace qp {

std::string LongToKey(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v) ^ 0x80000000u;
  std::string key(4, '\0');
  for (int i = 0; i < 4; ++i) key[i] = static_cast<char>(u >> (24 - 8 * i));
  return key;
}

std::string CrcKeyOf(const uint8_t* record, int key_number) {
  if (key_number != 1) return {};
  return LongToKey(GetLe32(record + 4));
}

}  // namespace qp
