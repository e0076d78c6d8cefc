/*
 * Compares tables of expected options and metrics with what the running process has registered.
 * Options are looked up in the generated constants page and in the internal options, metrics in
 * one snapshot of the registry. Mismatches are non-fatal test failures labelled with the name or
 * path, so one run reports them for the whole table.
 */
#include "testing/registration_checks.h"

#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/gauge_metric_with_stats.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/size_histogram_metric.h"
#include "base/global_constant.h"
#include "util/global_constant_status_page.h"

namespace kelvane::testing {
namespace {

// Compares exact dynamic types, so a metric of a class derived from GaugeMetric would not pass as
// kGauge.
bool IsOfKind(const Metric& metric, MetricKind kind) {
  switch (kind) {
    case MetricKind::kCounter:
      return typeid(metric) == typeid(CounterMetric);
    case MetricKind::kGauge:
      return typeid(metric) == typeid(GaugeMetric);
    case MetricKind::kGaugeWithStats:
      return typeid(metric) == typeid(GaugeMetricWithStats);
    case MetricKind::kLatency:
      return typeid(metric) == typeid(LatencyHistogramMetric);
    case MetricKind::kSize:
      return typeid(metric) == typeid(SizeHistogramMetric);
  }
  return false;
}

// The help text an option shows in "Internal Options"; "<missing>" for an unknown option.
std::string HelpOf(const std::string& name) {
  const auto* option = GetInternalOptions().find_nothrow(name, false);
  return option == nullptr ? "<missing>" : option->description();
}

}  // namespace

void ExpectOptionsOnConstantsPage(const std::vector<ExpectedOption>& expected) {
  const std::string page = GlobalConstantStatusPage().GenerateStatusPage("");
  for (const ExpectedOption& c : expected) {
    EXPECT_EQ(c.constant->GetName(), c.name);
    // The default fills both value cells, so an option whose current value differs from it fails
    // here.
    const std::string row = std::string("<tr class='mainTable' style=''><td>") + c.name +
                            "</td><td>" + c.shown_default + "</td><td>" + c.shown_default +
                            "</td></tr>";
    EXPECT_NE(page.find(row), std::string::npos) << c.name;
    EXPECT_EQ(HelpOf(c.name), c.help) << c.name;
  }
}

void ExpectRegisteredMetrics(const std::vector<ExpectedMetric>& expected) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const ExpectedMetric& c : expected) {
    auto it = snapshot.find(c.path);
    if (it == snapshot.end()) {
      ADD_FAILURE() << c.path << " is not registered";
      // Without an entry there is nothing to dereference below; the remaining metrics are still
      // checked.
      continue;
    }
    const Metric& metric = *it->second;
    EXPECT_TRUE(IsOfKind(metric, c.kind)) << c.path << " is " << typeid(metric).name();
    EXPECT_EQ(metric.help(), c.help) << c.path;
    const auto& filters = metric.note_filters();
    EXPECT_EQ(filters.size(), c.notes.size()) << c.path;
    // Stops at the shorter list, as a size mismatch above does not end the test.
    for (size_t i = 0; i < filters.size() && i < c.notes.size(); ++i) {
      EXPECT_EQ(filters[i]->severity(), c.notes[i].severity) << c.path << " " << i;
      // Pins the limit as exclusive: with limit 10, the filter must stay quiet at 10 and match at
      // 11.
      EXPECT_FALSE(filters[i]->Matches(c.notes[i].limit)) << c.path << " " << i;
      EXPECT_TRUE(filters[i]->Matches(c.notes[i].limit + 1)) << c.path << " " << i;
    }
  }
}

}  // namespace kelvane::testing
