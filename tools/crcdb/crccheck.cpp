// crccheck: validates a CRC database's structure (headers, free lists, the
// index tree's rules and key order, index against records). Exit code 0 when
// every rule holds, 1 when a problem was found, 2 for a bad command line.
#include <cstdio>
#include <string>

#include "crc_database.h"

namespace {

constexpr char kUsage[] =
    "usage: crccheck [--dir DIR] [--data-only]\n"
    "       crccheck --help | --version\n"
    "Checks the CRC database in DIR (default: the current directory): CRC.DAT's\n"
    "header and free list and, unless --data-only, CRC.IX's tree and keys against\n"
    "the records. Exit code 0 OK, 1 a problem found, 2 bad command line.\n";

}  // namespace

int main(int argc, char** argv) {
  qp::crcdb::CheckOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("crccheck %s\n", QP_VERSION);
      return 0;
    } else if (a == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else if (a == "--data-only") {
      o.check_index = false;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  qp::crcdb::CheckReport r = qp::crcdb::CheckCrcDatabase(o);
  std::printf("CRC.DAT: %lld records, %lld in use, %lld free\n", static_cast<long long>(r.records),
              static_cast<long long>(r.in_use), static_cast<long long>(r.free));
  if (o.check_index) {
    std::printf("CRC.IX: %lld entries in %d pages, depth %d; %lld records share an indexed CRC\n",
                static_cast<long long>(r.indexed), r.index_pages, r.tree_depth,
                static_cast<long long>(r.duplicate_crcs));
  }
  for (const auto& p : r.problems) std::printf("problem: %s\n", p.c_str());
  std::printf("%s\n", r.ok() ? "OK" : "DAMAGED");
  return r.ok() ? 0 : 1;
}
