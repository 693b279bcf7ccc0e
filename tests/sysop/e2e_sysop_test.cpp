// The sysop's view through the built programs: "qpsysop check" on a good hub
// directory and on a table of directories with one broken thing each,
// "qpsysop calls" on a known pair of logs, the front command's verbs, and the
// seven DOS programs' --help and --version.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace qp::e2e {
namespace {

std::string Cnf(const std::string& com_port = "1", const std::string& speed = "38400",
                const std::string& street = "1 Main Street",
                const std::string& version = "VERSION 1.8") {
  const std::vector<std::string> lines = {version,
                                          "Test Hub",
                                          "42",
                                          "Test Hub",
                                          "C:\\BBS",
                                          "C:\\BBS\\CONF.LST /TEXTFILE",
                                          com_port,
                                          speed,
                                          "ATZ",
                                          "NO",
                                          "JANE SYSOP",
                                          "(555)555-0100",
                                          "(555)555-0101",
                                          street,
                                          "Springfield",
                                          "IL",
                                          "62701",
                                          "-6",
                                          "; Node List Comment (60 chars max!)",
                                          "A hub for tests"};
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

// A listening Unix socket standing for a qpmodem line.
class FakeLine final {
 public:
  // Goes through socket, bind and listen but never accepts: a connecting client is held in the
  // listen backlog, which is enough for a probe that asks whether somebody listens. A failure does
  // not throw; it leaves ok() false, so a test must assert ok() before it relies on the line.
  explicit FakeLine(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed above and one byte is held back here, so the path stays
    // null-terminated even when it fills the field.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // bind refuses a path that already exists, so a leftover file of that name has to go first.
    unlink(path.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 4) == 0;
  }
  // Closes the socket but leaves its file on the disk. The case of a socket nobody listens on
  // depends on that, so an unlink here would turn it into the case of a path that does not exist.
  ~FakeLine() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A hub directory where everything fits: hub/ with the settings, c/ as drive C:
// with the conference list and one message base.
struct GoodHub {
  // Declared first because hub and env below are initialised from it; members are initialised in
  // the order of their declaration.
  TempDir dir;
  std::string hub = dir.File("hub");
  // The broken cases replace these entries by index: 0 is the drive mapping and 1 the COM port.
  // Keep that order and append new entries at the end.
  std::vector<std::string> env = {"QP_DRIVE_C=" + dir.File("c"), "QP_COM1=" + dir.File("line")};
  // Writes the files but opens no socket. QP_COM1 names a path where nothing exists yet, so a test
  // must also create a FakeLine on "line" before Check() can pass.
  GoodHub() {
    dir.Write("hub/NETMAIL.CNF", Cnf());
    // 500 bytes is the full record; the check fails a shorter file and merely warns when there is
    // none.
    dir.Write("hub/NETMAIL.SYS", std::string(500, '\0'));
    dir.Write("hub/NODE07.NOD", "SECRET\r\n");
    // The file holds a password and the check warns when others may read it, so the mode is set
    // here rather than left to the umask of whoever runs the tests.
    chmod(dir.File("hub/NODE07.NOD").c_str(), 0600);
    dir.Write("hub/PROTOCOL.DAT", "Z Zmodem\r\nG Ymodem-G\r\n");
    dir.Write("hub/_GLOBAL_.LOK", "Locked for every node\r\n5-9\r\n");
    dir.Write("hub/NODE07.LOK", "; NODE07 may run 6\r\nNODE07\r\n6\r\n");
    // The list gives a DOS path, which QP_DRIVE_C turns into c/BBS/GENERAL under the temporary
    // directory. The base and its .NDX index are both needed, since a conference without its index
    // draws a warning.
    dir.Write("c/BBS/CONF.LST", "GENERAL C:\\BBS\\GENERAL\r\n");
    dir.Write("c/BBS/GENERAL", "base");
    dir.Write("c/BBS/GENERAL.NDX", "index");
  }
  // Runs the built program on the hub with env as it stands at the time of the call, so changes
  // made to env beforehand take effect.
  RunResult Check(const std::vector<std::string>& more_env = {}) {
    RunOptions o;
    o.args = {"check", hub};
    o.env = env;
    o.env.insert(o.env.end(), more_env.begin(), more_env.end());
    return qp::e2e::Run(ProgramPath("qpsysop"), o);
  }
};

TEST(SetupCheck, AGoodHubPassesWithEveryFileNamed) {
  GoodHub good;
  FakeLine line(good.dir.File("line"));
  ASSERT_TRUE(line.ok());
  const RunResult r = good.Check();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The files are listed under their DOS names. The status is padded to five columns, so "OK" is
  // followed by three spaces and "WARN" by one. The " (" after the name keeps a longer name with
  // the same beginning from matching.
  for (const char* named : {"NETMAIL.CNF", "NETMAIL.SYS", "C:\\BBS\\CONF.LST", "NODE07.NOD",
                            "PROTOCOL.DAT", "_GLOBAL_.LOK", "NODE07.LOK", "COM1", "NETMAIL.LOG"}) {
    EXPECT_NE(r.out.find(std::string("OK   ") + named + " ("), std::string::npos) << named << r.out;
  }
  // Pins the whole shape of a finding once: status, DOS name, host path in brackets, then the
  // value line by number and title.
  EXPECT_NE(r.out.find("OK   NETMAIL.CNF (" + good.hub + "/NETMAIL.CNF): value line 7, Com Port"),
            std::string::npos)
      << r.out;
  // A warning would also raise the exit code to 1; this search puts the full output in the failure
  // message.
  EXPECT_EQ(r.out.find("\nWARN"), std::string::npos) << r.out;
}

// The exit code follows the worst finding: 1 when the fault is a WARN, 2 when it is a FAIL. A new
// case needs both its code and its status word to agree with that.
TEST(SetupCheck, FindsEachBrokenThing) {
  struct Case {
    const char* what;
    // Applied to a fresh good hub before the check runs; it may change the files, the environment
    // or both.
    std::function<void(GoodHub&)> breaks;
    int exit_code;
    // May contain %HUB% and %DIR%, since the temporary paths are not known until the case runs. A
    // short beginning such as "FAIL COM1" leaves the rest of the text free.
    const char* finding;  // the start of the line that must appear
  };
  const std::vector<Case> cases = {
      {"no NETMAIL.CNF", [](GoodHub& h) { unlink(h.dir.File("hub/NETMAIL.CNF").c_str()); }, 2,
       "FAIL NETMAIL.CNF"},
      {"wrong version line",
       [](GoodHub& h) { h.dir.Write("hub/NETMAIL.CNF", Cnf("1", "38400", "x", "V1.7")); }, 2,
       "FAIL NETMAIL.CNF (%HUB%/NETMAIL.CNF): value line 1"},
      {"COM port 7", [](GoodHub& h) { h.dir.Write("hub/NETMAIL.CNF", Cnf("7")); }, 2,
       "FAIL NETMAIL.CNF (%HUB%/NETMAIL.CNF): value line 7, Com Port: \"7\": Modem Communications "
       "Port out of range"},
      {"speed 1000", [](GoodHub& h) { h.dir.Write("hub/NETMAIL.CNF", Cnf("1", "1000")); }, 2,
       "FAIL NETMAIL.CNF (%HUB%/NETMAIL.CNF): value line 8"},
      {"blank street", [](GoodHub& h) { h.dir.Write("hub/NETMAIL.CNF", Cnf("1", "38400", "")); }, 1,
       "WARN NETMAIL.CNF (%HUB%/NETMAIL.CNF): value line 14, Street Address: blank"},
      {"NETMAIL.SYS cut short", [](GoodHub& h) { h.dir.Write("hub/NETMAIL.SYS", "short"); }, 2,
       "FAIL NETMAIL.SYS"},
      {"no NETMAIL.SYS yet", [](GoodHub& h) { unlink(h.dir.File("hub/NETMAIL.SYS").c_str()); }, 1,
       "WARN NETMAIL.SYS"},
      {"drive C: not mapped", [](GoodHub& h) { h.env[0] = "QP_DRIVE_Z=/nowhere"; }, 2,
       "FAIL C:\\BBS\\CONF.LST (/BBS/CONF.LST): conference file: its directory is not found "
       "(QP_DRIVE_C unset"},
      {"a conference without its base",
       [](GoodHub& h) { unlink(h.dir.File("c/BBS/GENERAL.NDX").c_str()); }, 1,
       "WARN C:\\BBS\\GENERAL (%DIR%/c/BBS/GENERAL): conference 1 \"GENERAL\": no index"},
      {"node file others may read",
       [](GoodHub& h) { chmod(h.dir.File("hub/NODE07.NOD").c_str(), 0644); }, 1,
       "WARN NODE07.NOD (%HUB%/NODE07.NOD): node NODE07: others may read its password (chmod 600"},
      {"node file without a password", [](GoodHub& h) { h.dir.Write("hub/NODE07.NOD", "\r\n"); }, 2,
       "FAIL NODE07.NOD"},
      {"node file the programs never see",
       [](GoodHub& h) {
         // The name has eleven characters before the dot where DOS allows eight, so the DOS
         // programs' search passes it by.
         h.dir.Write("hub/LONGNAME123.NOD", "SECRET\r\n");
         // Without this a warning about the file's mode could begin with the same words and
         // satisfy the case for the wrong reason.
         chmod(h.dir.File("hub/LONGNAME123.NOD").c_str(), 0600);
       },
       1, "WARN LONGNAME123.NOD"},
      {"no PROTOCOL.DAT", [](GoodHub& h) { unlink(h.dir.File("hub/PROTOCOL.DAT").c_str()); }, 1,
       "WARN PROTOCOL.DAT"},
      {"a lock file of no node", [](GoodHub& h) { h.dir.Write("hub/NODE99.LOK", "x\r\n1\r\n"); }, 1,
       "WARN NODE99.LOK (%HUB%/NODE99.LOK): no node NODE99"},
      {"a lock list outside 1-1024",
       [](GoodHub& h) { h.dir.Write("hub/_GLOBAL_.LOK", "x\r\n5-2000\r\n"); }, 1,
       "WARN _GLOBAL_.LOK"},
      {"QP_COM1 names nothing", [](GoodHub& h) { h.env[1] = "QP_COM1=" + h.dir.File("missing"); },
       2, "FAIL COM1 (%DIR%/missing): QP_COM1: No such file or directory"},
      {"QP_COM1 a socket no qpmodem listens on",
       [](GoodHub& h) {
         { FakeLine gone(h.dir.File("stale")); }  // closed, its socket file left behind
         // The path exists and is a socket, but nobody holds it open. That must be told apart from
         // a path that does not exist, the case before it.
         h.env[1] = "QP_COM1=" + h.dir.File("stale");
       },
       2, "FAIL COM1 (%DIR%/stale): QP_COM1: no qpmodem listens on this socket"},
      {"QP_COM1 a plain file",
       [](GoodHub& h) { h.env[1] = "QP_COM1=" + h.dir.File("hub/NETMAIL.CNF"); }, 2, "FAIL COM1"},
      {"the log's directory missing",
       [](GoodHub& h) { h.env.push_back("LOGFILE=" + h.dir.File("no/NET.LOG")); }, 2, "FAIL "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new hub for each case, so the damage of one cannot show up in the next. FakeLine is
    // declared after it and therefore closes before the directory is removed.
    GoodHub hub;
    FakeLine line(hub.dir.File("line"));
    ASSERT_TRUE(line.ok());
    c.breaks(hub);
    const RunResult r = hub.Check();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    std::string finding = c.finding;
    // Fills in the paths of this case's hub. The search starts again from the front after each
    // replacement and ends when the key is gone, which relies on the paths themselves not
    // containing %HUB% or %DIR%.
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"%HUB%", hub.hub}, {"%DIR%", hub.dir.path()}}) {
      for (size_t at; (at = finding.find(key)) != std::string::npos;)
        finding.replace(at, key.size(), value);
    }
    // The newline put before both strings ties the match to the start of a line, the first line of
    // the output included. "WARN PROTOCOL.DAT" in the middle of another finding does not count.
    EXPECT_NE(("\n" + r.out).find("\n" + finding), std::string::npos) << finding << "\n" << r.out;
    // One finding per line, each naming its file.
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
      // Lines with another beginning, such as a heading or a total, are passed over.
      if (l.rfind("OK", 0) == 0 || l.rfind("WARN", 0) == 0 || l.rfind("FAIL", 0) == 0) {
        EXPECT_NE(l.find(": "), std::string::npos) << l;
      }
    }
  }
}

