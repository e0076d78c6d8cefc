// The last-resort report of an exception that nobody could handle. Thread-safe; takes no lock
// of its own.
#pragma once

namespace kelvane {

// Describes the exception in flight (if any) and the stack on standard error and in the log
// at `level`. Ends the process at once (status 1) on memory or resource exhaustion, and
// through the logging layer at level 0; otherwise returns.
void HandleUncaughtExceptionsAndMaybeExit(int level);

}  // namespace kelvane
