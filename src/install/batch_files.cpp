/*
 * Turns marked-up listings into DOS batch files. WriteBatch finds the file's row through Info, has
 * BatchText render the contents in memory, then creates, writes and closes the file, and any
 * failure ends the program through Fail. Render works line by line: it takes off the fill marker,
 * then the condition marker, then replaces the placeholders and pads the result. That order
 * matters, because a marker is recognised only at the very end of what is left of the line.
 * Nothing is carried over from one file to the next.
 */
#include "install/batch_files.h"

#include <array>
#include <cassert>
#include <charconv>

#include "common/program_frame.h"
#include "common/text_util.h"
#include "platform/dosfs.h"
#include "platform/runtime.h"
#include "platform/screen.h"

namespace qp {
namespace {

using batch_internal::Listing;

constexpr size_t kLineWidth = 79;

// What a listing line becomes in one file.
struct Variant {
  // Two files can share a listing and differ only here: DC_HUB.BAT has direct set, AC_HUB.BAT has
  // not. The wam flag comes from the settings.
  bool direct = true;
  bool wam = false;
};

// The values a listing inserts.
struct Inputs {
  // The settings and both texts are borrowed, so an Inputs must not outlive the call that built
  // it.
  const InstallSettings& settings;
  std::string_view call_prefix;
  std::string_view stamp;
};

std::string ValueOf(std::string_view name, const Inputs& in) {
  const InstallSettings& s = in.settings;
  if (name == "CurrentDrive") return std::string(1, s.CurrentDrive);
  if (name == "CurrentDir") return s.CurrentDir;
  if (name == "WorkDir") return s.CurrentDir + "\\WORK";
  if (name == "CallPrefix") return std::string(in.call_prefix);
  if (name == "SystemId") return s.SystemId;
  if (name == "HubId") return s.HubId;
  if (name == "HubPhone") return s.HubPhone;
  if (name == "BbsDirectory") return s.config.BbsDirectory;
  if (name == "BbsCommand") return s.BbsCommand;
  if (name == "TimeOut") return std::to_string(s.TimeOut);
  if (name == "ComPort") return std::to_string(s.config.ComPort);
  if (name == "TransferProtocol") return s.TransferProtocol;
  if (name == "BbsDrive") return std::string(1, s.BbsDrive);
  if (name == "ModemType") return std::string(1, s.ModemType);
  if (name == "Stamp") return std::string(in.stamp);
  // A misspelt name in a listing stops a build with asserts here; with NDEBUG it inserts nothing.
  assert(false && "unknown placeholder in a batch listing");
  return {};
}

// Leaves `text` untouched when it returns false. On success the blank before the marker is still
// there, and Render trims it.
bool RemoveSuffix(std::string_view* text, std::string_view suffix) {
  // The `<=` refuses a line that is nothing but the marker, which also keeps rest.back() below
  // valid.
  if (text->size() <= suffix.size() || !text->ends_with(suffix)) return false;
  std::string_view rest = text->substr(0, text->size() - suffix.size());
  if (rest.back() != ' ') return false;  // a marker stands apart from the text
  *text = rest;
  return true;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

enum class Fill { kDefault, kAsShown, kPadTo, kAppend };

// Takes a fill marker off the end of `text`: "(as shown)", "(n)", "+n blanks".
Fill TakeFillMarker(std::string_view* text, size_t* count) {
  if (RemoveSuffix(text, "(as shown)")) return Fill::kAsShown;
  std::string_view t = *text;
  // Gives 0 unless everything between the two positions is one decimal number that fits. The
  // callers take 0 as "no marker", so "(x)" and "(0)" stay in the line as text.
  auto number_before = [&](size_t end, size_t begin) {
    size_t n = 0;
    auto [ptr, ec] = std::from_chars(t.data() + begin, t.data() + end, n);
    return ec == std::errc() && ptr == t.data() + end && end > begin ? n : 0;
  };
  if (t.ends_with(')')) {
    size_t open = t.rfind('(');
    // For "DEL X (12)" the bracket is at 6 and the digits at 7 and 8, so n is 12 and "DEL X " is
    // left.
    size_t n = open == std::string_view::npos ? 0 : number_before(t.size() - 1, open + 1);
    if (n > 0 && RemoveSuffix(text, t.substr(open))) {
      *count = n;
      return Fill::kPadTo;
    }
  }
  if (t.ends_with(" blanks")) {
    size_t plus = t.rfind('+');
    // The 7 is the length of " blanks" with its leading blank: "REM +3 blanks" gives 3 and leaves
    // "REM ".
    size_t n = plus == std::string_view::npos ? 0 : number_before(t.size() - 7, plus + 1);
    if (n > 0 && RemoveSuffix(text, t.substr(plus))) {
      *count = n;
      return Fill::kAppend;
    }
  }
  return Fill::kDefault;
}

// Takes a condition marker off the end of `text`; false when the line is not
// written in this variant.
bool TakeConditionMarker(std::string_view* text, Variant v) {
  struct Condition {
    std::string_view marker;
    bool written;
  };
  // Each marker includes its opening bracket, so none is the ending of another ("[WAM]" does not
  // match "[not WAM]") and the order of the rows has no effect.
  const std::array<Condition, 6> conditions = {{
      {"[DC]", v.direct},
      {"[AC]", !v.direct},
      {"[WAM]", v.wam},
      {"[not WAM]", !v.wam},
      {"[DC, WAM]", v.direct && v.wam},
      {"[DC, not WAM]", v.direct && !v.wam},
  }};
  for (const Condition& c : conditions) {
    if (RemoveSuffix(text, c.marker)) return c.written;
  }
  // A line without a condition marker belongs to every variant.
  return true;
}

// Replaces {Name} and {Name:n}; reports whether anything was inserted.
std::string Substitute(std::string_view text, const Inputs& in, bool* inserted) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    size_t close = open == std::string_view::npos ? open : text.find('}', open);
    // Covers both a text with no further "{" and a "{" that is never closed; the rest is copied as
    // it stands.
    if (close == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    std::string_view name = text.substr(open + 1, close - open - 1);
    // npos keeps the whole value. "{HubId:3}" with the value "HUB01" inserts "HUB"; when no number
    // follows the colon, from_chars leaves npos in place.
    size_t keep = std::string::npos;
    if (size_t colon = name.find(':'); colon != std::string_view::npos) {
      std::from_chars(name.data() + colon + 1, name.data() + name.size(), keep);
      name = name.substr(0, colon);
    }
    out.append(ValueOf(name, in).substr(0, keep));
    *inserted = true;
    // The scan goes on in the listing text, not in the output, so braces inside an inserted value
    // are not expanded.
    pos = close + 1;
  }
  return out;
}

std::string Render(Listing listing, bool padded, Variant variant, const Inputs& in) {
  std::string_view text = batch_internal::ListingText(listing);
  // A leading newline would otherwise become an empty first line in the file.
  if (text.starts_with('\n')) text.remove_prefix(1);
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string utf8_line(text.substr(0, end));
    // A last line without a newline uses up the text and ends the loop; a newline at the very end
    // adds no empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    // "␣" marks a blank that a trailing-blank rule would otherwise hide.
    for (size_t at; (at = utf8_line.find("␣")) != std::string::npos;) {
      utf8_line.replace(at, std::string_view("␣").size(), " ");
    }
    // Converted before any padding, because PadRight counts bytes: a box-drawing character takes
    // three bytes in UTF-8 but one in code page 437, where bytes and columns agree.
    const std::string line = Utf8ToCp437(utf8_line);
    std::string_view body = line;
    size_t count = 0;
    // Only the marked lines end in blanks; a "REM " keeps its blank.
    Fill fill = TakeFillMarker(&body, &count);
    if (body.size() != line.size()) body = TrimRight(body);
    // The condition marker is at the end only now: "ECHO X [DC] (60)" has become "ECHO X [DC]".
    // Written the other way round, the "(60)" would not be recognised and would stay in the line.
    const size_t before_condition = body.size();
    if (!TakeConditionMarker(&body, variant)) continue;
    if (body.size() != before_condition) body = TrimRight(body);

    bool inserted = false;
    std::string result = Substitute(body, in, &inserted);
    switch (fill) {
      case Fill::kDefault:
        // A placeholder turns the default padding off even when its value is empty, so such lines
        // keep their own length.
        if (padded && !inserted) result = PadRight(result, kLineWidth);
        break;
      case Fill::kAsShown:
        break;
      case Fill::kPadTo:
        // PadRight does not cut, so a result longer than the count keeps its full length.
        result = PadRight(result, count);
        break;
      case Fill::kAppend:
        result.append(count, ' ');
        break;
    }
    out += result;
    out += "\r\n";
  }
  return out;
}

struct FileInfo {
  std::string_view name;
  Listing listing;
  bool padded;
  bool direct;
  std::string_view create_failed;  // empty: no test after creating
  std::string_view write_failed;
};

const FileInfo& Info(BatchFile file) {
  // Indexed by the value of BatchFile, so the rows must stand in the order of that enum; a new
  // file needs its row at the matching place.
  static const std::array<FileInfo, 10> kFiles = {{
      {"EV_NODE.BAT", Listing::kEvNode, false, true, "Error opening EV_NODE.BAT!",
       "Error installing EV_NODE.BAT!"},
      {"EV_HUB.BAT", Listing::kEvHub, false, true, "Error opening EV_HUB.BAT!",
       "Error installing EV_HUB.BAT!"},
      {"AC_NODE1.BAT", Listing::kAcNode1, false, true, "Error opening AC_NODE1.BAT!",
       "Error installing AC_NODE1.BAT!"},
      {"CALLSEND.BAT", Listing::kCallSend, false, true, "", "Error writing CALLSEND.BAT!"},
      {"BUILD.BAT", Listing::kBuild, true, true, "", "Error creating BUILD.BAT!"},
      {"PACKET.BAT", Listing::kPacket, true, true, "", "Error creating PACKET.BAT"},
      {"DC_HUB.BAT", Listing::kHub, true, true, "", "Error creating DC_HUB.BAT!"},
      {"AC_HUB.BAT", Listing::kHub, true, false, "", "Error creating AC_HUB.BAT!"},
      {"DC_NODE.BAT", Listing::kNode, true, true, "", "Error creating DC_NODE.BAT!"},
      {"AC_NODE2.BAT", Listing::kNode, true, false, "", "Error creating AC_NODE2.BAT!"},
  }};
  return kFiles[static_cast<size_t>(file)];
}

// WriteBatch relies on this not returning: after a failed create there is no file to write to.
[[noreturn]] void Fail(std::string_view message) {
  ShowAlert(message);
  Halt(99);
}

void WriteBatch(Clock& clock, BatchFile file, const InstallSettings& settings,
                std::string_view call_prefix) {
  const FileInfo& info = Info(file);
  // The contents are complete before the file is created, so rendering never leaves a half-written
  // file.
  const std::string text = BatchText(file, settings, call_prefix, GenerationStamp(clock.Now()));
  Result<dosfs::File> created = dosfs::File::Create(info.name);
  // Rows without a message for creating report a failed create with their write message.
  if (!created.ok()) Fail(info.create_failed.empty() ? info.write_failed : info.create_failed);
  int error = created->Write(text);
  // The file is closed even after a failed write, and an error from either step leads to the
  // message.
  int close_error = created->Close();
  if (error != 0 || close_error != 0) Fail(info.write_failed);
}

}  // namespace

