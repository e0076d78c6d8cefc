// Update costs of the striped counter against one shared atomic, and of the most used
// metric updates. Rates are totals over all threads (items_per_second).
#include <atomic>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "metrics/array_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "metrics/qualified_metric.h"
#include "threads/striped_counter.h"

namespace kelvane {
namespace {

StripedCounter& SharedStripedCounter() {
  static auto* const counter = new StripedCounter();
  return *counter;
}

std::atomic<int64_t>& SharedAtomic() {
  static auto* const value = new std::atomic<int64_t>(0);
  return *value;
}

void BM_StripedCounterIncrementBy(benchmark::State& state) {
  StripedCounter& counter = SharedStripedCounter();
  for (auto _ : state) counter.IncrementBy(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StripedCounterIncrementBy)->ThreadRange(1, 32)->UseRealTime();

void BM_SharedAtomicFetchAdd(benchmark::State& state) {
  std::atomic<int64_t>& value = SharedAtomic();
  for (auto _ : state) value.fetch_add(1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedAtomicFetchAdd)->ThreadRange(1, 32)->UseRealTime();

void BM_CounterMetricIncrement(benchmark::State& state) {
  static auto* const counter = new CounterMetric("/bench/counter", "Benchmark counter.");
  for (auto _ : state) counter->Increment();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterMetricIncrement)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

void BM_LatencyHistogramMetricAdd(benchmark::State& state) {
  static auto* const histogram =
      new LatencyHistogramMetric("/bench/latency", "Benchmark histogram.");
  // Latencies around 1 to 2 ms, the common case of file operations.
  int64_t i = 0;
  for (auto _ : state) {
    histogram->Add(1000000 + (i & 1023) * 1000, 1);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatencyHistogramMetricAdd)->Threads(1)->Threads(16)->UseRealTime();

// The in-flight gauge of file-system operations: every thread counts in and out of one cell.
void BM_GaugeArrayMetricIncrementBy(benchmark::State& state) {
  static auto* const gauge = new GaugeArrayMetric<4>("/bench/array", "Benchmark array.",
                                                     {"a", "b", "c", "d"});
  for (auto _ : state) {
    gauge->IncrementBy(1, 1);
    gauge->IncrementBy(1, -1);
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_GaugeArrayMetricIncrementBy)->Threads(1)->Threads(16)->UseRealTime();

// Each thread counts its own qualifier, as per-target error counters do.
void BM_DynamicQualifiedCounterMetricIncrementBy(benchmark::State& state) {
  static auto* const counter =
      new DynamicQualifiedCounterMetric("/bench/qualified", "Benchmark qualified counter.");
  const std::string qualifier = "rpc-target=10.0.0." + std::to_string(state.thread_index());
  for (auto _ : state) counter->IncrementBy(qualifier, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DynamicQualifiedCounterMetricIncrementBy)
    ->Threads(1)
    ->Threads(8)
    ->Threads(16)
    ->UseRealTime();

// Every thread counts the same qualifier, as a per-volume counter of one busy volume does:
// all updates meet on one stripe lock.
void BM_DynamicQualifiedCounterMetricIncrementByOneQualifier(benchmark::State& state) {
  static auto* const counter = new DynamicQualifiedCounterMetric(
      "/bench/qualified_shared", "Benchmark qualified counter of one qualifier.");
  const std::string qualifier = "volume-uuid=a";
  for (auto _ : state) counter->IncrementBy(qualifier, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DynamicQualifiedCounterMetricIncrementByOneQualifier)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
