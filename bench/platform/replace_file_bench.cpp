// The cost of replacing a file in one step (ReplaceFile: temporary file,
// fsync, rename, directory fsync) against its parts: a plain rewrite without
// any sync (what build mode's copies did before), and the same replacement
// without the directory sync. Files of 256 KB and 4 KB in a scratch
// directory under the current one (on the disk, not a memory file system).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/dosfs.h"

namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    char templ[] = "./replace_bench_XXXXXX";
    dir_ = mkdtemp(templ);
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string Path(int i) const { return dir_ + "/F" + std::to_string(i % 64) + ".PTR"; }

 private:
  std::string dir_;
};

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

void BM_PlainRewrite(benchmark::State& state) {
  Scratch scratch;
  const std::string bytes(static_cast<size_t>(state.range(0)), 'p');
  int i = 0;
  for (auto _ : state) {
    int fd = ::open(scratch.Path(i++).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    WriteAll(fd, bytes);
    ::close(fd);
  }
}

void BM_SyncedRenameWithoutDirectorySync(benchmark::State& state) {
  Scratch scratch;
  const std::string bytes(static_cast<size_t>(state.range(0)), 'p');
  int i = 0;
  for (auto _ : state) {
    const std::string target = scratch.Path(i++);
    const std::string temp = target + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    WriteAll(fd, bytes);
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
}

void BM_ReplaceFile(benchmark::State& state) {
  Scratch scratch;
  const std::string bytes(static_cast<size_t>(state.range(0)), 'p');
  int i = 0;
  for (auto _ : state) {
    if (qp::dosfs::ReplaceFile(scratch.Path(i++), bytes) != 0) std::abort();
  }
}

BENCHMARK(BM_PlainRewrite)->Arg(4096)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SyncedRenameWithoutDirectorySync)
    ->Arg(4096)
    ->Arg(256 * 1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceFile)->Arg(4096)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
