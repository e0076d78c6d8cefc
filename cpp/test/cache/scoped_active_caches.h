// `testing::ScopedActiveCaches`: shrinks a stripe's share of the process-wide cache budget
// for a test, by setting the smallest budget and counting idle caches as active. For the
// test's main thread; one at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "cache/cache_size.h"
#include "cache/object_cache_allocator.h"

namespace kelvane::testing {

// With the smallest budget and `caches` active caches (the stripe's own included once it
// holds an object) each may use budget / caches. Made while the stripe holds no object; puts
// budget and count back at the end.
class ScopedActiveCaches {
 public:
  explicit ScopedActiveCaches(int32_t caches)
      : allocator_(ObjectCacheAllocator::GetInstance()),
        budget_(allocator_->GetMaxCacheSizeBytes()),
        others_(allocator_->GetNumberOfActiveCaches()) {
    allocator_->SetTotalCacheSize(kMinimumObjectCacheSizeBytes);
    Set(caches);
  }
  ~ScopedActiveCaches() {
    Set(0);
    allocator_->SetTotalCacheSize(budget_);
  }
  ScopedActiveCaches(const ScopedActiveCaches&) = delete;
  ScopedActiveCaches& operator=(const ScopedActiveCaches&) = delete;

  // Idle caches up to `caches` with the stripe's own (and any other cache already active).
  void Set(int32_t caches) {
    const int32_t extra = std::max(caches - 1 - others_, 0);
    while (extra_ < extra) {
      allocator_->RegisterActiveCache();
      ++extra_;
    }
    while (extra_ > extra) {
      allocator_->UnregisterActiveCache();
      --extra_;
    }
  }

 private:
  const std::shared_ptr<ObjectCacheAllocator> allocator_;
  const int64_t budget_;
  const int32_t others_;
  int32_t extra_ = 0;
};

}  // namespace kelvane::testing
