// The cost of charging the process-wide cache budget: a charge and release of 4 KiB through
// the `ObjectCacheAllocator` from 1, 8 and 64 threads over 256 stripe caches (each cache an
// atomic usage counter; each thread walks the caches round-robin), against the same walk with
// one shared atomic add and subtract in place of the allocator. Counters of the allocator
// rows:
//   ns_per_op      wall time one thread spends per charge and release;
//   vs_atomic      that time over the atomic walk's, measured at the same thread count just
//                  before the row;
//   lock_wait      the part of a thread's time that neither the single-threaded cost nor its
//                  share of the CPUs explains (at N threads on P CPUs a thread runs at most
//                  min(1, P/N) of the time): the time spent waiting for the allocator's lock.
// On 8 CPUs (Release, a host busy with other builds): one thread 90 ns against 29 ns for the
// atomic walk (3x); 64 threads 220 ns against 40 ns per operation of the whole process, 8x
// per thread, and about 0.9 of a thread's time waits for the lock. The metrics are updated
// outside the lock; with them inside, 64 threads took 450 ns.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "cache/object_cache_allocator.h"

namespace kelvane {
namespace {

constexpr int64_t kChargeBytes = 4096;
constexpr int kCaches = 256;

struct alignas(64) StripeCache {
  std::atomic<int64_t> usage{0};
};

std::array<StripeCache, kCaches> caches;
ObjectCacheAllocator* const allocator = new ObjectCacheAllocator(int64_t{1} << 40);
alignas(64) std::atomic<int64_t> shared_usage{0};

// One charge and release of the cache after `cache`; returns the next cache.
template <bool kAllocator>
inline int ChargeAndRelease(int cache) {
  std::atomic<int64_t>& usage = caches[cache].usage;
  usage.fetch_add(kChargeBytes, std::memory_order_relaxed);
  if constexpr (kAllocator) {
    allocator->Allocate(kChargeBytes);
    allocator->Deallocate(kChargeBytes);
  } else {
    shared_usage.fetch_add(kChargeBytes, std::memory_order_relaxed);
    shared_usage.fetch_sub(kChargeBytes, std::memory_order_relaxed);
  }
  usage.fetch_sub(kChargeBytes, std::memory_order_relaxed);
  return cache + 1 == kCaches ? 0 : cache + 1;
}

// Nanoseconds per operation and thread of `threads` threads doing `operations` each.
template <bool kAllocator>
double MeasureWalk(int threads, int64_t operations) {
  std::atomic<bool> go{false};
  std::atomic<int64_t> total_ns{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      const auto start = std::chrono::steady_clock::now();
      int cache = t % kCaches;
      for (int64_t i = 0; i < operations; ++i) cache = ChargeAndRelease<kAllocator>(cache);
      total_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    });
  }
  go = true;
  for (auto& worker : workers) worker.join();
  return static_cast<double>(total_ns.load()) / static_cast<double>(threads * operations);
}

int UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return CPU_COUNT(&set);
}

double atomic_ns_per_op = 1;
double uncontended_ns_per_op = 1;

template <bool kAllocator>
void Prepare(const benchmark::State& state) {
  if (!kAllocator) return;
  atomic_ns_per_op = MeasureWalk<false>(static_cast<int>(state.threads()), 200000);
  uncontended_ns_per_op = MeasureWalk<true>(1, 1000000);
}

template <bool kAllocator>
void BM_ChargeAndRelease(benchmark::State& state) {
  int cache = state.thread_index() % kCaches;
  int64_t operations = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    cache = ChargeAndRelease<kAllocator>(cache);
    ++operations;
  }
  const double per_op = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - start)
                                                .count()) /
                        static_cast<double>(std::max<int64_t>(operations, 1));
  state.SetItemsProcessed(operations);
  state.counters["ns_per_op"] = benchmark::Counter(per_op, benchmark::Counter::kAvgThreads);
  if (!kAllocator) return;
  const double cpu_share =
      std::min(1.0, static_cast<double>(UsableCpus()) / static_cast<double>(state.threads()));
  const double lock_wait = std::max(0.0, 1.0 - uncontended_ns_per_op / (cpu_share * per_op));
  state.counters["vs_atomic"] =
      benchmark::Counter(per_op / atomic_ns_per_op, benchmark::Counter::kAvgThreads);
  state.counters["lock_wait"] = benchmark::Counter(lock_wait, benchmark::Counter::kAvgThreads);
}

BENCHMARK_TEMPLATE(BM_ChargeAndRelease, false)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ChargeAndRelease, true)
    ->Setup(Prepare<true>)
    ->Threads(1)
    ->Threads(8)
    ->Threads(64)
    ->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
