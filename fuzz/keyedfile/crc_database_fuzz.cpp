// The keyed file engine on hostile files: CRC.DAT, CRC.IX and a CRC.SAV left
// by an interrupted rebuild, all of arbitrary bytes, through PruneDup, the
// index rebuild alone, or the structure checker. A trim that succeeds keeps
// the untrimmed data file as CRC.BAK and leaves a database that passes the
// checker.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crc_database.h"
#include "fuzz_support.h"
#include "keyedfile/engine_status.h"
#include "keyedfile/page_pool.h"
#include "keyedfile/rebuild.h"
#include "keyedfile/record_file.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "prunedup/prunedup.h"
#include "support/test_platform.h"

namespace {

std::string Slurp(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qp::fuzz::EnterWorkDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange(0, 2);
  const int keep = in.ConsumeIntegralInRange(0, 200);
  const bool with_sav = in.ConsumeBool();
  qp::fuzz::ClearWorkDir();
  const std::string dat = in.ConsumeRandomLengthString(8192);
  qp::fuzz::WriteFile("CRC.DAT", dat);
  if (with_sav) qp::fuzz::WriteFile("CRC.SAV", in.ConsumeRandomLengthString(8192));
  qp::fuzz::WriteFile("CRC.IX", in.ConsumeRemainingBytesAsString());

  switch (mode) {
    case 0: {
      qp::TestPlatform tp({std::to_string(keep)}, {"QP_PAGE_POOL_KB=64"});
      const int code = qp::RunProgram([&] { return qp::PruneDupMain(tp.platform()); });
      if (code == 0) {
        if (Slurp("CRC.BAK") != dat) abort();
        qp::crcdb::CheckOptions options;
        const qp::crcdb::CheckReport report = qp::crcdb::CheckCrcDatabase(options);
        if (!report.ok()) {
          for (const auto& p : report.problems) fprintf(stderr, "problem: %s\n", p.c_str());
          abort();
        }
      } else if (!qp::dosfs::Exists("CRC.DAT") && !qp::dosfs::Exists("CRC.BAK") &&
                 !qp::dosfs::Exists("CRC.SAV")) {
        abort();  // every copy of the records is gone
      }
      break;
    }
    case 1: {
      qp::TestPlatform tp;
      qp::RunProgram([] {
        qp::keyedfile::StartKeyedFileEngine();
        // As PruneDup does: the pool first (the engine gives it back at the end).
        qp::keyedfile::SetPageMemoryBytes(64 * 1024);
        int32_t buffers = 0;
        if (qp::keyedfile::AllocatePagePool(0, &buffers) != 0) abort();
        const uint8_t key_table[] = {qp::kCrcKeyLength, 0};
        qp::keyedfile::RebuildIndex("CRC", qp::kCrcRecordLength, 1, key_table, qp::CrcKeyOf);
        return 0;
      });
      break;
    }
    default: {
      qp::TestPlatform tp;
      qp::crcdb::CheckOptions options;
      (void)qp::crcdb::CheckCrcDatabase(options);
      break;
    }
  }
  return 0;
}
