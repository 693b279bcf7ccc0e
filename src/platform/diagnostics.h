// Host errors said on standard error beside the program's own DOS-era texts:
// "program: NAME (HOST PATH): reason", naming the file as the program knows
// it, where it is on this host and the system's reason. While a program owns
// the full screen the lines are kept, and said once the screen is given back,
// so that no line lands in the drawn screen.
//
// Two kinds: a failure the program cannot mean (a write, create, rename or
// sync that failed) is said at once; a failure to open or read, which a
// program may expect (an optional file), is noted and said only when the
// program ends with a non-zero exit code.
#pragma once

#include <string>
#include <string_view>

namespace qp::diagnostics {

// Says "program: NAME (HOST PATH): strerror(host_errno)" (without the NAME
// part when dos_name is empty). The same line is said once per run.
void ReportHostError(std::string_view dos_name, std::string_view host_path, int host_errno);
// Notes an open or read failure; host_errno 0 means the path is there but
// is not a regular file. Only the last noted failure is kept.
void NoteHostError(std::string_view dos_name, std::string_view host_path, int host_errno);
// Reports why a path the program looked for is not the file it wanted: the
// host's reason from stat, or "Is a directory".
void ReportMissing(std::string_view dos_name, std::string_view host_path);
// The noted failure is said at every end, exit code 0 too (ShowCtl shows an
// empty record with 0 when NETMAIL.SYS cannot be read).
void SayNotedAtEveryEnd();
// Forgets the noted failure (one the program expected: an optional file).
void ForgetNoted();
// Says "program: text" (held like the others).
void Say(std::string_view text);

// The program owns the full screen from now on: lines are kept.
void HoldWhileScreenOwned();
// The screen was given back: the kept lines are said, then, when exit_code is
// not 0, the last noted failure (unless it was said already).
void ScreenGivenBack(int exit_code);

}  // namespace qp::diagnostics
