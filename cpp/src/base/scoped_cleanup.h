// A guard that runs its action exactly once when it goes out of scope, also during
// unwinding. Owned by one scope on one thread.
#pragma once

#include <functional>
#include <utility>

namespace kelvane {

class ScopedCleanup {
 public:
  explicit ScopedCleanup(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopedCleanup() { action_(); }

  ScopedCleanup(const ScopedCleanup&) = delete;
  ScopedCleanup& operator=(const ScopedCleanup&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace kelvane
