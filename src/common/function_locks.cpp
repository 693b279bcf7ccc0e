/*
 * Turns range lists such as "1-5;7,9" into a table of lock flags and builds one node's table from
 * two lock files. ParseRangeList splits a list into entries, ForEachListed expands these into
 * numbers, and SetRanges or ToggleRanges applies them. The global file has to come first, because
 * the node's own list inverts whatever it finds.
 */
#include "common/function_locks.h"

#include <algorithm>
#include <string>

#include "common/config.h"
#include "common/dos_names.h"
#include "common/text_util.h"
#include "platform/dosfs.h"

namespace qp {
namespace {

constexpr size_t kMaxEntries = 1024;

// Calls visit(n) for every number the list names, ranges cut to 1..1024.
template <class Visit>
void ForEachListed(std::string_view text, Visit visit) {
  // "3-7;9" parses to 3 (range start), 7 and 9, so the first two are taken as a pair and visit 3
  // to 7, then 9 is visited alone. In "5-" the missing end counts as 1, and a range from 5 down to
  // 1 visits nothing.
  const std::vector<RangeEntry> entries = ParseRangeList(text);
  for (size_t i = 0; i < entries.size();) {
    if (entries[i].range_start && i + 1 < entries.size()) {
      const int64_t from = std::max<int64_t>(entries[i].number, 1);
      const int64_t to = std::min<int64_t>(entries[i + 1].number, kMaxFunction);
      for (int64_t n = from; n <= to; ++n) visit(static_cast<int>(n));
      i += 2;
    } else {
      const int64_t n = entries[i].number;
      // Visitors index the flags without a check of their own, so this test keeps them in bounds:
      // "2000" is dropped, while "1000-2000" still gives 1000 to 1024. A range start gets here
      // only when the entry limit cut off its partner.
      if (!entries[i].range_start && n >= 1 && n <= kMaxFunction) visit(static_cast<int>(n));
      i += 1;
    }
  }
}

// The text before the first "/", trimmed.
std::string CutComment(std::string_view line) {
  return TrimControl(line.substr(0, std::min(line.find('/'), line.size())));
}

}  // namespace

std::vector<RangeEntry> ParseRangeList(std::string_view text) {
  std::vector<RangeEntry> entries;
  std::string rest(text);
  // The added separator closes the last item, which would otherwise never be stored.
  rest += ';';
  size_t item_start = 0;
  for (size_t i = 0; i < rest.size() && entries.size() < kMaxEntries; ++i) {
    const char c = rest[i];
    if (c != ',' && c != '-' && c != ';') continue;
    RangeEntry entry;
    // DigitsOnlyNumber is 0 for no digits and for numbers beyond 32 bits.
    const uint32_t value =
        DigitsOnlyNumber(std::string_view(rest).substr(item_start, i - item_start));
    entry.number = value == 0 ? 1 : value;
    entry.range_start = c == '-';
    entries.push_back(entry);
    item_start = i + 1;
  }
  return entries;
}

void SetRanges(LockFlags& flags, std::string_view text) {
  const std::string list = TrimControl(text);
  // Must come before the fill: an empty text parses to a single entry of 1, which would leave just
  // function 1 locked.
  if (list.empty()) return;
  std::fill(flags.begin() + 1, flags.end(), false);
  ForEachListed(list, [&](int n) { flags[n] = true; });
}

void ToggleRanges(LockFlags& flags, std::string_view text) {
  const std::string list = TrimControl(text);
  if (list.empty()) return;
  ForEachListed(list, [&](int n) { flags[n] = !flags[n]; });
}

LockFlags LoadFunctionLocks(std::string_view connect_id) {
  LockFlags flags{};
  constexpr std::string_view kGlobal = "_GLOBAL_.LOK";
  if (dosfs::Exists(kGlobal)) {
    Result<dosfs::File> file = dosfs::File::Open(kGlobal, dosfs::OpenMode::kReadOnly);
    if (file.ok()) {
      dosfs::TextReader reader(&file.value());
      std::string line1, line2;
      const bool read = reader.ReadLine(&line1) && reader.ReadLine(&line2);
      // Only read: a failed close loses nothing.
      (void)file->Close();
      if (read) SetRanges(flags, CutComment(line2));
    }
  }
  const std::optional<std::string> node_file = NodeFileName(connect_id, "LOK");
  if (node_file && dosfs::Exists(*node_file)) {
    Result<dosfs::File> file = dosfs::File::Open(*node_file, dosfs::OpenMode::kReadOnly);
    if (file.ok()) {
      dosfs::TextReader reader(&file.value());
      (void)ReadConfigLine(reader);
      const std::string line2 = ReadConfigLine(reader);
      const int error = reader.error();
      // Only read: a failed close loses nothing.
      (void)file->Close();
      if (error == 0) ToggleRanges(flags, CutComment(line2));
    }
  }
  return flags;
}

}  // namespace qp
