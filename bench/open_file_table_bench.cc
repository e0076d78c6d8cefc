// The open-file table's costs on the paths of file-system operations: a stat charged to the
// caller's process (1 and 16 threads on one volume) against an uncontended mutex lock/unlock
// pair, and the IO path's record calls around a 4 KiB copy against the same copy without
// them (1 and 8 threads).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "threads/operation_context.h"
#include "util/open_file_info.h"
#include "util/open_file_table_status_page.h"

namespace kelvane::bench::open_file_table_bench {

class BenchContext : public OperationContext {
 public:
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache*) override { return nullptr; }
  std::string GetUsername(CredentialsCache*) override { return "bench"; }
  void GetSupplementaryGroupIds(std::vector<uint32_t>*) override {}
  OperationContext* Clone() override { return new BenchContext(*this); }
};

OpenFileTableStatusPage* BenchTable() {
  static OpenFileTableStatusPage* const table = new OpenFileTableStatusPage();
  return table;
}

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock);

void BM_RegisterStat(benchmark::State& state) {
  BenchContext context;
  context.Update(1000, 100, 5000 + static_cast<int32_t>(state.thread_index()), "bench", 022);
  SetCurrentOperationContext(&context);
  for (auto _ : state) BenchTable()->RegisterStat("bench-volume");
  ClearCurrentOperationContext();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterStat)->Threads(1)->Threads(16)->UseRealTime();

// A cached 4 KiB read is, at its core, a copy out of the cache.
void BM_CachedReadWithoutRecord(benchmark::State& state) {
  std::vector<char> cache(4096, 'x');
  std::vector<char> out(4096);
  for (auto _ : state) {
    std::memcpy(out.data(), cache.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CachedReadWithoutRecord)->Threads(1)->Threads(8)->UseRealTime();

void BM_CachedReadWithRecord(benchmark::State& state) {
  static std::shared_ptr<OpenFileInfo> const record =
      BenchTable()->RegisterOpenFile("bench-volume:1", 0, std::nullopt, false, {});
  std::vector<char> cache(4096, 'x');
  std::vector<char> out(4096);
  for (auto _ : state) {
    record->StartOperation(4096);
    std::memcpy(out.data(), cache.data(), out.size());
    benchmark::DoNotOptimize(out.data());
    record->FinishOperation();
  }
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_CachedReadWithRecord)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace kelvane::bench::open_file_table_bench
BENCHMARK_MAIN();
