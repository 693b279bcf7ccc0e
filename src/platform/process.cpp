/*
 * Finds a program, runs it as a child on the same terminal and waits for its exit code.
 * RunHostProcess resolves the name through FindOnPath, then lends the terminal to the child
 * between SuspendTerminalKeyboard and ResumeTerminalKeyboard. With a current platform the child
 * gets that platform's environment, otherwise the process's own. SelfDirectory and SplitAtBlanks
 * stand apart and keep no state.
 */
#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/keyboard.h"
#include "platform/platform.h"

namespace qp {
namespace {

// The regular-file test matters because access() with X_OK also succeeds on directories that may
// be searched.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  std::string path = CurrentEnv("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // With PATH "/a::/b" and name "x" this tries "/a/x", "./x" and "/b/x"; the first executable file
  // wins.
  for (;;) {
    size_t colon = path.find(':', start);
    size_t length = colon == std::string::npos ? path.size() - start : colon - start;
    // An empty PATH entry is the current directory.
    std::string candidate = length == 0 ? std::string(".") : path.substr(start, length);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

int RunHostProcess(const std::string& program, const std::vector<std::string>& args) {
  std::string path = FindOnPath(program);
  if (path.empty()) return -1;
  std::vector<std::string> env_strings;
  if (Platform* p = CurrentPlatformIfAny()) {
    env_strings = p->env.entries();
    // What the child draws or reads comes after everything we showed.
    if (p->screen != nullptr) p->screen->Flush();
  }
  // Both vectors borrow their pointers from program, args and env_strings, which must stay
  // unchanged until the spawn. argv[0] is the name as given, not the path found.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Comes before the spawn so the child never starts in raw mode. A failed spawn also runs on to
  // the matching resume below.
  SuspendTerminalKeyboard();
  // The child starts with the host's signal defaults (we ignore SIGPIPE).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGTSTP}) sigaddset(&defaults, sig);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(),
                       CurrentPlatformIfAny() != nullptr ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  int result = -1;
  if (rc == 0) {
    // As system() does: Ctrl-C while the child runs is the child's alone.
    struct sigaction ignore {
    }, old_int{}, old_quit{};
    // Set only after the spawn: an ignored signal stays ignored across exec, and SIGQUIT is not
    // among the defaults reset above.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    if (WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // The shell's convention: a child killed by SIGKILL (9) gives 137.
      result = 128 + WTERMSIG(status);
    }
  }
  ResumeTerminalKeyboard();
  if (Platform* p = CurrentPlatformIfAny()) {
    if (p->screen != nullptr && p->screen->renderer() != nullptr) {
      p->screen->renderer()->ExternalOutput();
    }
  }
  return result;
}

std::string SelfDirectory() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating NUL, so the length comes from n.
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/opt/x" gives "/opt"; "/x" gives "/", not an empty string.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied before the next word.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace qp
