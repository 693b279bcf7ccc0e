// Both readers of NETMAIL.CNF over a file of arbitrary bytes: AxleCall's and
// Update's strict reader (which may halt with 99) and Install's tolerant one,
// each in a program run of its own.
#include "common/config.h"
#include "fuzz_support.h"
#include "install/install_settings.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/test_platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qp::fuzz::WriteFile("NETMAIL.CNF", qp::fuzz::AsText(data, size));
  qp::TestPlatform tp;
  qp::NetmailConfig strict;
  qp::RunProgram([&] { return qp::LoadNetmailConfig(&strict); });
  qp::NetmailConfig tolerant;
  qp::RunProgram([&] {
    if (qp::ReadInstallDefaults(&tolerant)) {
      qp::InstallSettings settings;
      qp::ApplyConfigDefaults(tolerant, &settings);
      (void)qp::ConfigValuesFrom(settings);
    }
    return 0;
  });
  return 0;
}
