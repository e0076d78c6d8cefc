// The rule-based detector's history tracker against the classic detector: MarkAccessed +
// SumMarked of one 4 KiB sequential read next to the classic RecordRead of the same read, and
// a 40 MiB jump (every block of the default ring emptied) next to a memset of the ring's
// 16 KiB block array.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "file/pattern_detector.h"
#include "file/pattern_detector_ng_config.h"
#include "file/stream_progress_tracker.h"

namespace kelvane {
namespace {

constexpr int64_t kReadSize = 4096;
constexpr int64_t kJump = 40 * 1024 * 1024;

void BM_TrackerSequentialRead(benchmark::State& state) {
  StreamProgressTracker tracker(0, GetDefaultPatternDetectorNgConfig().read_stream.rings);
  int64_t offset = 0;
  int64_t time = 1;
  for (auto _ : state) {
    const Range read(offset, kReadSize);
    tracker.MarkAccessed(read, ++time);
    benchmark::DoNotOptimize(tracker.SumMarked(read));
    offset += kReadSize;
  }
}
BENCHMARK(BM_TrackerSequentialRead);

void BM_ClassicRecordReadSequential(benchmark::State& state) {
  PatternDetector detector(3, kSequentialWindowConsiderFetchedEarlyMs.Get(),
                           kSequentialWindowConsiderFetchedLateMs.Get(),
                           [](const Range& range) { return range.size(); }, nullptr);
  detector.SetObjectSize(128 * 1024);
  int64_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector.RecordRead(offset, kReadSize));
    offset += kReadSize;
  }
}
BENCHMARK(BM_ClassicRecordReadSequential);

void BM_TrackerJumpPastCoverage(benchmark::State& state) {
  StreamProgressTracker tracker(0, GetDefaultPatternDetectorNgConfig().read_stream.rings);
  int64_t offset = 0;
  int64_t time = 1;
  for (auto _ : state) {
    offset += kJump;
    tracker.MarkAccessed(Range(offset, kReadSize), ++time);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TrackerJumpPastCoverage);

void BM_MemsetRingBlocks(benchmark::State& state) {
  std::vector<StreamProgressTracker::Block> blocks(1024);
  for (auto _ : state) {
    std::memset(static_cast<void*>(blocks.data()), 0,
                blocks.size() * sizeof(StreamProgressTracker::Block));
    benchmark::DoNotOptimize(blocks.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemsetRingBlocks);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
