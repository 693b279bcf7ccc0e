// The settings check of a Quillpost directory ("quillpost check [DIR]"): reads
// it as the programs would and says, one finding per line, whether
// NETMAIL.CNF, NETMAIL.SYS, the conference list and its message bases, the
// node files, PROTOCOL.DAT, the lock files, the COM port and the log's
// directory fit together. Each finding names the file (DOS name and host path).
#pragma once

#include <string>
#include <vector>

namespace qp {

struct Platform;

namespace sysop {

enum class Verdict { kOk, kWarn, kFail };

struct Finding {
  Verdict verdict = Verdict::kOk;
  std::string file;       // the DOS name, as the programs use it ("NETMAIL.CNF")
  std::string host_path;  // where it is on this host; "" when it is not a file
  std::string text;
};

// Checks the current directory. `platform` is the running tool's, its
// environment the programs' (CONFIG, SYSTEM, LOGFILE, QP_DRIVE_x, QP_COMn).
std::vector<Finding> CheckSetup(Platform& platform);

// "OK   NETMAIL.CNF (/srv/qp/NETMAIL.CNF): line 7, Com Port: 1".
std::string FormatFinding(const Finding& finding);

// 0 all OK, 1 a warning at worst, 2 a failure.
int CheckExitCode(const std::vector<Finding>& findings);

}  // namespace sysop
}  // namespace qp
