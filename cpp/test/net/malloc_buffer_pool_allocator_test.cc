#include "net/malloc_buffer_pool_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace kelvane {
namespace malloc_buffer_pool_allocator_test {

// Blocks on both sides of the size from which blocks are mapped hold their whole capacity,
// from many threads at once, and go back without a trace (the sanitizers report a block
// freed the wrong way or twice).
TEST(MallocBufferPoolAllocatorTest, BlocksOnBothSidesOfTheMappingSizeHoldTheirCapacity) {
  constexpr int64_t kMapped = MallocBufferPoolAllocator::kMappedFrom;
  const std::vector<int64_t> capacities = {0,           1,           4096,
                                           kMapped - 1, kMapped,     kMapped + 1,
                                           524288,      8388608 + 131072};
  MallocBufferPoolAllocator allocator;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        for (int64_t capacity : capacities) {
          Buffer* buffer = allocator.Allocate(/*pool=*/nullptr, capacity);
          ASSERT_NE(buffer, nullptr);
          EXPECT_EQ(buffer->physical_size(), capacity);
          const auto fill = static_cast<uint8_t>(t * 16 + round);
          if (capacity > 0) {
            std::memset(buffer->memory(), fill, static_cast<size_t>(capacity));
            if (buffer->memory()[0] != fill || buffer->memory()[capacity - 1] != fill) {
              ++mismatches[t];
            }
          }
          allocator.Free(buffer);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace malloc_buffer_pool_allocator_test
}  // namespace kelvane
