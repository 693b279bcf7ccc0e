#include "platform/runtime.h"

#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/clock.h"

namespace qp {
namespace {

// Thrown by Halt and RunError; caught only by RunProgram and the handler loop.
struct ProgramEnd {
  ExitState state;
};

std::vector<TerminationHandler>& Handlers() {
  static auto* handlers = new std::vector<TerminationHandler>;
  return *handlers;
}

int g_run_depth = 0;
bool g_terminating = false;
volatile sig_atomic_t g_interrupt_pending = 0;
volatile sig_atomic_t g_in_fault = 0;
void (*g_emergency_restore)() = nullptr;
constexpr unsigned kInterruptGraceSeconds = 3;

// The location of a code address: relative to the start of the module that
// holds it (so it is the same in every run), split into two 16-bit halves.
void SetLocation(uintptr_t address, ExitState* state) {
  Dl_info info;
  if (address != 0 && dladdr(reinterpret_cast<void*>(address), &info) != 0 &&
      info.dli_fbase != nullptr) {
    address -= reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  state->has_failure_location = true;
  state->failure_segment = static_cast<uint16_t>((address >> 16) & 0xFFFF);
  state->failure_offset = static_cast<uint16_t>(address & 0xFFFF);
}

// Runs the handlers newest first, each once. A Halt or RunError inside a
// handler ends that handler only; its code becomes the exit code.
void RunHandlers(ExitState& state) {
  g_terminating = true;
  auto& handlers = Handlers();
  while (!handlers.empty()) {
    TerminationHandler handler = std::move(handlers.back());
    handlers.pop_back();
    try {
      handler(state);
    } catch (const ProgramEnd& end) {
      state = end.state;
    }
  }
  g_terminating = false;
}

[[noreturn]] void EndProgram(const ExitState& state) {
  if (g_run_depth > 0 || g_terminating) throw ProgramEnd{state};
  // Outside RunProgram: end the process here.
  ExitState s = state;
  RunHandlers(s);
  std::exit(s.exit_code & 0xFF);
}

void FaultSignal(int sig, siginfo_t* info, void* context) {
  int code = sig == SIGFPE ? 200 : 216;
  if (g_in_fault) {
    if (g_emergency_restore) g_emergency_restore();
    _exit(code);
  }
  g_in_fault = 1;
  uintptr_t pc = reinterpret_cast<uintptr_t>(info->si_addr);
#if defined(__x86_64__)
  pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  pc = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
  ExitState state;
  state.exit_code = code;
  SetLocation(pc, &state);
  RunHandlers(state);
  _exit(state.exit_code & 0xFF);
}

void InterruptSignal(int sig) {
  if (g_interrupt_pending) {
    if (g_emergency_restore) g_emergency_restore();
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
  }
  g_interrupt_pending = 1;
  HostClock().Wake();
  // A program busy elsewhere gets a moment to reach a wait or a screen
  // write; then it ends without its handlers.
  alarm(kInterruptGraceSeconds);
}

void AlarmSignal(int) {
  if (g_emergency_restore) g_emergency_restore();
  _exit(255);
}

}  // namespace

void AddTerminationHandler(TerminationHandler handler) { Handlers().push_back(std::move(handler)); }

void Halt(int exit_code) {
  ExitState state;
  state.exit_code = exit_code;
  EndProgram(state);
}

__attribute__((noinline)) void RunError(int code) {
  RunErrorAt(code, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

void RunErrorAt(int code, uintptr_t code_address) {
  ExitState state;
  state.exit_code = code;
  SetLocation(code_address, &state);
  EndProgram(state);
}

int RunProgram(const std::function<int()>& body) {
  ExitState state;
  ++g_run_depth;
  try {
    state.exit_code = body();
  } catch (const ProgramEnd& end) {
    state = end.state;
  }
  --g_run_depth;
  RunHandlers(state);
  Handlers().clear();
  return state.exit_code & 0xFF;
}

bool Terminating() { return g_terminating; }

void InstallSignalHandlers() {
  // Room to run the handlers after a stack overflow.
  static constexpr size_t kAltStackBytes = 256 * 1024;
  static char* alt_stack = new char[kAltStackBytes];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStackBytes;
  sigaltstack(&ss, nullptr);

  struct sigaction fault {};
  fault.sa_sigaction = FaultSignal;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&fault.sa_mask);
  for (int sig : {SIGFPE, SIGSEGV, SIGBUS, SIGILL}) sigaction(sig, &fault, nullptr);

  struct sigaction interrupt {};
  interrupt.sa_handler = InterruptSignal;
  interrupt.sa_flags = SA_RESTART;
  sigemptyset(&interrupt.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &interrupt, nullptr);
  signal(SIGALRM, AlarmSignal);
}

void CheckInterrupt() {
  if (g_interrupt_pending && !g_terminating) {
    alarm(0);  // the handlers get all the time they need
    Halt(255);
  }
}

void SetEmergencyRestore(void (*restore)()) { g_emergency_restore = restore; }

int64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_bytes <= 0) return 0;
  return static_cast<int64_t>(pages) * page_bytes;
}

}  // namespace qp
