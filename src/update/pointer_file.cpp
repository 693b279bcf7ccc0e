#include "update/pointer_file.h"

#include <algorithm>
#include <cstdio>

#include "common/activity_log.h"
#include "common/dos_names.h"
#include "common/text_util.h"
#include "msgbase/message_base.h"
#include "platform/runtime.h"

namespace qp {
namespace {

constexpr size_t kPendingBytes = 16384;

std::string N(int64_t x) { return std::to_string(x).substr(0, 8); }

// DOS takes a file name up to its first NUL character.
std::string_view DosName(std::string_view path) { return path.substr(0, path.find('\0')); }

void ShowProgress(Screen& screen, const std::string& line) {
  if (NoScreen()) {
    screen.Write(".");
    return;
  }
  screen.ClrEol();
  screen.Write(line);
  screen.Write("\r");
}

}  // namespace

void PointerFile::Create(std::string_view node_name) {
  pending_.clear();
  const std::optional<std::string> name = NodeFileName(node_name, "PTR");
  name_ = name.value_or(PrintableText(node_name) + ".PTR");
  // A name that is not a plain DOS base name fails like a path DOS cannot
  // find, before any file is named after it.
  if (!name) HaltOnIoError(dosfs::kPathNotFound, "Could not open file: " + name_);
  // The old file stays whole until Close puts the new one in its place.
  auto file = dosfs::ReplacementFile::Begin(name_);
  HaltOnIoError(file.error(), "Could not open file: " + name_);
  file_ = std::move(file.value());
}

void PointerFile::Append(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  pending_.append(bytes, 4);
  if (pending_.size() >= kPendingBytes) FlushPending();
}

void PointerFile::FlushPending() {
  if (pending_.empty()) return;
  HaltOnIoError(file_.Write(pending_), "Error writing to: " + name_);
  pending_.clear();
}

void PointerFile::Close() {
  FlushPending();
  HaltOnIoError(file_.Commit(), "Could not close: " + name_);
}

std::string ProgressLine(int32_t k, std::string_view name, int32_t pointer) {
  return "(" + PadRight(N(k), 4) + ") " + PadRight(name, 10) + " --> " + PadRight(N(pointer), 12);
}

// Formatted in place: the list's padding shows this line for every entry up
// to MAXAREAS, thousands of times in a run.
std::string EmptyProgressLine(int32_t k) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%d", static_cast<int>(k));
  char line[16];
  const int length = std::snprintf(line, sizeof line, "(%-4.8s)", digits);
  return std::string(line, static_cast<size_t>(length));
}

void UpdatePointers(Screen& screen, ConferenceTable& table, std::string_view node_name) {
  PointerFile pointers;
  pointers.Create(node_name);
  // Counted in 64 bits: the last conference may be the largest 32-bit number,
  // and a 32-bit count would overflow there instead of ending.
  const int64_t last = table.LastConference();
  for (int64_t wide_k = 0; wide_k <= last; ++wide_k) {
    const auto k = static_cast<int32_t>(wide_k);
    CheckInterrupt();  // a long list under /NOSCREEN shows little
    const std::string path = table.Path(k);
    const std::string dos_path(DosName(path));
    const bool usable =
        !dos_path.empty() && dosfs::Exists(dos_path) && dosfs::Exists(dos_path + ".NDX");
    auto header = usable ? ReadBaseHeader(dos_path) : Result<BaseHeader>::Error(2);
    if (!header.ok()) {
      // No base, no index, or a base too short to hold its header.
      ShowProgress(screen, EmptyProgressLine(k));
      pointers.Append(0);
      continue;
    }
    int32_t pointer = header->high;
    if (header->high == 0 && header->low == 0 && header->count != 0) {
      screen.Write("\a\a");
      LogLine("Possible corrupted message base! (" + PrintableText(path) + ")");
      LogLine("Delete ENTIRE message base and index!");
      pointer = 0;
    }
    pointers.Append(pointer);
    ShowProgress(screen, NoScreen() ? std::string()
                                    : ProgressLine(k, PrintableText(table.Name(k)), pointer));
  }
  const int64_t end = std::max<int64_t>(last, table.MaxAreas());
  for (int64_t k = last + 1; k <= end; ++k) {
    CheckInterrupt();
    pointers.Append(0);
    ShowProgress(screen, NoScreen() ? std::string() : EmptyProgressLine(static_cast<int32_t>(k)));
  }
  pointers.Close();
}

}  // namespace qp
