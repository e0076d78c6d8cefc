// Lets LeakSanitizer's check at the exit of a test program see every thread that still runs.
//
// The sanitizer runtime finds a thread's stack and thread-local storage by its kernel thread
// id, and when an earlier thread of the process had the same id, it finds the earlier one's
// record and skips the running thread: whatever only that thread's stack or thread-local
// storage points to (an idle pool worker's record of its last task, the C library's list of
// thread-local destructors) is then reported as leaked. On a busy machine the kernel's id space
// (32768 by default) wraps within one test process, and any thread started after the wrap may
// get the id of one of the process's own finished threads.
//
// Once armed, the process's last finaliser (after every static object is gone, before the leak
// check) asks each other thread by a signal where its stack is in use, and hands the used part
// of that stack and the thread-local storage above it to the leak check as extra roots: the
// same memory the runtime scans for a thread it finds. A thread that does not answer within
// ten seconds is left to the runtime. Does nothing in a build without AddressSanitizer.
#pragma once

namespace kelvane::testing {

// Arms (or disarms) the hand-over for this process's exit. Called by the test programs' main;
// not thread-safe.
void ShowLiveThreadsToTheLeakCheckAtExit(bool on);

}  // namespace kelvane::testing
