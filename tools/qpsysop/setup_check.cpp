/*
 * Examines the hub setup in the current directory and turns what it sees into a list of findings,
 * each with a verdict, a file and a text. CheckSetup runs the checks in a fixed order, and they
 * all add to one shared collector, so the list keeps that order. The configuration comes first
 * because its settings are needed for the conference and COM port checks, which are left out when
 * it does not load; the other checks run regardless. Library code that may show messages or end
 * the program runs under RunProgram with the platform's screen swapped, so its words become the
 * text of a finding.
 */
#include "qpsysop/setup_check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/function_locks.h"
#include "common/config.h"
#include "common/control_file.h"
#include "common/dos_names.h"
#include "common/text_util.h"
#include "platform/coding.h"
#include "platform/dosfs.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "platform/screen.h"
#include "platform/serial/host_port_io.h"
#include "msgbase/conference_table.h"

namespace qp::sysop {
namespace {

// What each value line of NETMAIL.CNF holds, in file order.
constexpr const char* kValueLines[] = {"Version",
                                       "System Name",
                                       "Node Address",
                                       "Message Tag Comment",
                                       "BBS Directory",
                                       "Conference File",
                                       "Com Port",
                                       "Maximum BPS open rate",
                                       "Modem Init String",
                                       "Echo Private Mail",
                                       "Sysop Name",
                                       "Voice Phone Number",
                                       "Data Phone Number",
                                       "Street Address",
                                       "City",
                                       "State",
                                       "ZipCode",
                                       "GMT Factor",
                                       "Node List Comment"};
// Taken from the table, so a label added or removed changes how many lines are read and reported.
// Index i is value line i + 1, and the line numbers tested in CheckConfig depend on that.
constexpr int kValueLineCount = sizeof kValueLines / sizeof kValueLines[0];

// Collects findings in the order they are added. Add works out the host path from a DOS name,
// while AddAt takes a path the caller already has.
class Findings final {
 public:
  void Add(Verdict verdict, std::string_view file, std::string text) {
    list_.push_back({verdict, std::string(file), HostPathOf(file), std::move(text)});
  }
  // A finding about something that is not a file (the COM port's device).
  void AddAt(Verdict verdict, std::string_view file, std::string host_path, std::string text) {
    list_.push_back({verdict, std::string(file), std::move(host_path), std::move(text)});
  }
  // Moves the list out, so it is called once, after the last check.
  std::vector<Finding> Take() { return std::move(list_); }

 private:
  // Puts the current directory in front of a relative result, so that a finding names a full path:
  // with /srv/hub current, "A.NOD" becomes "/srv/hub/A.NOD". An empty result stays empty, and
  // FormatFinding then prints no path.
  static std::string HostPathOf(std::string_view dos_path) {
    std::string host = dosfs::ResolvePath(dos_path);
    if (!host.empty() && host[0] != '/') host = dosfs::HostCurrentDir() + "/" + host;
    return host;
  }
  std::vector<Finding> list_;
};

// Screen output of the library code a check runs (the strict reader's
// messages), kept as text instead of being drawn.
class CapturedScreen final {
 public:
  // The old pointers are saved in the initialiser list, before the body replaces them. The
  // platform must outlive this object.
  explicit CapturedScreen(Platform& platform)
      : platform_(platform), saved_screen_(platform.screen), saved_clock_(platform.clock) {
    platform.screen = &screen_;
    platform.clock = &clock_;  // the reader's 3-second pause after a warning is not waited
  }
  // Puts screen and clock back however the scope is left, so later code does not draw on a screen
  // that is gone.
  ~CapturedScreen() {
    platform_.screen = saved_screen_;
    platform_.clock = saved_clock_;
  }
  // A copy would restore the platform a second time, and its screen would still write to the text
  // of the original.
  CapturedScreen(const CapturedScreen&) = delete;
  CapturedScreen& operator=(const CapturedScreen&) = delete;

  // What was shown, lines joined with " / ", BEL characters left out.
  std::string Said() {
    std::string said;
    std::string line;
    // The added newline ends a last line that has none, so it is not lost. Empty lines are
    // dropped: "One\a\r\n\nTwo" gives "One / Two".
    for (char c : text_ + "\n") {
      if (c == '\a' || c == '\r') continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (!line.empty()) said += (said.empty() ? "" : " / ") + line;
      line.clear();
    }
    return said;
  }

