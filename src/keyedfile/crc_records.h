// The CRC database's record layout and key (CRC.DAT with its index CRC.IX):
// what PruneDup trims and what the database tools generate and check.
//
// CrcRecord, 30 bytes (record 0 of CRC.DAT is the header record):
//   offset size  field
//   0      4     FreeLink (0 while in use)
//   4      4     Crc (signed; key 1 of CRC.IX as LongToKey(Crc))
//   8      22    owned by the program that fills the database; copied as is
#pragma once

#include <cstdint>
#include <string>

namespace qp {

inline constexpr int kCrcRecordLength = 30;
inline constexpr int kCrcKeyLength = 4;

// The four bytes of v from the most significant on, top bit inverted, so
// that keys compared as unsigned bytes sort like the signed values.
std::string LongToKey(int32_t v);
// The key function of the CRC database: LongToKey(Crc) for key 1, else "".
std::string CrcKeyOf(const uint8_t* record, int key_number);

}  // namespace qp
