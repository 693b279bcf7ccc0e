/*
 * Gives the keyed file engine reads and writes at any offset of one file and turns DOS errors into
 * engine codes. A piece goes through a shared memory mapping once MapForRandomAccess has set one
 * up, else through a single buffered window, or directly when the window is absent or too small.
 * For a created file disk_end_ follows the length on disk and zero_end_ the length promised as
 * zeros; -1 in disk_end_ marks an opened file, whose length is not followed. Sync, DataSync,
 * StartWriteBack and Close flush first, so that pending bytes and promised zeros reach the file.
 */
#include "keyedfile/file_primitives.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "keyedfile/engine_status.h"

namespace qp::keyedfile {

namespace {
// DOS moves at most this much in one transfer.
constexpr size_t kMaxTransfer = 65520;
}  // namespace

// The operation decides what a DOS number means: 3 is kPathNotFoundOnCreate for a create but
// kFileNotFound for an open. Numbers without an entry become kOtherDosError.
int EngineCode(Primitive primitive, int dos_error) {
  if (dos_error == 0) return 0;
  switch (primitive) {
    case Primitive::kCreate:
      if (dos_error == 3) return kPathNotFoundOnCreate;
      if (dos_error == 4) return kTooManyOpenFiles;
      return kOtherDosError;
    case Primitive::kOpen:
      if (dos_error == 2 || dos_error == 3) return kFileNotFound;
      if (dos_error == 4) return kTooManyOpenFiles;
      if (dos_error == 12) return kBadAccessCode;
      return kOtherDosError;
    case Primitive::kClose:
      return dos_error == 6 ? kBadHandle : kOtherDosError;
    case Primitive::kDelete:
      return (dos_error == 2 || dos_error == 3) ? kFileNotFound : kOtherDosError;
    case Primitive::kRename:
      if (dos_error == 2 || dos_error == 3) return kFileNotFound;
      if (dos_error == 17) return kPathNotFoundOnCreate;
      return kOtherDosError;
    case Primitive::kPosition:
    case Primitive::kRead:
      return dos_error == 6 ? kBadHandle : kOtherDosError;
    case Primitive::kWrite:
      if (dos_error == 6) return kBadHandle;
      // The file services report a full disk and a short write as 101.
      if (dos_error == dosfs::kDiskWriteError) return kShortWrite;
      return kOtherDosError;
  }
  return kOtherDosError;
}

// The result is lost here, so a caller who must know whether the last writes succeeded calls Close
// first; a second Close finds the file closed and returns 0.
EngineFile::~EngineFile() { (void)Close(); }

int EngineFile::Create(std::string_view path) {
  path_ = std::string(path);
  auto r = dosfs::File::Create(path);
  if (!r.ok()) return EngineCode(Primitive::kCreate, r.error());
  file_ = std::move(r.value());
  window_len_ = dirty_lo_ = dirty_hi_ = 0;
  // A new file is empty, so its length is known from the start and zeros can be promised instead
  // of written.
  disk_end_ = zero_end_ = 0;
  map_wanted_ = false;
  return 0;
}

int EngineFile::Open(std::string_view path) {
  path_ = std::string(path);
  auto r = dosfs::File::Open(path, dosfs::OpenMode::kReadWrite);
  if (!r.ok()) return EngineCode(Primitive::kOpen, r.error());
  file_ = std::move(r.value());
  window_len_ = dirty_lo_ = dirty_hi_ = 0;
  // The length is not asked for. -1 switches off promised zeros and the mapping, which both depend
  // on knowing it.
  disk_end_ = -1;
  zero_end_ = 0;
  return 0;
}

int EngineFile::Close() {
  if (!file_.is_open()) return 0;
  // Must come before the handle is closed, since it may still write or cut the file. A failure
  // does not stop the close, and the first error is the one returned.
  int code = Flush();
  if (int unmapped = Unmap(); code == 0) code = unmapped;
  map_wanted_ = false;
  int closed = EngineCode(Primitive::kClose, file_.Close());
  window_len_ = dirty_lo_ = dirty_hi_ = 0;
  return code != 0 ? code : closed;
}

void EngineFile::SetWindow(size_t bytes) {
  (void)Flush();
  // The flush above has to come first, because the old buffer may hold bytes not yet written.
  window_.reset(bytes ? new uint8_t[bytes] : nullptr);
  window_cap_ = bytes;
  window_len_ = dirty_lo_ = dirty_hi_ = 0;
}

void EngineFile::MapForRandomAccess() {
  if (map_wanted_ || !file_.is_open() || disk_end_ < 0) return;
  // Pending bytes must be in the file before the mapping takes over, as the window is not
  // consulted afterwards.
  if (FlushWindow() != 0) return;
  window_len_ = 0;  // the mapping serves every piece from now on
  map_wanted_ = true;
  if (GrowMapping(LogicalEnd()) != 0) map_wanted_ = false;
}

// Maps again on demand after Flush has given the mapping up. GrowMapping can return 0 and still
// have switched the mapping off, so map_wanted_ is read once more at the end.
bool EngineFile::UseMapping() {
  if (!map_wanted_) return false;
  if (map_ == nullptr && GrowMapping(LogicalEnd()) != 0) return false;
  return map_wanted_;
}

int EngineFile::GrowMapping(int64_t end) {
  if (map_ != nullptr && end <= map_bytes_) return 0;
  // Grown in large steps, so that a growing index costs few reservations.
  constexpr int64_t kStepBytes = int64_t{1} << 22;
  const int64_t length = map_ != nullptr ? map_bytes_ : disk_end_;
  // Takes the largest of the need, half as much again and 4 MiB more, then goes to the next page
  // boundary: an empty file gets 4194304 + 4096 = 4198400 bytes. The extra page outweighs the
  // rounding down, so grown is above end.
  const int64_t grown =
      std::max({end, length + length / 2, length + kStepBytes}) / 4096 * 4096 + 4096;
  const int fd = file_.native_handle();
  int rc = 0;
  // The room is reserved before it is mapped because a store into a mapped page that the disk has
  // no space for cannot return an error; it raises a signal.
  do {
    rc = posix_fallocate(fd, length, grown - length);
  } while (rc == EINTR);
  if (rc != 0) {
    // A full disk fails the write that needed the room; a host that cannot
    // reserve (or map) serves the file as before.
    const bool full = rc == ENOSPC || rc == EDQUOT;
    (void)Unmap();
    map_wanted_ = false;
    return full ? EngineCode(Primitive::kWrite, dosfs::kDiskWriteError) : 0;
  }
  // The mapping may move, so a pointer into map_ must not be kept across a call that can grow it.
  // MAP_SHARED makes stores reach the file itself.
  void* map = map_ != nullptr ? mremap(map_, static_cast<size_t>(map_bytes_),
                                       static_cast<size_t>(grown), MREMAP_MAYMOVE)
                              : mmap(nullptr, static_cast<size_t>(grown), PROT_READ | PROT_WRITE,
                                     MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    map_bytes_ = grown;  // the file's length now, which Unmap gives back
    (void)Unmap();
    map_wanted_ = false;
    return 0;
  }
  map_ = static_cast<uint8_t*>(map);
  map_bytes_ = grown;
  return 0;
}

int EngineFile::Unmap() {
  if (map_ != nullptr) munmap(map_, static_cast<size_t>(map_bytes_));
  map_ = nullptr;
  if (map_bytes_ == 0) return 0;
  map_bytes_ = 0;
  // The room reserved past what the engine sees goes again.
  const int64_t end = LogicalEnd();
  // A file reserved to 4198400 bytes of which 10000 are in logical use goes back to 10000.
  // disk_end_ follows only when the cut succeeds.
  const int code = EngineCode(Primitive::kWrite, file_.Truncate(end));
  if (code == 0) disk_end_ = end;
  return code;
}

int EngineFile::DirectRead(int64_t offset, void* buffer, size_t n, size_t* got) {
  *got = 0;
  if (!file_.is_open()) return kBadHandle;
  auto* out = static_cast<uint8_t*>(buffer);
  // Past what is on the disk lie only the zeros not yet written.
  const size_t on_disk = disk_end_ < 0 ? n
                                       : static_cast<size_t>(std::clamp<int64_t>(
                                             disk_end_ - offset, 0, static_cast<int64_t>(n)));
  // Larger requests are split: 100000 bytes go as 65520 and 34480. A transfer of 0 bytes ends the
  // loop without an error, and the caller sees the shortfall in *got.
  while (*got < on_disk) {
    size_t piece = std::min(on_disk - *got, kMaxTransfer);
    auto r = file_.ReadAt(offset + static_cast<int64_t>(*got), out + *got, piece);
    if (!r.ok()) return EngineCode(Primitive::kRead, r.error());
    if (r.value() == 0) break;
    *got += r.value();
  }
  const int64_t end = offset + static_cast<int64_t>(*got);
  // Zeros follow only when the part on disk was read to its end. With disk_end_ 100 and zero_end_
  // 300, a read of 150 bytes at 50 gives 50 from the disk and 100 zeros.
  if (disk_end_ >= 0 && end >= disk_end_ && end < zero_end_) {
    const size_t zeros =
        static_cast<size_t>(std::min<int64_t>(zero_end_ - end, static_cast<int64_t>(n - *got)));
    std::memset(out + *got, 0, zeros);
    *got += zeros;
  }
  return 0;
}

int EngineFile::DirectWrite(int64_t offset, const void* buffer, size_t n) {
  if (!file_.is_open()) return kBadHandle;
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (size_t done = 0; done < n;) {
    size_t piece = std::min(n - done, kMaxTransfer);
    int err = file_.WriteAt(offset + static_cast<int64_t>(done), in + done, piece);
    if (err != 0) return EngineCode(Primitive::kWrite, err);
    done += piece;
    // Moved after each piece, so a failure midway still leaves the pieces already written counted.
    if (disk_end_ >= 0) disk_end_ = std::max(disk_end_, offset + static_cast<int64_t>(done));
  }
  return 0;
}

int EngineFile::ExtendWithZeros(int64_t end) {
  if (!file_.is_open()) return kBadHandle;
  if (disk_end_ < 0) {
    // A file opened: its length is not known, so the zeros are written.
    auto size = file_.Size();
    if (!size.ok()) return EngineCode(Primitive::kPosition, size.error());
    // The window can hold bytes past the size on disk; starting behind them keeps the zeros from
    // overwriting them.
    const int64_t from = std::max(size.value(), window_pos_ + static_cast<int64_t>(window_len_));
    if (from >= end) return 0;
    std::vector<uint8_t> zeros(static_cast<size_t>(end - from), 0);
    return WriteAt(from, zeros.data(), zeros.size());
  }
  // Only the promised length moves, and never backwards; without a mapping no zeros are written
  // until Flush lengthens the file.
  zero_end_ = std::max(zero_end_, end);
  return UseMapping() ? GrowMapping(zero_end_) : 0;
}

int EngineFile::Flush() {
  if (map_wanted_) return Unmap();  // mapped again at the next piece
  // The window goes first because its writes move disk_end_, which decides whether zeros are still
  // owed.
  int code = FlushWindow();
  if (code != 0 || disk_end_ < 0 || zero_end_ <= disk_end_) return code;
  // No write reaches past zero_end_ (pages lie inside the file's rows), so
  // this only ever lengthens the file.
  code = EngineCode(Primitive::kWrite, file_.Truncate(zero_end_));
  if (code == 0) disk_end_ = zero_end_;
  return code;
}

int EngineFile::FlushWindow() {
  if (dirty_hi_ <= dirty_lo_) return 0;
  int code = DirectWrite(window_pos_ + static_cast<int64_t>(dirty_lo_), window_.get() + dirty_lo_,
                         dirty_hi_ - dirty_lo_);
  // The range is cleared after a failure too, so the same bytes are not tried again.
  dirty_lo_ = dirty_hi_ = 0;
  // After a failed write the disk no longer matches the window: forget it.
  if (code != 0) window_len_ = 0;
  return code;
}

int EngineFile::Sync() {
  if (!file_.is_open()) return kBadHandle;
  // Anything still in the window or the mapping has to be handed to the file before the file is
  // synced.
  int code = Flush();
  if (code != 0) return code;
  return EngineCode(Primitive::kWrite, file_.Sync());
}

int EngineFile::DataSync() {
  if (!file_.is_open()) return kBadHandle;
  int code = Flush();
  if (code != 0) return code;
  return EngineCode(Primitive::kWrite, file_.DataSync());
}

int EngineFile::StartWriteBack(int64_t offset, int64_t length) {
  if (!file_.is_open()) return kBadHandle;
  int code = Flush();
  // The result tells only whether the flush worked, not whether the range has reached the disk.
  if (code == 0) file_.StartWriteBack(offset, length);
  return code;
}

int EngineFile::ReadSomeAt(int64_t offset, void* buffer, size_t n, size_t* got) {
  *got = 0;
  if (!file_.is_open()) return kBadHandle;
  if (offset < 0) return kOtherDosError;
  if (UseMapping()) {
    // Bytes reserved past the logical end are mapped but not part of the file, so a read there
    // comes back short instead of returning them.
    const int64_t end = std::min(LogicalEnd(), map_bytes_);
    *got = offset >= end
               ? 0
               : static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(n)));
    std::memcpy(buffer, map_ + offset, *got);
    return 0;
  }
  if (window_cap_ == 0 || n > window_cap_) {
    // DirectRead sees only the file, so changes still in the window are written before it.
    int code = FlushWindow();
    if (code != 0) return code;
    return DirectRead(offset, buffer, n, got);
  }
  auto in_window = [&] {
    return window_len_ > 0 && offset >= window_pos_ &&
           offset + static_cast<int64_t>(n) <= window_pos_ + static_cast<int64_t>(window_len_);
  };
  if (!in_window()) {
    int code = FlushWindow();
    if (code != 0) return code;
    size_t loaded = 0;
    // Emptied before loading, so a failed read cannot leave new bytes in the buffer under the old
    // position.
    window_len_ = 0;
    // Loads a full window from the offset on, so reads that follow closely are served from memory.
    code = DirectRead(offset, window_.get(), window_cap_, &loaded);
    if (code != 0) return code;
    window_pos_ = offset;
    window_len_ = loaded;
    if (loaded < n) {
      std::memcpy(buffer, window_.get(), loaded);
      *got = loaded;
      return 0;
    }
  }
  std::memcpy(buffer, window_.get() + (offset - window_pos_), n);
  *got = n;
  return 0;
}

