/*
 * Runs FormCtlMain on a throwaway platform inside RunProgram and checks what it leaves behind: the
 * exit code, the screen text and the control file. Good command lines are compared with a record
 * built through the SystemControl setters, while bad ones must leave the old file as it was. Each
 * test makes its CurrentTempDir before the run, since the default file name is relative.
 */
#include "formctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/control_file.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace qp {
namespace {

struct FormCtlRun {
  int exit_code = -1;
  std::string output;
};

// The platform lives only for this call, so the text is copied out before it goes. Flush comes
// first because output() holds just what the renderer has written so far.
FormCtlRun RunFormCtl(std::vector<std::string> params, std::vector<std::string> env = {}) {
  TestPlatform tp(std::move(params), std::move(env));
  FormCtlRun run;
  run.exit_code = RunProgram([&tp] { return FormCtlMain(tp.platform()); });
  tp.screen().Flush();
  run.output = tp.output();
  return run;
}

// Low byte first: the bytes 34 12 (hex) give 0x1234. The casts to uint8_t keep a byte of 0x80 or
// more from being sign-extended into the high half.
uint16_t U16At(const std::string& bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                               (static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

// The command lines of the batch files and of Install, checked on the bytes of
// the file: every field given lands at its offset, every other one is that of
// a fresh record.
TEST(FormCtlTest, WritesTheGivenFieldsIntoAFreshRecord) {
  // Fields the command line omits are expected empty or 0. In the last row F12 gives 12, so the
  // letter before the digits does not count, and the sixth parameter is ignored.
  struct Case {
    std::vector<std::string> params;
    std::string connect_id, phone, protocol;
    uint16_t function;
  } cases[] = {
      {{"HUB1"}, "", "", "", 0},                                         // FORMCTL %1
      {{"NODE7", "HUB1", "555-0100"}, "HUB1", "555-0100", "", 0},        // FORMCTL %1 %2 %3
      {{"NODE7", "HUB1", "555-0100", "Z"}, "HUB1", "555-0100", "Z", 0},  // Install
      {{"NODE7", "HUB1", "555-0100", "G", "1"}, "HUB1", "555-0100", "G", 1},
      {{"NODE7", "HUB1", "555-0100", "Z", "F12", "extra"}, "HUB1", "555-0100", "Z", 12},
  };
  for (const auto& c : cases) {
    // The parameter count tells the rows apart: 1, 3, 4, 5 and 6.
    SCOPED_TRACE(c.params.size());
    testing::CurrentTempDir dir;
    // An old record of the last event: nothing of it may survive.
    dir.Write("NETMAIL.SYS", std::string(600, '\xAA'));
    FormCtlRun run = RunFormCtl(c.params);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::string bytes = dir.Read("NETMAIL.SYS");
    ASSERT_EQ(bytes.size(), SystemControl::kSize);

    SystemControl record;
    std::copy(bytes.begin(), bytes.end(), record.bytes().begin());
    EXPECT_EQ(record.SystemId(), c.params[0]);
    EXPECT_EQ(record.ConnectId(), c.connect_id);
    EXPECT_EQ(record.PhoneNum(), c.phone);
    EXPECT_EQ(record.Protocol(), c.protocol);
    EXPECT_EQ(record.Function(), c.function);

    // The getters see only their own fields. Comparing all bytes with a record built from scratch
    // also catches leftovers between them, such as the 0xAA filling of the old file.
    SystemControl expected;
    expected.SetSystemId(c.params[0]);
    expected.SetConnectId(c.connect_id);
    expected.SetPhoneNum(c.phone);
    expected.SetProtocol(c.protocol);
    expected.SetFunction(c.function);
    EXPECT_EQ(bytes, std::string(expected.bytes().begin(), expected.bytes().end()));
    EXPECT_EQ(U16At(bytes, 34), 0) << "StartCall must be 0 so that AxleCall sets it";
    EXPECT_EQ(U16At(bytes, 37), 0) << "ConnectBps must be 0 so that AxleCall stores the speed";
    EXPECT_NE(run.output.find("NETMAIL.SYS written."), std::string::npos) << run.output;
  }
}

TEST(FormCtlTest, BadParametersEndWith99AndLeaveTheFileAlone) {
  // The values exceed their limits by little or much: LONGHUBID has 9 characters against 8, the
  // phone number 21 against 20, and 70000 does not fit the 16-bit function field.
  struct Case {
    std::vector<std::string> params;
    std::string message;
  } cases[] = {
      {{}, "No system id given!"},
      {{"?"}, "Usage:"},
      {{"LONGHUBID"}, "System id longer than 8 characters: LONGHUBID"},
      {{"NODE7", "A-VERY-LONG-HUB-ID"}, "Connect id longer than 15 characters"},
      {{"NODE7", "HUB1", "1-800-555-0100-0100-1"}, "Phone number longer than 20 characters"},
      {{"NODE7", "HUB1", "555", "ZMODEM"}, "Protocol longer than 3 characters: ZMODEM"},
      {{"NODE7", "HUB1", "555", "Z", "70000"}, "Function number above 65535: 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::CurrentTempDir dir;
    dir.Write("NETMAIL.SYS", "old");
    FormCtlRun run = RunFormCtl(c.params);
    EXPECT_EQ(run.exit_code, kFormCtlFailure);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("FORMCTL SystemId [ConnectId"), std::string::npos);
    EXPECT_EQ(dir.Read("NETMAIL.SYS"), "old");
  }
}

TEST(FormCtlTest, WritesTheFileSystemNamesAndReportsAFailedWrite) {
  testing::CurrentTempDir dir;
  std::filesystem::create_directories(dir.File("qp"));
  // The value is a DOS path: the backslash separates directories and the new file gets its name in
  // capitals, while the existing directory qp keeps its case.
  FormCtlRun run = RunFormCtl({"HUB1"}, {"SYSTEM=qp\\event.sys"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(dir.Read("qp/EVENT.SYS").size(), SystemControl::kSize);

  // The directory does not exist, so the write fails.
  run = RunFormCtl({"HUB1"}, {"SYSTEM=" + dir.File("missing/NETMAIL.SYS")});
  EXPECT_EQ(run.exit_code, kFormCtlFailure);
  EXPECT_NE(run.output.find("\a\aError writing "), std::string::npos) << run.output;
}

}  // namespace
}  // namespace qp