std::string_view BatchFileName(BatchFile file) { return Info(file).name; }

std::string CallPrefix(uint16_t dos_version) {
  // With the major version in the high byte, plain number order is version order: 0x0314 (3.20) is
  // below the limit, 0x0400 (4.0) above it.
  return dos_version >= 0x031E ? "CALL" : "%COMSPEC% /C";
}

std::string GenerationStamp(const LocalTime& t) {
  return FormatTimeHhMmSs(t) + " / " + FormatDateMmDdYy(t);
}

std::string BatchText(BatchFile file, const InstallSettings& settings, std::string_view call_prefix,
                      std::string_view stamp) {
  const FileInfo& info = Info(file);
  const Inputs inputs{settings, call_prefix, stamp};
  // The table row decides between the direct and the other lines, the settings decide on the WAM
  // lines.
  return Render(info.listing, info.padded, Variant{info.direct, settings.WamInterface}, inputs);
}

void WriteEventBatches(Clock& clock, const InstallSettings& settings,
                       std::string_view call_prefix) {
  for (BatchFile f : {BatchFile::kEvNode, BatchFile::kEvHub, BatchFile::kAcNode1}) {
    WriteBatch(clock, f, settings, call_prefix);
  }
}

void WriteUtilityBatches(Clock& clock, const InstallSettings& settings,
                         std::string_view call_prefix) {
  for (BatchFile f : {BatchFile::kCallSend, BatchFile::kBuild, BatchFile::kPacket}) {
    WriteBatch(clock, f, settings, call_prefix);
  }
}

void WriteHubBatch(Clock& clock, const InstallSettings& settings, bool direct) {
  // The call prefix is passed empty, so a {CallPrefix} in the hub listing would insert nothing.
  WriteBatch(clock, direct ? BatchFile::kDcHub : BatchFile::kAcHub, settings, {});
}

// Here `direct` only picks the file; the lines are then chosen by the flag in that file's row,
// from the one node listing both share.
void WriteNodeBatch(Clock& clock, const InstallSettings& settings, bool direct) {
  WriteBatch(clock, direct ? BatchFile::kDcNode : BatchFile::kAcNode2, settings, {});
}

}  // namespace qp
