// Whole hub calls on loopback: qpmodem as the hub's modem, axlecall on COM1
// (the modem's line socket) and qpnode calling over TCP, in a temp directory
// holding the sample hub files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

class HubCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(QP_SOURCE_DIR) + "/samples/axlecall")) {
      if (entry.path().extension() != ".sh") {
        std::filesystem::copy_file(entry.path(), dir_.File(entry.path().filename()));
      }
    }
    line_ = dir_.File("modem.line");
  }

  void StartModem(bool auto_answer) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--line", line_};
    if (auto_answer) args.push_back("--auto-answer");
    modem_ = std::make_unique<Background>(ProgramPath("qpmodem"), args, std::vector<std::string>{},
                                          dir_.path(), dir_.File("qpmodem.log"));
    // "qpmodem: listening on 127.0.0.1:PORT, line PATH"
    const std::string kListening = "listening on 127.0.0.1:";
    ASSERT_TRUE(WaitUntil([&] { return ModemLogged(", line "); }, 5000)) << modem_->Output();
    const std::string log = dir_.Read("qpmodem.log");
    const size_t at = log.find(kListening) + kListening.size();
    port_ = log.substr(at, log.find(',', at) - at);
  }

  std::unique_ptr<Background> StartHub(std::vector<std::string> args) {
    return std::make_unique<Background>(ProgramPath("axlecall"), args,
                                        std::vector<std::string>{"QP_COM1=" + line_}, dir_.path(),
                                        dir_.File("axlecall.out"));
  }

  std::unique_ptr<Background> StartNode(std::vector<std::string> extra,
                                        const std::string& password = "trustno1") {
    std::vector<std::string> args = {"127.0.0.1:" + port_, "--id", "NODE07", "--archive", "ZIP"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Background>(ProgramPath("qpnode"), args,
                                        std::vector<std::string>{"QPNODE_PASSWORD=" + password},
                                        dir_.path(), dir_.File("qpnode.out"));
  }

  // Under /CD: the modem has answered the node's call before the hub starts.
  void CallAnsweredByTheModem(std::vector<std::string> node_args, int* node_code, int* hub_code,
                              const std::string& password = "trustno1") {
    StartModem(true);
    node_args.insert(node_args.end(), {"--signon-wait", "0"});
    auto node = StartNode(node_args, password);
    ASSERT_TRUE(WaitUntil([&] { return ModemLogged("connected with"); }, 5000))
        << dir_.Read("qpmodem.log");
    auto hub = StartHub({"/CD"});
    *hub_code = hub->Wait(40000);
    *node_code = node->Wait(40000);
  }

  // Everything the three programs said, for a failure message.
  std::string Outputs() {
    return "--- axlecall\n" + dir_.Read("axlecall.out") + "--- qpnode\n" + dir_.Read("qpnode.out") +
           "--- qpmodem\n" + dir_.Read("qpmodem.log");
  }
  bool ModemLogged(const std::string& text) {
    return dir_.Read("qpmodem.log").find(text) != std::string::npos;
  }
  std::string Log() { return dir_.Read("NETMAIL.LOG"); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

  TempDir dir_;
  std::string line_;
  std::string port_;
  std::unique_ptr<Background> modem_;
};

TEST_F(HubCallTest, AcceptedCallIsRecordedAndTheLineStaysUp) {
  StartModem(false);
  auto hub = StartHub({"2"});
  ASSERT_TRUE(WaitUntil([&] { return Logged("Waiting for a call..."); }, 10000))
      << dir_.Read("axlecall.out");
  auto node = StartNode({"--protocol", "G", "--hold", "2"});
  const int hub_code = hub->Wait(40000);
  const int node_code = node->Wait(40000);
  const std::string node_out = node->Output();
  EXPECT_EQ(hub_code, 0) << Outputs();
  EXPECT_EQ(node_code, 0) << Outputs();
  EXPECT_NE(node_out.find("Return code   : 0 (accepted)"), std::string::npos);
  EXPECT_NE(node_out.find("Protocol      : G"), std::string::npos);
  EXPECT_NE(node_out.find("the line is still up"), std::string::npos);

  const std::string sys = dir_.Read("NETMAIL.SYS");
  ASSERT_EQ(sys.size(), 500u);
  EXPECT_EQ(sys.substr(9, 7), std::string("\x06NODE07", 7));
  EXPECT_EQ(sys.substr(150, 2), "\x01G");
  EXPECT_TRUE(Logged("Node Identification Validated!"));
  EXPECT_FALSE(Logged("trustno1"));
  EXPECT_EQ(dir_.Read("axlecall.out").find("trustno1"), std::string::npos);
}

TEST_F(HubCallTest, WrongPasswordIsAnsweredWithCodeOne) {
  int node_code = -1, hub_code = -1;
  CallAnsweredByTheModem({}, &node_code, &hub_code, "guess");
  EXPECT_EQ(hub_code, 99) << Outputs();
  EXPECT_EQ(node_code, 1) << Outputs();
  EXPECT_TRUE(Logged("SystemId or Password Incorrect!!!"));
  EXPECT_TRUE(Logged("ERROR: Node Identification Rejected!"));
  EXPECT_FALSE(Logged("guess"));
  EXPECT_EQ(dir_.Read("NETMAIL.SYS").substr(9, 1), std::string(1, '\0'));  // not written
}

TEST_F(HubCallTest, LockedFunctionIsAnsweredWithCodeThree) {
  int node_code = -1, hub_code = -1;
  CallAnsweredByTheModem({"--function", "5"}, &node_code, &hub_code);
  EXPECT_EQ(hub_code, 99) << Outputs();
  EXPECT_EQ(node_code, 3) << Outputs();
  EXPECT_TRUE(Logged("External Function Requested: 5"));
  EXPECT_TRUE(Logged("External Function Request: REJECTED"));
}

TEST_F(HubCallTest, UnderCdACallTheModemAnsweredIsTakenOver) {
  int node_code = -1, hub_code = -1;
  CallAnsweredByTheModem({"--function", "6", "--hold", "2"}, &node_code, &hub_code);
  EXPECT_EQ(hub_code, 0) << Outputs();
  EXPECT_EQ(node_code, 0) << Outputs();
  EXPECT_NE(dir_.Read("qpnode.out").find("the line is still up"), std::string::npos);
  EXPECT_TRUE(Logged("Connected!"));
  EXPECT_TRUE(Logged("External Function Request: ACCEPTED"));  // NODE07.LOK frees 6
  const std::string sys = dir_.Read("NETMAIL.SYS");
  ASSERT_EQ(sys.size(), 500u);
  EXPECT_EQ(static_cast<uint8_t>(sys[158]), 6);
}

}  // namespace
}  // namespace qp::e2e