 private:
  Platform& platform_;
  Screen* saved_screen_;
  Clock* saved_clock_;
  // Declared before `screen_`, whose renderer is given its address: members are built in this
  // order and destroyed in reverse.
  std::string text_;
  Screen screen_{MakePlainStringRenderer(&text_)};
  FakeClock clock_;
};

// The value lines of NETMAIL.CNF as every program reads them, up to 19.
std::vector<std::string> ValueLines(const std::string& name) {
  std::vector<std::string> values;
  auto file = dosfs::File::Open(name, dosfs::OpenMode::kReadOnly);
  // A file that cannot be opened gives an empty list, not an error; CheckConfig has already dealt
  // with the result of loading it.
  if (!file.ok()) return values;
  dosfs::TextReader reader(&file.value());
  // A short file ends the loop early, so the list may hold fewer than 19 values and callers must
  // check the index.
  while (static_cast<int>(values.size()) < kValueLineCount && !reader.eof() &&
         reader.error() == 0) {
    values.push_back(ReadConfigLine(reader));
  }
  (void)file->Close();
  return values;
}

std::string Quoted(std::string_view text) { return "\"" + PrintableText(text) + "\""; }

// The wording follows the DOS error numbers that the dosfs calls return; one without its own text
// is shown as a number.
std::string Reason(int dos_error) {
  switch (dos_error) {
    case dosfs::kFileNotFound:
      return "not found";
    case dosfs::kPathNotFound:
      return "its directory is not found";
    case dosfs::kAccessDenied:
      return "access denied (or not a regular file)";
    default:
      return "DOS error " + std::to_string(dos_error);
  }
}

// A DOS path with a drive letter: where the drive mapping puts it.
std::string DriveNote(const Environment& env, std::string_view dos_path) {
  // A path without a drive letter gives an empty note, so callers can append the result without
  // asking. For "c:\bbs" the variable looked up is QP_DRIVE_C.
  if (dos_path.size() < 2 || dos_path[1] != ':') return {};
  const char drive = static_cast<char>(UpperCase(std::string(1, dos_path[0]))[0]);
  const std::string var = std::string("QP_DRIVE_") + drive;
  if (env.Get(var)) return " (" + var + "=" + *env.Get(var) + ")";
  return std::string(" (") + var + " unset: drive " + drive + ": is the host's root)";
}

// NETMAIL.CNF through the strict reader; the settings when it passed.
std::optional<NetmailConfig> CheckConfig(Platform& platform, Findings& out) {
  const std::string name = ConfigFileName();
  NetmailConfig config;
  int rc = 0;
  int exit_code = 0;
  std::string said;
  {
    // The inner scope puts the real screen and clock back before the findings are made. Said() has
    // to be called inside it, while the captured text still exists.
    CapturedScreen screen(platform);
    // Two results come out of this. `rc` is the DOS error that the reader returned; `exit_code` is
    // not 0 when the reader ended the program itself, since the lambda returns 0. In the second
    // case `rc` was never assigned.
    exit_code = RunProgram([&] {
      rc = LoadNetmailConfig(&config);
      return 0;
    });
    said = screen.Said();
  }
  if (exit_code == 0 && rc != 0) {
    out.Add(Verdict::kFail, name, "cannot be read: " + Reason(rc));
    return std::nullopt;
  }
  // Which line the strict reader stopped at, from its message.
  int fatal_line = 0;
  // The reader gives no line number, so its message is searched for known phrases; a change of
  // wording there must be followed here. An unknown message is put on the last line, 19. A value
  // of 0 matches no line, as lines count from 1.
  if (exit_code != 0) {
    fatal_line = said.find("Incompatible version") != std::string::npos ? 1
                 : said.find("Port out of range") != std::string::npos  ? 7
                 : said.find("BPS rate") != std::string::npos           ? 8
                                                                        : kValueLineCount;
  }
  // Read a second time, line by line, because the findings quote each value as it stands in the
  // file, also when the strict reader gave up and left no usable settings.
  const std::vector<std::string> values = ValueLines(name);
  for (int i = 0; i < kValueLineCount; ++i) {
    const int line = i + 1;
    const std::string value = i < static_cast<int>(values.size()) ? values[i] : std::string();
    const std::string where = "value line " + std::to_string(line) + ", " + kValueLines[i] + ": ";
    if (line == fatal_line) {
      out.Add(Verdict::kFail, name, where + Quoted(value) + ": " + said);
      break;
    }
    const bool must_not_be_blank = line >= 12 && line <= 16;
    if (must_not_be_blank && value.empty()) {
      out.Add(Verdict::kWarn, name, where + "blank (the programs say: " + said + ")");
      continue;
    }
    std::string text = where + Quoted(value);
    if (line == 5 || line == 6) text += DriveNote(platform.env, value);
    if (line == 5 && !value.empty() && !dosfs::IsDirectory(value)) {
      out.Add(Verdict::kWarn, name,
              text + ": no such directory (" + dosfs::ResolvePath(value) + ")");
      continue;
    }
    out.Add(Verdict::kOk, name, text);
  }
  // The findings up to the fatal line are kept, but without settings CheckSetup leaves out the
  // checks that need them.
  if (exit_code != 0) return std::nullopt;
  return config;
}

void CheckControlFile(Findings& out) {
  const std::string name = DetermineControlFileName();
  auto size = dosfs::FileSize(name);
  if (!size.ok()) {
    // A missing file is only a warning, because the mail event creates it later. Other errors,
    // such as denied access, are failures.
    out.Add(size.error() == dosfs::kFileNotFound ? Verdict::kWarn : Verdict::kFail, name,
            Reason(size.error()) + " (the mail event's FORMCTL makes it before AXLECALL runs)");
    return;
  }
  SystemControl record;
  // The size is tested first, so a file shorter than one record is never handed to
  // LoadSystemControl.
  if (size.value() < static_cast<int64_t>(SystemControl::kSize) || !LoadSystemControl(&record)) {
    out.Add(Verdict::kFail, name,
            std::to_string(size.value()) + " bytes: shorter than a record of " +
                std::to_string(SystemControl::kSize));
    return;
  }
  out.Add(Verdict::kOk, name,
          "system " + Quoted(record.SystemId()) + ", last call " + Quoted(record.ConnectId()));
}

void CheckConferences(Platform& platform, const NetmailConfig& config, Findings& out) {
  const std::string& list = config.ConferenceFile;
  if (list.empty()) {
    out.Add(Verdict::kFail, "NETMAIL.CNF", "value line 6 names no conference file");
    return;
  }
  auto size = dosfs::FileSize(list);
  if (!size.ok()) {
    out.Add(Verdict::kFail, list,
            "conference file: " + Reason(size.error()) + DriveNote(platform.env, list));
    return;
  }
  // Declared outside the captured run because its conferences are read further down, once the
  // screen is back.
  ConferenceTable table;
  int exit_code = 0;
  std::string said;
  {
    CapturedScreen screen(platform);
    exit_code = RunProgram([&] {
      table.Init(list, static_cast<ConferenceKind>(config.ConferenceKind));
      return 0;
    });
    said = screen.Said();
  }
  // Init reports trouble by ending the program, so its message is the only explanation there is.
  if (exit_code != 0) {
    out.Add(Verdict::kFail, list, "conference file: " + said);
    return;
  }
  constexpr const char* kKinds[] = {"CONFINFO", "CNAMES", "text list"};
  const int32_t last = table.LastConference();
  int missing = 0;
  constexpr int kShownMissing = 10;
  // Conference numbers start at 1 and `last` itself is included.
  for (int32_t k = 1; k <= last; ++k) {
    const std::string path = table.Path(k);
    if (path.empty()) continue;  // an unused slot: Update writes 0 for it
    std::string why;
    if (!dosfs::Exists(path)) {
      why = "no message base";
    } else if (!dosfs::Exists(path + ".NDX")) {
      why = "no index " + path + ".NDX";
    } else {
      continue;
    }
    // Every missing base is counted, but only the first ten get a finding of their own: with 13
    // missing, ten are listed and the line after the loop says "3 more".
    if (++missing <= kShownMissing) {
      out.Add(Verdict::kWarn, path,
              "conference " + std::to_string(k) + " " + Quoted(table.Name(k)) + ": " + why +
                  DriveNote(platform.env, path) + " (its pointer stays 0)");
    }
  }
  if (missing > kShownMissing) {
    out.Add(Verdict::kWarn, list,
            std::to_string(missing - kShownMissing) + " more conferences without a base");
  }
  out.Add(missing == 0 ? Verdict::kOk : Verdict::kWarn, list,
          std::string(kKinds[config.ConferenceKind % 3]) + ", " + std::to_string(last) +
              " conferences, " + std::to_string(last - missing) + " with a message base");
}

// The first line of a text file, "" when it has none; the DOS error of
// opening or reading.
int FirstLines(std::string_view name, std::string* line1, std::string* line2 = nullptr) {
  // Returns 0 on success. Both strings are cleared before reading, so a file with one line leaves
  // `line2` empty, which is not an error. `line2` may be null when only the first line is wanted.
  auto file = dosfs::File::Open(name, dosfs::OpenMode::kReadOnly);
  if (!file.ok()) return file.error();
  dosfs::TextReader reader(&file.value(), 80);
  line1->clear();
  (void)reader.ReadLine(line1);
  if (line2) {
    line2->clear();
    (void)reader.ReadLine(line2);
  }
  // Fetched before the file is closed, so the result is that of the reading and not of the close.
  const int error = reader.error();
  (void)file->Close();
  return error;
}

// Files of the current directory whose names end with `.EXT` in any case but
// that no DOS directory could hold: the programs never see them.
std::vector<std::string> UnseenFiles(std::string_view ext) {
  std::vector<std::string> unseen;
  const std::string dot_ext = "." + std::string(ext);
  // dosfs lists only DOS names; the host directory is read here.
  const std::string cwd = dosfs::HostCurrentDir();
  // A directory that cannot be opened gives an empty list, so no warnings come from it.
  if (DIR* dir = opendir(cwd.c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      const std::string upper = UpperCase(name);
      // The strict comparison leaves out a file named just ".NOD", which has nothing before the
      // extension. A name such as "long-node-name.nod" matches in upper case, is no DOS name, and
      // is listed.
      if (upper.size() > dot_ext.size() &&
          upper.compare(upper.size() - dot_ext.size(), dot_ext.size(), dot_ext) == 0 &&
          !dosfs::IsDosFileName(name)) {
        unseen.push_back(name);
      }
    }
    closedir(dir);
  }
  return unseen;
}

void CheckNodeFiles(Findings& out) {
  const std::vector<dosfs::FoundEntry> nodes = dosfs::FindFiles("*.NOD");
  // Comes before the test for an empty list, so a sysop whose only node file has an unusable name
  // sees that name as well as the "no node files" warning.
  for (const std::string& name : UnseenFiles("NOD")) {
    out.Add(Verdict::kWarn, name, "not a DOS file name: the programs never see it");
  }
  if (nodes.empty()) {
    out.Add(Verdict::kWarn, "*.NOD",
            "no node files: no node can call (a node's <ID>.NOD holds its password)");
    return;
  }
  for (const dosfs::FoundEntry& entry : nodes) {
    // The part before the first dot: "ALPHA.NOD" gives "ALPHA". From here each file gets exactly
    // one finding, from the first test that applies.
    const std::string id = entry.dos_name.substr(0, entry.dos_name.find('.'));
    if (!IsPlainDosBaseName(id)) {
      out.Add(Verdict::kFail, entry.dos_name, "node id " + Quoted(id) + " is a device name");
      continue;
    }
    std::string password;
    const int error = FirstLines(entry.dos_name, &password);
    if (error != 0) {
      out.Add(Verdict::kFail, entry.dos_name, "cannot be read: " + Reason(error));
      continue;
    }
    if (password.empty()) {
      out.Add(Verdict::kFail, entry.dos_name,
              "node " + id + ": the first line (its password) is empty");
      continue;
    }
    struct stat st {};
    // The mask 077 covers all rights of group and others. Mode 0640 leaves 040 and is warned
    // about, while 0600 leaves 0.
    if (stat(dosfs::ResolvePath(entry.dos_name).c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      out.Add(Verdict::kWarn, entry.dos_name,
              "node " + id + ": others may read its password (chmod 600 " + entry.name + ")");
      continue;
    }
    out.Add(Verdict::kOk, entry.dos_name, "node " + id + ", password set");
  }
}

void CheckProtocols(Findings& out) {
  constexpr std::string_view kName = "PROTOCOL.DAT";
  // Asked before opening, so that an absent file, which has a default, is a warning, while one
  // that exists but cannot be opened is a failure.
  if (!dosfs::Exists(kName)) {
    out.Add(Verdict::kWarn, kName, "not found: every node gets protocol Z");
    return;
  }
  auto file = dosfs::File::Open(kName, dosfs::OpenMode::kReadOnly);
  if (!file.ok()) {
    out.Add(Verdict::kFail, kName, "cannot be read: " + Reason(file.error()));
    return;
  }
  dosfs::TextReader reader(&file.value());
  std::string line;
  std::string letters;
  int n = 0;
  bool bad = false;
  while (reader.ReadLine(&line)) {
    // Blank lines are counted too, so the number in a warning matches the line number in an
    // editor.
    ++n;
    if (line.empty()) continue;
    // Only the first character counts, and case matters: "Zmodem" adds Z, while "zmodem" is warned
    // about.
    if (line[0] == '#' || (line[0] >= 'A' && line[0] <= 'Z')) {
      letters += line[0];
    } else {
      bad = true;
      out.Add(Verdict::kWarn, kName,
              "line " + std::to_string(n) + " " + Quoted(line) +
                  ": does not begin with a protocol letter (A-Z or #), never matches");
    }
  }
  (void)file->Close();
  // `bad` separates a file with only unusable lines from an empty one. The former already has its
  // warnings and gets neither the "empty" finding nor an OK.
  if (letters.empty() && !bad) {
    out.Add(Verdict::kWarn, kName, "empty: every node gets protocol Z");
    return;
  }
  if (!letters.empty()) out.Add(Verdict::kOk, kName, "protocols allowed: " + letters);
}

void CheckLockFiles(Findings& out) {
  for (const std::string& name : UnseenFiles("LOK")) {
    out.Add(Verdict::kWarn, name, "not a DOS file name: the programs never see it");
  }
  for (const dosfs::FoundEntry& entry : dosfs::FindFiles("*.LOK")) {
    const std::string id = entry.dos_name.substr(0, entry.dos_name.find('.'));
    const bool global = entry.dos_name == "_GLOBAL_.LOK";
    // As AxleCall reads them: _GLOBAL_.LOK's second line as it stands, a
    // node's second value line (comment lines skipped).
    std::string line1, line2;
    int error = 0;
    // The two kinds are read differently on purpose: a comment line counts as a line in the global
    // file but is skipped in a node's file. Using one reader for both would pick the wrong line
    // for the list.
    if (global) {
      error = FirstLines(entry.dos_name, &line1, &line2);
    } else if (auto file = dosfs::File::Open(entry.dos_name, dosfs::OpenMode::kReadOnly);
               file.ok()) {
      dosfs::TextReader reader(&file.value());
      line1 = ReadConfigLine(reader);
      line2 = ReadConfigLine(reader);
      error = reader.error();
      (void)file->Close();
    } else {
      error = file.error();
    }
    if (error != 0) {
      out.Add(Verdict::kFail, entry.dos_name, "cannot be read: " + Reason(error));
      continue;
    }
    // Anything from the first slash on is cut off: "12,40/note" gives "12,40". Without a slash
    // find returns npos, and substr then takes the whole line.
    const std::string list = TrimControl(line2.substr(0, line2.find('/')));
    // Tested before the list itself, so a lock file without a node gets this one warning whatever
    // it contains.
    if (!global && !dosfs::Exists(id + ".NOD")) {
      out.Add(Verdict::kWarn, entry.dos_name, "no node " + id + " (no " + id + ".NOD)");
      continue;
    }
    if (list.empty()) {
      out.Add(Verdict::kWarn, entry.dos_name,
              "the second line holds no function list: it locks nothing");
      continue;
    }
    // One number out of range is enough to turn the finding into a warning: 0 and 1025 both do it,
    // 1 and 1024 do not.
    bool outside = false;
    for (const RangeEntry& e : ParseRangeList(list))
      outside |= e.number < 1 || e.number > kMaxFunction;
    out.Add(outside ? Verdict::kWarn : Verdict::kOk, entry.dos_name,
            std::string(global ? "locked for every node: " : "toggled for node " + id + ": ") +
                list + (outside ? " (numbers outside 1-1024 are left out)" : ""));
  }
}

// Whether a listening Unix socket is bound at `path`, from /proc/net/unix
// (its lines: Num RefCount Protocol Flags Type St Inode Path; flag 0x10000
// marks a listener); nothing when the table cannot be read.
std::optional<bool> ListeningAt(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  if (!table) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the heading
  bool listening = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, bound;
    // A socket without a name has only seven fields, so reading the eighth fails and the line is
    // skipped.
    if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound)) continue;
    if (bound != path) continue;
    // Several sockets can show the same path, as connections accepted by a listener do, so one
    // listener among them is enough. The flags are hexadecimal: "00010000" has the bit set,
    // "00000000" does not.
    listening |= (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) != 0;
  }
  return listening;
}

