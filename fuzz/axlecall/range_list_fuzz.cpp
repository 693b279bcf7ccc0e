// Range lists of the function lock files: the parser on arbitrary text, the
// set and toggle steps, and LoadFunctionLocks over lock files of arbitrary
// bytes. Index 0 is never locked by a list.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "common/function_locks.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "support/test_platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string list = in.ConsumeRandomLengthString(4096);
  if (qp::ParseRangeList(list).size() > 1024) abort();
  qp::LockFlags flags{};
  qp::SetRanges(flags, list);
  qp::ToggleRanges(flags, list);
  if (flags[0]) abort();

  qp::fuzz::ClearWorkDir();
  qp::fuzz::WriteFile("_GLOBAL_.LOK", in.ConsumeRandomLengthString(4096));
  qp::fuzz::WriteFile("NODE1.LOK", in.ConsumeRemainingBytesAsString());
  qp::TestPlatform tp;
  const qp::LockFlags locks = qp::LoadFunctionLocks("NODE1");
  if (locks[0]) abort();
  return 0;
}
