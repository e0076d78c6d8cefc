// What the write path pays per completed write for the file-size updater: a growing size
// record plus a Touch, from many writer threads at once, side by side with the least any
// shared size state costs, a mutex-guarded maximum of two int64 values. Nothing is sent: the
// updater has no credentials and no client, and only SendUpdate would reach them.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "file/file_size_updater.h"
#include "time/time_sync.h"

namespace kelvane {
namespace {

constexpr int kWriters = 8;

// Sizes grow on every thread and interleave across threads, as concurrent appends do.
int64_t SizeOf(int64_t round, int thread) { return round * kWriters + thread; }

std::shared_ptr<FileSizeUpdater>& SharedUpdater() {
  static auto* updater = new std::shared_ptr<FileSizeUpdater>();
  return *updater;
}

void BM_SetFileSizeRecordAndTouch(benchmark::State& state) {
  if (state.thread_index() == 0) {
    TimeSync::GetInstance();  // built once, outside the measured loop
    SharedUpdater() = std::make_shared<FileSizeUpdater>(
        nullptr, [](uint64_t, const pbrpc::OSDWriteResponse&, int64_t) {});
  }
  FileSizeRecord record;
  record.set_truncate_epoch(1);
  int64_t round = 0;
  for (auto _ : state) {
    FileSizeUpdater* updater = SharedUpdater().get();
    record.set_logical_size_in_bytes(SizeOf(++round, state.thread_index()));
    updater->SetFileSizeRecord(record, round);
    updater->Touch();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) SharedUpdater().reset();
}

struct GuardedMaximum {
  std::mutex mutex;
  int64_t size = 0;
  int64_t mtime_ns = 0;
};

GuardedMaximum& SharedMaximum() {
  static auto* maximum = new GuardedMaximum();
  return *maximum;
}

void BM_MutexGuardedMaximum(benchmark::State& state) {
  int64_t round = 0;
  for (auto _ : state) {
    GuardedMaximum& maximum = SharedMaximum();
    const int64_t size = SizeOf(++round, state.thread_index());
    std::lock_guard<std::mutex> lock(maximum.mutex);
    maximum.size = std::max(maximum.size, size);
    maximum.mtime_ns = std::max(maximum.mtime_ns, round);
    benchmark::DoNotOptimize(maximum.size);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SetFileSizeRecordAndTouch)->Threads(kWriters)->UseRealTime();
BENCHMARK(BM_MutexGuardedMaximum)->Threads(kWriters)->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
