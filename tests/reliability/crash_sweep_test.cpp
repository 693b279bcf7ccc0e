// Every program that rewrites files, killed at every file operation of a
// small run and run again as a sysop would (see crash_sweep.h). The checks:
// PruneDup's untrimmed records are always whole in CRC.DAT or CRC.BAK and the
// next run ends with the trimmed database; Update's pointer files and
// Install's batch files and NETMAIL.CNF are the old or the new contents,
// never empty or cut short, and the next run writes them all.
#include "crash_sweep.h"
#include "sweep_inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crc_database.h"
#include "install/install_main.h"
#include "install_test_support.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "prunedup/prunedup.h"
#include "support/test_platform.h"
#include "update/update_main.h"

namespace qp::reliability {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissing = "<missing>";

std::string Get(const Files& files, const std::string& name) {
  auto it = files.find(name);
  return it == files.end() ? std::string(kMissing) : it->second;
}

// The files one clean run of `run` leaves after starting from `start`.
Files CleanResult(const Files& start, const std::function<int(std::string*)>& run) {
  char templ[] = "/tmp/qp-crash-clean-XXXXXX";
  const std::string dir = mkdtemp(templ);
  WriteTree(dir, start);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  std::string screen;
  EXPECT_EQ(run(&screen), 0) << screen;
  fs::current_path(old);
  Files files = ReadTree(dir);
  fs::remove_all(dir);
  return files;
}

// Every file named by `is_output` is, after the kill, as it was before the
// run or as the clean run writes it; every other file of `start` is unchanged.
std::string OldOrNew(const Files& start, const Files& clean, const Files& killed,
                     const std::function<bool(const std::string&)>& is_output) {
  for (const auto& [name, bytes] : clean) {
    if (!is_output(name)) continue;
    const std::string got = Get(killed, name);
    if (got != bytes && got != Get(start, name)) {
      return name + " is neither the old nor the new file (" +
             (got == kMissing ? std::string("missing") : std::to_string(got.size()) + " bytes") +
             ")";
    }
  }
  for (const auto& [name, bytes] : start) {
    if (!is_output(name) && Get(killed, name) != bytes) return name + " was changed";
  }
  return "";
}

// The second run's files are the clean run's, with no temporary file left.
std::string SameAsClean(const RunOutcome& clean, const RunOutcome& again) {
  if (again.exit_code != 0) return "the second run ended with " + std::to_string(again.exit_code);
  const std::vector<std::string> temps = TemporaryFiles(again.files);
  if (!temps.empty()) return temps[0] + " left behind";
  for (const auto& [name, bytes] : clean.files) {
    const std::string got = Get(again.files, name);
    if (got != bytes) {
      return name + " differs from the clean run's (" + std::to_string(got.size()) + " bytes, " +
             std::to_string(bytes.size()) + " wanted)";
    }
  }
  for (const auto& [name, bytes] : again.files) {
    if (clean.files.count(name) == 0) return name + " added";
  }
  return "";
}

// The records in use of a CRC.DAT image, in file order.
std::vector<std::string> RecordsInUse(const std::string& dat) {
  std::vector<std::string> records;
  for (size_t at = 30; at + 30 <= dat.size(); at += 30) {
    if (dat.compare(at, 4, std::string(4, '\0')) == 0) records.push_back(dat.substr(at, 30));
  }
  return records;
}

TEST(CrashSweepTest, PruneDupLosesNoRecordAndTheNextRunCompletesTheTrim) {
  Files start = SmallCrcDatabase();
  ASSERT_FALSE(start.empty());
  start["CRC.BAK"] = "the backup of an older run";
  const std::string original = start.at("CRC.DAT");
  CrashScenario s;
  s.start = start;
  s.run = s.run_again = [](std::string* screen) {
    TestPlatform tp({"25"});
    const int code = RunProgram([&] { return PruneDupMain(tp.platform()); });
    tp.screen().Flush();
    *screen = tp.output();
    return code;
  };
  s.check_killed = [&](const RunOutcome&, const RunOutcome& killed) -> std::string {
    if (Get(killed.files, "CRC.DAT") != original && Get(killed.files, "CRC.BAK") != original) {
      return "the untrimmed database is neither in CRC.DAT nor in CRC.BAK";
    }
    return "";
  };
  s.check_again = [&](const RunOutcome& clean, const RunOutcome& again) -> std::string {
    // A kill after the trim stood leaves a database of 25 records or fewer:
    // the second run has nothing to trim.
    const bool nothing_to_trim =
        again.exit_code == 99 &&
        again.screen.find("Not enough records are available to trim!") != std::string::npos;
    if (again.exit_code != 0 && !nothing_to_trim) {
      return "the second run ended with " + std::to_string(again.exit_code);
    }
    crcdb::CheckOptions check;
    check.dir = fs::current_path().string() + "/../run";
    const std::vector<std::string> kept = RecordsInUse(Get(clean.files, "CRC.DAT"));
    if (RecordsInUse(Get(again.files, "CRC.DAT")) != kept) {
      return "CRC.DAT does not hold the trimmed records";
    }
    // CRC.BAK: the database before the latest run that completed.
    const std::string bak = Get(again.files, "CRC.BAK");
    if (bak != original && RecordsInUse(bak) != kept) return "CRC.BAK is no complete database";
    for (const char* name : {"CRC.JNL", "CRC.TMP", "CRC.SAV"}) {
      if (again.files.count(name) != 0) return std::string(name) + " left behind";
    }
    return "";
  };
  const CrashFigures f = CrashSweep("PruneDup", s);
  EXPECT_GT(f.points, 20);
  EXPECT_GT(f.recovered, 0);
}

std::function<int(std::string*)> UpdateRun(bool build) {
  return [build](std::string* screen) {
    const std::string bbs = (fs::current_path() / "bbs").string();
    TestPlatform tp(build ? std::vector<std::string>{"/BUILD", "/NOSCREEN"}
                          : std::vector<std::string>{"/NOSCREEN"},
                    {"QP_DRIVE_C=" + bbs, "CONFIG=C:\\UPDATE.CNF"});
    const int code = RunProgram([&] { return UpdateMain(tp.platform()); });
    tp.screen().Flush();
    *screen = tp.output();
    return code;
  };
}

TEST(CrashSweepTest, UpdateLeavesEveryPointerFileOldOrNew) {
  for (const bool build : {false, true}) {
    CrashScenario s;
    s.run = s.run_again = UpdateRun(build);
    s.start = UpdateStart();
    // Pointer files of an earlier run, of other contents than this run's.
    const Files clean = CleanResult(s.start, s.run);
    for (const auto& [name, bytes] : clean) {
      if (name.ends_with(".PTR")) s.start[name] = std::string(bytes.size(), '\x07');
    }
    s.volatile_files = {"NETMAIL.LOG"};
    const auto is_pointer = [](const std::string& name) { return name.ends_with(".PTR"); };
    s.check_killed = [&](const RunOutcome& c, const RunOutcome& killed) {
      return OldOrNew(s.start, c.files, killed.files, is_pointer);
    };
    s.check_again = SameAsClean;
    const CrashFigures f = CrashSweep(build ? "Update /BUILD" : "Update", s);
    EXPECT_GT(f.points, 10);
  }
}

// The fresh answers, each typed text first clearing what the field shows:
// the same keys then give the same settings whether or not an earlier run
// left NETMAIL.CNF (whose values the form shows as defaults).
std::string InstallKeys() {
  std::vector<install_test::Answer> answers = install_test::FreshAnswers();
  for (install_test::Answer& a : answers) {
    if (a.keys.size() <= 1 || a.keys == "\r") continue;
    const size_t typed = a.keys.find_first_not_of('\b');
    a.keys = std::string(80, '\b') + a.keys.substr(typed);
  }
  return install_test::Script(answers) + "y\r";
}

TEST(CrashSweepTest, InstallLeavesEveryBatchFileAndNetmailCnfOldOrNew) {
  CrashScenario s;
  s.run = s.run_again = [](std::string* screen) {
    TestPlatform tp;
    tp.keyboard().PushText(InstallKeys());
    InstallOptions options;
    options.program_dir = "/nonexistent";
    const int code = RunProgram([&] { return InstallMain(tp.platform(), options); });
    tp.screen().Flush();
    *screen = tp.output();
    return code;
  };
  s.start = {{"CNAMES.@@@", "conferences"}};
  // Batch files of an earlier installation, which must never be lost.
  const Files clean = CleanResult(s.start, s.run);
  for (const auto& [name, bytes] : clean) {
    if (name.ends_with(".BAT")) s.start[name] = "REM installed earlier\r\n";
  }
  const auto is_output = [](const std::string& name) {
    return name.ends_with(".BAT") || name == "NETMAIL.CNF" || name == "WORK/";
  };
  s.check_killed = [&](const RunOutcome& c, const RunOutcome& killed) {
    return OldOrNew(s.start, c.files, killed.files, is_output);
  };
  s.check_again = SameAsClean;
  const CrashFigures f = CrashSweep("Install", s);
  EXPECT_GT(f.points, 10);
}

}  // namespace
}  // namespace qp::reliability
