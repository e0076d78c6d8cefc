// The SIGABRT handler of the JNI bridges: on abort it logs, flushes the log, reports the
// exception in flight and the stack, writes a crash dump with a temporary crash handler and
// ends the process with status 1, so the JVM's own abort path never runs. A watchdog bounds
// the whole handler: if logging or the dump hangs (a lock held by the aborting thread), the
// process still ends with status 1. One handler per process, installed for good.
#pragma once

namespace kelvane {

// The longest the handler may take before the watchdog ends the process.
inline constexpr unsigned kJniAbortHandlerSeconds = 60;

// Installs the handler with sigaction (replacing any previous one). Thread-safe.
void InstallJniAbortHandler();

}  // namespace kelvane