void CheckComPort(Platform& platform, const NetmailConfig& config, Findings& out) {
  // Port 2 looks up QP_COM2. When the variable is unset, a null pointer is passed and
  // DefaultComPath supplies the path.
  const std::string var = "QP_COM" + std::to_string(config.ComPort);
  const std::optional<std::string> value = platform.env.Get(var);
  const std::string path = serial::DefaultComPath(config.ComPort, value ? value->c_str() : nullptr);
  const std::string file = "COM" + std::to_string(config.ComPort);
  // Begins each finding's text, so the sysop sees whether the path came from the variable or from
  // the default.
  const std::string from = value ? var : var + " unset";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    out.AddAt(Verdict::kFail, file, path,
              from + ": " + std::strerror(errno) + " (no UART answers)");
    return;
  }
  if (S_ISCHR(st.st_mode)) {
    // Not opened: closing a serial port could drop DTR and hang up a call.
    if (access(path.c_str(), R_OK | W_OK) != 0) {
      out.AddAt(Verdict::kFail, file, path, from + ": " + std::strerror(errno));
      return;
    }
    out.AddAt(Verdict::kOk, file, path, from + ": a character device this user may open");
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    // Not connected to: a program on the line, or a call the line holds up,
    // must not be disturbed by a check.
    const std::optional<bool> listening = ListeningAt(path);
    // Tests whether there is an answer at all, not whether the answer is yes. An unreadable table
    // gives OK with a remark, while a clear "no listener" below is a failure.
    if (!listening) {
      out.AddAt(Verdict::kOk, file, path,
                from + ": a socket (whether qpmodem listens is not known)");
    } else {
      out.AddAt(*listening ? Verdict::kOk : Verdict::kFail, file, path,
                from + (*listening ? ": a qpmodem line"
                                   : ": no qpmodem listens on this socket (left behind?)"));
    }
    return;
  }
  // Reached by what is neither a character device nor a socket, such as a regular file or a
  // directory.
  out.AddAt(Verdict::kFail, file, path, from + ": neither a serial device nor a qpmodem line");
}

