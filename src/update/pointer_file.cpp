#include "update/pointer_file.h"

#include <algorithm>
#include <cstring>

#include "common/activity_log.h"
#include "common/dos_names.h"
#include "common/text_util.h"
#include "msgbase/message_base.h"
#include "platform/runtime.h"

namespace qp {
namespace {

std::string N(int64_t x) { return std::to_string(x).substr(0, 8); }

// DOS takes a file name up to its first NUL character.
std::string_view DosName(std::string_view path) { return path.substr(0, path.find('\0')); }

// REQUIRES: line_and_cr ends with CR. One write for the line and its CR:
// each write also syncs the renderer.
void ShowLine(Screen& screen, std::string_view line_and_cr) {
  screen.ClrEol();
  screen.Write(line_and_cr);
}

void ShowProgress(Screen& screen, bool no_screen, std::string line) {
  if (no_screen) {
    screen.Write(".");
    return;
  }
  line += '\r';
  ShowLine(screen, line);
}

// `n` progress dots, written in as few pieces as the screen takes them.
void ShowDots(Screen& screen, size_t n) {
  static const std::string kDots(4096, '.');
  for (; n > kDots.size(); n -= kDots.size()) screen.Write(kDots);
  screen.Write(std::string_view(kDots).substr(0, n));
}

// The padding entries' lines EmptyProgressLine(k) + CR for k, k + 1, ...:
// stepped in place as a decimal counter (thousands of them in a run) and
// formatted afresh only when the number grows a digit or is cut to 8.
class EmptyLines {
 public:
  explicit EmptyLines(int64_t k) { Format(k); }
  const std::string& line() const { return line_; }
  void Next() {
    ++k_;
    if (k_ < 100'000'000) {
      for (size_t i = digits_; i >= 1; --i) {
        if (line_[i] != '9') {
          ++line_[i];
          return;
        }
        line_[i] = '0';
      }
    }
    Format(k_);  // all nines carried over, or past the 8 digits shown
  }

 private:
  void Format(int64_t k) {
    k_ = k;
    line_ = EmptyProgressLine(static_cast<int32_t>(k));
    digits_ = line_.find_first_of(" )", 1) - 1;
    line_ += '\r';
  }

  int64_t k_ = 0;
  size_t digits_ = 0;
  std::string line_;
};

}  // namespace

void PointerFile::Create(std::string_view node_name) {
  pending_size_ = 0;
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
  if (pending_size_ == pending_.size()) FlushPending();
  const uint32_t v = static_cast<uint32_t>(value);
  char* out = pending_.data() + pending_size_;
  out[0] = static_cast<char>(v);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v >> 16);
  out[3] = static_cast<char>(v >> 24);
  pending_size_ += 4;
}

size_t PointerFile::AppendZeros(size_t most) {
  if (most == 0) return 0;
  if (pending_size_ == pending_.size()) FlushPending();
  const size_t taken = std::min(most, (pending_.size() - pending_size_) / 4);
  std::memset(pending_.data() + pending_size_, 0, taken * 4);
  pending_size_ += taken * 4;
  return taken;
}

void PointerFile::FlushPending() {
  if (pending_size_ == 0) return;
  HaltOnIoError(file_.Write(pending_.data(), pending_size_), "Error writing to: " + name_);
  pending_size_ = 0;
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
  // The digits of |k| from the right, then the sign; the line shows the first 8.
  char digits[12];
  size_t start = sizeof digits;
  uint32_t magnitude = k < 0 ? 0u - static_cast<uint32_t>(k) : static_cast<uint32_t>(k);
  do {
    digits[--start] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (k < 0) digits[--start] = '-';
  const size_t shown = std::min<size_t>(sizeof digits - start, 8);
  char line[10] = {'(', ' ', ' ', ' ', ' '};
  std::memcpy(line + 1, digits + start, shown);
  const size_t width = std::max<size_t>(shown, 4);
  line[1 + width] = ')';
  return std::string(line, 2 + width);
}

void UpdatePointers(Screen& screen, ConferenceTable& table, std::string_view node_name) {
  PointerFile pointers;
  pointers.Create(node_name);
  // Counted in 64 bits: the last conference may be the largest 32-bit number,
  // and a 32-bit count would overflow there instead of ending.
  const int64_t last = table.LastConference();
  const bool no_screen = NoScreen();  // looked up once: the loops show thousands of lines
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
      ShowProgress(screen, no_screen, EmptyProgressLine(k));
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
    ShowProgress(
        screen, no_screen,
        no_screen ? std::string() : ProgressLine(k, PrintableText(table.Name(k)), pointer));
  }
  // The padding up to MAXAREAS: thousands of zero entries, each with its
  // line or dot, taken a pending bufferful at a time (so a failed write ends
  // the run after the same lines as one entry at a time would). Ctrl-C is
  // seen at every output, where the screen checks for it.
  const int64_t end = std::max<int64_t>(last, table.MaxAreas());
  EmptyLines empty(last + 1);
  for (int64_t k = last + 1; k <= end;) {
    const size_t n = pointers.AppendZeros(static_cast<size_t>(end - k + 1));
    if (no_screen) {
      ShowDots(screen, n);
    } else {
      for (size_t i = 0; i < n; ++i) {
        ShowLine(screen, empty.line());
        empty.Next();
      }
    }
    k += static_cast<int64_t>(n);
  }
  pointers.Close();
}

}  // namespace qp
