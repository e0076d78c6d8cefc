/*
 * Keeps a locked, ordered list of invalidated targets, repeats included, and hands it out as a
 * copy.
 */
#include "testing/recording_target_resolver.h"

namespace kelvane::testing {

void RecordingTargetResolver::InvalidateTarget(const std::string& target) {
  MutexLock lock(&invalidated_mutex_);
  invalidated_.push_back(target);
}

std::vector<std::string> RecordingTargetResolver::invalidated() const {
  MutexLock lock(&invalidated_mutex_);
  return invalidated_;
}

}  // namespace kelvane::testing
