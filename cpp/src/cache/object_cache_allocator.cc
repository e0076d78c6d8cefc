/*
 * Keeps one byte count against a budget. Callers charge before using memory, by force, by waiting
 * or by trying, and give the same amount back through Deallocate, which wakes the waiters. Budget,
 * charge and counts change under mutex_, while the share per active cache is recomputed on each
 * change of its inputs and read without the lock.
 */
#include "cache/object_cache_allocator.h"

#include <cerrno>
#include <string>

#include "base/kelvane_exception.h"
#include "cache/cache_size.h"
#include "cache/object_cache_metrics.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The metrics are atomic; updated outside the lock, they keep it short.
void CountCharge(int64_t bytes) {
  // The gauge may briefly differ from current_cache_size_; decisions to admit a charge use only
  // the guarded member.
  ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
  metrics.cache_allocation_size.Add(bytes, 1);
  metrics.cache_current_cache_size_bytes.IncrementBy(bytes);
}

}  // namespace

std::shared_ptr<ObjectCacheAllocator> ObjectCacheAllocator::GetInstance() {
  // Leaked: stripe caches and their completions may charge and release at exit.
  static std::shared_ptr<ObjectCacheAllocator>* const instance = [] {
    auto* allocator = new ObjectCacheAllocator(GetDefaultCacheSizeBytes());
    // Needs no lock, because the static's initialiser runs once and nobody else has the pointer
    // yet.
    allocator->publishes_budget_ = true;
    GetObjectCacheMetrics().cache_max_cache_size_bytes.Set(allocator->max_cache_size_);
    return new std::shared_ptr<ObjectCacheAllocator>(allocator);
  }();
  return *instance;
}

ObjectCacheAllocator::ObjectCacheAllocator(int64_t max_cache_size)
    : max_cache_size_(max_cache_size), share_(max_cache_size) {}

void ObjectCacheAllocator::SetTotalCacheSize(int64_t bytes) {
  if (bytes < kMinimumObjectCacheSizeBytes) {
    throw PosixErrorException(EINVAL, "Object cache size of " + std::to_string(bytes) +
                                          " bytes is too small: it must be at least 128M (" +
                                          std::to_string(kMinimumObjectCacheSizeBytes) + " bytes)");
  }
  KLOG_INFO << "Setting total object cache size to " << bytes << " bytes";
  MutexLock lock(&mutex_);
  // Lowering the budget frees nothing: if more is already charged, TryAllocate fails and
  // AllocateBlocking waits until enough is released.
  max_cache_size_ = bytes;
  PublishShareLocked();
  if (publishes_budget_) GetObjectCacheMetrics().cache_max_cache_size_bytes.Set(bytes);
  // A larger budget may let several waiters in at once.
  if (number_of_waiters_ > 0) memory_available_.NotifyAll();
}

void ObjectCacheAllocator::PublishShareLocked() {
  // A budget of 1000 with 4 active caches gives each 250. Relaxed order is enough, as readers use
  // this number alone and infer nothing about other members from it.
  share_.store(number_of_active_caches_ <= 0 ? max_cache_size_
                                             : max_cache_size_ / number_of_active_caches_,
               std::memory_order_relaxed);
}

void ObjectCacheAllocator::ChargeLocked(int64_t bytes) {
  current_cache_size_ += bytes;
  if (current_cache_size_ > peak_cache_size_) peak_cache_size_ = current_cache_size_;
}

// May push the charge above the budget, which then holds back the other two ways of charging until
// releases make up for it.
void ObjectCacheAllocator::Allocate(int64_t bytes) {
  {
    MutexLock lock(&mutex_);
    ChargeLocked(bytes);
  }
  CountCharge(bytes);
}

void ObjectCacheAllocator::AllocateBlocking(int64_t bytes) {
  MutexLock lock(&mutex_);
  if (max_cache_size_ < current_cache_size_ + bytes) {
    // Counted and timed once per allocation, however often the waiter is woken in vain.
    ObjectCacheMetrics& metrics = GetObjectCacheMetrics();
    metrics.cache_blocked_waiting_for_memory.Increment();
    metrics.cache_current_blocked_waiting_for_memory.IncrementBy(1);
    {
      LatencyHistogramMetric::ScopeTimer timer(&metrics.cache_blocked_waiting_for_memory_time);
      // Lets Deallocate and SetTotalCacheSize skip the notification when nobody waits.
      ++number_of_waiters_;
      while (max_cache_size_ < current_cache_size_ + bytes) memory_available_.Wait(&lock);
      --number_of_waiters_;
    }
    metrics.cache_current_blocked_waiting_for_memory.DecrementBy(1);
  }
  ChargeLocked(bytes);
  lock.unlock();
  CountCharge(bytes);
}

bool ObjectCacheAllocator::TryAllocate(int64_t bytes) {
  {
    MutexLock lock(&mutex_);
    // Check and charge share one hold of the lock, so two callers cannot both take the last room.
    if (max_cache_size_ < current_cache_size_ + bytes) return false;
    ChargeLocked(bytes);
  }
  CountCharge(bytes);
  return true;
}

void ObjectCacheAllocator::Deallocate(int64_t size) {
  MutexLock lock(&mutex_);
  // Checked before subtracting, as a negative charge would let later requests exceed the budget.
  KCHECK(current_cache_size_ >= size)
      << "releasing " << size << " bytes of the " << current_cache_size_ << " charged";
  current_cache_size_ -= size;
  // Every waiter checks again: one woken alone might still not fit and swallow the wake-up
  // that a smaller request behind it needed.
  if (number_of_waiters_ > 0) memory_available_.NotifyAll();
  lock.unlock();
  GetObjectCacheMetrics().cache_current_cache_size_bytes.DecrementBy(size);
}

void ObjectCacheAllocator::RegisterActiveCache() {
  MutexLock lock(&mutex_);
  ++number_of_active_caches_;
  PublishShareLocked();
  GetObjectCacheMetrics().cache_current_active_caches.Increment();
}

void ObjectCacheAllocator::UnregisterActiveCache() {
  MutexLock lock(&mutex_);
  --number_of_active_caches_;
  KCHECK_AS(number_of_active_caches_ >= 0, "number_of_active_caches_ >= 0")
      << "more stripe caches unregistered than registered: " << number_of_active_caches_;
  // The remaining caches get a larger share at once; the last one to leave restores the whole
  // budget.
  PublishShareLocked();
  GetObjectCacheMetrics().cache_current_active_caches.DecrementBy(1);
}

int64_t ObjectCacheAllocator::GetCurrentMaxCacheSizeBytes() const {
  return share_.load(std::memory_order_relaxed);
}

double ObjectCacheAllocator::GetUsageRatio() const {
  MutexLock lock(&mutex_);
  if (max_cache_size_ <= 0) return 0;
  // Can exceed 1 after a forced charge or a lowered budget.
  return static_cast<double>(current_cache_size_) / static_cast<double>(max_cache_size_);
}

int64_t ObjectCacheAllocator::GetMaxCacheSizeBytes() const {
  MutexLock lock(&mutex_);
  return max_cache_size_;
}

int64_t ObjectCacheAllocator::GetCurrentCacheSizeBytes() const {
  MutexLock lock(&mutex_);
  return current_cache_size_;
}

int64_t ObjectCacheAllocator::GetPeakCacheSizeBytes() const {
  MutexLock lock(&mutex_);
  return peak_cache_size_;
}

int32_t ObjectCacheAllocator::GetNumberOfActiveCaches() const {
  MutexLock lock(&mutex_);
  return number_of_active_caches_;
}

}  // namespace kelvane
