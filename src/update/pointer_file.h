// Pointer files: "<node>.PTR" holds, for every conference k from 0, the high
// message number its base had when Update last ran for that node. No header;
// max(LastConference, MaxAreas) + 1 entries as UpdatePointers writes them.
//
//  Offset  Size Content
//  4 * k    4   pointer of conference k, signed 32-bit, little-endian
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dosfs.h"
#include "platform/screen.h"
#include "msgbase/conference_table.h"

namespace qp {

// Writer of one pointer file. Every failure ends the program through
// HaltOnIoError ("Could not open file: ", "Error writing to: ",
// "Could not close: " + name).
class PointerFile final {
 public:
  PointerFile() = default;
  PointerFile(const PointerFile&) = delete;
  PointerFile& operator=(const PointerFile&) = delete;

  // name = nodeName + ".PTR" in upper case (NodeFileName). The old file
  // stays whole until Close puts the new one in its place. A node name that
  // is not a plain DOS base name halts (3).
  void Create(std::string_view node_name);
  void Append(int32_t value);
  // Appends up to `most` zero entries, as many Append(0) would, stopping
  // where the next one would first write out the pending entries; returns how
  // many it appended (at least one when most >= 1).
  size_t AppendZeros(size_t most);
  void Close();
  const std::string& name() const { return name_; }

 private:
  void FlushPending();

  std::string name_;
  dosfs::ReplacementFile file_;
  std::array<char, 16384> pending_;  // written out when full and at Close
  size_t pending_size_ = 0;
};

// Writes the whole pointer file of one node from the conference bases'
// headers, with a progress line per conference (one dot under /NOSCREEN) and
// the corrupted-base warning. REQUIRES: the table is built.
void UpdatePointers(Screen& screen, ConferenceTable& table, std::string_view node_name);

// The progress lines: "(" + Pad(N(k), 4) + ") " + Pad(name, 10) + " --> " +
// Pad(N(pointer), 12) for a conference with a base, "(" + Pad(N(k), 4) + ")"
// for an empty one; N(x) is x in decimal cut to 8 characters.
std::string ProgressLine(int32_t k, std::string_view name, int32_t pointer);
std::string EmptyProgressLine(int32_t k);

}  // namespace qp
