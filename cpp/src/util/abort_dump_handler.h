// The process-wide SIGABRT handler of the JNI bridges: a Java service whose native code
// aborts leaves a report of the exception in flight, a flushed log and a minidump, then ends
// with status 1. It dumps through the crash handler set with SetAbortDumpCrashHandler (the
// global adapter's), else through a temporary one. Everything it does runs inside the signal
// handler, so it first arms a 30 s alarm whose default action ends a process that hangs on
// a lock the abort interrupted. Functions are thread-safe.
#pragma once

namespace kelvane {

class BreakPad;

// Installs the handler with sigaction, replacing any previous SIGABRT handler.
void InstallAbortDumpHandler();

// The crash handler the SIGABRT handler dumps through; null for a temporary one. The caller
// keeps it alive until it sets another.
void SetAbortDumpCrashHandler(BreakPad* crash_handler);

}  // namespace kelvane
