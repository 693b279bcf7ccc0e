#include "peekpost/peekpost.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/program_frame.h"
#include "common/text_util.h"
#include "platform/dosfs.h"
#include "platform/platform.h"
#include "platform/runtime.h"

namespace qp {
namespace {

constexpr std::string_view kOutputName = "MESSAGES.OUT";
// MESSAGES.OUT goes out in writes of about this size: few enough writes that
// each costs little per byte, small enough to stay in the cache while the
// host copies it.
constexpr size_t kOutputFlushBytes = size_t{1} << 18;
const std::string kHyphens(80, '-');
const std::string kEquals(80, '=');

void AppendLine(std::string* out, std::string_view text) {
  out->append(text);
  out->append("\r\n");
}

void AppendNumber(std::string* out, int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, static_cast<size_t>(end - digits));
}

// The progress lines, one a message, gathered and given to the screen a few
// kilobytes at a time: tens of thousands of messages would otherwise cost a
// write each. Each line is cleared to its end first, as when it is shown
// alone; a line no shorter than the one before overwrites all of it, so only
// a shorter one needs the clearing and goes after the lines gathered.
class Progress final {
 public:
  explicit Progress(Screen& screen) : screen_(screen) {}
  void Show(int64_t number) {
    const size_t start = pending_.size();
    pending_ += "Message ";
    AppendNumber(&pending_, number);
    pending_ += '\r';
    const size_t length = pending_.size() - start;
    if (last_length_ == 0 || length < last_length_) {
      const std::string line = pending_.substr(start);
      pending_.resize(start);
      Flush();
      screen_.ClrEol();
      pending_ = line;
    }
    last_length_ = length;
    if (pending_.size() >= kGatherBytes) Flush();
  }
  // Before anything else reaches the screen: the next line is cleared first.
  void Flush() {
    last_length_ = 0;
    if (pending_.empty()) return;
    screen_.Write(pending_);
    pending_.clear();
  }

 private:
  static constexpr size_t kGatherBytes = 4096;
  Screen& screen_;
  std::string pending_;
  size_t last_length_ = 0;
};

class OutputFile final {
 public:
  // The buffer grows as the dump does (to about the flush size and no more),
  // so a small packet's dump costs no megabyte.
  explicit OutputFile(dosfs::ReplacementFile file) : file_(std::move(file)) {}
  std::string* buffer() { return &buffer_; }
  void MaybeFlush() {
    if (buffer_.size() >= kOutputFlushBytes) Flush();
  }
  // A failure to write MESSAGES.OUT is a run-time error.
  void Flush() {
    if (buffer_.empty()) return;
    if (int rc = file_.Write(buffer_)) RunError(rc);
    buffer_.clear();
  }
  void Close() {
    Flush();
    if (int rc = file_.Commit()) RunError(rc);
  }

 private:
  // The old MESSAGES.OUT stays whole until the new dump is complete.
  dosfs::ReplacementFile file_;
  std::string buffer_;
};

void ShowUsage(Screen& screen) {
  screen.WriteLine("Usage:");
  screen.WriteLine();
  screen.WriteLine("    PEEKPOST messagefile [/CARD]");
  screen.WriteLine();
}

// Block 0 of the input decides its kind: blanks at bytes 16 to 18 are a base
// header's, anything else is a first message header. False when the file
// cannot be opened, is shorter than one block or cannot be closed.
bool DetectBase(const std::string& name, bool* is_base) {
  auto file = dosfs::OpenShared(name);
  if (!file.ok()) return false;
  std::array<uint8_t, kBlockSize> block{};
  size_t got = 0;
  while (got < block.size()) {
    auto n = file->Read(block.data() + got, block.size() - got);
    if (!n.ok() || n.value() == 0) return false;
    got += n.value();
  }
  if (file->Close() != 0) return false;
  *is_base = block[16] == ' ' && block[17] == ' ' && block[18] == ' ';
  return true;
}

}  // namespace

