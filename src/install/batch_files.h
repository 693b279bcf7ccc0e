// The ten batch files Install generates (event, utility and communication
// files). Their listings are data in batch_listings.cpp; this module fills in
// the settings and writes the files: code page 437, CR LF after every line,
// nothing after the last, fixed-text lines of the padded listings padded to 79
// blanks unless a marker says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "install/install_settings.h"
#include "platform/clock.h"

namespace qp {

enum class BatchFile {
  kEvNode,
  kEvHub,
  kAcNode1,
  kCallSend,
  kBuild,
  kPacket,
  kDcHub,
  kAcHub,
  kDcNode,
  kAcNode2,
};

std::string_view BatchFileName(BatchFile file);  // "EV_NODE.BAT"

// The DOS version Install reports on these hosts (3.30: major in the high byte).
inline constexpr uint16_t kHostDosVersion = 0x031E;
// "CALL" from DOS 3.30 on, "%COMSPEC% /C" before.
std::string CallPrefix(uint16_t dos_version);

// "hh:mm:ss / mm-dd-yy", the generation time written into every file.
std::string GenerationStamp(const LocalTime& t);

// The complete contents of one file. The communication files take their
// variant from `file` and the WAM choice from the settings.
std::string BatchText(BatchFile file, const InstallSettings& settings, std::string_view call_prefix,
                      std::string_view stamp);

// The writers, into the current directory, each file stamped with the
// clock's time as it is written. A file that cannot be created or written
// shows its message and halts with 99; files written before stay in place.
void WriteEventBatches(Clock& clock, const InstallSettings& settings, std::string_view call_prefix);
void WriteUtilityBatches(Clock& clock, const InstallSettings& settings,
                         std::string_view call_prefix);
void WriteHubBatch(Clock& clock, const InstallSettings& settings, bool direct);
void WriteNodeBatch(Clock& clock, const InstallSettings& settings, bool direct);

namespace batch_internal {

enum class Listing { kEvNode, kEvHub, kAcNode1, kCallSend, kBuild, kPacket, kHub, kNode };

// The listing text (UTF-8, markers at the right of the lines).
std::string_view ListingText(Listing listing);

}  // namespace batch_internal

}  // namespace qp
