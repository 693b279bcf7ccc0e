/*
 * Writes call recordings as lines of text and reads them back. In the writer, Bytes, Signal and
 * End all pass through Item, which puts the time in front, keeps lines in memory until Open
 * succeeds and then writes them to the file under the byte limit. ParseRecording goes the other
 * way: it insists on the format line, then fills the header and a list of items whose times never
 * decrease. EscapeBytes and UnescapeBytes mirror each other and keep line breaks within the data
 * from splitting an item.
 */
#include "comms/recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace qp::comms {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on a copy because strtod needs a terminated string. The whole text must be used up, so
// "1.5x" fails; the range test also turns away infinity and NaN, for which the comparisons are
// false.
bool ParseSeconds(std::string_view text, double* seconds) {
  if (text.empty() || text.size() > 20) return false;
  const std::string copy(text);
  char* end = nullptr;
  *seconds = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size() && *seconds >= 0 && *seconds < 1e9;
}

}  // namespace

std::string EscapeBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  // The bytes are taken as unsigned because the shifts below index kHex: 0xFF gives 15 and 15,
  // written "\xff", where a negative char would index outside the table.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
    }
  }
  return out;
}

// On failure *bytes keeps what was decoded before the bad escape.
bool UnescapeBytes(std::string_view text, std::string* bytes) {
  bytes->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes->push_back(text[i]);
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\':
        bytes->push_back('\\');
        break;
      case 'r':
        bytes->push_back('\r');
        break;
      case 'n':
        bytes->push_back('\n');
        break;
      case 't':
        bytes->push_back('\t');
        break;
      case 'x': {
        // Both digits must be there: in "\x4" i is 1 and the size 3, so it fails. "\x41" gives 4 *
        // 16 + 1 = 65, and i moves over the two digits.
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

RecordingWriter::~RecordingWriter() {
  if (file_) std::fclose(file_);
}

// An existing file is never overwritten: O_EXCL makes the open fail instead. Once fdopen succeeds
// the descriptor belongs to file_; when it fails, the descriptor has to be closed here.
bool RecordingWriter::Open(const std::string& path) {
  // Owner only: the caller's bytes include the node's password.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  file_ = fdopen(fd, "w");
  if (!file_) {
    close(fd);
    return false;
  }
  path_ = path;
  std::string head = "qpcall 1\nstart " + header_.start + "\npeer " + header_.peer + "\nline " +
                     header_.line + "\ntelnet " + (header_.telnet ? "1" : "0") + "\n";
  // The header goes out before the kept items, because ParseRecording wants the format line first.
  // Both count towards the limit, though neither is held back by it.
  std::fwrite(head.data(), 1, head.size(), file_);
  std::fwrite(pending_.data(), 1, pending_.size(), file_);
  written_bytes_ = head.size() + pending_.size();
  pending_.clear();
  pending_.shrink_to_fit();
  return true;
}

void RecordingWriter::Item(double seconds, std::string_view kind, std::string_view rest) {
  char time[32];
  std::snprintf(time, sizeof(time), "%.6f ", seconds < 0 ? 0.0 : seconds);
  std::string line = time;
  line += kind;
  line += ' ';
  line += rest;
  line += '\n';
  // After the cut nothing but the "end" item gets through.
  if (cut_ && kind != "end") return;
  // The line that would pass the limit is replaced as a whole, so no item is left half written.
  // With a limit of 1000 and 990 bytes written, a 20-byte line becomes "T cut 1000". The cut and
  // end lines are not tested against the limit.
  if (file_ && limit_bytes_ > 0 && kind != "end" && written_bytes_ + line.size() > limit_bytes_) {
    cut_ = true;
    line = std::string(time) + "cut " + std::to_string(limit_bytes_) + "\n";
  }
  if (file_) {
    std::fwrite(line.data(), 1, line.size(), file_);
    written_bytes_ += line.size();
  } else if (pending_.size() < 64 * 1024) {
    // The size is tested before the append, so the buffer can pass 64 KiB by part of one line;
    // items after that are dropped.
    pending_ += line;  // before the answer only rings and signals happen
  }
}

void RecordingWriter::Bytes(double seconds, bool from_caller, std::string_view bytes) {
  if (bytes.empty()) return;
  Item(seconds, from_caller ? "caller" : "hub", EscapeBytes(bytes));
}

// The name becomes the item kind. ParseRecording takes DTR, DCD, RING and SPEED as signals.
void RecordingWriter::Signal(double seconds, std::string_view name, long value) {
  Item(seconds, name, std::to_string(value));
}

void RecordingWriter::End(double seconds, std::string_view ended_by) {
  Item(seconds, "end", ended_by);
  // Hands the buffered tail to the system now, without waiting for the destructor to close the
  // file.
  if (file_) std::fflush(file_);
}

std::string RecordingFileName(std::string_view start_rfc3339, std::string_view peer) {
  std::string name;
  for (char c : start_rfc3339) {
    if (c != '-' && c != ':') name += c;
  }
  name += '_';
  std::string p(peer);
  // "[v6]:port" and "v4:port": the port after the last colon.
  const size_t colon = p.rfind(':');
  // Without a colon the whole peer is the host and the port stays empty.
  std::string host = p.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : p.substr(colon + 1);
  // "[a:b]:80" splits at its last colon into "[a:b]" and "80"; the brackets go, the inner colon
  // becomes "-", and the name ends in "a-b_80.call".
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  for (char& c : host) {
    if (c == ':') c = '-';
  }
  return name + host + "_" + port + ".call";
}

// On failure *recording holds the items read before the bad line.
bool ParseRecording(std::string_view text, Recording* recording, std::string* error) {
  *recording = Recording();
  size_t number = 0;
  bool have_magic = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without LF is still taken, and the text is then used up.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Blank and comment lines count too, so the number in an error matches the file.
    ++number;
    auto fail = [&](const char* what) {
      *error = "line " + std::to_string(number) + ": " + what;
      return false;
    };
    // Takes files with CR LF ends. No data is lost, since EscapeBytes writes a CR byte as "\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    const std::string_view first = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!have_magic) {
      if (first != "qpcall" || rest != "1") return fail("not a call recording (qpcall 1)");
      have_magic = true;
      continue;
    }
    // Header words are accepted anywhere after the format line, and a repeated one replaces the
    // earlier value. Any other first word must be a time, so an unknown header word ends as "bad
    // time".
    if (first == "start") {
      recording->header.start = std::string(rest);
    } else if (first == "peer") {
      recording->header.peer = std::string(rest);
    } else if (first == "line") {
      recording->header.line = std::string(rest);
    } else if (first == "telnet") {
      recording->header.telnet = rest == "1";
    } else {
      RecordedItem item;
      if (!ParseSeconds(first, &item.seconds)) return fail("bad time");
      const size_t kind_end = rest.find(' ');
      const std::string_view kind = rest.substr(0, kind_end);
      const std::string_view value =
          kind_end == std::string_view::npos ? std::string_view() : rest.substr(kind_end + 1);
      if (kind == "caller" || kind == "hub") {
        item.kind =
            kind == "caller" ? RecordedItem::Kind::kFromCaller : RecordedItem::Kind::kToCaller;
        if (!UnescapeBytes(value, &item.bytes)) return fail("bad escape");
      } else if (kind == "end") {
        item.kind = RecordedItem::Kind::kEnd;
        item.bytes = std::string(value);
      } else if (kind == "cut") {
        item.kind = RecordedItem::Kind::kCut;
        std::from_chars(value.data(), value.data() + value.size(), item.value);
      } else if (kind == "DTR" || kind == "DCD" || kind == "RING" || kind == "SPEED") {
        item.kind = RecordedItem::Kind::kSignal;
        item.bytes = std::string(kind);
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), item.value);
        // The number must fill the value: both an empty value and "1x" fail.
        if (ec != std::errc() || p != value.data() + value.size()) return fail("bad signal value");
      } else {
        continue;  // a kind from a newer modem
      }
      // Equal times are allowed. Items of unknown kinds never get here, so their times are not
      // compared.
      if (!recording->items.empty() && item.seconds < recording->items.back().seconds) {
        return fail("time goes backwards");
      }
      recording->items.push_back(std::move(item));
    }
  }
  // A file with nothing but blank lines and comments ends here as well.
  if (!have_magic) {
    *error = "empty file";
    return false;
  }
  return true;
}

}  // namespace qp::comms
