// A received line as an identification packet: the size and check test, the
// field decoder and the display form, which must hold no control character.
#include <cstdlib>

#include "comms/packet_format.h"
#include "comms/packet_link.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "support/test_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = qp::fuzz::AsText(data, size);
  qp::TestPlatform tp;
  const bool valid = qp::CheckPacket(line);
  if (valid != (qp::TestPacket(line) == qp::PacketFault::kNone)) abort();
  const qp::NodeIdent ident = qp::ParsePacket(line);
  if (valid && ident.Version == qp::kPacketVersion) {
    // A valid packet decodes into fields that fit their columns.
    if (ident.NodeId.size() > 8 || ident.Password.size() > 12 || ident.Protocol.size() > 3 ||
        ident.Archive.size() > 3) {
      abort();
    }
  }
  for (char c : qp::DisplayLine(line)) {
    if (static_cast<uint8_t>(c) < 32) abort();
  }
  (void)qp::BuildPacket(ident);
  return 0;
}
