// PruneDup against SQLite and against a lower bound, on generated CRC
// databases. For each size N (data records) it keeps the last 90%:
//   prunedup  the built program, run as a process in a scratch directory
//             (wall time and peak resident memory of the process), and its
//             result rows (CRC.DAT records after the run);
//   sqlite    the same kept records, deleted ones skipped, inserted with
//             INSERT OR IGNORE into a table with a UNIQUE index on the CRC,
//             one transaction, synchronous=OFF (prunedup syncs its copy, its
//             journal and the rebuilt set: the comparison favours SQLite);
//   bound     read CRC.DAT, drop deleted records and later duplicates with a
//             sort, write the kept records once.
// Each size is measured `--repeat` times (default 5 up to 10^6 records, else
// once), the three runs alternated, on a database settled on the disk; the
// figures are the medians, the peak memory the largest.
// Usage: prunedup_bench [--dir SCRATCH] [--prunedup PATH] [--repeat K] [N ...]
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "crc_database.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

int32_t Le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> bytes;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  bytes.resize(static_cast<size_t>(::lseek(fd, 0, SEEK_END)));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

struct ProcessRun {
  int exit_code = -1;
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs the program in `dir` and waits for it. Called in a small helper
// process (--measure), so that the child's peak memory is its own: a child
// counts its parent's memory until it execs.
ProcessRun RunDirect(const std::string& program, const std::string& dir, int64_t keep) {
  ProcessRun r;
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::string k = std::to_string(keep);
    execl(program.c_str(), program.c_str(), k.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  r.seconds = Seconds(start);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.max_rss_kb = usage.ru_maxrss;
  return r;
}

ProcessRun RunPruneDup(const std::string& program, const std::string& dir, int64_t keep) {
  ProcessRun r;
  int out[2];
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string k = std::to_string(keep);
  char measure[] = "--measure";
  char* args[] = {
      self.data(), measure, const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()),
      k.data(),    nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) return r;
  char text[128] = {};
  ssize_t got = ::read(out[0], text, sizeof text - 1);
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got > 0) std::sscanf(text, "%d %lf %ld", &r.exit_code, &r.seconds, &r.max_rss_kb);
  return r;
}

