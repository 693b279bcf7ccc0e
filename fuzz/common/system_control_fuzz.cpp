// NETMAIL.SYS of arbitrary bytes through its loader and both tools; a loaded
// record saved and loaded again keeps every byte.
#include <cstdlib>

#include "common/control_file.h"
#include "ctltools/ctl_tools.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/test_platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::WriteFile("NETMAIL.SYS", qp::fuzz::AsText(data, size));
  {
    qp::TestPlatform tp;
    qp::RunProgram([&] { return qp::ShowCtlMain(tp.platform()); });
  }
  for (const char* sw : {"/P", "/F"}) {
    qp::TestPlatform tp({sw});
    qp::RunProgram([&] { return qp::QueryCtlMain(tp.platform()); });
  }
  qp::TestPlatform tp;
  qp::SystemControl record;
  if (qp::LoadSystemControl(&record)) {
    // Every field read back and written through its setter keeps the bytes.
    qp::SystemControl copy = record;
    copy.SetSystemId(record.SystemId());
    copy.SetConnectId(record.ConnectId());
    copy.SetPassword(record.Password());
    copy.SetProtocol(record.Protocol());
    copy.SetFunction(record.Function());
    if (!qp::SaveSystemControl(copy)) abort();
    qp::SystemControl again;
    if (!qp::LoadSystemControl(&again)) abort();
    if (again.SystemId() != record.SystemId() || again.ConnectId() != record.ConnectId() ||
        again.Password() != record.Password() || again.Protocol() != record.Protocol() ||
        again.Function() != record.Function()) {
      abort();
    }
  }
  return 0;
}
