// Latency counters shared by the RPC benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <cstddef>
#include <vector>

namespace kelvane::bench {

// Mean, median and 99th percentile of per-call round trips, in microseconds, as counters. With
// n calls in flight, n / mean is the throughput the calls alone allow; a measured rate below it
// is time outside the calls.
inline void ReportLatency(benchmark::State& state, std::vector<double>& round_trips_us) {
  if (round_trips_us.empty()) return;
  std::sort(round_trips_us.begin(), round_trips_us.end());
  const auto at = [&](double fraction) {
    return round_trips_us[static_cast<size_t>(fraction *
                                              static_cast<double>(round_trips_us.size() - 1))];
  };
  state.counters["mean_us"] =
      std::accumulate(round_trips_us.begin(), round_trips_us.end(), 0.0) /
      static_cast<double>(round_trips_us.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

}  // namespace kelvane::bench
