// The kernel's view of a thread of this process, for tests that must know that another thread
// is blocked (asleep in the kernel) before they release it, without sleeping themselves.
#pragma once

namespace kelvane::testing {

// The scheduler state letter of thread `tid` of this process ('S' while it sleeps, '?' when it
// cannot be read, e.g. after the thread ended).
char ThreadState(int tid);

}  // namespace kelvane::testing