TEST(SetupCheck, ThroughTheFrontCommand) {
  GoodHub good;
  FakeLine line(good.dir.File("line"));
  RunOptions o;
  o.args = {"check", good.hub};
  o.env = good.env;
  // The script lies in the source tree while the programs are in the build tree, so it is told
  // where to look: the parent of the directory that holds the binaries.
  o.env.push_back(std::string("QP_BUILD_DIR=") + QP_BIN_DIR + "/..");
  // The qualified name is needed in a test body: a plain Run would find the member function of
  // that name in gtest's Test class first.
  const RunResult r = qp::e2e::Run(std::string(QP_SOURCE_DIR) + "/scripts/quillpost", o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("OK   NODE07.NOD"), std::string::npos) << r.out;
}

// The call log holds the modem's summary lines (one for the rest of a flood
// from an address in a minute, with "count" and "last") and the ends its
// limits make; every total counts connections.
TEST(CallHistory, CallsJoinsTheModemsAndTheHubsLogs) {
  TempDir dir;
  // Makes one JSON line of the call log. line, seconds and bytes go in as raw JSON, so a string
  // value must bring its own quotes and null stays a bare null. bytes is a ready pair of fields,
  // and summary, if given, starts with its comma.
  auto line = [](const std::string& start, const std::string& peer, const char* line,
                 const char* outcome, const char* seconds, const char* bytes, const char* ended_by,
                 const std::string& summary = "") {
    return "{\"start\":\"2027-01-03T" + start + "Z\",\"peer\":\"" + peer + "\",\"line\":" + line +
           ",\"outcome\":\"" + outcome + "\",\"seconds\":" + seconds + "," + bytes +
           ",\"ended_by\":\"" + ended_by + "\"" + summary + "}\n";
  };
  const char* hub = "\"/run/quillpost/hub/line\"";
  const char* none = "\"bytes_from_caller\":0,\"bytes_to_caller\":0";
  dir.Write("calls.jsonl",
            line("10:48:30", "192.0.2.7:40512", hub, "answered", "9.5",
                 "\"bytes_from_caller\":105,\"bytes_to_caller\":396", "caller") +
                line("10:49:00", "198.51.100.9:1000", "null", "limited", "0",
                     "\"bytes_from_caller\":0,\"bytes_to_caller\":6", "modem") +
                line("10:49:01", "198.51.100.9", "null", "limited", "0.000",
                     "\"bytes_from_caller\":0,\"bytes_to_caller\":222", "modem",
                     ",\"count\":37,\"last\":\"2027-01-03T10:49:58Z\"") +
                line("10:50:00", "2001:db8:0:1::/64", "null", "busy", "0.000", none, "modem",
                     ",\"count\":5,\"last\":\"2027-01-03T10:50:30Z\"") +
                line("10:51:00", "203.0.113.4", "null", "caller-left", "0.000", none, "caller",
                     ",\"count\":1234,\"last\":\"2027-01-03T10:51:59Z\"") +
                line("10:52:00", "192.0.2.8:5000", hub, "unanswered", "120", none, "no-program") +
                line("10:55:00", "192.0.2.7:40600", hub, "answered", "61",
                     "\"bytes_from_caller\":40,\"bytes_to_caller\":300", "idle-limit") +
                line("11:10:00", "192.0.2.9:1", hub, "answered", "3600",
                     "\"bytes_from_caller\":7,\"bytes_to_caller\":9", "call-limit"));
  // Makes the hub's record of one answered call. No caller address appears in it, so a call can be
  // matched to the modem's line just by time: 10:48:33 here belongs to the call that began at
  // 10:48:30, and 10:55:02 to the one at 10:55:00.
  auto answered = [](const char* time, const char* then) {
    return std::string("     Phone answered: ") + time +
           " 01-03-27\r\n     SystemID: \"NODE07\"\r\n" +
           "     SystemId and Password are correct!\r\n" + then;
  };
  // Two answered calls against three in the modem's log: the one at 11:10 has no counterpart here,
  // so it keeps the modem's word "answered" and a node of "-".
  dir.Write(
      "NETMAIL.LOG",
      std::string(78, '*') +
          "\r\nAxleCall - Hub Communications - Quillpost Mail Network Software V1.8\r\n" +
          std::string(59, ' ') + "[01-03-27 10:48:20]\r\n" +
          answered("10:48:33",
                   "     Packet ACK'ed by Remote\r\n     Node Identification Validated!\r\n") +
          answered("10:55:02", "     Carrier lost.\r\n"));
  RunOptions o;
  // No argument names NETMAIL.LOG, so the working directory is what leads the program to it.
  o.cwd = dir.path();
  // The modem's times are in UTC and the hub's log has no zone. Fixing the zone to UTC makes them
  // comparable wherever the tests run.
  o.env = {"TZ=UTC0"};
  o.args = {"calls", "--call-log", "calls.jsonl"};
  RunResult r = qp::e2e::Run(ProgramPath("qpsysop"), o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The totals weigh a summary line by its count: 1+1+37+5+1234+1+1+1 = 1281 calls. Turned away
  // are the limited and busy ones, 1+37+5 = 43; the others are 1234 callers who left, one
  // unanswered and one with no hub record, 1236. The remaining two are NODE07's. A text too wide
  // for its column ends in "~", and 9.5 seconds is shown as 10.
  EXPECT_NE(r.out.find(
                "01-03 10:48 hub    192.0.2.7       NODE07   accepted          10     105     396\n"
                "01-03 10:49 -      198.51.100.9    -        limited            0       0       6\n"
                "01-03 10:49 -      198.51.100.9    -        limited x37        0       0     222\n"
                "01-03 10:50 -      2001:db8:0:1::~ -        busy x5            0       0       0\n"
                "01-03 10:51 -      203.0.113.4     -        caller-~ x1234     0       0       0\n"
                "01-03 10:52 hub    192.0.2.8       -        unanswered       120       0       0\n"
                "            rang a line no program had open\n"
                "01-03 10:55 hub    192.0.2.7       NODE07   dropped           61      40     300\n"
                "            hung up by the idle limit: no byte either way for too long\n"
                "01-03 11:10 hub    192.0.2.9       -        answered        3600       7       9\n"
                "            hung up by the call limit: the call lasted too long\n"
                "\n1281 calls from 1 node; 43 turned away by the modem, 1236 others\n"),
            std::string::npos)
      << r.out;
  // Two calls from the node, one of them accepted and one dropped.
  EXPECT_NE(r.out.find("NODE07       2    1  dropped 1"), std::string::npos) << r.out;
  std::istringstream lines(r.out);
  // The table has to fit a screen of 80 columns, the long addresses and counts included.
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 80u) << l;
  // The bound is inclusive: the call at 10:49:00 stays and the one at 10:48:30 goes, which leaves
  // seven of the eight lines.
  o.args = {"calls", "--call-log", "calls.jsonl", "--json", "--since", "2027-01-03 10:49"};
  r = qp::e2e::Run(ProgramPath("qpsysop"), o);
  std::istringstream json(r.out);
  std::vector<std::string> rows;
  for (std::string l; std::getline(json, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 7u) << r.out;
  // An ordinary line gets the fields of a summary too, with count 1 and last equal to start, so a
  // reader of the JSON needs no special case. The port is cut from the peer.
  EXPECT_EQ(rows[0],
            "{\"start\":\"2027-01-03T10:49:00Z\",\"line\":null,\"peer\":\"198.51.100.9\","
            "\"node\":null,\"outcome\":\"limited\",\"hub_code\":null,\"seconds\":0.0,"
            "\"bytes_from_caller\":0,\"bytes_to_caller\":6,\"ended_by\":\"modem\",\"count\":1,"
            "\"last\":\"2027-01-03T10:49:00Z\"}");
  EXPECT_EQ(rows[1],
            "{\"start\":\"2027-01-03T10:49:01Z\",\"line\":null,\"peer\":\"198.51.100.9\","
            "\"node\":null,\"outcome\":\"limited\",\"hub_code\":null,\"seconds\":0.0,"
            "\"bytes_from_caller\":0,\"bytes_to_caller\":222,\"ended_by\":\"modem\",\"count\":37,"
            "\"last\":\"2027-01-03T10:49:58Z\"}");
  // JSON carries the peer in full where the table shortened it to 15 characters.
  EXPECT_NE(rows[2].find("\"peer\":\"2001:db8:0:1::/64\""), std::string::npos) << rows[2];
  // Row 5 is the 10:55 call. The node and the outcome come from the hub's log, while ended_by
  // comes from the modem's.
  EXPECT_NE(rows[5].find("\"node\":\"NODE07\",\"outcome\":\"dropped\",\"hub_code\":null"),
            std::string::npos)
      << rows[5];
  EXPECT_NE(rows[5].find("\"ended_by\":\"idle-limit\",\"count\":1,"), std::string::npos) << rows[5];
  o.args = {"calls", "--since", "last week"};
  // 64 is EX_USAGE of sysexits.h: a time that cannot be parsed is an error of the command line,
  // not an empty result.
  EXPECT_EQ(qp::e2e::Run(ProgramPath("qpsysop"), o).exit_code, 64);
}

// The seven DOS programs take a lone --help or --version before anything
// else: nothing is read or written, not even by PruneDup, which would read
// "--help" as NumberToKeep 0 and empty its database.
TEST(DosPrograms, AnswerALoneHelpOrVersionWithoutTouchingAFile) {
  for (const char* program :
       {"axlecall", "update", "peekpost", "queryctl", "showctl", "install", "prunedup"}) {
    SCOPED_TRACE(program);
    TempDir dir;
    // Contents to be compared after both runs; a program that went on to its normal work could
    // change or empty them.
    dir.Write("CRC.DAT", "records");
    dir.Write("CRC.IX", "index");
    RunOptions o;
    o.cwd = dir.path();
    o.args = {"--help"};
    RunResult r = qp::e2e::Run(ProgramPath(program), o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // rfind with position 0 tests for a prefix, so the usage line must be the very first output.
    EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(std::string("quillpost-") + program + "(1)"), std::string::npos);
    o.args = {"--version"};
    r = qp::e2e::Run(ProgramPath(program), o);
    EXPECT_EQ(r.exit_code, 0);
    // Compared whole, so a banner or any other extra text fails the test.
    EXPECT_EQ(r.out, std::string(program) + " " + QP_VERSION + "\n");
    EXPECT_EQ(dir.Read("CRC.DAT"), "records");
    EXPECT_EQ(dir.Read("CRC.IX"), "index");
    // Looked for after both runs, so neither switch may have created one of them.
    for (const char* made :
         {"NETMAIL.LOG", "ERROR.ERR", "CRC.BAK", "MESSAGES.OUT", "NETMAIL.SYS"}) {
      EXPECT_FALSE(dir.Exists(made)) << made;
    }
  }
}

}  // namespace
}  // namespace qp::e2e

