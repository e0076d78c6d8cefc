#include "util/abort_dump_handler.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "util/break_pad.h"
#include "util/logging.h"
#include "util/uncaught_exceptions.h"

namespace kelvane {

namespace {

// Read inside the signal handler: a plain atomic, lock-free.
std::atomic<BreakPad*> abort_dump_crash_handler{nullptr};

constexpr unsigned kAbortDumpAlarmSeconds = 30;

void SetDefaultAction(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

void OnAbortSignal(int) {
  // An abort from inside a lock the log, a page or the dump writer needs would hang here for
  // good: SIGALRM's default action ends the process then.
  SetDefaultAction(SIGALRM);
  alarm(kAbortDumpAlarmSeconds);
  SetDefaultAction(SIGABRT);
  KLOG_ERROR << "SIGABRT received, flushing log and dumping minidump " << std::endl;
  Logging::Get()->Flush();
  HandleUncaughtExceptionsAndMaybeExit(kLogError);
  BreakPad* crash_handler = abort_dump_crash_handler.load();
  if (crash_handler != nullptr) {
    crash_handler->WriteMinidumpNow();
  } else {
    BreakPad temporary("", false, false, nullptr);
    temporary.WriteMinidumpNow();
  }
  Logging::Get()->Flush();
  _exit(1);
}

}  // namespace

void InstallAbortDumpHandler() {
  struct sigaction action {};
  action.sa_handler = OnAbortSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

void SetAbortDumpCrashHandler(BreakPad* crash_handler) {
  abort_dump_crash_handler.store(crash_handler);
}

}  // namespace kelvane
