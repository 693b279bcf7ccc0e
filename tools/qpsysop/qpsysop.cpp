// qpsysop: the sysop's view of a hub, behind the front command's verbs
//   quillpost check [DIR]
//   quillpost calls [--call-log FILE]... [--log FILE]... [--since DATE] [--json]
//   quillpost report [--call-log FILE]... [--log FILE]... [--since DATE] -o FILE.html
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dosfs.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "qpsysop/call_history.h"
#include "qpsysop/hub_report.h"
#include "qpsysop/setup_check.h"

namespace {

constexpr const char* kUsage =
    "usage: qpsysop check [DIR]\n"
    "       qpsysop calls [--call-log FILE]... [--log FILE]... [--since DATE] [--json]\n"
    "       qpsysop report [--call-log FILE]... [--log FILE]... [--since DATE] -o FILE.html\n"
    "check: reads a Quillpost directory (the current one by default) as the programs\n"
    "  would and prints one line per finding, OK, WARN or FAIL, naming the file;\n"
    "  exit code 0 all well, 1 warnings, 2 failures.\n"
    "calls: the calls of qpmodem's call logs joined with AxleCall's activity logs\n"
    "  (NETMAIL.LOG of the current directory when no --log is given), then a\n"
    "  summary per node; --json: one JSON object per call. DATE: YYYY-MM-DD,\n"
    "  \"YYYY-MM-DD HH:MM\", today or yesterday.\n"
    "report: the same calls as one self-contained HTML page.\n";

// Kept apart from the codes 0, 1 and 2 that the verbs return, so a script can tell a mistyped
// command from a bad finding or an unreadable file.
constexpr int kBadUsage = 64;

// Returns the exit code so that a caller can end with "return Usage(...)". All of it goes to
// standard error, which keeps standard output free for the data of `calls`.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "qpsysop: %s\n%s", problem.c_str(), kUsage);
  return kBadUsage;
}

// Shared by `calls` and `report`: `json` can be set only by the first, `output` only by the
// second.
struct HistoryOptions {
  std::vector<std::string> call_logs;
  std::vector<std::string> hub_logs;
  std::string since;
  bool json = false;
  std::string output;
};

// Returns 0, or the exit code after the problem has been printed. `report` selects the verb's own
// options, so --json is refused for a report and -o for `calls`.
int ParseHistoryOptions(const std::vector<std::string>& args, bool report, HistoryOptions* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument whatever it looks like: "--log --json" reads a log named "--json".
    // With no argument left it returns false and leaves `i` alone, so the chain below falls
    // through to its last branch and names the incomplete option.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--call-log" && value(&v)) {
      o->call_logs.push_back(v);
    } else if (a == "--log" && value(&v)) {
      o->hub_logs.push_back(v);
    } else if (a == "--since" && value(&v)) {
      // A repeated --since replaces the earlier one, while repeated log options add up.
      o->since = v;
    } else if (!report && a == "--json") {
      o->json = true;
    } else if (report && (a == "-o" || a == "--output") && value(&v)) {
      o->output = v;
    } else {
      return Usage("unknown or incomplete option '" + a + "'");
    }
  }
  if (report && o->output.empty()) return Usage("report needs -o FILE.html");
  return 0;
}

