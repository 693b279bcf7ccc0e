// The whole call handshake against a caller that sends arbitrary bytes, with
// node files (.NOD, PROTOCOL.DAT, lock files) of arbitrary contents. It ends
// within its time limits, and only a caller whose id and password match the
// node's .NOD file is accepted.
#include <cctype>
#include <cstdlib>

#include "axlecall/handshake.h"
#include "common/config.h"
#include "common/control_file.h"
#include "fuzz_support.h"
#include "platform/screen.h"
#include "sim_line.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  qp::fuzz::ClearWorkDir();
  qp::fuzz::WriteFile("NODE1.NOD", in.ConsumeRandomLengthString(64));
  qp::fuzz::WriteFile("PROTOCOL.DAT", in.ConsumeRandomLengthString(64));
  qp::fuzz::WriteFile("_GLOBAL_.LOK", in.ConsumeRandomLengthString(64));
  const bool drop = in.ConsumeBool();
  qp::testing::SimLine line({}, {"BAUD=" + std::to_string(in.ConsumeIntegralInRange(0, 3000))});
  // The handshake's status lines go to an unread screen: nothing here reads
  // them (the screen target takes arbitrary text through the renderers), so
  // the time goes to the line and the node files.
  qp::Screen screen{qp::Screen::Unread{}};
  line.platform().screen = &screen;
  qp::fuzz::OpenOrAbort(line);
  qp::fuzz::Schedule(line, in, drop);

  qp::NetmailConfig config;
  config.SystemName = "Fuzz Hub";
  config.NodeAddress = "00042";
  qp::SystemControl record;
  record.SetSystemId("HUB");
  record.SetConnectBps(2400);
  const int64_t start = line.tp_.clock().elapsed_ms();
  const bool accepted = qp::Handshake(line.port_, config, line.platform().env, record);
  // ENQ wait, packet exchange and answer, each bounded, with slack.
  if (line.tp_.clock().elapsed_ms() - start > 200'000) abort();
  if (accepted) {
    // NODE1.NOD is the only password file (names match in any letter case).
    std::string id = record.ConnectId();
    for (char& c : id) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (id != "NODE1") abort();
  }
  return 0;
}
