#include "testing/after_static_destructors.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kelvane::testing {

namespace {

int (*pending_check)() = nullptr;

// The loader runs the program's finalisers after the exit handlers that destroy static
// objects, whether these were registered at load or on first use.
__attribute__((destructor)) void RunPendingCheck() {
  if (pending_check == nullptr) return;
  const int status = pending_check();
  fflush(stderr);
  _exit(status);
}

}  // namespace

void ExitAndCheckAfterStaticDestructors(int (*check)()) {
  pending_check = check;
  std::exit(0);
}

}  // namespace kelvane::testing
