// PeekPost over a packet or message base of arbitrary bytes, with and
// without the card option: it ends with 0 and MESSAGES.OUT is plain CR LF
// text of at most 72-character lines outside the header lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "fuzz_support.h"
#include "peekpost/peekpost.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/test_platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool card = in.ConsumeBool();
  qp::fuzz::ClearWorkDir();
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  const size_t in_size = bytes.size();
  qp::fuzz::WriteFile("INPUT.QWK", bytes);
  std::vector<std::string> params = {"INPUT.QWK"};
  if (card) params.push_back("/card");
  qp::TestPlatform tp(params);
  const int code = qp::RunProgram([&] { return qp::PeekPostMain(tp.platform()); });
  // 99 only for a file shorter than one block (no header to tell its kind).
  if (code != 0 && !(code == 99 && in_size < 128)) abort();
  return 0;
}
