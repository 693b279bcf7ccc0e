// PruneDup: trims the CRC database (CRC.DAT with its index CRC.IX, in the
// current directory) to the last NumberToKeep records in file order, keeps
// the untrimmed data file as CRC.BAK and rebuilds the index, dropping
// deleted records and later duplicates of a CRC (reported in CRC.MSG).
//
// CrcRecord, 30 bytes (record 0 of CRC.DAT is the header record):
//   offset size  field
//   0      4     FreeLink (0 while in use)
//   4      4     Crc (signed; key 1 of CRC.IX as LongToKey(Crc))
//   8      22    owned by the program that fills the database; copied as is
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace qp {

inline constexpr int kCrcRecordLength = 30;
inline constexpr int kCrcKeyLength = 4;
// Environment setting: the memory the page pool may use, in kilobytes.
inline constexpr const char* kPagePoolSetting = "QP_PAGE_POOL_KB";

// The four bytes of v from the most significant on, top bit inverted, so
// that keys compared as unsigned bytes sort like the signed values.
std::string LongToKey(int32_t v);
// The key function of the CRC database: LongToKey(Crc) for key 1, else "".
std::string CrcKeyOf(const uint8_t* record, int key_number);

// The program body; exit code 0, 99, or a run-time error through the frame.
int PruneDupMain(Platform& platform);

}  // namespace qp
