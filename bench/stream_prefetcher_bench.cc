// One prefetch decision of a stream with 16 operations in flight: Reap + NextPrefetch, the
// oldest operation finishing and the new one handed on per decision, against passing the
// same 16 shared pointers through a std::deque.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "cache/prefetch_operation.h"
#include "file/stream_prefetcher.h"

namespace kelvane {
namespace {

constexpr int kInFlight = 16;
constexpr int64_t kStep = 1024 * 1024;

// An operation and the id of its one sub-operation, which the cache has queued.
using InFlight = std::pair<std::shared_ptr<PrefetchOperation>, int32_t>;
InFlight QueuedOperation(int64_t offset) {
  auto operation = std::make_shared<PrefetchOperation>(Range(offset, kStep));
  const int32_t id = operation->AddSubOperation(Range(offset, kStep));
  operation->MarkQueued(id);
  return {operation, id};
}

void BM_PrefetcherDecision(benchmark::State& state) {
  StreamPrefetcher prefetcher(30);
  prefetcher.SetHorizon(kStep);
  std::deque<InFlight> in_flight;
  for (int i = 0; i < kInFlight; ++i) {
    in_flight.push_back(QueuedOperation(i * kStep));
    prefetcher.AddOperation(in_flight.back().first);
  }
  int64_t current = kInFlight * kStep;
  for (auto _ : state) {
    // The cache finishes the oldest; the reader moves on by one operation.
    const auto& [oldest, id] = in_flight.front();
    oldest->MarkSent(id);
    oldest->MarkDone(id);
    in_flight.pop_front();
    prefetcher.Reap(current, 8 * kStep);
    PrefetchOperation::Range handle = prefetcher.NextPrefetch(current, INT64_MAX);
    // The file layer hands it to the cache.
    std::shared_ptr<PrefetchOperation> made = handle.operation();
    const int32_t made_id = made->AddSubOperation(handle.GetAbsoluteRange());
    made->MarkQueued(made_id);
    handle.Release();
    in_flight.emplace_back(std::move(made), made_id);
    current += kStep;
  }
  state.counters["active"] = static_cast<double>(prefetcher.active_operations());
}
BENCHMARK(BM_PrefetcherDecision);

void BM_DequeOfSharedPointers(benchmark::State& state) {
  std::deque<std::shared_ptr<PrefetchOperation>> queue;
  for (int i = 0; i < kInFlight; ++i) queue.push_back(QueuedOperation(i * kStep).first);
  for (auto _ : state) {
    for (int i = 0; i < kInFlight; ++i) {
      std::shared_ptr<PrefetchOperation> front = queue.front();
      queue.pop_front();
      queue.push_back(front);
    }
    benchmark::DoNotOptimize(queue.front().get());
  }
}
BENCHMARK(BM_DequeOfSharedPointers);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
