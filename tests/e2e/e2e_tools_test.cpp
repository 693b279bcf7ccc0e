// The project's own tools answer --help (usage on standard output) and
// --version (name and project version) with exit code 0, without doing
// anything else.
#include <gtest/gtest.h>

#include <string>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

TEST(ToolsE2E, EveryToolAnswersHelpAndVersion) {
  for (const char* tool : {"qpnode", "qpline", "formctl", "crcgen", "crccheck"}) {
    SCOPED_TRACE(tool);
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    o.args = {"--help"};
    RunResult r = qp::e2e::Run(ProgramPath(tool), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("usage: "), std::string::npos) << r.out;
    o.args = {"--version"};
    r = qp::e2e::Run(ProgramPath(tool), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(tool) + " " + QP_VERSION + "\n");
    EXPECT_FALSE(dir.Exists("NETMAIL.SYS")) << "asking formctl for help writes nothing";
    EXPECT_FALSE(dir.Exists("CRC.DAT"));
  }
}

}  // namespace
}  // namespace qp::e2e
