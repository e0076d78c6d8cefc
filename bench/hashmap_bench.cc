// The striped concurrent hash map against a standard map behind one mutex and oneTBB's
// concurrent_hash_map: a read-mostly mix (90 % reads, 10 % updates) and pure reads over
// 1,000,000 keys, and the longest stall a reader sees while a writer grows the map.
// Rates are totals over all threads (items_per_second). StripedMap has twenty stripes per
// usable CPU (at most 1,024), as the map's users size it; StripedMap1024 has the cap, to
// show what stripe contention costs.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/concurrent_hash_map.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/cpu_set.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"

namespace kelvane {
namespace {

constexpr uint64_t kKeys = 1000000;

// Twenty stripes per usable CPU, at most 1,024, as the map's users size it.
uint64_t Stripes() {
  return std::min<uint64_t>(20 * static_cast<uint64_t>(GetNumberOfUsableCpus()), 1024);
}

// kStripes 0: the users' rule above.
template <uint64_t kStripes>
class StripedMapN {
 public:
  StripedMapN() : map_(kStripes == 0 ? Stripes() : kStripes) {}
  bool Read(uint64_t key, uint64_t* value) const { return map_.Find(key, value); }
  void Update(uint64_t key) {
    map_.Update(key, [](uint64_t* value) { ++*value; });
  }
  void Insert(uint64_t key, uint64_t value) { map_.Insert(key, value); }

 private:
  ConcurrentHashmap<uint64_t, uint64_t> map_;
};
using StripedMap = StripedMapN<0>;
using StripedMap1024 = StripedMapN<1024>;

class LockedStdMap {
 public:
  bool Read(uint64_t key, uint64_t* value) {
    MutexLock lock(&mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    *value = it->second;
    return true;
  }
  void Update(uint64_t key) {
    MutexLock lock(&mutex_);
    auto it = map_.find(key);
    if (it != map_.end()) ++it->second;
  }
  void Insert(uint64_t key, uint64_t value) {
    MutexLock lock(&mutex_);
    map_.emplace(key, value);
  }

 private:
  Mutex mutex_;
  std::unordered_map<uint64_t, uint64_t> map_;  // guarded by mutex_
};

class TbbMap {
 public:
  using Map = tbb::concurrent_hash_map<uint64_t, uint64_t>;
  bool Read(uint64_t key, uint64_t* value) const {
    Map::const_accessor accessor;
    if (!map_.find(accessor, key)) return false;
    *value = accessor->second;
    return true;
  }
  void Update(uint64_t key) {
    Map::accessor accessor;
    if (map_.find(accessor, key)) ++accessor->second;
  }
  void Insert(uint64_t key, uint64_t value) { map_.insert({key, value}); }

 private:
  Map map_;
};

template <typename M>
M& FilledMap() {
  static M* const map = [] {
    auto* m = new M();
    for (uint64_t key = 0; key < kKeys; ++key) m->Insert(key, key);
    return m;
  }();
  return *map;
}

// A uniform key from a per-thread xorshift generator.
inline uint64_t NextKey(uint64_t* state, uint64_t keys) {
  uint64_t x = *state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *state = x;
  return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * keys) >> 64);
}

template <typename M>
void BM_ReadMostly(benchmark::State& state) {
  M& map = FilledMap<M>();
  uint64_t rng = 0x9e3779b97f4a7c15ULL * (state.thread_index() + 1);
  uint64_t sum = 0;
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t key = NextKey(&rng, kKeys);
    if (++i % 10 == 0) {
      map.Update(key);
    } else {
      uint64_t value = 0;
      map.Read(key, &value);
      sum += value;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

template <typename M>
void BM_ReadOnly(benchmark::State& state) {
  M& map = FilledMap<M>();
  uint64_t rng = 0x9e3779b97f4a7c15ULL * (state.thread_index() + 1);
  uint64_t sum = 0;
  for (auto _ : state) {
    uint64_t value = 0;
    map.Read(NextKey(&rng, kKeys), &value);
    sum += value;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// One writer fills a fresh map to 1,000,000 keys (the striped map doubles from 1,024 to
// 2,097,152 buckets) while four readers time each lookup of the first 1,000 keys.
template <typename M>
void BM_ReaderStallDuringGrowth(benchmark::State& state) {
  constexpr int kReaders = 4;
  constexpr uint64_t kReadKeys = 1000;
  int64_t max_stall_ns = 0;
  int64_t slow_reads = 0;  // above 1 ms
  int64_t max_insert_ns = 0;
  for (auto _ : state) {
    auto map = std::make_unique<M>();
    for (uint64_t key = 0; key < kReadKeys; ++key) map->Insert(key, key);
    std::atomic<bool> done{false};
    std::vector<int64_t> stalls(kReaders, 0);
    std::vector<int64_t> slow(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([&, r] {
        uint64_t rng = 0x2545f4914f6cdd1dULL * (r + 1);
        int64_t longest = 0;
        int64_t over_1ms = 0;
        while (!done.load(std::memory_order_relaxed)) {
          const auto start = std::chrono::steady_clock::now();
          uint64_t value = 0;
          map->Read(NextKey(&rng, kReadKeys), &value);
          const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
          longest = std::max(longest, ns);
          if (ns > 1000000) ++over_1ms;
        }
        stalls[r] = longest;
        slow[r] = over_1ms;
      });
    }
    // The writer's slowest insertion is the largest growth, free of reader-side noise.
    for (uint64_t key = kReadKeys; key < kKeys; ++key) {
      const auto start = std::chrono::steady_clock::now();
      map->Insert(key, key);
      max_insert_ns =
          std::max<int64_t>(max_insert_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count());
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    for (int r = 0; r < kReaders; ++r) {
      max_stall_ns = std::max(max_stall_ns, stalls[r]);
      slow_reads += slow[r];
    }
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  state.counters["max_stall_us"] = static_cast<double>(max_stall_ns) / 1000.0;
  state.counters["reads_over_1ms"] = static_cast<double>(slow_reads);
  state.counters["max_insert_us"] = static_cast<double>(max_insert_ns) / 1000.0;
  state.SetItemsProcessed(state.iterations() * (kKeys - kReadKeys));
}

#define KELVANE_MAP_BENCH(fn, map) \
  BENCHMARK_TEMPLATE(fn, map)->Threads(1)->Threads(8)->Threads(32)->UseRealTime()

KELVANE_MAP_BENCH(BM_ReadMostly, StripedMap);
KELVANE_MAP_BENCH(BM_ReadMostly, StripedMap1024);
KELVANE_MAP_BENCH(BM_ReadMostly, TbbMap);
KELVANE_MAP_BENCH(BM_ReadMostly, LockedStdMap);
KELVANE_MAP_BENCH(BM_ReadOnly, StripedMap);
KELVANE_MAP_BENCH(BM_ReadOnly, StripedMap1024);
KELVANE_MAP_BENCH(BM_ReadOnly, TbbMap);
KELVANE_MAP_BENCH(BM_ReadOnly, LockedStdMap);

BENCHMARK_TEMPLATE(BM_ReaderStallDuringGrowth, StripedMap)->Iterations(3)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReaderStallDuringGrowth, TbbMap)->Iterations(3)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReaderStallDuringGrowth, LockedStdMap)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
