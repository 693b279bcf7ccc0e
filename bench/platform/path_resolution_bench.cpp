// DOS path resolution in a large directory (a message directory with many
// files): names given in the disk's case, in another case, and missing names.
//   cmake -S . -B build-bench -G Ninja -DQP_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target platform_bench && build-bench/bin/platform_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dosfs.h"

namespace {

constexpr int kFiles = 20000;

class BigDirectory {
 public:
  BigDirectory() {
    char tmpl[] = "/tmp/qp_bench_XXXXXX";
    path_ = mkdtemp(tmpl);
    for (int i = 0; i < kFiles; ++i) {
      std::string name = path_ + "/msg" + std::to_string(i) + ".ptr";
      close(open(name.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    // An old directory: its listing can be cached.
    timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(path_.c_str(), old);
  }
  ~BigDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

BigDirectory& Dir() {
  static BigDirectory* dir = new BigDirectory;
  return *dir;
}

void Resolve(benchmark::State& state, const char* prefix, const char* suffix) {
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(Dir().path() + "/" + prefix + std::to_string(i) + suffix);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qp::dosfs::ResolvePath(names[i]));
    if (++i == names.size()) i = 0;
  }
}

void BM_ResolveExactCase(benchmark::State& state) { Resolve(state, "msg", ".ptr"); }
void BM_ResolveOtherCase(benchmark::State& state) { Resolve(state, "MSG", ".PTR"); }
void BM_ResolveMissing(benchmark::State& state) { Resolve(state, "NEW", ".PTR"); }
BENCHMARK(BM_ResolveExactCase);
BENCHMARK(BM_ResolveOtherCase);
BENCHMARK(BM_ResolveMissing);

}  // namespace
