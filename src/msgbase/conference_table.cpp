#include "msgbase/conference_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/program_frame.h"
#include "common/text_util.h"
#include "msgbase/message_base.h"
#include "msgbase/message_format.h"
#include "platform/runtime.h"

namespace qp {
namespace {

constexpr size_t kCountedLineChars = 80;
constexpr size_t kLookupLineChars = 255;

std::string CutName(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kMaxListNameChars)));
}

// Lines of a DOS text file with the byte offset of each line's start. A line
// ends at CR LF, LF or a lone CR; Ctrl-Z ends the file; characters beyond
// `max_chars` are skipped.
class ListLineReader final {
 public:
  // A lookup reads a line or two: `buffer_bytes` small keeps it from reading
  // far ahead; counting reads the whole file through a large buffer.
  ListLineReader(dosfs::File* file, int64_t offset, size_t buffer_bytes)
      : file_(file), offset_(offset), buffer_(buffer_bytes) {}

  // False at the end of the file or after a read error (see error()).
  bool ReadLine(std::string* line, size_t max_chars, int64_t* line_start = nullptr) {
    line->clear();
    if (!Available()) return false;
    if (line_start) *line_start = offset_;
    while (Available()) {
      const uint8_t c = buffer_[pos_];
      Consume();
      if (c == '\n') return true;
      if (c == '\r') {
        if (Available() && buffer_[pos_] == '\n') Consume();
        return true;
      }
      if (line->size() < max_chars) line->push_back(static_cast<char>(c));
    }
    return error_ == 0;
  }
  int error() const { return error_; }

 private:
  // True when a character other than Ctrl-Z is next.
  bool Available() {
    if (ended_) return false;
    if (pos_ == len_) {
      auto n = file_->Read(buffer_.data(), buffer_.size());
      if (!n.ok()) error_ = n.error();
      pos_ = 0;
      len_ = n.ok() ? n.value() : 0;
    }
    if (pos_ == len_ || buffer_[pos_] == 0x1A) ended_ = true;
    return !ended_;
  }
  void Consume() {
    ++pos_;
    ++offset_;
  }

  dosfs::File* file_;
  int64_t offset_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

}  // namespace

void HaltOnIoError(int code, std::string_view message) {
  if (code == 0) return;
  std::string line(message);
  line += " [";
  line += std::to_string(code);
  line += "]";
  ShowLine(line);
  Halt(255);
}

int32_t MaxAreas(const Environment& env) {
  uint32_t value = 0;
  for (const std::string& entry : env.entries()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (UpperCase(std::string_view(entry).substr(0, eq)) != "MAXAREAS") continue;
    value = DigitsOnlyNumber(std::string_view(entry).substr(eq + 1));
    break;
  }
  if (value > 2147483647u) value = 0;  // does not fit a 32-bit signed number
  return std::max(static_cast<int32_t>(value), kMinMaxAreas);
}

void SplitListLine(std::string_view line, std::string* name, std::string* path) {
  std::string_view words[2];
  size_t pos = 0;
  for (auto& word : words) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const size_t start = pos;
    while (pos < line.size() && line[pos] != ' ') ++pos;
    word = line.substr(start, pos - start);
  }
  *name = words[0];
  *path = words[1];
}

// ---- RecordBlocks ----

namespace {
// A block holds as many whole records as fit this many bytes (at least one).
constexpr size_t kRecordBlockBytes = 64 * 1024;
}  // namespace

void RecordBlocks::Reset(dosfs::File* file, int64_t first_offset, size_t record_bytes,
                         int64_t file_bytes) {
  file_ = file;
  first_offset_ = first_offset;
  record_bytes_ = record_bytes;
  file_bytes_ = file_bytes;
  block_len_ = 0;
  const size_t per_block = std::max<size_t>(1, kRecordBlockBytes / std::max<size_t>(record_bytes, 1));
  block_.resize(per_block * record_bytes);
}

size_t RecordBlocks::Read(int64_t k, uint8_t* out, size_t n) {
  if (file_ == nullptr || !file_->is_open() || record_bytes_ == 0 || k < 0) return 0;
  n = std::min(n, record_bytes_);
  const int64_t at = first_offset_ + k * static_cast<int64_t>(record_bytes_);
  if (at >= file_bytes_) return 0;
  const int64_t block_end = block_offset_ + static_cast<int64_t>(block_len_);
  if (at < block_offset_ || at + static_cast<int64_t>(n) > block_end) {
    // Load the block starting at this record; the file's end may cut it.
    block_len_ = 0;
    if (!file_->Seek(at).ok()) return 0;
    block_offset_ = at;
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(block_.size()), file_bytes_ - at));
    while (block_len_ < want) {
      auto got = file_->Read(block_.data() + block_len_, want - block_len_);
      if (!got.ok() || got.value() == 0) break;
      block_len_ += got.value();
    }
  }
  const size_t have = static_cast<size_t>(
      std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(n),
                                             block_offset_ + static_cast<int64_t>(block_len_) - at)));
  std::memcpy(out, block_.data() + (at - block_offset_), have);
  return have;
}

// ---- CnamesReader ----