// Turns a partial read into kShortRead; the buffer then still holds the bytes that were there.
int EngineFile::ReadAt(int64_t offset, void* buffer, size_t n) {
  size_t got = 0;
  int code = ReadSomeAt(offset, buffer, n, &got);
  if (code != 0) return code;
  return got < n ? kShortRead : 0;
}

int EngineFile::MappedWrite(int64_t offset, const void* buffer, size_t n) {
  const int64_t end = offset + static_cast<int64_t>(n);
  // Growth has to precede the copy, which would otherwise run past the mapped range.
  if (int code = GrowMapping(end); code != 0) return code;
  if (map_ == nullptr) return DirectWrite(offset, buffer, n);  // the host would not map
  std::memcpy(map_ + offset, buffer, n);
  disk_end_ = std::max(disk_end_, end);
  return 0;
}

int EngineFile::WriteAt(int64_t offset, const void* buffer, size_t n) {
  if (!file_.is_open()) return kBadHandle;
  if (offset < 0) return kOtherDosError;
  if (UseMapping()) return MappedWrite(offset, buffer, n);
  if (window_cap_ == 0 || n > window_cap_) {
    int code = FlushWindow();
    if (code != 0) return code;
    // The direct write may change bytes the window has a copy of, so the copy is dropped.
    window_len_ = 0;
    return DirectWrite(offset, buffer, n);
  }
  const int64_t end = window_pos_ + static_cast<int64_t>(window_len_);
  // A piece may start inside the held bytes or right at their end, but not beyond a gap, whose
  // bytes would be undefined. With a window at 1000 holding 200 bytes, offset 1200 joins it if the
  // capacity allows, while 1201 starts a new window.
  bool fits = window_len_ > 0 && offset >= window_pos_ && offset <= end &&
              offset + static_cast<int64_t>(n) <= window_pos_ + static_cast<int64_t>(window_cap_);
  if (!fits) {
    int code = FlushWindow();
    if (code != 0) return code;
    window_pos_ = offset;
    window_len_ = 0;
  }
  size_t at = static_cast<size_t>(offset - window_pos_);
  std::memcpy(window_.get() + at, buffer, n);
  window_len_ = std::max(window_len_, at + n);
  if (dirty_hi_ <= dirty_lo_) {
    dirty_lo_ = at;
    dirty_hi_ = at + n;
  } else {
    // One range covers all changes: writes to 0..10 and 50..60 are flushed as 0..60, the bytes
    // between being held already.
    dirty_lo_ = std::min(dirty_lo_, at);
    dirty_hi_ = std::max(dirty_hi_, at + n);
  }
  return 0;
}

