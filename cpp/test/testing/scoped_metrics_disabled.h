// Sets the option "disable_metrics" for the scope of a test and clears it again. Not
// thread-safe: use it on the test's main thread while no other thread updates metrics.
#pragma once

#include "base/global_constant.h"

namespace kelvane {

class ScopedMetricsDisabled {
 public:
  ScopedMetricsDisabled() { SetGlobalConstantValue("disable_metrics", "true"); }
  ~ScopedMetricsDisabled() { SetGlobalConstantValue("disable_metrics", "false"); }
  ScopedMetricsDisabled(const ScopedMetricsDisabled&) = delete;
  ScopedMetricsDisabled& operator=(const ScopedMetricsDisabled&) = delete;
};

}  // namespace kelvane
