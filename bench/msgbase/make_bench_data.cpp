// Writes the data of the message base benchmarks (nothing of it is committed):
//   make_bench_data base FILE MEGABYTES
//     a message base of about MEGABYTES MB: messages of 1 to 20 text blocks,
//     lines of 0 to 79 characters ended by code 227.
//   make_bench_data update DIR CONFERENCES NODES
//     DIR/NETMAIL.CNF, NETMAIL.SYS, NODES node files N0000.NOD..., and under
//     DIR/bbs (drive C:) a CNAMES.@@@ list of CONFERENCES conferences: every
//     16th has a base with its index, every 256th names a missing base.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "msgbase/mbf.h"
#include "msgbase/message_format.h"

namespace {

// Overwrites in place, so the block keeps its size only while offset plus the text's length stays
// inside it; text running past the end would lengthen the block.
void Put(std::string* block, size_t offset, const std::string& text) {
  block->replace(offset, text.size(), text);
}

void PutMbf(std::string* block, size_t offset, int32_t value) {
  const qp::MbfBytes b = qp::IntToMbf(value);
  for (int i = 0; i < 4; ++i) (*block)[offset + i] = static_cast<char>(b[i]);
}

std::string BaseHeader(int32_t high, int32_t low, int32_t count) {
  std::string block(qp::kBlockSize, ' ');
  PutMbf(&block, 0, high);
  PutMbf(&block, 4, low);
  PutMbf(&block, 8, count);
  PutMbf(&block, 12, 0);
  return block;
}

// Replaces an existing file, but the directory must already exist. fclose stands first in the
// result so that the file is closed after a short write too, and a failed final flush counts as an
// error.
bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int MakeBase(const std::string& path, long megabytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 1;
  // The fixed seed gives the same messages on every run, so timings stay comparable.
  std::mt19937 random(1991);
  const int64_t target = static_cast<int64_t>(megabytes) << 20;
  std::string out = BaseHeader(0, 1, 0);
  int64_t written = 0;
  int32_t number = 1;
  // Flushed and pending bytes both count, so the file passes the target by less than one message.
  // A size of 0 leaves only the header block.
  while (written + static_cast<int64_t>(out.size()) < target) {
    const int text_blocks = 1 + static_cast<int>(random() % 20);
    std::string text;
    // Stops once the text is past text_blocks - 1 full blocks, so the last block holds at least
    // one character. A line adds at most 80 characters, less than a block, so the resize below
    // only pads and never cuts.
    while (text.size() < static_cast<size_t>(text_blocks - 1) * qp::kBlockSize + 1) {
      const size_t length = random() % 80;
      for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + random() % 26));
      text.push_back(static_cast<char>(qp::kLineEnd));
    }
    text.resize(static_cast<size_t>(text_blocks) * qp::kBlockSize, ' ');
    std::string header(qp::kBlockSize, ' ');
    PutMbf(&header, 1, number);
    PutMbf(&header, 5, 0);
    // The count includes the header block: 3 text blocks give 4, and the range is 2 to 21.
    header[9] = static_cast<char>(1 + text_blocks);
    Put(&header, 10, "12-19-91");
    Put(&header, 18, "14:05");
    Put(&header, 23, "ALL");
    Put(&header, 58, "SYSOP");
    Put(&header, 83, "Message " + std::to_string(number));
    header[121] = (number % 3 == 0) ? 'E' : ' ';
    out += header;
    out += text;
    ++number;
    // Flushing above 8 MB bounds the memory used, whatever the size of the base.
    if (out.size() > (size_t{8} << 20)) {
      if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) return 1;
      written += static_cast<int64_t>(out.size());
      out.clear();
    }
  }
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

int MakeUpdate(const std::string& dir, int conferences, int nodes) {
  namespace fs = std::filesystem;
  const std::string bbs = dir + "/bbs";
  fs::create_directories(bbs + "/PCB/CONF");
  constexpr int kRecord = 64;
  // Built from a character list because the second byte is zero, which would end a C string.
  std::string cnames = {static_cast<char>(kRecord), 0};
  for (int k = 0; k < conferences; ++k) {
    std::string record(kRecord, '\0');
    char name[16];
    std::snprintf(name, sizeof name, "CONF%05d", k);
    record.replace(0, std::string(name).size(), name);
    std::string path;
    // The two cases never overlap, as k % 256 == 3 implies k % 16 == 3. Conference 17 gets a path
    // and a base, 259 a path without a file, and 18 an empty path.
    if (k % 16 == 1 || k % 256 == 3) {
      char p[32];
      std::snprintf(p, sizeof p, "C:\\PCB\\CONF\\C%05d", k);
      path = p;
    }
    record.replace(27, path.size(), path);
    cnames += record;
    if (k % 16 == 1) {
      char base[32];
      std::snprintf(base, sizeof base, "/PCB/CONF/C%05d", k);
      // The file name must match the path in the record, with bbs in place of C:. Conference 17
      // gets the numbers 117, 1 and 117.
      if (!WriteFile(bbs + base, BaseHeader(k + 100, 1, k + 100)) ||
          !WriteFile(bbs + base + ".NDX", std::string(64, '\0')))
        return 1;
    }
  }
  if (!WriteFile(bbs + "/PCB/CNAMES.@@@", cnames)) return 1;
  for (int n = 0; n < nodes; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "/N%04d.NOD", n);
    if (!WriteFile(dir + name, "SECRET\r\n")) return 1;
  }
  std::string config =
      "VERSION 1.8\r\nBench Hub\r\n1\r\nTag\r\nC:\\PCB\r\nC:\\PCB\\CNAMES.@@@ /CNAMES\r\n1\r\n"
      "38400\r\nATZ\r\nNO\r\nSYSOP\r\n(555)555-0100\r\n(555)555-0101\r\n1 Main St\r\nTown\r\n"
      "ST\r\n12345\r\n0\r\n; Node List Comment (60 chars max!)\r\nBench\r\n";
  std::string control(500, '\0');
  // Equals the length of the name that follows, which is that of the first node file without its
  // extension.
  control[9] = 5;
  control.replace(10, 5, "N0000");
  return WriteFile(dir + "/NETMAIL.CNF", config) && WriteFile(dir + "/NETMAIL.SYS", control) ? 0
                                                                                             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // A size that is not a number becomes 0. Exit codes are 0 for success, 1 for a failed write and
  // 2 for wrong usage.
  if (mode == "base" && argc == 4) return MakeBase(argv[2], std::atol(argv[3]));
  if (mode == "update" && argc == 5)
    return MakeUpdate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: make_bench_data base FILE MEGABYTES\n"
               "       make_bench_data update DIR CONFERENCES NODES\n");
  return 2;
}
