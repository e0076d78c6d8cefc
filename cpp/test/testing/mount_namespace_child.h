// Runs the current test again in a child process of the test program that has a mount
// namespace of its own (`unshare -m`, private propagation), so that the test may mount file
// systems over real system paths (a tmpfs over /sys/class) without touching the host. The
// test's body checks IsMountNamespaceChild(): false in the parent, which calls
// RunCurrentTestInMountNamespace and returns; true in the child, which does the work.
#pragma once

namespace kelvane::testing {

// Whether this process is the child started for the current test.
bool IsMountNamespaceChild();

// Starts the child with only the current test selected, waits for it and fails the current
// test unless the child ran exactly that test and it passed (the child's output goes to this
// process's output). Skips the test when `unshare` is not installed.
void RunCurrentTestInMountNamespace();

}  // namespace kelvane::testing
