// crcgen: writes a CRC database (CRC.DAT, and CRC.IX unless --no-index) of
// any size, with deleted records and duplicate CRCs, for tests and benches.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crc_database.h"

namespace {

// The caller picks the stream: stdout when help was asked for, stderr when the command line is
// wrong.
void Usage(FILE* out) {
  std::fputs(
      "usage: crcgen [--dir DIR] [--records N] [--deleted PERCENT] [--duplicates PERCENT]\n"
      "              [--seed N] [--no-index]\n"
      "       crcgen --help | --version\n"
      "Writes DIR/CRC.DAT (header record and N records of 30 bytes; deleted records on\n"
      "the free list; duplicates repeat an earlier record's CRC) and, unless --no-index,\n"
      "DIR/CRC.IX holding the first record of every CRC in use.\n"
      "Exit code 0, 1 when the files cannot be written, 2 for a bad command line.\n",
      out);
}

}  // namespace

// Parses the options into GenerateOptions, whose defaults stand for those not given, and leaves
// the range check of the record count to GenerateCrcDatabase. A count it rejects therefore ends
// with exit code 1, not 2.
int main(int argc, char** argv) {
  qp::crcdb::GenerateOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. If
    // there is none, it ends the program with code 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("crcgen %s\n", QP_VERSION);
      return 0;
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--records") {
      o.records = std::strtoll(value(), nullptr, 10);
    } else if (a == "--deleted") {
      // Percent on the command line, a share from 0 to 1 in the options: 25 becomes 0.25.
      o.deleted = std::strtod(value(), nullptr) / 100.0;
    } else if (a == "--duplicates") {
      o.duplicates = std::strtod(value(), nullptr) / 100.0;
    } else if (a == "--seed") {
      o.seed = std::strtoull(value(), nullptr, 10);
    } else if (a == "--no-index") {
      o.with_index = false;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  qp::crcdb::GenerateResult r = qp::crcdb::GenerateCrcDatabase(o);
  if (r.error != 0) {
    std::fprintf(stderr, "crcgen: %s\n", r.message.c_str());
    return 1;
  }
  // Records equals in use plus deleted, since the plan puts each record in one of the two;
  // duplicates are part of those in use.
  std::printf("%s/CRC.DAT: %lld records, %lld in use, %lld deleted, %lld duplicate CRCs in use%s\n",
              o.dir.c_str(), static_cast<long long>(o.records), static_cast<long long>(r.in_use),
              static_cast<long long>(r.deleted), static_cast<long long>(r.duplicates),
              o.with_index ? "; CRC.IX built" : "");
  return 0;
}
