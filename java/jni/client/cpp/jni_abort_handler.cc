#include "jni_abort_handler.h"

#include <signal.h>
#include <unistd.h>

#include "util/break_pad.h"
#include "util/logging.h"
#include "util/uncaught_exceptions.h"

namespace kelvane {
namespace {

void EndAbortHandlerOnWatchdog(int) { _exit(1); }

void HandleJniAbort(int) {
  // A second abort while this one runs takes the default action.
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGABRT, &default_action, nullptr);

  // The alarm is process-directed: any thread ends the process once the handler overruns.
  struct sigaction watchdog = {};
  watchdog.sa_handler = EndAbortHandlerOnWatchdog;
  sigemptyset(&watchdog.sa_mask);
  sigaction(SIGALRM, &watchdog, nullptr);
  alarm(kJniAbortHandlerSeconds);

  KLOG_ERROR << "SIGABRT received, flushing log and dumping minidump ";
  Logging::Get()->Flush();
  HandleUncaughtExceptionsAndMaybeExit(kLogError);
  {
    BreakPad crash_handler(/*dump_directory=*/"", /*upload_enabled=*/false,
                           /*catch_signals=*/false, /*after_dump_hook=*/nullptr);
    crash_handler.WriteMinidumpNow();
  }
  _exit(1);
}

}  // namespace

void InstallJniAbortHandler() {
  struct sigaction action = {};
  action.sa_handler = HandleJniAbort;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

}  // namespace kelvane
