#include "msgbase/message_base.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text_util.h"
#include "platform/runtime.h"

namespace qp {

Result<BaseHeader> ReadBaseHeader(std::string_view path) {
  auto file = dosfs::OpenShared(UpperCase(path));
  if (!file.ok()) return Result<BaseHeader>::Error(file.error());
  std::array<uint8_t, kBlockSize> block{};
  size_t got = 0;
  while (got < block.size()) {
    auto n = file->Read(block.data() + got, block.size() - got);
    if (!n.ok()) return Result<BaseHeader>::Error(n.error());
    if (n.value() == 0) return Result<BaseHeader>::Error(dosfs::kDiskReadError);
    got += n.value();
  }
  // The header was read: a failed close loses nothing.
  (void)file->Close();
  return DecodeBaseHeader(block.data());
}

// Each new file appears whole, in one step, so that a kill while it is made
// leaves no empty base or short index for the next run to trust.
void EnsureEmailBase() {
  if (!dosfs::Exists(kEmailBase)) {
    auto base = dosfs::ReplacementFile::Begin(kEmailBase);
    if (!base.ok()) RunError(base.error());
    std::array<uint8_t, kBlockSize> header;
    header.fill(' ');
    std::memset(header.data(), 0, 16);  // high, low, count, fourth: MBF zero
    if (int rc = base->Write(header.data(), header.size())) RunError(rc);
    if (int rc = base->Commit()) RunError(rc);
  }
  auto index = dosfs::OpenShared(kEmailIndex);
  if (!index.ok()) {
    auto created = dosfs::ReplacementFile::Begin(kEmailIndex);
    if (!created.ok()) RunError(created.error());
    static const std::array<uint8_t, 4096> kZeros{};
    for (size_t written = 0; written < kNewIndexBytes; written += kZeros.size()) {
      if (int rc = created->Write(kZeros.data(), kZeros.size())) RunError(rc);
    }
    if (int rc = created->Commit()) RunError(rc);
  }
}

namespace {

// The read buffer: `chunk_bytes`, or less for a file that is smaller (whole
// blocks, at least one): a small packet then costs no megabyte to allocate
// and give back. A file that grows meanwhile is still read whole, in more
// reads.
size_t ReadBufferBytes(dosfs::File* file, size_t chunk_bytes) {
  size_t bytes = std::max(chunk_bytes, kBlockSize);
  auto size = file->Size();
  if (size.ok() && size.value() >= 0 && static_cast<uint64_t>(size.value()) < bytes) {
    const size_t blocks = (static_cast<size_t>(size.value()) + kBlockSize - 1) / kBlockSize;
    bytes = std::max<size_t>(blocks, 1) * kBlockSize;
  }
  return bytes;
}

}  // namespace

BlockReader::BlockReader(dosfs::File* file, size_t chunk_bytes)
    : file_(file),
      buffer_size_(ReadBufferBytes(file, chunk_bytes)),
      // Left uninitialised: only what reads fill is ever looked at.
      buffer_(new uint8_t[buffer_size_]) {}

void BlockReader::Fill(size_t want) {
  if (len_ - pos_ >= want || eof_) return;
  if (pos_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  while (len_ < want && !eof_) {
    auto n = file_->Read(buffer_.get() + len_, buffer_size_ - len_);
    if (!n.ok()) {
      error_ = n.error();
      eof_ = true;
    } else if (n.value() == 0) {
      eof_ = true;
    } else {
      len_ += n.value();
    }
  }
}

const uint8_t* BlockReader::Next() {
  Fill(kBlockSize);
  if (len_ - pos_ < kBlockSize) {
    pos_ = len_ = 0;
    return nullptr;
  }
  const uint8_t* block = buffer_.get() + pos_;
  pos_ += kBlockSize;
  return block;
}

bool BlockReader::AtEnd() {
  Fill(1);
  return len_ == pos_;
}

}  // namespace qp
