// The classic pattern detector on the read path: RecordRead of 1 MiB reads that together
// walk one file sequentially (8 MiB objects), from 1 and 8 threads on one detector. The
// prefetch callback covers the range it is given, and each thread reports the completion of
// the prefetches its reads started, so the windows stay in their steady sequential state.
// An uncontended std::mutex lock/unlock pair is the baseline for the ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "file/pattern_detector.h"

namespace kelvane {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kObjectSize = 8 * kMiB;
constexpr int64_t kReadSize = kMiB;

// Offsets of the prefetches the calling thread's last read started.
thread_local std::vector<int64_t> started_prefetches;

PatternDetector& SharedDetector() {
  static PatternDetector* const detector = [] {
    auto* made = new PatternDetector(
        3, kSequentialWindowConsiderFetchedEarlyMs.Get(),
        kSequentialWindowConsiderFetchedLateMs.Get(),
        [](const Range& range) {
          started_prefetches.push_back(range.Begin());
          return range.size();
        },
        nullptr);
    made->SetObjectSize(kObjectSize);
    return made;
  }();
  return *detector;
}

std::atomic<int64_t> next_offset{0};

void BM_RecordRead(benchmark::State& state) {
  PatternDetector& detector = SharedDetector();
  started_prefetches.reserve(64);
  int64_t prefetches = 0;
  int64_t sequential = 0;
  for (auto _ : state) {
    int64_t offset = next_offset.fetch_add(kReadSize, std::memory_order_relaxed);
    AccessPattern pattern = detector.RecordRead(offset, kReadSize);
    sequential += pattern == AccessPattern::kSequential ? 1 : 0;
    for (int64_t prefetched : started_prefetches) detector.PrefetchFinished(prefetched);
    prefetches += static_cast<int64_t>(started_prefetches.size());
    started_prefetches.clear();
  }
  state.SetItemsProcessed(state.iterations());
  // Shows that the reads stay in the steady sequential state (about 1/8 prefetch per read).
  state.counters["prefetches_per_read"] =
      benchmark::Counter(static_cast<double>(prefetches), benchmark::Counter::kAvgIterations);
  state.counters["sequential_share"] =
      benchmark::Counter(static_cast<double>(sequential), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RecordRead)->Threads(1)->Threads(8)->UseRealTime();

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::ClobberMemory();
    mutex.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMutexLockUnlock);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
