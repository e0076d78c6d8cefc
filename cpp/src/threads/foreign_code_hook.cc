/*
 * Keeps one hook per thread. Each scope saves the hook it replaces and puts it back, so nested
 * scopes must end in reverse order on their own thread.
 */
#include "threads/foreign_code_hook.h"

namespace kelvane {

ScopedForeignCodeHook::ScopedForeignCodeHook(Function function, void* argument)
    : previous_(Current()) {
  Current() = Hook{function, argument};
}

ScopedForeignCodeHook::~ScopedForeignCodeHook() { Current() = previous_; }

void ScopedForeignCodeHook::BeforeForeignCode() {
  const Hook& hook = Current();
  if (hook.function != nullptr) hook.function(hook.argument);
}

ScopedForeignCodeHook::Hook& ScopedForeignCodeHook::Current() {
  thread_local Hook hook;
  return hook;
}

}  // namespace kelvane
