// `JniAdapterHandle`: the record behind the jlong adapter handle that Java holds (its address).
// `createAdapter` makes it, `releaseAdapter` lets go of it; every other export turns its first
// argument back into it. The global (shared) adapter's record is never freed, so a stale
// shared handle never points at freed memory.
#pragma once

#include <jni.h>

#include <memory>
#include <string>

#include "threads/mutex.h"

namespace kelvane {

class BreakPad;
class FuseOptions;
class HighlevelAdapter;

// Frees a crash handler; defined beside createAdapter, the only code that may make one.
struct BreakPadDeleter {
  void operator()(BreakPad* crash_handler) const;
};

// Members go in reverse order: the adapter's client uses the crash handler and the options
// until it is destroyed, so both are declared before it.
struct JniAdapterHandle {
  std::unique_ptr<FuseOptions> options;
  std::unique_ptr<BreakPad, BreakPadDeleter> crash_handler;  // null: crash reporting disabled
  std::unique_ptr<HighlevelAdapter> adapter;                 // null until construction succeeds
  Mutex mutex;                                               // guards `users`
  int users = 0;     // 0 while being created, then 1, +1 per reuse of the global adapter
  std::string name;  // "shared" or the decimal adapter number
};

// The handle behind a jlong; null for 0.
inline JniAdapterHandle* HandleOf(jlong handle) {
  return reinterpret_cast<JniAdapterHandle*>(static_cast<intptr_t>(handle));
}

}  // namespace kelvane