namespace qp::e2e {
namespace {

// A failure to open or write a file names the program, the file, its host
// path and the system's reason on standard error; the programs' own texts and
// exit codes stay as they were.
TEST(Diagnostics, FailuresNameTheHostFileAndTheReason) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    // Searched for in standard output, apart from the diagnostic, which must come on standard
    // error.
    const char* screen_text;  // the program's own message, unchanged
    int exit_code;
    const char* said;  // on standard error, %DIR% the directory
  };
  const std::vector<Case> cases = {
      {"update",
       {},
       "Error Reading NETMAIL.CNF file!",
       99,
       "update: NETMAIL.CNF (%DIR%/NETMAIL.CNF): No such file or directory\n"},
      {"peekpost",
       {"NOSUCH.PKT"},
       "Error opening message packet/base!",
       99,
       "peekpost: NOSUCH.PKT (%DIR%/NOSUCH.PKT): No such file or directory\n"},
      {"prunedup",
       {"20000"},
       "DOS ERROR: File not found",
       2,
       "prunedup: CRC.DAT (%DIR%/CRC.DAT): No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Left empty on purpose: the first file a program needs is absent, and that gives each case
    // its failure.
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path();
    o.args = c.args;
    const RunResult r = qp::e2e::Run(ProgramPath(c.program), o);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.screen_text), std::string::npos) << r.out;
    std::string said = c.said;
    // 5 is the length of "%DIR%". A case without the placeholder would make replace throw, because
    // find then returns npos.
    said.replace(said.find("%DIR%"), 5, dir.path());
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qp::e2e

namespace qp::e2e {
namespace {

// The front command in the source tree takes its version from the project.
TEST(FrontCommandVersion, TheSourceTreesFrontCommandSaysTheProjectVersion) {
  RunOptions o;
  o.args = {"--version"};
  const RunResult r = qp::e2e::Run(std::string(QP_SOURCE_DIR) + "/scripts/quillpost", o);
  EXPECT_EQ(r.exit_code, 0);
  // The whole output is compared, so the script must print the same version the programs were
  // built with.
  EXPECT_EQ(r.out, std::string("quillpost ") + QP_VERSION + "\n");
}

}  // namespace
}  // namespace qp::e2e
