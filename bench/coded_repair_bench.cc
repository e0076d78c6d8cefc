// Repairs of coded files through PlainFile over the stand-in services on loopback, against a
// healthy read of the same file in the same run (a 256 MiB 4+2 file, 1 MiB objects, 4 KiB
// blocks):
//  - HealthySequential: a fresh open of the file read front to back in 1 MiB calls (the peer).
//  - RebuildStripe: the rebuild of stripe 3 after its device lost the stripe file (it reads k
//    stripes, decodes and writes one); "ms_per_row" the time of one coding row of 4 MiB.
//  - ConsistencyCheck: the consistency check of the clean file (every row read and decoded).
//  - TruncateMiddleOfRow: a truncate of an 8 MiB file into the middle of its second row
//    (lease, parity rewrite, k + m truncates, commit) against RoundTrip, one stand-in round
//    trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/read_result.h"
#include "file/coded_segment.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "io/file_segment.h"
#include "standin/metadata_service.h"
#include "coded_file_stack.h"
#include "standin_file_services.h"

namespace kelvane::bench {
namespace {


Stack& BigStack() {
  static Stack* const stack = new Stack("coded_repair_bench_big", Kind::kCoded, kFileSize);
  return *stack;
}

void BM_HealthySequential(benchmark::State& state) {
  Stack& stack = BigStack();
  std::string buffer(static_cast<size_t>(kReadSize), '\0');
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Stack::File> file = stack.Open();
    state.ResumeTiming();
    for (int64_t offset = 0; offset < kFileSize; offset += kReadSize) {
      ReadResultCollector collector(kReadSize, reinterpret_cast<uint8_t*>(buffer.data()));
      if (file->plain->Read(collector.GetView(), Range(offset, kReadSize), false,
                            FileIoCallback(), 0, nullptr) != kReadSize) {
        state.SkipWithError("short read");
        return;
      }
    }
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_HealthySequential)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RebuildStripe(benchmark::State& state) {
  Stack& stack = BigStack();
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stack.LoseStripe(3);
    std::unique_ptr<Stack::File> file = stack.Open();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    try {
      file->plain->RebuildStripes(0, int64_t{1} << 3);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  const int64_t rows = kFileSize / (4 * kObjectSize);
  state.counters["ms_per_row"] =
      1000.0 * seconds / static_cast<double>(state.iterations() * rows);
}
BENCHMARK(BM_RebuildStripe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ConsistencyCheck(benchmark::State& state) {
  Stack& stack = BigStack();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Stack::File> file = stack.Open();
    state.ResumeTiming();
    try {
      file->plain->CheckConsistencyAndRepair(0);
      state.SkipWithError("the check returned without a verdict");
      return;
    } catch (const EcErrorException& e) {
      // A clean file that was never regenerated: checked, then skipped.
      if (e.ec_error() != EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED) {
        state.SkipWithError(e.what());
        return;
      }
    }
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_ConsistencyCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr int64_t kSmallFile = 8 * kObjectSize;

Stack& SmallStack() {
  static Stack* const stack = new Stack("coded_repair_bench_small", Kind::kCoded, kSmallFile);
  return *stack;
}

void BM_TruncateMiddleOfRow(benchmark::State& state) {
  Stack& stack = SmallStack();
  int64_t epoch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stack.Relay(kSmallFile);
    std::unique_ptr<Stack::File> file = stack.Open();
    // The preparation for writes (lease, restore checks) is the open's, not the truncate's.
    std::string byte(1, '\0');
    ReadResultCollector collector(1, reinterpret_cast<uint8_t*>(byte.data()));
    file->plain->Read(collector.GetView(), Range(0, 1), false, FileIoCallback(), 0, nullptr);
    state.ResumeTiming();
    try {
      file->plain->Truncate(kSmallFile / 2 + kObjectSize + kObjectSize / 2 + 100, ++epoch);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TruncateMiddleOfRow)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(20);

void BM_RoundTrip(benchmark::State& state) {
  Stack& stack = SmallStack();
  for (auto _ : state) stack.RoundTrip();
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kelvane::bench

BENCHMARK_MAIN();
