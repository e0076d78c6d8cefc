// Reads the current value of a registered metric by path, for tests that check what a
// component counted. Each call takes a fresh registry snapshot; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::testing {

// The value of a gauge (with or without stats, or a callback gauge giving a number) or
// counter; fails the test and returns -1 when no such metric is registered.
int64_t MetricValue(const std::string& path);
// The number of observations and their sum in a histogram; -1 when there is none.
int64_t HistogramCount(const std::string& path);
int64_t HistogramSum(const std::string& path);
// The count of `qualifier` in a dynamic qualified counter; fails the test and returns -1 when
// no such counter is registered.
int64_t QualifiedValue(const std::string& path, const std::string& qualifier);
// The text of a metric's first row, as the status pages show it; "<missing>" when no such
// metric is registered, "" when it shows no row.
std::string MetricText(const std::string& path);

}  // namespace kelvane::testing