bool ReadMessage(BlockReader& reader, PeekMessage* message) {
  const uint8_t* header = reader.Next();
  if (header == nullptr) return false;
  message->header = DecodeMessageHeader(header);
  message->text_bytes = 0;
  message->truncated = false;
  message->header_only = false;
  if (reader.AtEnd()) {
    message->header_only = true;
    return true;
  }
  const int text_blocks = message->header.blocks > 0 ? message->header.blocks - 1 : 0;
  for (int i = 1; i <= text_blocks; ++i) {
    if (reader.AtEnd()) break;
    const uint8_t* block = reader.Next();
    if (block == nullptr) {
      message->truncated = true;
      break;
    }
    if (i <= kKeptTextBlocks) {
      std::memcpy(message->text + message->text_bytes, block, kBlockSize);
      message->text_bytes += kBlockSize;
    }
  }
  if (message->header.blocks > kKeptTextBlocks) message->header.blocks = kKeptTextBlocks + 1;
  return true;
}

void AppendEntry(const PeekMessage& message, bool card, std::string* out) {
  const MessageHeader& h = message.header;
  if (card) AppendLine(out, "#CARD");
  AppendLine(out, kHyphens);
  out->push_back(h.status);
  out->append(" Number: ");
  AppendNumber(out, h.number);
  out->append("  RefNum: ");
  AppendNumber(out, h.reference);
  out->append(" Blocks: ");
  AppendNumber(out, h.blocks);
  out->append(" Had Replys: ");
  AppendLine(out, h.replied ? "TRUE" : "FALSE");
  out->append("FROM: ");
  out->append(PadRight(h.from, 30));
  out->append(h.date);
  out->push_back(' ');
  out->append(h.time);
  if (h.echo) out->append("  ECHO");
  out->append("\r\n");
  out->append("TO  : ");
  AppendLine(out, h.to);
  out->append("SUBJ: ");
  AppendLine(out, h.subject);
  AppendLine(out, kHyphens);

  // Lines end at code 227; the text after the last one (the padding) and
  // everything from the 99th line on are never written.
  // The lines are put together here and appended at once: a message's lines
  // are short, and appending each on its own costs more than its bytes.
  char lines[(kLineSlots - 1) * (kLineChars + 2)];
  char* to = lines;
  const char* text = reinterpret_cast<const char*>(message.text);
  const char* end = text + message.text_bytes;
  int count = 0;
  while (count < kLineSlots - 1 && text < end) {
    const void* hit = std::memchr(text, kLineEnd, static_cast<size_t>(end - text));
    if (hit == nullptr) break;
    const char* line_end = static_cast<const char*>(hit);
    const size_t length = std::min(static_cast<size_t>(line_end - text), kLineChars);
    std::memcpy(to, text, length);
    to += length;
    *to++ = '\r';
    *to++ = '\n';
    text = line_end + 1;
    ++count;
  }
  out->append(lines, static_cast<size_t>(to - lines));
  AppendLine(out, kEquals);
  if (card) AppendLine(out, "#ENDCARD");
}

int PeekPostMain(Platform& platform) {
  InstallErrorHandler();
  ShowBanner(kPeekPostTitle);
  Screen& screen = *platform.screen;
  const std::vector<std::string>& params = platform.args.params;
  const std::string name = params.empty() ? std::string() : params[0];
  if (name.empty()) {
    ShowUsage(screen);
    return 0;
  }
  const bool card = params.size() >= 2 && UpperCase(params[1]) == "/CARD";

  bool is_base = false;
  if (!DetectBase(name, &is_base)) {
    screen.WriteLine("Error opening message packet/base!");
    return 99;
  }
  auto input = dosfs::OpenShared(name);
  if (!input.ok()) {
    screen.WriteLine("Error opening message packet/base!");
    return 99;
  }
  BlockReader reader(&input.value());
  if (is_base) (void)reader.Next();

  auto created = dosfs::ReplacementFile::Begin(kOutputName);
  if (!created.ok()) {
    screen.WriteLine("Error opening MESSAGES.OUT!");
    return 99;
  }
  OutputFile output(std::move(created.value()));

  static PeekMessage message;
  Progress progress(screen);
  while (!reader.AtEnd()) {
    if (!ReadMessage(reader, &message)) break;
    if (message.header_only) {
      progress.Flush();
      ShowAlert("Could not find a valid message header in the message base!");
    }
    AppendEntry(message, card, output.buffer());
    output.MaybeFlush();
    progress.Show(message.header.number);
    if (message.truncated) break;
  }
  progress.Flush();

  screen.WriteLine();
  screen.WriteLine();
  output.Close();
  // The input was only read; the dump is complete and closed.
  (void)input->Close();
  screen.WriteLine("Messages copied to MESSAGES.OUT text file.");
  return 0;
}

}  // namespace qp
