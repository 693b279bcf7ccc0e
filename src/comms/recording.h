// Call recordings (--record DIR): one text file per answered call, holding
// every byte in both directions and every modem-signal change, each with
// its time since the call began (the TCP connection), so the caller's side
// can be played back (qpreplay) and the hub's answer compared.
//
// File format, UTF-8-free ASCII text, one item per line (LF):
//   line                          meaning
//   qpcall 1                      first line: format version 1
//   start 2027-01-01T10:00:00.123Z   when the caller connected (UTC)
//   peer 192.0.2.7:40512          the caller
//   line /run/quillpost/1/line    the modem line that took the call
//   telnet 0|1                    whether the TCP side spoke telnet
//   T caller BYTES                bytes from the caller (raw TCP bytes)
//   T hub BYTES                   bytes to the caller (raw TCP bytes)
//   T DTR 0|1                     DTR as the program on the line set it
//   T DCD 0|1                     carrier towards the program
//   T RING 0|1                    the ring indicator
//   T SPEED BPS                   the line's DTE speed the program set
//   T cut BYTES                   the recording stops here: the call went on
//                                 past the limit of BYTES a recording
//   T end caller|hub|modem|...    the call ended, and who ended it
// T is seconds since the call began with six decimals ("12.000250").
// BYTES run to the end of the line: printable ASCII (0x20-0x7E) as itself
// except "\", and "\\", "\r", "\n", "\t" and "\xHH" for every other byte.
// Lines starting with "#" are comments; unknown item kinds are skipped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qp::comms {

// The escaped form of bytes and back; Unescape fails on a bad escape.
std::string EscapeBytes(std::string_view bytes);
bool UnescapeBytes(std::string_view text, std::string* bytes);

struct RecordingHeader {
  std::string start;  // RFC 3339
  std::string peer;
  std::string line;
  bool telnet = false;
};

// Writes a recording. Items are kept in memory until Open (a call that is
// never answered leaves no file), then written through a buffer.
class RecordingWriter final {
 public:
  explicit RecordingWriter(RecordingHeader header) : header_(std::move(header)) {}
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Creates the file (mode 0600) and writes the header and what was kept;
  // false with errno set.
  bool Open(const std::string& path);
  // Most bytes the file may hold (0: no limit). Past it a "cut" item ends
  // the bytes and signals; the "end" item still follows.
  void set_limit_bytes(uint64_t limit) { limit_bytes_ = limit; }
  bool cut() const { return cut_; }
  void Bytes(double seconds, bool from_caller, std::string_view bytes);
  void Signal(double seconds, std::string_view name, long value);
  void End(double seconds, std::string_view ended_by);
  const std::string& path() const { return path_; }

 private:
  void Item(double seconds, std::string_view kind, std::string_view rest);

  RecordingHeader header_;
  std::string pending_;  // before Open
  std::string path_;
  std::FILE* file_ = nullptr;
  uint64_t limit_bytes_ = 0;
  uint64_t written_bytes_ = 0;
  bool cut_ = false;
};

// The file name for a call: start time and peer, safe in any directory
// ("20270101T100000.123Z_192.0.2.7_40512.call"; IPv6 colons become "-").
std::string RecordingFileName(std::string_view start_rfc3339, std::string_view peer);

struct RecordedItem {
  enum class Kind { kFromCaller, kToCaller, kSignal, kCut, kEnd };
  Kind kind = Kind::kFromCaller;
  double seconds = 0;
  std::string bytes;  // data, or the signal name / who ended the call
  long value = 0;     // signal value; the limit of a cut
};

struct Recording {
  RecordingHeader header;
  std::vector<RecordedItem> items;
};

// Parses a recording; false with *error naming the bad line ("line 7: bad escape").
bool ParseRecording(std::string_view text, Recording* recording, std::string* error);

}  // namespace qp::comms
