/*
 * Checks that the default cache size is a fifth of the available memory, but at least 134217728
 * bytes.
 */
#include "cache/cache_size.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/memory_limit.h"

namespace kelvane {
namespace cache_size_test {

// The floor ends at 671088640, which is 5 * 134217728. The division drops the remainder: 671088649
// / 5 gives 134217729.
TEST(CacheSizeTest, DefaultCacheSizeFromAvailableMemory) {
  struct Case {
    int64_t available;
    int64_t cache_size;
  };
  const Case kCases[] = {
      {0, 134217728},
      {671088639, 134217728},
      {671088640, 134217728},
      {671088649, 134217729},
      {1000000000, 200000000},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 5},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(GetDefaultCacheSizeForMemory(c.available), c.cache_size) << c.available;
  }
  EXPECT_EQ(GetDefaultCacheSizeBytes(), GetDefaultCacheSizeForMemory(GetAvailableMemoryBytes()));
}

}  // namespace cache_size_test
}  // namespace kelvane
