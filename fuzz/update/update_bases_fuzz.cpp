// Update's pointer pass over message bases of arbitrary bytes (each with an
// index beside it), with and without /NOSCREEN: a text list names three bases
// and one missing file; the pointer file always gets one entry per conference.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/activity_log.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "support/test_platform.h"
#include "msgbase/conference_table.h"
#include "update/pointer_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Both ways of showing progress: a line per conference, or a dot under
  // /NOSCREEN (which also takes half the time over the padding entries).
  const bool no_screen = in.ConsumeBool();
  qp::fuzz::ClearWorkDir();
  qp::fuzz::WriteFile("CONF.LST", "MAIN BASE1\r\nSECOND BASE2\r\nGONE MISSING\r\nLAST BASE3\r\n");
  qp::fuzz::WriteFile("BASE1", in.ConsumeRandomLengthString(512));
  qp::fuzz::WriteFile("BASE2", in.ConsumeRandomLengthString(512));
  qp::fuzz::WriteFile("BASE3", in.ConsumeRemainingBytesAsString());
  // A base counts only beside its index; without one its bytes go unread.
  for (const char* index : {"BASE1.NDX", "BASE2.NDX", "BASE3.NDX"}) qp::fuzz::WriteFile(index, "");
  // No log file, as before: OpenLog only reads the switches then.
  std::vector<std::string> params = {"/DISABLELOG"};
  if (no_screen) params.push_back("/NOSCREEN");
  qp::TestPlatform tp(params, {"MAXAREAS=1"});
  // The pass shows a progress line for each of its 4,097 conferences and
  // nothing here reads them: an unread screen lets the time go to the bases
  // and the pointer file instead.
  qp::Screen screen{qp::Screen::Unread{}};
  tp.platform().screen = &screen;
  const int code = qp::RunProgram([&] {
    qp::OpenLog("UPDATE");
    qp::ConferenceTable table;
    table.Init("CONF.LST", qp::ConferenceKind::kTextFile, qp::MaxAreas(tp.platform().env));
    qp::UpdatePointers(screen, table, "NODE1");
    return 0;
  });
  if (code == 0) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size("NODE1.PTR", ec);
    // max(4 conferences, MAXAREAS of at least 4096) + 1 entries of 4 bytes.
    if (ec || bytes != 4 * 4097) abort();
  }
  return 0;
}
