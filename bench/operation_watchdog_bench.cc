// What the watchdog adds to every adapter operation (StartOperation and Stop), beside one
// uncontended lock and unlock of a futex mutex, from 1 and 8 threads. "DistinctKinds" gives
// every thread its own operation kind (its own metric cells); "SameKind" runs all threads on
// "read", so they share the cells of that kind.
#include <mutex>

#include <benchmark/benchmark.h>

#include "posix/operation_watchdog.h"
#include "registry/DIRTYPES.pb.h"
#include "threads/mutex.h"

namespace kelvane {
namespace {

constexpr int kDistinctKinds[] = {kOpRead,    kOpWrite,  kOpGetattr, kOpOpen,
                                  kOpRelease, kOpFlush, kOpAccess,  kOpReaddir};

AdapterWatchdog* Watchdog() {
  // Never destroyed: benchmark threads may outlive the run's statics.
  static AdapterWatchdog* const watchdog = new AdapterWatchdog(dir::CLIENT);
  return watchdog;
}

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;  // one per thread: never contended
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdMutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

void BM_MutexLockUnlock(benchmark::State& state) {
  Mutex mutex;  // one per thread: never contended
  for (auto _ : state) {
    MutexLock lock(&mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MutexLockUnlock)->Threads(1)->Threads(8)->UseRealTime();

void BM_WatchdogStartStopDistinctKinds(benchmark::State& state) {
  AdapterWatchdog* watchdog = Watchdog();
  const int kind = kDistinctKinds[state.thread_index() % std::size(kDistinctKinds)];
  for (auto _ : state) {
    watchdog->StartOperation(kind)->Stop();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WatchdogStartStopDistinctKinds)->Threads(1)->Threads(8)->UseRealTime();

void BM_WatchdogStartStopSameKind(benchmark::State& state) {
  AdapterWatchdog* watchdog = Watchdog();
  for (auto _ : state) {
    watchdog->StartOperation(kOpRead)->Stop();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WatchdogStartStopSameKind)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
