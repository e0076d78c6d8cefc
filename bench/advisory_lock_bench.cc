// The partial-block question a plain file asks its lock manager for the first and last block
// of every write, with 0, 1, 100 and 10,000 locks in the table (ten per owner, block-aligned,
// so that none counts and the whole table is walked), side by side with an uncontended
// std::mutex lock/unlock pair, the least a question under the table's mutex can cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "time/time_sync.h"

namespace kelvane {
namespace {

constexpr int64_t kBlockSize = 4096;
constexpr int64_t kLocksPerOwner = 10;

void BM_UncontendedMutexPair(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    benchmark::DoNotOptimize(&mutex);
    mutex.unlock();
  }
}
BENCHMARK(BM_UncontendedMutexPair);

void BM_CheckIfBlockIsPartiallyLocked(benchmark::State& state) {
  const int64_t locks = state.range(0);
  AdvisoryLockManager manager("bench-client", "/bench/file");
  const int64_t timeout = TimeSync::GetInstance()->GetGlobalTimeMs() + 3'600'000;
  for (int64_t first = 0; first < locks; first += kLocksPerOwner) {
    const std::string owner = std::to_string(first / kLocksPerOwner);
    osd::SetLockResponse response;
    response.set_lock_timeout_timestamp_ms(timeout);
    for (int64_t i = first; i < locks && i < first + kLocksPerOwner; ++i) {
      osd::Lock* lock = response.add_locks();
      lock->set_owner_id(manager.MakeGlobalOwnerId(owner));
      lock->set_offset(2 * i * kBlockSize);
      lock->set_length(kBlockSize);
      lock->set_exclusive(true);
    }
    manager.UpdateLocalLockList(owner, response);
  }
  // An unaligned write, so the table is asked.
  const int64_t offset = 3 * kBlockSize + 100;
  for (auto _ : state) {
    benchmark::DoNotOptimize(manager.CheckIfBlockIsPartiallyLocked(offset, 1000, kBlockSize));
  }
  state.counters["locks"] = static_cast<double>(manager.CountLocalLocks());
}
BENCHMARK(BM_CheckIfBlockIsPartiallyLocked)->Arg(0)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