// The calls of the logs, from `since` on. 0, or the exit code of a failure
// (said on standard error).
int LoadCalls(HistoryOptions& o, std::vector<qp::sysop::Call>* calls) {
  // With call logs given, the default activity log joins in only if it exists, so modem logs can
  // be read on their own. With no log given at all it is added even when absent, so that the read
  // below fails with its name. It is stored in `o`, and so Report lists it among its sources too.
  if (o.hub_logs.empty()) {
    const std::string log = qp::dosfs::ResolvePath("NETMAIL.LOG");
    if (access(log.c_str(), F_OK) == 0 || o.call_logs.empty()) o.hub_logs.push_back(log);
  }
  std::vector<qp::sysop::ModemCall> modem;
  for (const std::string& path : o.call_logs) {
    int skipped = 0;
    if (!qp::sysop::ReadCallLog(path, &modem, &skipped)) {
      std::fprintf(stderr, "qpsysop: call log %s: %s\n", path.c_str(), std::strerror(errno));
      return 2;
    }
    // Skipped lines are only a note on standard error; the calls that could be read are still
    // shown.
    if (skipped > 0) {
      std::fprintf(stderr, "qpsysop: call log %s: %d lines that are no call record skipped\n",
                   path.c_str(), skipped);
    }
  }
  // One list per activity log, at the same index as its path, whereas all call logs are read into
  // the single `modem` list.
  std::vector<std::vector<qp::sysop::HubCall>> hub(o.hub_logs.size());
  for (size_t i = 0; i < o.hub_logs.size(); ++i) {
    if (!qp::sysop::ReadHubLog(o.hub_logs[i], &hub[i])) {
      std::fprintf(stderr, "qpsysop: activity log %s: %s\n", o.hub_logs[i].c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  *calls = qp::sysop::JoinCalls(modem, hub);
  // Applied after the join, to the start of the joined call, so a call's two halves are not
  // separated by the limit. A call that starts exactly at `since` stays. A bad date is therefore
  // reported only after the logs have been read.
  if (!o.since.empty()) {
    time_t since = 0;
    if (!qp::sysop::ParseSince(o.since, std::time(nullptr), &since)) {
      return Usage("--since takes YYYY-MM-DD, \"YYYY-MM-DD HH:MM\", today or yesterday");
    }
    std::erase_if(*calls, [&](const qp::sysop::Call& c) { return c.start < since; });
  }
  return 0;
}

int Calls(const std::vector<std::string>& args) {
  HistoryOptions o;
  if (int rc = ParseHistoryOptions(args, false, &o)) return rc;
  std::vector<qp::sysop::Call> calls;
  if (int rc = LoadCalls(o, &calls)) return rc;
  const std::string text = o.json ? qp::sysop::CallsJson(calls) : qp::sysop::CallsText(calls);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int Report(const std::vector<std::string>& args) {
  HistoryOptions o;
  if (int rc = ParseHistoryOptions(args, true, &o)) return rc;
  std::vector<qp::sysop::Call> calls;
  if (int rc = LoadCalls(o, &calls)) return rc;
  const std::string page =
      qp::sysop::HubReportHtml(calls, {o.call_logs, o.hub_logs}, std::time(nullptr));
  // The page is written beside its target and then renamed over it. Being in the same directory,
  // the rename replaces the old page in one step, and a failed write leaves that page as it was.
  const std::string temp = o.output + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << page;
    // Closed before the test, because buffered data may reach the disk only here and a full disk
    // would show up no earlier.
    out.close();
    if (!out) {
      std::fprintf(stderr, "qpsysop: %s: %s\n", temp.c_str(), std::strerror(errno));
      std::remove(temp.c_str());
      return 2;
    }
  }
  if (std::rename(temp.c_str(), o.output.c_str()) != 0) {
    std::fprintf(stderr, "qpsysop: %s: %s\n", o.output.c_str(), std::strerror(errno));
    std::remove(temp.c_str());
    return 2;
  }
  // Counts connections rather than list entries, since one summary line of a call log stands for
  // several.
  std::printf("%s: %lld calls\n", o.output.c_str(),
              static_cast<long long>(qp::sysop::Connections(calls)));
  return 0;
}

int Check(int argc, char** argv, const std::vector<std::string>& args) {
  if (args.size() > 1) return Usage("check takes one directory at most");
  // Must come before the checks, which look names up in the current directory.
  if (!args.empty() && chdir(args[0].c_str()) != 0) {
    std::fprintf(stderr, "qpsysop: %s: %s\n", args[0].c_str(), std::strerror(errno));
    return 2;
  }
  // The programs' environment, but no screen of the host: what the library
  // code checked shows is kept as text (setup_check.cpp).
  static qp::Platform platform;
  // Static like the platform and the screen, because pointers to them are handed on and must stay
  // valid after this function returns. The renderer holds the address of `unread`, so that string
  // is declared first.
  static std::string unread;
  static qp::Screen screen(qp::MakePlainStringRenderer(&unread));
  platform.env = qp::Environment::FromHost();
  platform.args = qp::ProgramArgs::FromHost(argc, argv);
  platform.clock = &qp::HostClock();
  platform.screen = &screen;
  platform.keyboard = &qp::HostKeyboard();
  qp::SetCurrentPlatform(&platform);
  const std::vector<qp::sysop::Finding> findings = qp::sysop::CheckSetup(platform);
  // Indexed by the verdict's number, which must run OK, WARN, FAIL from 0 to 2; FormatFinding
  // depends on the same order.
  int counts[3] = {};
  for (const qp::sysop::Finding& f : findings) {
    std::printf("%s\n", qp::sysop::FormatFinding(f).c_str());
    ++counts[static_cast<int>(f.verdict)];
  }
  std::printf("%d OK, %d WARN, %d FAIL\n", counts[0], counts[1], counts[2]);
  return qp::sysop::CheckExitCode(findings);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("qpsysop %s\n", QP_VERSION);
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.empty()) return Usage("no verb given");
  const std::string verb = args[0];
  // The verb is removed so that each handler sees only its own arguments. Check also gets the full
  // argc and argv, from which it fills the platform's program arguments.
  args.erase(args.begin());
  if (verb == "check") return Check(argc, argv, args);
  if (verb == "calls") return Calls(args);
  if (verb == "report") return Report(args);
  return Usage("unknown verb '" + verb + "'");
}
