#include "net/malloc_buffer_pool_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  constexpr int64_t kCarved = MallocBufferPoolAllocator::kCarvedUpTo;
  const std::vector<int64_t> capacities = {0,           1,           4096,
                                           kMapped - 1, kMapped,     kMapped + 1,
                                           524288,      kCarved,     kCarved + 1,
                                           8388608 + 131072};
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

// True when [memory, memory + bytes) is mapped in this process (msync refuses unmapped
// memory with ENOMEM).
bool IsMappedRange(const uint8_t* memory, int64_t bytes) {
  return msync(const_cast<uint8_t*>(memory), static_cast<size_t>(bytes), MS_ASYNC) == 0;
}

int64_t RoundUpToPage(int64_t bytes) {
  const int64_t page = sysconf(_SC_PAGESIZE);
  return (bytes + page - 1) / page * page;
}

// Blocks taken by several threads at once, across more than one reservation and on both
// sides of the carving limit, never overlap and keep their bytes; freeing every other one
// returns exactly its own pages to the system and leaves its neighbours whole.
TEST(MallocBufferPoolAllocatorTest, BlocksNeverOverlapAndAFreedOneGoesBackAlone) {
  constexpr int64_t kCarved = MallocBufferPoolAllocator::kCarvedUpTo;
  const std::vector<int64_t> capacities = {MallocBufferPoolAllocator::kMappedFrom, 300000,
                                           524288, kCarved, kCarved + 1};
  constexpr int kThreads = 4;
  // Each thread alone takes more than a reservation's worth.
  const int per_thread =
      static_cast<int>(MallocBufferPoolAllocator::kReservationBytes / 524288 + 3);
  MallocBufferPoolAllocator allocator;
  std::vector<std::vector<Buffer*>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        Buffer* buffer = allocator.Allocate(/*pool=*/nullptr, capacities[i % capacities.size()]);
        std::memset(buffer->memory(), t * 64 + i % 64,
                    static_cast<size_t>(buffer->physical_size()));
        taken[t].push_back(buffer);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<Buffer*> all;
  for (const std::vector<Buffer*>& mine : taken) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end(),
            [](Buffer* a, Buffer* b) { return a->memory() < b->memory(); });
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_LE(all[i - 1]->memory() + all[i - 1]->physical_size(), all[i]->memory()) << i;
  }

  const bool mapped = MallocBufferPoolAllocator::IsMapped(MallocBufferPoolAllocator::kMappedFrom);
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 0; i < taken[t].size(); i += 2) {
      uint8_t* memory = taken[t][i]->memory();
      const int64_t bytes = RoundUpToPage(taken[t][i]->physical_size());
      allocator.Free(taken[t][i]);
      taken[t][i] = nullptr;
      if (mapped) {
        EXPECT_FALSE(IsMappedRange(memory, bytes)) << t << " " << i;
      }
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (size_t i = 1; i < taken[t].size(); i += 2) {
      Buffer* buffer = taken[t][i];
      const auto fill = static_cast<uint8_t>(t * 64 + static_cast<int>(i) % 64);
      const std::vector<uint8_t> expected(static_cast<size_t>(buffer->physical_size()), fill);
      EXPECT_EQ(std::memcmp(buffer->memory(), expected.data(), expected.size()), 0)
          << t << " " << i;
      if (mapped) {
        EXPECT_TRUE(IsMappedRange(buffer->memory(), buffer->physical_size()));
      }
      allocator.Free(buffer);
    }
  }
}

// Preparing a new mapped block brings in the pages of its first use, only those, and never
// changes a byte already written.
TEST(MallocBufferPoolAllocatorTest, PreparingMakesTheFirstUseResidentAndKeepsTheBytes) {
  constexpr int64_t kCapacity = 524288;
  if (!MallocBufferPoolAllocator::IsMapped(kCapacity)) {
    GTEST_SKIP() << "this build takes every block from malloc";
  }
  const int64_t page = sysconf(_SC_PAGESIZE);
  {
    void* probe = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool supported = madvise(probe, static_cast<size_t>(page), 23 /*populate write*/) == 0;
    munmap(probe, static_cast<size_t>(page));
    if (!supported) GTEST_SKIP() << "this kernel cannot populate on request";
  }
  auto resident_pages = [&](Buffer* buffer) {
    std::vector<unsigned char> pages(static_cast<size_t>(kCapacity / page));
    EXPECT_EQ(mincore(buffer->memory(), static_cast<size_t>(kCapacity), pages.data()), 0);
    std::vector<bool> resident;
    for (unsigned char entry : pages) resident.push_back((entry & 1) != 0);
    return resident;
  };

  MallocBufferPoolAllocator allocator;
  Buffer* buffer = allocator.Allocate(/*pool=*/nullptr, kCapacity);
  constexpr int64_t kFirstUse = 200000;
  allocator.PrepareFirstUse(buffer, kFirstUse);
  const int64_t first_use_pages = (kFirstUse + page - 1) / page;
  std::vector<bool> resident = resident_pages(buffer);
  for (int64_t p = 0; p < first_use_pages; ++p) EXPECT_TRUE(resident[p]) << p;
  for (int64_t p = first_use_pages; p < kCapacity / page; ++p) EXPECT_FALSE(resident[p]) << p;

  buffer->memory()[100] = 'a';
  buffer->memory()[kCapacity - 1] = 'z';
  allocator.PrepareFirstUse(buffer, kCapacity);
  EXPECT_EQ(buffer->memory()[100], 'a');
  EXPECT_EQ(buffer->memory()[kCapacity - 1], 'z');
  EXPECT_EQ(buffer->memory()[kFirstUse + 1], 0);
  resident = resident_pages(buffer);
  EXPECT_EQ(std::count(resident.begin(), resident.end(), true), kCapacity / page);
  allocator.Free(buffer);
}

}  // namespace malloc_buffer_pool_allocator_test
}  // namespace kelvane