double RunSqlite(const std::string& dir, const std::vector<uint8_t>& data, int64_t count,
                 int64_t keep, int64_t* rows) {
  const std::string path = dir + "/crc.sqlite";
  fs::remove(path);
  fs::remove(path + "-journal");
  auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE crc(crc INTEGER NOT NULL UNIQUE, record BLOB NOT NULL)", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO crc(crc, record) VALUES(?, ?)", -1, &insert,
                     nullptr);
  for (int64_t n = count - keep; n < count; ++n) {
    const uint8_t* rec = data.data() + n * 30;
    if (Le32(rec) != 0) continue;
    sqlite3_bind_int(insert, 1, Le32(rec + 4));
    sqlite3_bind_blob(insert, 2, rec, 30, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  double s = Seconds(start);
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM crc", -1, &q, nullptr);
  sqlite3_step(q);
  *rows = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return s;
}

double RunBound(const std::string& dir, int64_t keep, int64_t* rows) {
  auto start = Clock::now();
  std::vector<uint8_t> data = ReadAll(dir + "/ORIGINAL.DAT");
  const int64_t count = static_cast<int64_t>(data.size() / 30);
  std::vector<uint32_t> order;
  order.reserve(static_cast<size_t>(keep));
  for (int64_t n = count - keep; n < count; ++n) {
    if (Le32(data.data() + n * 30) == 0) order.push_back(static_cast<uint32_t>(n));
  }
  std::vector<uint64_t> keyed(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    keyed[i] =
        uint64_t{static_cast<uint32_t>(Le32(data.data() + order[i] * 30ull + 4))} << 32 | order[i];
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> kept;
  kept.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i] >> 32 == keyed[i - 1] >> 32) continue;
    kept.push_back(static_cast<uint32_t>(keyed[i]));
  }
  std::sort(kept.begin(), kept.end());
  std::vector<uint8_t> out((kept.size() + 1) * 30);
  std::memcpy(out.data(), data.data(), 30);
  for (size_t i = 0; i < kept.size(); ++i)
    std::memcpy(&out[(i + 1) * 30], &data[kept[i] * 30ull], 30);
  int fd = ::open((dir + "/BOUND.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = ::write(fd, out.data() + done, out.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  *rows = static_cast<int64_t>(kept.size());
  return Seconds(start);
}

// The middle of the figures (the mean of the middle two for an even count).
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--measure") {
    ProcessRun r = RunDirect(argv[2], argv[3], std::stoll(argv[4]));
    std::printf("%d %.6f %ld\n", r.exit_code, r.seconds, r.max_rss_kb);
    return 0;
  }
  std::string scratch = fs::temp_directory_path() / "qp_prunedup_bench";
  std::string program = QP_PRUNEDUP_PATH;
  std::vector<int64_t> sizes;
  int repeat = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      scratch = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::stoi(argv[++i]);
    } else if (a == "--prunedup" && i + 1 < argc) {
      program = argv[++i];
    } else {
      sizes.push_back(std::stoll(a));
    }
  }
  if (sizes.empty()) sizes = {1000000};
  fs::create_directories(scratch);
  std::printf("%10s %8s %10s %10s %10s %10s %9s %9s %10s\n", "records", "kept", "prunedup_s",
              "sqlite_s", "bound_s", "peak_MB", "vs_sqlite", "vs_bound", "rows");
  for (int64_t n : sizes) {
    // n counts the records including the header record, as PruneDup does.
    qp::crcdb::GenerateOptions g;
    g.dir = scratch;
    g.records = n - 1;
    g.deleted = 0.01;
    g.duplicates = 0.01;
    g.seed = 42;
    g.with_index = false;
    for (const char* f : {"CRC.DAT", "CRC.IX", "CRC.BAK", "CRC.MSG", "CRC.SAV"}) {
      fs::remove(scratch + "/" + f);
    }
    if (qp::crcdb::GenerateCrcDatabase(g).error != 0) {
      std::fprintf(stderr, "cannot generate %lld records in %s\n", static_cast<long long>(n),
                   scratch.c_str());
      return 1;
    }
    // The generator's writes are not PruneDup's to pay for: a database it
    // trims has long been on the disk.
    sync();
    const int64_t keep = n / 10 * 9;
    const int repeats = repeat > 0 ? repeat : (n <= 1000000 ? 5 : 1);
    std::vector<double> pruned_s, sqlite_s, bound_s;
    long peak_kb = 0;
    int64_t sqlite_rows = 0, bound_rows = 0;
    for (int r = 0; r < repeats; ++r) {
      if (r > 0) {
        // The same untrimmed database again, settled on the disk.
        for (const char* f : {"CRC.DAT", "CRC.IX", "CRC.BAK", "CRC.MSG"}) {
          fs::remove(scratch + "/" + f);
        }
        fs::copy_file(scratch + "/ORIGINAL.DAT", scratch + "/CRC.DAT");
        sync();
      }
      // PruneDup leaves the untrimmed file as CRC.BAK, which the other two read.
      ProcessRun run = RunPruneDup(program, scratch, keep);
      if (run.exit_code != 0) {
        std::fprintf(stderr, "prunedup ended with %d\n", run.exit_code);
        return 1;
      }
      pruned_s.push_back(run.seconds);
      peak_kb = std::max(peak_kb, run.max_rss_kb);
      if (r == 0) fs::rename(scratch + "/CRC.BAK", scratch + "/ORIGINAL.DAT");
      bound_s.push_back(RunBound(scratch, keep, &bound_rows));
      const std::vector<uint8_t> data = ReadAll(scratch + "/ORIGINAL.DAT");
      sqlite_s.push_back(RunSqlite(scratch, data, n, keep, &sqlite_rows));
    }
    const double pruned = Median(pruned_s), sqlite = Median(sqlite_s), bound = Median(bound_s);
    // Records in use after PruneDup: Allocated - FreeCount of its header.
    int64_t pruned_rows = -1;
    {
      std::vector<uint8_t> head = ReadAll(scratch + "/CRC.DAT");
      if (head.size() >= 30) pruned_rows = int64_t{Le32(&head[8])} - Le32(&head[4]);
    }
    std::printf("%10lld %8lld %10.3f %10.3f %10.3f %10.1f %9.2f %9.2f %10lld%s\n",
                static_cast<long long>(n), static_cast<long long>(keep), pruned, sqlite, bound,
                peak_kb / 1024.0, pruned / sqlite, pruned / bound,
                static_cast<long long>(sqlite_rows),
                sqlite_rows == bound_rows && bound_rows == pruned_rows ? "" : "  (rows differ!)");
    fs::remove(scratch + "/crc.sqlite");
    fs::remove(scratch + "/ORIGINAL.DAT");
    fs::remove(scratch + "/BOUND.DAT");
  }
  return 0;
}
