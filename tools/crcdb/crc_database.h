// CRC databases for tests and benchmarks: a generator that writes CRC.DAT
// (and, when asked, its index CRC.IX through the keyed file engine) with
// deleted records and duplicate CRCs, and a checker that validates a
// database's structure: headers, record and page free lists, the index
// tree's rules and key order, and that the index matches the records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qp::crcdb {

struct GenerateOptions {
  std::string dir = ".";    // host directory; files are CRC.DAT and CRC.IX
  int64_t records = 1000;   // data records after the header record
  double deleted = 0.0;     // share of records on the free list
  double duplicates = 0.0;  // share of records repeating an earlier record's CRC
  uint64_t seed = 1;
  bool with_index = true;  // also build CRC.IX (through the engine)
};

struct GenerateResult {
  int error = 0;  // 0, or an engine code / errno-based DOS number
  std::string message;
  int64_t in_use = 0;
  int64_t deleted = 0;
  int64_t duplicates = 0;  // in-use records whose CRC an earlier in-use record has
};

GenerateResult GenerateCrcDatabase(const GenerateOptions& options);

// One 30-byte CRC record as the generator makes it (record 1-based number n).
void MakeCrcRecord(int64_t n, int32_t crc, uint8_t* out);

struct CheckOptions {
  std::string dir = ".";
  bool check_index = true;
};

struct CheckReport {
  std::vector<std::string> problems;
  int64_t records = 0;  // data records in the file
  int64_t in_use = 0;
  int64_t free = 0;
  int64_t indexed = 0;
  int64_t duplicate_crcs = 0;  // in-use records not indexed because an earlier CRC is
  int32_t index_pages = 0;
  int tree_depth = 0;
  bool ok() const { return problems.empty(); }
};

CheckReport CheckCrcDatabase(const CheckOptions& options);

}  // namespace qp::crcdb
