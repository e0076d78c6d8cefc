// Points every /proc and /sys read of util/system_metrics at a fixture directory while it
// lives, then restores the real file system. One at a time per process.
#pragma once

#include <string>

#include "util/system_metrics.h"

namespace kelvane::testing {

class ScopedSystemRoot {
 public:
  explicit ScopedSystemRoot(const std::string& root) { SetSystemRootForTesting(root); }
  ~ScopedSystemRoot() { SetSystemRootForTesting(""); }
  ScopedSystemRoot(const ScopedSystemRoot&) = delete;
  ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;
};

}  // namespace kelvane::testing
