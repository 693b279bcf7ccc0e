// PruneDup: trims the CRC database (CRC.DAT with its index CRC.IX, in the
// current directory) to the last NumberToKeep records in file order, keeps
// the untrimmed data file as CRC.BAK and rebuilds the index, dropping
// deleted records and later duplicates of a CRC (reported in CRC.MSG).
// The record layout is keyedfile/crc_records.h.
#pragma once

#include <cstdint>
#include <string>

#include "keyedfile/crc_records.h"
#include "platform/platform.h"

namespace qp {

// Environment setting: the memory the page pool may use, in kilobytes.
inline constexpr const char* kPagePoolSetting = "QP_PAGE_POOL_KB";

// The program body; exit code 0, 99, or a run-time error through the frame.
int PruneDupMain(Platform& platform);

}  // namespace qp