void CnamesReader::Init(std::string_view file_name) {
  name_ = CutName(file_name);
  record_size_ = 0;
  count_ = 0;
  buffered_ = -1;
  auto file = dosfs::OpenShared(name_);
  if (!file.ok()) return;
  file_ = std::move(file.value());
  uint8_t size_bytes[2];
  auto n = file_.Read(size_bytes, 2);
  if (!n.ok() || n.value() != 2) return;
  record_size_ = static_cast<uint16_t>(GetLe16(size_bytes));
  if (record_size_ == 0) return;
  auto size = file_.Size();
  if (!size.ok()) RunError(size.error());
  records_.Reset(&file_, 2, record_size_, size.value());
  const int64_t records = (size.value() - 2) / record_size_;
  // More records than a 16-bit count holds: the count stops at its top.
  count_ = static_cast<uint16_t>(std::min<int64_t>(records, 0xFFFF));
}

void CnamesReader::Load(uint32_t k) {
  if (buffered_ == static_cast<int64_t>(k)) return;
  buffered_ = k;
  std::memset(buffer_, 0, sizeof buffer_);
  if (!file_.is_open() || record_size_ == 0) return;
  (void)records_.Read(k, buffer_, sizeof buffer_);
}

std::string CnamesReader::Name() const {
  return std::string(TrimControl(std::string_view(reinterpret_cast<const char*>(buffer_), 14)));
}

std::string CnamesReader::Path() const {
  return std::string(
      TrimControl(std::string_view(reinterpret_cast<const char*>(buffer_) + 27, 32)));
}

// ---- ConferenceTable ----

void ConferenceTable::Init(std::string_view list_file_name, ConferenceKind kind,
                           int32_t max_areas) {
  kind_ = kind;
  name_ = CutName(list_file_name);
  max_areas_ = std::max(max_areas, kMinMaxAreas);
  last_conference_ = 0;
  text_line_ = 1;
  text_offset_ = 0;
  switch (kind_) {
    case ConferenceKind::kConfinfo: {
      auto file = dosfs::OpenShared(name_);
      HaltOnIoError(file.error(), "Could not open CONFINFO file: " + name_);
      file_ = std::move(file.value());
      auto size = file_.Size();
      HaltOnIoError(size.error(), "Could not read file size: " + name_);
      last_conference_ =
          static_cast<int32_t>(std::min<int64_t>(size.value() / kConfinfoRecordBytes, 2147483647));
      confinfo_records_.Reset(&file_, 0, kConfinfoRecordBytes, size.value());
      break;
    }
    case ConferenceKind::kCnames:
      cnames_.Init(name_);
      last_conference_ = cnames_.Count();
      break;
    case ConferenceKind::kTextFile: {
      auto file = dosfs::File::Open(name_, dosfs::OpenMode::kReadOnly);
      HaltOnIoError(file.error(), "Could not open text file: " + name_);
      file_ = std::move(file.value());
      // Every line is a conference: N lines give conferences 1 to N.
      ListLineReader reader(&file_, 0, size_t{1} << 16);
      std::string line;
      int32_t lines = 0;
      while (reader.ReadLine(&line, kCountedLineChars)) {
        CheckInterrupt();  // a long list shows nothing while it is counted
        if (lines < 2147483647) ++lines;
      }
      HaltOnIoError(reader.error(), "Could not read file size: " + name_);
      last_conference_ = lines;
      HaltOnIoError(file_.Seek(0).error(), "Could not open text file: " + name_);
      break;
    }
  }
}

std::string ConferenceTable::Name(int32_t k) {
  if (k == 0) return std::string(kEmailBase);
  return Lookup(k).name;
}

std::string ConferenceTable::Path(int32_t k) {
  if (k == 0) return std::string(kEmailBase);
  return Lookup(k).path;
}

ConferenceTable::Entry ConferenceTable::Lookup(int32_t k) {
  if (k < 0) return {};
  switch (kind_) {
    case ConferenceKind::kConfinfo:
      return ConfinfoEntry(k);
    case ConferenceKind::kCnames:
      cnames_.Load(static_cast<uint32_t>(k));
      return {cnames_.Name(), cnames_.Path()};
    case ConferenceKind::kTextFile:
      return TextEntry(k);
  }
  return {};
}

ConferenceTable::Entry ConferenceTable::ConfinfoEntry(int32_t k) {
  if (!file_.is_open()) return {};
  uint8_t record[kConfinfoRecordBytes];
  if (confinfo_records_.Read(k, record, sizeof record) < sizeof record) return {};
  const char* chars = reinterpret_cast<const char*>(record);
  // The name field has room for 19 characters whatever its length byte says;
  // the path (at most 255 characters from offset 21) always fits the record.
  const size_t name_length = std::min<size_t>(record[0], 19);
  const size_t path_length = record[20];
  return {std::string(chars + 1, name_length), std::string(chars + 21, path_length)};
}

ConferenceTable::Entry ConferenceTable::TextEntry(int32_t k) {
  if (!file_.is_open()) return {};
  // Read on from the line of the last lookup when it is not past k, else from
  // the start; either way the entry comes from the file itself.
  int32_t line_number = 1;
  int64_t offset = 0;
  if (k >= text_line_) {
    line_number = text_line_;
    offset = text_offset_;
  }
  HaltOnIoError(file_.Seek(offset).error(), "Could not reset text file: " + name_);
  ListLineReader reader(&file_, offset, 1024);
  std::string line;
  int64_t line_start = offset;
  for (;; ++line_number) {
    if (!reader.ReadLine(&line, kLookupLineChars, &line_start)) return {};
    if (line_number == k) break;
  }
  text_line_ = k;
  text_offset_ = line_start;
  Entry entry;
  SplitListLine(line, &entry.name, &entry.path);
  return entry;
}

}  // namespace qp
