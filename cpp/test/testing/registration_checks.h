// Checks that a component registered its options and metrics at load as their users see them.
// Failures are reported as test failures naming the option or path.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {
class GlobalConstantInterface;
}

namespace kelvane::testing {

struct ExpectedOption {
  const GlobalConstantInterface* constant;
  const char* name;
  const char* shown_default;  // as the constants page shows it
  const char* help;
};

// Each option has its name, is listed on the constants page with its default (unchanged) and
// shows its help text in "Internal Options".
void ExpectOptionsOnConstantsPage(const std::vector<ExpectedOption>& expected);

enum class MetricKind { kCounter, kGauge, kGaugeWithStats, kLatency, kSize };

struct ExpectedNote {
  int32_t severity;
  uint64_t limit;
};

struct ExpectedMetric {
  const char* path;
  MetricKind kind;
  const char* help;
  std::vector<ExpectedNote> notes;
};

// Each metric is registered under its path with its kind, help text and note filters
// (severity and the limit above which the note shows).
void ExpectRegisteredMetrics(const std::vector<ExpectedMetric>& expected);

}  // namespace kelvane::testing
