// Restores the state of every feature flag when it goes away, so that a test may switch flags
// (directly or through the "features" option) without leaking into other tests. Owned by one
// test; not for concurrent use.
#pragma once

#include <string>
#include <vector>

namespace kelvane::testing {

class ScopedFeatureFlags {
 public:
  ScopedFeatureFlags();
  ~ScopedFeatureFlags();
  ScopedFeatureFlags(const ScopedFeatureFlags&) = delete;
  ScopedFeatureFlags& operator=(const ScopedFeatureFlags&) = delete;

 private:
  std::vector<std::string> enabled_;
};

}  // namespace kelvane::testing
