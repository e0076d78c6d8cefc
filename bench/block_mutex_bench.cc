// The block range lock of a 4 MiB direct write (1,024 blocks of 4 KiB locked and unlocked
// at once) from 1 and 8 threads, each on its own interval or on intervals that overlap their
// neighbours' by half, side by side with a plain interval set under one mutex and a condition
// variable over the same intervals. The "PerBlockSet" rows keep one set entry per block, the
// way the locked blocks are often pictured, to show why BlockMutex keeps intervals instead.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "cache/block_mutex.h"

namespace kelvane {
namespace {

constexpr int64_t kBlocksPerWrite = 1024;

// The peer: whole intervals only, one map entry each.
class PlainIntervalSet {
 public:
  void Lock(int64_t first, int64_t last) {
    std::unique_lock<std::mutex> lock(mutex_);
    unlocked_.wait(lock, [&] {
      auto after = locked_.upper_bound(last);
      return after == locked_.begin() || std::prev(after)->second < first;
    });
    locked_.emplace(first, last);
  }
  void Unlock(int64_t first, int64_t /*last*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    locked_.erase(first);
    unlocked_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable unlocked_;
  std::map<int64_t, int64_t> locked_;  // first -> last; guarded by mutex_
};

class PerBlockSet {
 public:
  void Lock(int64_t first, int64_t last) {
    std::unique_lock<std::mutex> lock(mutex_);
    unlocked_.wait(lock, [&] {
      auto next = locked_.lower_bound(first);
      return next == locked_.end() || *next > last;
    });
    for (int64_t block = first; block <= last; ++block) locked_.insert(block);
  }
  void Unlock(int64_t first, int64_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int64_t block = first; block <= last; ++block) locked_.erase(block);
    unlocked_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable unlocked_;
  std::set<int64_t> locked_;  // guarded by mutex_
};

// Shared by the threads of a run; empty again when each run ends.
template <typename Lock>
Lock& SharedLock() {
  static Lock* lock = new Lock();
  return *lock;
}

// Disjoint: thread i owns writes [i * 1024, i * 1024 + 1023]. Overlapping: intervals start
// half a write apart, so each overlaps both neighbours.
template <typename Lock, bool kOverlapping>
void BM_LockWrite(benchmark::State& state) {
  Lock& lock = SharedLock<Lock>();
  const int64_t stride = kOverlapping ? kBlocksPerWrite / 2 : kBlocksPerWrite;
  const int64_t first = state.thread_index() * stride;
  const int64_t last = first + kBlocksPerWrite - 1;
  for (auto _ : state) {
    lock.Lock(first, last);
    lock.Unlock(first, last);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LockWrite<BlockMutex, false>)
    ->Name("BlockMutex/Disjoint")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_LockWrite<PlainIntervalSet, false>)
    ->Name("PlainIntervalSet/Disjoint")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_LockWrite<BlockMutex, true>)
    ->Name("BlockMutex/Overlapping")
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_LockWrite<PlainIntervalSet, true>)
    ->Name("PlainIntervalSet/Overlapping")
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_LockWrite<PerBlockSet, false>)
    ->Name("PerBlockSet/Disjoint")
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
