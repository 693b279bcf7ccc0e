// Every program that rewrites files, run under every file-operation failure
// of a small scenario (see fault_sweep.h). The data checks: CRC.DAT's records
// stay in CRC.DAT or CRC.BAK; NETMAIL.SYS and NETMAIL.CNF are the old or the
// new contents, never cut short; input files are never changed.
#include "fault_sweep.h"
#include "sweep_inputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "axlecall/axlecall_main.h"
#include "comms/packet_format.h"
#include "common/control_file.h"
#include "crc_database.h"
#include "install/install_main.h"
#include "install_test_support.h"
#include "peekpost/peekpost.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "prunedup/prunedup.h"
#include "support/sim_line.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "update/update_main.h"

namespace qp::reliability {
namespace {

namespace fs = std::filesystem;

// Built on QP_SOURCE_DIR rather than a relative path, since the scenarios run in working
// directories of their own.
const std::string kSamples = std::string(QP_SOURCE_DIR) + "/samples";

// Keeps `files`' entries named in `names` (a missing one stays missing).
std::string Get(const Files& files, const std::string& name) {
  // A missing file turns into a marker text, so it differs from an empty file, and a file missing
  // from both sides compares equal.
  auto it = files.find(name);
  return it == files.end() ? std::string("<missing>") : it->second;
}

// Inputs the program only reads are as they were.
std::string InputsKept(const Files& start, const Files& after,
                       const std::vector<std::string>& written) {
  // Walks the starting files, so a deleted input is reported through the marker Get() returns,
  // while files the run adds are not looked at.
  for (const auto& [name, bytes] : start) {
    bool is_output = false;
    for (const std::string& w : written) is_output = is_output || name == w;
    if (!is_output && Get(after, name) != bytes) return name + " was changed";
  }
  return "";
}

TEST(FaultSweepTest, PruneDupKeepsEveryRecordInCrcDatOrCrcBak) {
  Files start = SmallCrcDatabase();
  // Stops the test here, because start.at() below would throw on an empty map.
  ASSERT_FALSE(start.empty());
  // The whole CRC.DAT image, copied before the sweep; the check compares it byte for byte.
  const std::string records = start.at("CRC.DAT");
  Scenario s;
  s.start = start;
  s.run = [](std::string* screen) {
    TestPlatform tp({"25"});
    const int code = RunProgram([&] { return PruneDupMain(tp.platform()); });
    tp.screen().Flush();
    *screen = tp.output();
    // Faulted runs pass through here too, so a run that reports success in spite of a fault must
    // also leave a sound database. A failed run is judged by s.check alone.
    if (code == 0) {
      // The clean result is a sound database.
      crcdb::CheckOptions check;
      const crcdb::CheckReport report = crcdb::CheckCrcDatabase(check);
      // The size test guards problems[0] in case ok() is false with an empty list.
      EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems[0]);
    }
    return code;
  };
  s.check = [&](const RunOutcome&, const RunOutcome& r) -> std::string {
    // A loss needs both files to differ: before the trim CRC.DAT still matches, after it CRC.BAK
    // must.
    if (Get(r.files, "CRC.DAT") != records && Get(r.files, "CRC.BAK") != records) {
      return "the untrimmed records are neither in CRC.DAT nor in CRC.BAK";
    }
    return "";
  };
  const SweepFigures f = Sweep("PruneDup", s);
  // Guards against an empty success: a program that stopped early in its clean run would give few
  // fault points and pass with little tested.
  EXPECT_GT(f.points, 20);
}

int RunUpdate(std::vector<std::string> params, std::string* screen) {
  // Taken at each call, because the working directory is the one the sweep prepared for this run.
  const std::string bbs = (fs::current_path() / "bbs").string();
  TestPlatform tp(std::move(params), {"QP_DRIVE_C=" + bbs, "CONFIG=C:\\UPDATE.CNF"});
  const int code = RunProgram([&] { return UpdateMain(tp.platform()); });
  tp.screen().Flush();
  *screen = tp.output();
  return code;
}

TEST(FaultSweepTest, UpdateFailsWithItsMessageAndChangesNoInput) {
  for (const bool build : {false, true}) {
    Scenario s;
    s.start = UpdateStart();
    s.run = [build](std::string* screen) {
      return RunUpdate(build ? std::vector<std::string>{"/BUILD"} : std::vector<std::string>{},
                       screen);
    };
    s.volatile_files = {"NETMAIL.LOG"};
    // Returning "" refuses the difference. Only .PTR files can be excused, each by a shown copy
    // error or by zeroed entries; one unexplained file refuses the whole run.
    s.degraded = [](const RunOutcome& clean, const RunOutcome& r) -> std::string {
      for (const auto& [name, want] : clean.files) {
        const std::string got = Get(r.files, name);
        if (got == want) continue;
        if (!name.ends_with(".PTR")) return "";
        // A failed copy in build mode is shown and the run goes on.
        if (r.screen.find("Error updating pointers: " + name) != std::string::npos) continue;
        // A base that cannot be read counts as an empty conference: 0.
        if (got.size() != want.size()) return "";
        // Compares in groups of four bytes, each equal to the clean run's or all zero. With clean
        // entries 5 and 9, the entries 0 and 9 pass, but 5 and 8 do not. The equal sizes checked
        // above keep the offsets valid in both strings.
        for (size_t i = 0; i + 4 <= got.size(); i += 4) {
          if (got.compare(i, 4, want, i, 4) != 0 && got.compare(i, 4, std::string(4, '\0')) != 0) {
            return "";
          }
        }
      }
      return "unreadable base counted as empty, or a failed copy shown";
    };
    s.check = [&](const RunOutcome&, const RunOutcome& r) {
      // The empty list exempts nothing, so every file in UpdateStart() must keep its bytes even
      // when the run fails.
      return InputsKept(s.start, r.files, {});
    };
    const SweepFigures f = Sweep(build ? "Update /BUILD" : "Update", s);
    EXPECT_GT(f.points, 10);
  }
}

// The lines carry no names, so their order matters. The third, 42, is the node address in the
// answer that ScriptCaller() waits for, and ATZ is the command its modem replies to.
std::string HubConfig() {
  std::string text;
  for (const char* line :
       {"VERSION 1.8", "Test Hub BBS", "42", "Tag", "C:\\PCB", "C:\\PCB\\CNAMES /CNAMES", "1",
        "2400", "ATZ", "NO", "SYSOP", "(555)555-0100", "(555)555-0101", "1 Main St", "Town", "ST",
        "12345", "-6", "Nodes"}) {
    text += std::string(line) + "\r\n";
  }
  return text;
}

// Called again by the check as the old contents, so it must give the same bytes every time.
std::string HubControl() {
  SystemControl record;
  record.SetSystemId("HUB");
  record.bytes()[400] = 0x5A;
  // Built from iterators so that zero bytes inside the record are kept.
  return std::string(record.bytes().begin(), record.bytes().end());
}

// A node that rings, connects at 2400, identifies itself with the right
// password and acknowledges the answer.
void ScriptCaller(testing::SimLine& line) {
  line.modem_.set_hang_up_on_dtr_drop(true);
  line.modem_.AddReply("ATZ\r", "ATZ\r\r\nOK\r\n", 100);
  line.modem_.AddReply("AT\r", "OK\r\n", 100);
  line.modem_.ReceiveAt(2000, "RING\r\n");
  line.modem_.AddReply("ATA\r", "ATA\r\r\nCONNECT 2400/ARQ\r\n", 1000);
  line.modem_.CarrierAt(3400, true);
  // Must agree with NODE1.NOD in the AxleCall scenario: the id is the file's name and the password
  // its text, there in lower case.
  NodeIdent caller;
  caller.NodeAddress = 7;
  caller.NodeId = "NODE1";
  caller.Password = "SECRET";
  caller.Protocol = "Z";
  caller.Archive = "ZIP";
  line.modem_.ReceiveAt(4500, "ENQ\r");
  line.modem_.AddReply("OK\r", BuildPacket(caller) + "\r", 50);
  line.modem_.AddReply("ACK\r", "EOT\rEOT\rEOT\r", 50);
  // The packet the program is expected to send. It is the trigger for the final ACK, so a change
  // to the hub's id, address or return code leaves the answer unacknowledged. ReturnCode is the
  // character '0', not the number zero.
  NodeIdent answer;
  answer.NodeAddress = 42;
  answer.NodeId = "HUB";
  answer.Protocol = "Z";
  answer.Archive = "ZIP";
  answer.ReturnCode = '0';
  line.modem_.AddReply(BuildPacket(answer) + "\r", "ACK\r", 50);
}

TEST(FaultSweepTest, AxleCallLeavesNetmailSysOldOrNew) {
  Scenario s;
  s.start = {
      {"NETMAIL.CNF", HubConfig()}, {"NETMAIL.SYS", HubControl()}, {"NODE1.NOD", "secret\r\n"}};
  s.run = [](std::string* screen) {
    testing::SimLine line({"5"});
    // The same clock time for every run keeps time-dependent bytes in the compared files from
    // differing.
    line.SetTime(10, 0, 0);
    ScriptCaller(line);
    const int code = RunProgram([&] { return AxleCallMain(line.platform()); });
    *screen = line.Screen();
    return code;
  };
  s.volatile_files = {"NETMAIL.LOG"};
  // A .NOD file that cannot be read refuses the caller, as a wrong password.
  s.messages = {"SystemId or Password Incorrect!!!"};
  s.check = [&](const RunOutcome& clean, const RunOutcome& r) -> std::string {
    const std::string sys = Get(r.files, "NETMAIL.SYS");
    if (sys != HubControl() && sys != Get(clean.files, "NETMAIL.SYS")) {
      return "NETMAIL.SYS is neither the old nor the new record (" + std::to_string(sys.size()) +
             " bytes)";
    }
    // NETMAIL.SYS is exempt because it was judged above; the configuration and the node file must
    // be untouched.
    return InputsKept(s.start, r.files, {"NETMAIL.SYS"});
  };
  const SweepFigures f = Sweep("AxleCall", s);
  EXPECT_GT(f.points, 5);
}

TEST(FaultSweepTest, InstallWritesNetmailCnfWholeOrNotAtAll) {
  Scenario s;
  s.start = {{"CNAMES.@@@", "conferences"}};
  s.run = [](std::string* screen) {
    TestPlatform tp;
    // The fresh answers fit every run, since none starts with a NETMAIL.CNF whose values would
    // show as defaults.
    tp.keyboard().PushText(install_test::Script(install_test::FreshAnswers()) + "y\r");
    InstallOptions options;
    options.program_dir = "/nonexistent";
    const int code = RunProgram([&] { return InstallMain(tp.platform(), options); });
    tp.screen().Flush();
    *screen = tp.output();
    return code;
  };
  s.check = [&](const RunOutcome& clean, const RunOutcome& r) -> std::string {
    const std::string cnf = Get(r.files, "NETMAIL.CNF");
    // Missing is the old state here, as the scenario starts without the file. An empty file
    // matches neither case and is reported.
    if (cnf != "<missing>" && cnf != Get(clean.files, "NETMAIL.CNF")) {
      return "NETMAIL.CNF cut short (" + std::to_string(cnf.size()) + " bytes)";
    }
    return InputsKept(s.start, r.files, {});
  };
  // Install ignores a failure to make WORK (it may exist already).
  s.degraded = [](const RunOutcome& clean, const RunOutcome& r) -> std::string {
    // Whole maps are compared, so a missing WORK directory excuses nothing else: one further
    // difference gives "".
    Files without = clean.files;
    without.erase("WORK/");
    return r.files == without ? "WORK not made" : "";
  };
  const SweepFigures f = Sweep("Install", s);
  EXPECT_GT(f.points, 20);
}

TEST(FaultSweepTest, PeekPostFailsVisiblyAndKeepsThePacket) {
  Scenario s;
  // Only the packet is taken from the samples; at() throws if it is not there.
  s.start = {{"SAMPLE.PKT", ReadTree(kSamples + "/msgbase").at("SAMPLE.PKT")}};
  s.run = [](std::string* screen) {
    TestPlatform tp({"SAMPLE.PKT", "/CARD"});
    const int code = RunProgram([&] { return PeekPostMain(tp.platform()); });
    tp.screen().Flush();
    *screen = tp.output();
    return code;
  };
  s.check = [&](const RunOutcome&, const RunOutcome& r) {
    return InputsKept(s.start, r.files, {});
  };
  // A block that cannot be read ends the dump normally; the entries written
  // so far stay.
  s.degraded = [](const RunOutcome& clean, const RunOutcome& r) -> std::string {
    // The output must be a prefix of the clean dump: for "ABCDEF", "ABC" or an empty file is
    // accepted, "ABX" is not. The marker for a missing file is no prefix of a real dump, so a
    // missing MESSAGES.OUT is not excused.
    const std::string want = Get(clean.files, "MESSAGES.OUT");
    const std::string got = Get(r.files, "MESSAGES.OUT");
    return want.starts_with(got) ? "dump ended early" : "";
  };
  const SweepFigures f = Sweep("PeekPost", s);
  EXPECT_GT(f.points, 3);
}

}  // namespace
}  // namespace qp::reliability
