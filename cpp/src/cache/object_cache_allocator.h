// `ObjectCacheAllocator`: the one memory budget that every stripe cache of the process charges
// its cached object data to, divided evenly between the caches that hold objects. It counts
// bytes; the memory itself comes from the buffer pool. Created on first use and never
// destroyed (caches and their completions may run at exit); every cache keeps a shared pointer.
// All methods are thread-safe; the allocator's lock is a leaf lock. The share of each cache,
// read by every write, is published in an atomic whenever the budget or the number of active
// caches changes, so that readers never take the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cache/cache_size.h"
#include "threads/mutex.h"

namespace kelvane {


class ObjectCacheAllocator {
 public:
  // The process's allocator, with the default budget (GetDefaultCacheSizeBytes) at first use.
  static std::shared_ptr<ObjectCacheAllocator> GetInstance();

  // A private allocator with budget `max_cache_size` (tests and benchmarks).
  explicit ObjectCacheAllocator(int64_t max_cache_size);
  ObjectCacheAllocator(const ObjectCacheAllocator&) = delete;
  ObjectCacheAllocator& operator=(const ObjectCacheAllocator&) = delete;

  // Sets the budget and wakes every waiter. Throws PosixErrorException (EINVAL) with a clear
  // message, changing nothing, for a budget below kMinimumObjectCacheSizeBytes.
  void SetTotalCacheSize(int64_t bytes);

  // Charges `bytes` whatever the budget. A charge makes no room, so it wakes nobody.
  void Allocate(int64_t bytes);
  // Waits (without limit) until `bytes` fit into the budget, then charges them. Every
  // release and every change of the budget makes each waiter check again.
  void AllocateBlocking(int64_t bytes);
  // Charges `bytes` only when they fit; false (nothing charged) otherwise.
  bool TryAllocate(int64_t bytes);
  // Gives back `size` bytes, which must not exceed what is charged (fatal); wakes every
  // waiter.
  void Deallocate(int64_t size);

  // A stripe cache that holds objects counts as active.
  void RegisterActiveCache();
  // Fatal when more caches would be unregistered than were registered.
  void UnregisterActiveCache();

  // The share of each active cache: the budget divided by the active caches, the whole budget
  // while none is active.
  int64_t GetCurrentMaxCacheSizeBytes() const;
  // Charged bytes over the budget (0 for a zero budget, which cannot be set but is never
  // divided by).
  double GetUsageRatio() const;
  int64_t GetMaxCacheSizeBytes() const;
  int64_t GetCurrentCacheSizeBytes() const;
  int64_t GetPeakCacheSizeBytes() const;
  int32_t GetNumberOfActiveCaches() const;

 private:
  // Charges under mutex_ held.
  void ChargeLocked(int64_t bytes);
  // Publishes the share after a change of the budget or the active caches, under mutex_.
  void PublishShareLocked();

  mutable Mutex mutex_;
  int64_t max_cache_size_;               // guarded by mutex_
  int64_t current_cache_size_ = 0;       // guarded by mutex_
  int64_t peak_cache_size_ = 0;          // guarded by mutex_
  int32_t number_of_active_caches_ = 0;  // guarded by mutex_
  int32_t number_of_waiters_ = 0;        // guarded by mutex_
  // What GetCurrentMaxCacheSizeBytes returns; written under mutex_ only.
  std::atomic<int64_t> share_;
  ConditionVariable memory_available_;   // with mutex_
  // Only the process's allocator shows its budget in "/client/cache/max_cache_size_bytes";
  // private ones (tests, benchmarks) leave the gauge alone. Set once, before sharing.
  bool publishes_budget_ = false;
};

}  // namespace kelvane