void CheckLogDirectory(Platform& platform, Findings& out) {
  std::string name = UpperCase(platform.env.GetOr("LOGFILE"));
  // Covers both an unset and an empty LOGFILE.
  if (name.empty()) name = "NETMAIL.LOG";
  const std::string host = dosfs::ResolvePath(name);
  const size_t slash = host.rfind('/');
  // "/srv/hub/x.log" gives "/srv/hub", "/x.log" gives "/", and a bare "x.log" gives ".". Without
  // the middle case a log in the root would give an empty directory name.
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
  // Only a log that exists and refuses writing fails here; one that does not exist yet goes on to
  // the directory test.
  if (access(host.c_str(), F_OK) == 0 && access(host.c_str(), W_OK) != 0) {
    out.Add(Verdict::kFail, name,
            std::string("the log cannot be written: ") + std::strerror(errno));
    return;
  }
  // Creating a file needs both write and search permission on its directory.
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    out.Add(Verdict::kFail, name,
            "the log's directory " + dir + " cannot be written: " + std::strerror(errno));
    return;
  }
  out.Add(Verdict::kOk, name, "the log can be written");
}

}  // namespace

// The caller must already be in the directory to check and have made `platform` the current one.
// CheckConfig swaps its screen and clock for a while and puts them back.
std::vector<Finding> CheckSetup(Platform& platform) {
  Findings out;
  const std::optional<NetmailConfig> config = CheckConfig(platform, out);
  CheckControlFile(out);
  if (config) CheckConferences(platform, *config, out);
  CheckNodeFiles(out);
  CheckProtocols(out);
  CheckLockFiles(out);
  if (config) CheckComPort(platform, *config, out);
  CheckLogDirectory(platform, out);
  return out.Take();
}

std::string FormatFinding(const Finding& finding) {
  // Padded to four characters so that the file names line up. A full line reads "WARN A.LOK
  // (/srv/hub/A.LOK): ..."; the path part is left out when it is empty.
  static constexpr const char* kWords[] = {"OK  ", "WARN", "FAIL"};
  std::string line = kWords[static_cast<int>(finding.verdict)];
  line += " " + finding.file;
  if (!finding.host_path.empty()) line += " (" + finding.host_path + ")";
  return line + ": " + finding.text;
}

// The worst verdict decides, wherever it stands: WARN, OK, FAIL sets 1 and then returns 2. An
// empty list gives 0.
int CheckExitCode(const std::vector<Finding>& findings) {
  int code = 0;
  for (const Finding& f : findings) {
    if (f.verdict == Verdict::kFail) return 2;
    if (f.verdict == Verdict::kWarn) code = 1;
  }
  return code;
}

}  // namespace qp::sysop