int EngineFile::WriteThrough(int64_t offset, const void* buffer, size_t n) {
  if (file_.is_open() && offset >= 0 && UseMapping()) return MappedWrite(offset, buffer, n);
  if (window_len_ > 0) {
    int64_t lo = std::max(offset, window_pos_);
    int64_t hi =
        std::min(offset + static_cast<int64_t>(n), window_pos_ + static_cast<int64_t>(window_len_));
    // Updates just the overlap, so later reads through the window see the new bytes: with a window
    // over 100..200, a write to 150..250 changes 150..200. Pending changes there are replaced too,
    // so a later flush cannot bring old bytes back.
    if (lo < hi) {
      std::memcpy(window_.get() + (lo - window_pos_),
                  static_cast<const uint8_t*>(buffer) + (lo - offset),
                  static_cast<size_t>(hi - lo));
    }
  }
  return DirectWrite(offset, buffer, n);
}

int DeleteFile(std::string_view path) {
  return EngineCode(Primitive::kDelete, dosfs::Delete(path));
}

int RenameFile(std::string_view from, std::string_view to) {
  return EngineCode(Primitive::kRename, dosfs::Rename(from, to));
}

bool FileExists(std::string_view path) { return dosfs::Exists(path); }

}  // namespace qp::keyedfile
