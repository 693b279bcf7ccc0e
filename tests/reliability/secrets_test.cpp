// The node's password appears only where the file formats keep it: in
// NETMAIL.SYS (written on an accepted call) and in the node's .NOD file. Every
// other output of an accepted call, a rejected call and a call whose
// NETMAIL.SYS cannot be written is searched for it, in any letter case: the
// hub's screen, NETMAIL.LOG, ERROR.ERR, every other file left behind, qpmodem's
// log, qpnode's output, and ShowCtl's and QueryCtl's dumps of NETMAIL.SYS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostile_harness.h"
#include "support/program_runner.h"

namespace qp::reliability {
namespace {

namespace fs = std::filesystem;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Files under `dir` whose contents hold `secret` in any letter case, apart
// from those the format stores it in.
std::vector<std::string> Leaks(const std::string& dir, const std::string& secret) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = Upper(entry.path().filename().string());
    if (name == "NETMAIL.SYS" || name.ends_with(".NOD")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (Upper(ss.str()).find(Upper(secret)) != std::string::npos) {
      found.push_back(fs::relative(entry.path(), dir).string());
    }
  }
  return found;
}

// ShowCtl and QueryCtl on the hub's NETMAIL.SYS, their output kept in the root.
void DumpControlFile(HubSite& site, const std::string& tag) {
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"showctl", {}}, {"queryctl", {"/P"}}, {"queryctl", {"/F"}}}) {
    e2e::RunOptions options;
    options.args = args;
    options.cwd = site.hub_dir();
    const e2e::RunResult r = e2e::Run(e2e::ProgramPath(program), options);
    std::ofstream(site.root() + "/" + tag + "." + program +
                  (args.empty() ? "" : args[0].substr(1)) + ".out")
        << r.out << r.err;
  }
}

TEST(SecretsTest, PasswordOnlyWhereTheFormatStoresIt) {
  const std::string password = HubSite::kNodePassword;
  const std::string guess = "Guess4711";
  HubSite site;
  ASSERT_FALSE(site.port().empty());

  {  // A rejected call (a wrong password, which must not show either), then
     // an accepted one on the same hub run: NETMAIL.SYS gets the password.
    auto hub = site.StartHub({"2"});
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(site.HonestNode({}, "NODE07", guess), 1);
    fs::rename(site.root() + "/qpnode.out", site.root() + "/rejected.qpnode");
    DumpControlFile(site, "rejected");
    EXPECT_EQ(site.HonestNode(), 0);
    EXPECT_EQ(hub->Wait(30000), 0);
    fs::rename(site.root() + "/axlecall.out", site.root() + "/calls.screen");
    DumpControlFile(site, "accepted");
    EXPECT_NE(Upper(site.Read("NETMAIL.SYS")).find(Upper(password)), std::string::npos);
  }
  {  // Accepted, but NETMAIL.SYS cannot be replaced: the error paths.
    auto hub = site.StartHub({"2"}, {"QP_FAULT=rename:1:5"});
    ASSERT_NE(hub, nullptr);
    (void)site.HonestNode();
    // The hub shows the failure and waits for the next call: end it.
    for (int i = 0; i < 500 && hub->Running(); ++i) {
      if (site.ReadRoot("axlecall.out").find("Error writing NETMAIL.SYS!") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(site.ReadRoot("axlecall.out").find("Error writing NETMAIL.SYS!"), std::string::npos);
    hub->Terminate();
    EXPECT_NE(hub->Wait(10000), 0);
    fs::rename(site.root() + "/axlecall.out", site.root() + "/failed.screen");
    DumpControlFile(site, "failed");
  }
  const std::string log = site.Log();
  EXPECT_NE(log.find("********"), std::string::npos) << "the log shows the mask";
  EXPECT_EQ(Leaks(site.root(), password), std::vector<std::string>{});
  EXPECT_EQ(Leaks(site.root(), guess), std::vector<std::string>{});
}

}  // namespace
}  // namespace qp::reliability
