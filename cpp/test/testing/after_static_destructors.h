// Runs a check at the very end of a process's exit, after every static object has been
// destroyed, to show that what threads may still use at exit is never destroyed. For death-test
// children only: the call ends the process. Not thread-safe.
#pragma once

namespace kelvane::testing {

// Calls exit(0); once the static destructors have run, runs `check` and ends the process with
// its result as the exit status.
[[noreturn]] void ExitAndCheckAfterStaticDestructors(int (*check)());

}  // namespace kelvane::testing
