/*
 * Turns a fatal signal into a minidump file, then lets the signal end the process. Install
 * prepares the directory descriptor, limits and alternate stack in one process-wide state object
 * before it registers the handler, which then only has to read them. The handler lets one caller
 * through to write a dump, reports to the callback and resets the signal to its default action.
 * Uninstall puts the saved actions back.
 */
#include "util/fatal_signal_dumper.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/dump_directory.h"
#include "util/minidump_writer.h"

namespace kelvane {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr size_t kFatalSignalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);
constexpr size_t kAlternateStackBytes = 256 << 10;

// Process-wide and never freed: a signal may arrive at any moment until the process ends.
struct FatalSignalState {
  // Set after the last handler is registered; it makes a second Install fail and an Uninstall
  // without an Install do nothing.
  std::atomic<bool> installed{false};
  // The handler never clears this, so each installation attempts at most one dump.
  std::atomic<bool> dumping{false};
  int directory_fd = -1;
  FatalSignalDumpCallback callback = nullptr;
  void* context = nullptr;
  MinidumpLimits limits;
  // Parallel to kFatalSignals: entry i is the action that signal i had before Install.
  struct sigaction previous[kFatalSignalCount];
  void* alternate_stack = nullptr;
};

// Install makes the first call, so the allocation is done before a handler can run.
FatalSignalState& FatalState() {
  static FatalSignalState* const state = new FatalSignalState();
  return *state;
}

void DumpForFatalSignal(int signal_number, siginfo_t* info, void* raw_context) {
  FatalSignalState& state = FatalState();
  // A second fault while dumping (or in another thread) only takes the default action.
  if (!state.dumping.exchange(true)) {
    int fd = -1;
    int count = 0;
    uint64_t bytes = 0;
    // At 31 unsent dumps one more is written, at 32 none; fd then stays -1 and the callback still
    // hears of the failure.
    if (CountUnsentDumps(state.directory_fd, &count, &bytes) && count < kMaxUnsentDumps &&
        bytes < kMaxUnsentDumpBytes) {
      // Only a name collision is worth another draw; any other error ends the loop.
      for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        char name[kDumpNameBytes];
        if (!FormatRandomDumpName(name)) break;
        fd = CreateExclusiveDumpFile(state.directory_fd, name);
        if (fd < 0 && fd != -EEXIST) break;
      }
    }
    bool succeeded = false;
    if (fd >= 0) {
      succeeded = WriteMinidumpToFd(fd, *static_cast<ucontext_t*>(raw_context), info, state.limits)
                      .succeeded;
    }
    // Without a file, fd is negative here. An open descriptor is closed as soon as the callback
    // returns.
    if (state.callback != nullptr) state.callback(fd, succeeded, state.context);
    if (fd >= 0) close(fd);
  }
  // The default action: a fault happens again when the handler returns, a sent signal is
  // sent again.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Signals sent by a process carry a si_code of 0 or less and would not recur by themselves. The
  // one sent here stays pending while the handler's mask blocks it and takes the default action on
  // return.
  if (info->si_code <= 0 || signal_number == SIGABRT) {
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal_number);
  }
}

}  // namespace

bool FatalSignalDumper::Install(const char* directory, FatalSignalDumpCallback callback,
                                void* context) {
  FatalSignalState& state = FatalState();
  if (state.installed.load()) return false;
  const int fd = OpenPrivateDumpDirectory(directory);
  if (fd < 0) return false;
  state.directory_fd = fd;
  state.callback = callback;
  state.context = context;
  state.limits = MinidumpLimits::FromSettings();
  state.dumping.store(false);
  // Kept across Uninstall and reused by the next Install. If the mapping fails, installation goes
  // on and the handler runs on the stack of the interrupted thread.
  if (state.alternate_stack == nullptr) {
    void* stack = mmap(nullptr, kAlternateStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) state.alternate_stack = stack;
  }
  if (state.alternate_stack != nullptr) {
    stack_t alternate{};
    alternate.ss_sp = state.alternate_stack;
    alternate.ss_size = kAlternateStackBytes;
    sigaltstack(&alternate, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = DumpForFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // With all six blocked, a fault inside the handler kills the process instead of entering the
  // handler again.
  for (int signal_number : kFatalSignals) sigaddset(&action.sa_mask, signal_number);
  for (size_t i = 0; i < kFatalSignalCount; ++i) {
    sigaction(kFatalSignals[i], &action, &state.previous[i]);
  }
  state.installed.store(true);
  return true;
}

void FatalSignalDumper::Uninstall() {
  FatalSignalState& state = FatalState();
  if (!state.installed.load()) return;
  // The old actions go back before the descriptor is closed, so later signals do not reach the
  // handler with a closed directory.
  for (size_t i = 0; i < kFatalSignalCount; ++i) {
    sigaction(kFatalSignals[i], &state.previous[i], nullptr);
  }
  close(state.directory_fd);
  state.directory_fd = -1;
  state.installed.store(false);
}

}  // namespace kelvane
