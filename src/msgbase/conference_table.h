// The BBS's conferences as Update sees them: one of three list kinds (a
// CONFINFO file, a CNAMES.@@@ file or a text list), looked up one conference
// at a time directly in the list file. Conference 0 is always the suite's own
// base "$EMAIL". Also HaltOnIoError, which ends the program with 255 after an
// input/output failure Update cannot continue from, and MaxAreas.
//
// CONFINFO (kind 0): records of 473 bytes, record k = conference k.
//  Offset Size     Content
//    0    20       name: length byte + up to 19 characters
//   20    1 + len  message base path: length byte + that many characters
//
// CNAMES.@@@ (kind 1):                  A CNAMES record:
//  Offset     Size Content               Offset Size Content
//    0         2   record size R (LE)      0    14  name, blank/zero padded
//  2 + k*R     R   record of conference k 27    32  path, blank/zero padded
//
// Text list (kind 2): conference k on line k (from 1): name and path as the
// first two blank-separated words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dosfs.h"
#include "platform/env.h"

namespace qp {

// 0: nothing. Otherwise shows message + " [" + code + "]" and halts with 255.
void HaltOnIoError(int code, std::string_view message);

inline constexpr int32_t kMinMaxAreas = 4096;
// MAXAREAS of the environment (name in any letter case), digits only; at
// least kMinMaxAreas.
int32_t MaxAreas(const Environment& env);

enum class ConferenceKind : uint8_t { kConfinfo = 0, kCnames = 1, kTextFile = 2 };

inline constexpr size_t kConfinfoRecordBytes = 473;
inline constexpr size_t kCnamesBufferBytes = 548;
inline constexpr size_t kMaxListNameChars = 79;

// Fixed-size records of a list file read in blocks of whole records, so that
// looking the conferences up in order costs a read per block, not a seek and
// a read per record. REQUIRES: *file outlives the reader.
class RecordBlocks final {
 public:
  // Record k lies at first_offset + k * record_bytes of a file of file_bytes.
  void Reset(dosfs::File* file, int64_t first_offset, size_t record_bytes, int64_t file_bytes);
  // Copies up to n bytes of the start of record k to out; returns how many
  // the file holds (fewer at its end; 0 past it or after a read error).
  size_t Read(int64_t k, uint8_t* out, size_t n);

 private:
  dosfs::File* file_ = nullptr;
  int64_t first_offset_ = 0;
  size_t record_bytes_ = 0;
  int64_t file_bytes_ = 0;
  std::vector<uint8_t> block_;
  int64_t block_offset_ = 0;  // file offset of block_[0]
  size_t block_len_ = 0;
};

class CnamesReader final {
 public:
  CnamesReader() = default;
  CnamesReader(const CnamesReader&) = delete;
  CnamesReader& operator=(const CnamesReader&) = delete;

  // Opens the list and counts its records. A list that cannot be opened, is
  // shorter than 2 bytes or has record size 0 has no records (shown nowhere).
  void Init(std::string_view file_name);
  // Brings record k into the buffer (the first 548 bytes of it); a record at
  // or beyond the end of the file reads as zeros.
  void Load(uint32_t k);
  std::string Name() const;  // 14 bytes at 0, trimmed
  std::string Path() const;  // 32 bytes at 27, trimmed
  uint16_t Count() const { return count_; }

 private:
  std::string name_;
  dosfs::File file_;
  uint16_t record_size_ = 0;
  uint16_t count_ = 0;
  int64_t buffered_ = -1;
  RecordBlocks records_;
  uint8_t buffer_[kCnamesBufferBytes] = {};
};

class ConferenceTable final {
 public:
  ConferenceTable() = default;
  ConferenceTable(const ConferenceTable&) = delete;
  ConferenceTable& operator=(const ConferenceTable&) = delete;

  // Reads MAXAREAS and opens and counts the list. Fails only through
  // HaltOnIoError or a run-time error.
  void Init(std::string_view list_file_name, ConferenceKind kind, int32_t max_areas = kMinMaxAreas);

  int32_t LastConference() const { return last_conference_; }
  int32_t MaxAreas() const { return max_areas_; }
  // "$EMAIL" for k = 0; "" when the list has no readable entry for k.
  std::string Name(int32_t k);
  std::string Path(int32_t k);

 private:
  struct Entry {
    std::string name;
    std::string path;
  };
  Entry Lookup(int32_t k);
  Entry ConfinfoEntry(int32_t k);
  Entry TextEntry(int32_t k);

  ConferenceKind kind_ = ConferenceKind::kConfinfo;
  std::string name_;
  int32_t last_conference_ = 0;
  int32_t max_areas_ = kMinMaxAreas;
  dosfs::File file_;
  RecordBlocks confinfo_records_;
  CnamesReader cnames_;
  // Text lists: where the line of the last lookup began, so that lookups in
  // rising order read on from there instead of from the start each time.
  int32_t text_line_ = 1;
  int64_t text_offset_ = 0;
};

// The first two blank-separated words of a text-list line.
void SplitListLine(std::string_view line, std::string* name, std::string* path);

}  // namespace qp
