/*
 * Snapshots the enabled features, then on destruction walks all feature names, turning on those in
 * the snapshot and turning off the rest.
 */
#include "testing/scoped_feature_flags.h"

#include <algorithm>

#include "base/feature_flag.h"

namespace kelvane::testing {

ScopedFeatureFlags::ScopedFeatureFlags() : enabled_(GetEnabledFeatures()) {}

ScopedFeatureFlags::~ScopedFeatureFlags() {
  for (const std::string& name : GetFeatureNames()) {
    if (std::find(enabled_.begin(), enabled_.end(), name) != enabled_.end()) {
      SetFeatureByName(name);
    } else {
      DisableFeature(name);
    }
  }
}

}  // namespace kelvane::testing
