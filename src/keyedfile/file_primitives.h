// The engine's file primitives: create, open, close, delete, rename, and
// positioned reads and writes, each turning DOS errors into engine codes.
// A file may carry a window buffer: contiguous record transfers are gathered
// in one block of memory and reach the disk when the window moves on, on
// Flush, or at Close. Header writes go through at once (WriteThrough).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dosfs.h"

namespace qp::keyedfile {

// DOS error number to engine code, by primitive.
enum class Primitive { kCreate, kOpen, kClose, kDelete, kRename, kPosition, kRead, kWrite };
int EngineCode(Primitive primitive, int dos_error);

// One file of a set: the DOS handle (closed: no handle) and its path.
class EngineFile final {
 public:
  EngineFile() = default;
  EngineFile(const EngineFile&) = delete;
  EngineFile& operator=(const EngineFile&) = delete;
  ~EngineFile();

  // Normal attribute; an existing file is emptied.
  int Create(std::string_view path);
  int Open(std::string_view path);
  // Flushes the window, then closes. Closing a closed file does nothing.
  int Close();
  bool is_open() const { return file_.is_open(); }
  const std::string& path() const { return path_; }

  // Gives the file a window buffer of `bytes` (0 = none).
  void SetWindow(size_t bytes);

  // Exactly n bytes at `offset`: 10070 when the file ends first.
  int ReadAt(int64_t offset, void* buffer, size_t n);
  // Up to n bytes at `offset`; *got tells how many (end of file is no error).
  int ReadSomeAt(int64_t offset, void* buffer, size_t n, size_t* got);
  // Through the window when there is one.
  int WriteAt(int64_t offset, const void* buffer, size_t n);
  // Straight to the disk (the window's copy is kept in step).
  int WriteThrough(int64_t offset, const void* buffer, size_t n);
  // Makes the file at least `end` bytes long, the new bytes zero. For a file
  // this object created, the zeros are not written: reads see them, and the
  // file is extended to its length only by Flush (so a file of new pages that
  // are all written later costs one write of each byte, not two).
  int ExtendWithZeros(int64_t end);
  // Writes the window's changed bytes and gives the file its full length.
  int Flush();
  // Flushes, then has the host put the file on the disk (fsync).
  int Sync();
  // Sync for a file changed in place, whose length stays (fdatasync).
  int DataSync();
  // From now on pieces of the file are read and written through a shared
  // mapping of it rather than a call to the host each: for the index under a
  // page pool smaller than it, which is read and written at random a page at
  // a time. Only for a file this object created. The mapping's room is
  // reserved on the disk as it grows, so that a full disk is the error of
  // the write (or ExtendWithZeros) that grows it; Flush gives the file its
  // exact length again. Does nothing when the host cannot map or reserve.
  void MapForRandomAccess();
  // Flushes, then has the host start putting bytes [offset, offset + length)
  // (length 0: to the end) on the disk without waiting, so that a later Sync
  // finds less to wait for: 0 or the flush's code.
  int StartWriteBack(int64_t offset = 0, int64_t length = 0);

 private:
  int DirectRead(int64_t offset, void* buffer, size_t n, size_t* got);
  int DirectWrite(int64_t offset, const void* buffer, size_t n);
  int FlushWindow();
  // The mapped way (MapForRandomAccess): true when it serves the call.
  bool UseMapping();
  // Makes the mapping (and the file) reach at least `end`: 0 or an engine code.
  int GrowMapping(int64_t end);
  int MappedWrite(int64_t offset, const void* buffer, size_t n);
  // Ends the mapping; the file keeps the length the engine sees.
  int Unmap();
  int64_t LogicalEnd() const { return std::max(disk_end_, zero_end_); }

  dosfs::File file_;
  std::string path_;
  // Window: bytes [window_pos_, window_pos_ + window_len_) of the file as the
  // engine sees it; [dirty_lo_, dirty_hi_) of them are not yet on the disk.
  std::unique_ptr<uint8_t[]> window_;
  size_t window_cap_ = 0;
  int64_t window_pos_ = 0;
  size_t window_len_ = 0;
  size_t dirty_lo_ = 0;
  size_t dirty_hi_ = 0;
  // Of a created file: how far it reaches on the disk (-1: not known, as for
  // a file opened), and the length it has with the zeros ExtendWithZeros
  // has not written yet.
  int64_t disk_end_ = -1;
  int64_t zero_end_ = 0;
  // The mapping, when wanted: [0, map_bytes_) of the file, whose length is
  // then map_bytes_ (room reserved past LogicalEnd()).
  bool map_wanted_ = false;
  uint8_t* map_ = nullptr;
  int64_t map_bytes_ = 0;
};

int DeleteFile(std::string_view path);
int RenameFile(std::string_view from, std::string_view to);
bool FileExists(std::string_view path);

}  // namespace qp::keyedfile
