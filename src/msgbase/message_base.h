// Message base files on disk: opening in the shared mode, reading the base
// header, creating the suite's own conference-0 base "$EMAIL" with its index,
// and a buffered reader of 128-byte blocks for dumping whole files.
// Index files ("<base>.NDX") are never read; a new one is 16 384 zero bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "msgbase/message_format.h"
#include "platform/dosfs.h"
#include "platform/result.h"

namespace qp {

inline constexpr std::string_view kEmailBase = "$EMAIL";
inline constexpr std::string_view kEmailIndex = "$EMAIL.NDX";
inline constexpr size_t kNewIndexBytes = 16384;

// Block 0 of the file at `path` (upper-cased first), decoded. Fails with the
// DOS error when the file cannot be opened, or with 100 when it is shorter
// than one block. Shows nothing.
Result<BaseHeader> ReadBaseHeader(std::string_view path);

// Makes sure "$EMAIL" and "$EMAIL.NDX" exist in the current directory; files
// present are left as they are. A failure to create or write one is a
// run-time error.
void EnsureEmailBase();

// Reads a file as whole 128-byte blocks through a large buffer.
// REQUIRES: *file outlives the reader.
class BlockReader final {
 public:
  static constexpr size_t kDefaultChunkBytes = size_t{1} << 20;

  explicit BlockReader(dosfs::File* file, size_t chunk_bytes = kDefaultChunkBytes);
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next whole block, valid until the next call; nullptr when fewer than
  // 128 bytes are left or a read fails. The bytes of a partial block are
  // consumed.
  const uint8_t* Next();
  // True when no byte is left (or reading failed).
  bool AtEnd();
  // The DOS error of a failed read, 0 when none.
  int error() const { return error_; }

 private:
  // Reads until at least `want` bytes are buffered or the file ends.
  void Fill(size_t want);

  dosfs::File* file_;
  size_t buffer_size_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  int error_ = 0;
};

}  // namespace qp
