#include "peekpost/peekpost.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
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

// Room for any entry of `message`: its header fields as they are, 98 lines
// of at most 72 characters, and 512 bytes for the labels, numbers and lines
// of hyphens around them.
size_t EntryBound(const PeekMessage& message) {
  const MessageHeader& h = message.header;
  return 512 + std::max<size_t>(h.from.size(), 30) + h.date.size() + h.time.size() + h.to.size() +
         h.subject.size() + (kLineSlots - 1) * (kLineChars + 2);
}

char* PutEntry(const PeekMessage& message, bool card, char* to);

class OutputFile final {
 public:
  explicit OutputFile(dosfs::ReplacementFile file) : file_(std::move(file)) {}
  // The message's entry goes into the buffer, which goes out when full.
  void Add(const PeekMessage& message, bool card) {
    const size_t bound = EntryBound(message);
    if (used_ + bound > capacity_) Flush();
    if (bound > capacity_) {
      capacity_ = bound;
      buffer_.reset(new char[capacity_]);
    }
    used_ = static_cast<size_t>(PutEntry(message, card, buffer_.get() + used_) - buffer_.get());
  }
  // A failure to write MESSAGES.OUT is a run-time error.
  void Flush() {
    if (used_ == 0) return;
    if (int rc = file_.Write(std::string_view(buffer_.get(), used_))) RunError(rc);
    used_ = 0;
  }
  void Close() {
    Flush();
    if (int rc = file_.Commit()) RunError(rc);
  }

 private:
  // The old MESSAGES.OUT stays whole until the new dump is complete.
  dosfs::ReplacementFile file_;
  // Left uninitialised: a small packet's dump touches only what it writes.
  size_t capacity_ = kOutputFlushBytes + 16 * 1024;
  std::unique_ptr<char[]> buffer_{new char[capacity_]};
  size_t used_ = 0;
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

namespace {

char* Put(char* to, std::string_view text) {
  std::memcpy(to, text.data(), text.size());
  return to + text.size();
}
char* PutLine(char* to, std::string_view text) { return Put(Put(to, text), "\r\n"); }
char* PutNumber(char* to, int64_t value) { return std::to_chars(to, to + 24, value).ptr; }

// Writes the entry at `to`, which has room for EntryBound(message) bytes;
// returns its end.
char* PutEntry(const PeekMessage& message, bool card, char* to) {
  const MessageHeader& h = message.header;
  if (card) to = PutLine(to, "#CARD");
  to = PutLine(to, kHyphens);
  *to++ = static_cast<char>(h.status);
  to = PutNumber(Put(to, " Number: "), h.number);
  to = PutNumber(Put(to, "  RefNum: "), h.reference);
  to = PutNumber(Put(to, " Blocks: "), h.blocks);
  to = PutLine(Put(to, " Had Replys: "), h.replied ? "TRUE" : "FALSE");
  to = Put(Put(to, "FROM: "), h.from);
  if (h.from.size() < 30) {
    std::memset(to, ' ', 30 - h.from.size());
    to += 30 - h.from.size();
  }
  to = Put(Put(Put(to, h.date), " "), h.time);
  if (h.echo) to = Put(to, "  ECHO");
  to = Put(to, "\r\n");
  to = PutLine(Put(to, "TO  : "), h.to);
  to = PutLine(Put(to, "SUBJ: "), h.subject);
  to = PutLine(to, kHyphens);

  // Lines end at code 227; the text after the last one (the padding) and
  // everything from the 99th line on are never written.
  const char* text = reinterpret_cast<const char*>(message.text);
  const char* end = text + message.text_bytes;
  int count = 0;
  while (count < kLineSlots - 1 && text < end) {
    const void* hit = std::memchr(text, kLineEnd, static_cast<size_t>(end - text));
    if (hit == nullptr) break;
    const char* line_end = static_cast<const char*>(hit);
    const size_t length = std::min(static_cast<size_t>(line_end - text), kLineChars);
    to = PutLine(to, std::string_view(text, length));
    text = line_end + 1;
    ++count;
  }
  to = PutLine(to, kEquals);
  if (card) to = PutLine(to, "#ENDCARD");
  return to;
}

}  // namespace

void AppendEntry(const PeekMessage& message, bool card, std::string* out) {
  const size_t at = out->size();
  out->resize(at + EntryBound(message));
  char* end = PutEntry(message, card, out->data() + at);
  out->resize(static_cast<size_t>(end - out->data()));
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
    output.Add(message, card);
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
