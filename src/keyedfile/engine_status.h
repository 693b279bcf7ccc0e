// The keyed file engine's status pair and its error codes. Every public
// operation of the engine clears the pair first; a failure sets LastOk false
// and LastError to one of the codes below. Operations also return the code
// (0 = success), so callers may test either.
#pragma once

#include <cstdint>

namespace qp::keyedfile {

// The status pair, each thread's own: a rebuild's first tree may be built
// on a thread of its own while the program goes on.
inline constinit thread_local bool LastOk = true;
inline constinit thread_local int16_t LastError = 0;

// Engine codes.
inline constexpr int kPathNotFoundOnCreate = 9900;  // also: rename across drives
inline constexpr int kTooManyOpenFiles = 9901;
inline constexpr int kFileNotFound = 9903;
inline constexpr int kBadHandle = 9904;
inline constexpr int kTooFewPageBuffers = 10000;
inline constexpr int kRecordLengthTooSmall = 10020;
inline constexpr int kNoMemoryForSpaces = 10040;
inline constexpr int kBadKeyCount = 10050;
inline constexpr int kBadKeyLength = 10055;
inline constexpr int kShortRead = 10070;
inline constexpr int kShortWrite = 10075;
inline constexpr int kSetNotOpen = 10080;
inline constexpr int kNoMemoryForSet = 10090;
inline constexpr int kOtherDosError = 10140;
inline constexpr int kBadAccessCode = 10150;
inline constexpr int kCloseFailed = 10160;
inline constexpr int kAddKeyNumberOutOfRange = 10178;
inline constexpr int kDeleteKeyNumberOutOfRange = 10179;
inline constexpr int kPutRecordZero = 10193;
inline constexpr int kKeyNotFound = 10220;
inline constexpr int kKeyAlreadyPresent = 10230;
// A page or free-list link read from the index or data file breaks the
// file's rules (item count above 62, a key longer than the key length, a page
// or record number outside the space, a tree deeper than any valid tree).
inline constexpr int kDamagedFile = 10240;
inline constexpr int kRebuildNoDataFile = 10400;
inline constexpr int kRebuildNoMemory = 10401;
inline constexpr int kRebuildRecordTooLong = 10402;

// Clears the pair (start of every public operation).
inline void ClearStatus() {
  LastOk = true;
  LastError = 0;
}
// Sets the pair from a code and returns the code: 0 leaves it cleared.
inline int SetStatus(int code) {
  LastOk = code == 0;
  LastError = static_cast<int16_t>(code);
  return code;
}

}  // namespace qp::keyedfile
