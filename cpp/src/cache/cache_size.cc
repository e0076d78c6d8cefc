#include "cache/cache_size.h"

#include "base/memory_limit.h"

namespace kelvane {

namespace {
constexpr int64_t kSmallCacheSize = kMinimumObjectCacheSizeBytes;
// From here on a fifth of the memory is at least the small cache size.
constexpr int64_t kSmallMemoryThreshold = 5 * kSmallCacheSize;
}  // namespace

int64_t GetDefaultCacheSizeForMemory(int64_t available_bytes) {
  if (available_bytes < kSmallMemoryThreshold) return kSmallCacheSize;
  return available_bytes / 5;
}

int64_t GetDefaultCacheSizeBytes() {
  return GetDefaultCacheSizeForMemory(GetAvailableMemoryBytes());
}

}  // namespace kelvane
