// Time per scrape of the metrics pages ("/prometheus" and "/metrics") over 2,000 metrics
// (800 counters, 800 gauges, 200 latency histograms, 200 qualified counters of 4 qualifiers
// each), against prometheus-cpp's registry collection and text serializer over the same
// metric set. Our pages also list the library's own metrics registered in this process;
// "metrics" and "bytes" report what one scrape covered.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/metrics_statuspage.h"
#include "metrics/prometheus_exporter.h"
#include "metrics/qualified_metric.h"

namespace kelvane {
namespace {

constexpr int kCounters = 800;
constexpr int kGauges = 800;
constexpr int kHistograms = 200;
constexpr int kQualified = 200;
constexpr int kQualifiers = 4;

std::string Numbered(const char* prefix, int i) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%s%04d", prefix, i);
  return buffer;
}

// A latency between 1 us and about 4 s, spread over the buckets.
int64_t Latency(int i, int k) { return int64_t{1000} << ((i * 7 + k * 3) % 32); }

// Our metrics, built once and kept for the whole run.
void BuildOurMetrics() {
  static const bool built = [] {
    for (int i = 0; i < kCounters; ++i) {
      (new CounterMetric(Numbered("/bench_pages/counter_", i), "A counter."))->IncrementBy(i);
    }
    for (int i = 0; i < kGauges; ++i) {
      (new GaugeMetric(Numbered("/bench_pages/gauge_", i), "A gauge."))->Set(-i);
    }
    for (int i = 0; i < kHistograms; ++i) {
      auto* histogram =
          new LatencyHistogramMetric(Numbered("/bench_pages/latency_", i), "A latency.");
      for (int k = 0; k < 20; ++k) histogram->Add(Latency(i, k), 1);
    }
    for (int i = 0; i < kQualified; ++i) {
      auto* counter =
          new DynamicQualifiedCounterMetric(Numbered("/bench_pages/qualified_", i), "Per volume.");
      for (int k = 0; k < kQualifiers; ++k) {
        counter->IncrementBy("volume-uuid=" + std::to_string(k), i + k);
      }
    }
    return true;
  }();
  (void)built;
}

// The same set in a prometheus-cpp registry: one family per metric, histograms with the
// upper bounds that our 33 lower bounds imply (33 buckets each, "+Inf" included).
prometheus::Registry& TheirRegistry() {
  static prometheus::Registry* const registry = [] {
    auto* r = new prometheus::Registry();
    for (int i = 0; i < kCounters; ++i) {
      prometheus::BuildCounter()
          .Name(Numbered("kelvane_bench_pages_counter_", i))
          .Help("A counter.")
          .Register(*r)
          .Add({})
          .Increment(i);
    }
    for (int i = 0; i < kGauges; ++i) {
      prometheus::BuildGauge()
          .Name(Numbered("kelvane_bench_pages_gauge_", i))
          .Help("A gauge.")
          .Register(*r)
          .Add({})
          .Set(-i);
    }
    const std::vector<int64_t>& lower = LatencyHistogramMetric::DefaultBounds();
    prometheus::Histogram::BucketBoundaries upper(lower.begin() + 1, lower.end());
    for (int i = 0; i < kHistograms; ++i) {
      auto& histogram = prometheus::BuildHistogram()
                            .Name(Numbered("kelvane_bench_pages_latency_", i) + "_nanos")
                            .Help("A latency.")
                            .Register(*r)
                            .Add({}, upper);
      for (int k = 0; k < 20; ++k) histogram.Observe(static_cast<double>(Latency(i, k)));
    }
    for (int i = 0; i < kQualified; ++i) {
      auto& family = prometheus::BuildCounter()
                         .Name(Numbered("kelvane_bench_pages_qualified_", i))
                         .Help("Per volume.")
                         .Register(*r);
      for (int k = 0; k < kQualifiers; ++k) {
        family.Add({{"volume_uuid", std::to_string(k)}}).Increment(i + k);
      }
    }
    return r;
  }();
  return *registry;
}

void BM_PrometheusPage(benchmark::State& state) {
  BuildOurMetrics();
  PrometheusMetricsExporterPage* page = PrometheusMetricsExporterPage::GetInstance();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = page->GenerateText("");
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["metrics"] = static_cast<double>(MetricRegistry::Get()->GetMetrics().size());
}
BENCHMARK(BM_PrometheusPage)->Unit(benchmark::kMicrosecond);

// "/metrics": the HTML document of the metrics status page, frame included.
void BM_MetricsStatusPage(benchmark::State& state) {
  BuildOurMetrics();
  MetricsStatusPage* page = MetricsStatusPage::GetInstance();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string html = page->RenderPage(page->GenerateStatusPage(""));
    bytes = html.size();
    benchmark::DoNotOptimize(html);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["metrics"] = static_cast<double>(MetricRegistry::Get()->GetMetrics().size());
}
BENCHMARK(BM_MetricsStatusPage)->Unit(benchmark::kMicrosecond);

// Only our 2,000 metrics, converted one by one: the same set as prometheus-cpp's.
void BM_PrometheusConvertOwnMetrics(benchmark::State& state) {
  BuildOurMetrics();
  std::vector<const Metric*> own;
  {
    MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
    for (const auto& [name, metric] : snapshot) {
      if (name.starts_with("/bench_pages/")) own.push_back(metric);
    }
  }
  const std::vector<std::string> no_globals;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text;
    for (const Metric* metric : own) ConvertMetric(*metric, no_globals, &text);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["metrics"] = static_cast<double>(own.size());
}
BENCHMARK(BM_PrometheusConvertOwnMetrics)->Unit(benchmark::kMicrosecond);

void BM_PrometheusCppTextSerializer(benchmark::State& state) {
  prometheus::Registry& registry = TheirRegistry();
  prometheus::TextSerializer serializer;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = serializer.Serialize(registry.Collect());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["metrics"] = kCounters + kGauges + kHistograms + kQualified;
}
BENCHMARK(BM_PrometheusCppTextSerializer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
