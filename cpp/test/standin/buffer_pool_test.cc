#include "standin/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::standin {
namespace {

constexpr size_t kKiB = 1024;

// A buffer with room for `bytes`, holding some data.
std::string Filled(size_t bytes) {
  std::string buffer;
  buffer.reserve(bytes);
  buffer.assign(bytes / 2, 'x');
  return buffer;
}

// A given buffer's memory comes back for a need it fits, at most half of it unused, empty;
// other needs get memory of their own.
TEST(BufferPoolTest, AGivenBufferServesTheNeedsItFits) {
  struct Case {
    const char* name;
    size_t given;
    size_t needed;
    bool reused;
  };
  const Case cases[] = {{"same size", 128 * kKiB, 128 * kKiB, true},
                        {"half used", 128 * kKiB, 64 * kKiB, true},
                        {"less than half used", 128 * kKiB, 64 * kKiB - 1, false},
                        {"too small", 64 * kKiB, 64 * kKiB + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool pool(1 << 20);
    std::string given = Filled(c.given);
    const char* const memory = given.data();
    pool.Give(std::move(given));
    const std::string taken = pool.Take(c.needed);
    EXPECT_GE(taken.capacity(), c.needed);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(taken.data() == memory, c.reused);
    EXPECT_LT(pool.TakeKept(c.needed).capacity(), c.needed) << "one buffer handed out twice";
  }
}

// What the pool keeps stays within its limit: buffers beyond it, and small ones, are freed.
TEST(BufferPoolTest, KeepsNoMoreThanItsLimit) {
  BufferPool pool(3 * 64 * kKiB);
  pool.Give(Filled(BufferPool::kSmallest - 1));
  EXPECT_EQ(pool.kept_bytes(), 0u);
  for (int i = 0; i < 5; ++i) pool.Give(Filled(64 * kKiB));
  EXPECT_EQ(pool.kept_bytes(), 3 * 64 * kKiB);
  for (int i = 0; i < 3; ++i) EXPECT_GE(pool.TakeKept(64 * kKiB).capacity(), 64 * kKiB) << i;
  EXPECT_LT(pool.TakeKept(64 * kKiB).capacity(), 64 * kKiB);
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

// Beyond its floor the pool keeps what its shared holders once held at the same time: a
// deleted file larger than the floor gives all its memory to the next one, and no more is kept.
TEST(BufferPoolTest, KeepsUpToThePeakItsHoldersHeld) {
  constexpr size_t kBuffer = 64 * kKiB;
  constexpr int kHeld = 8;
  BufferPool pool(2 * kBuffer);
  EXPECT_EQ(pool.limit(), 2 * kBuffer);
  std::vector<std::shared_ptr<std::string>> file;
  for (int i = 0; i < kHeld; ++i) file.push_back(pool.Share(Filled(kBuffer)));
  const size_t peak = kHeld * file.front()->capacity();
  EXPECT_EQ(pool.limit(), peak);
  // Two go first (as a truncate drops them), then the rest (a delete).
  file.resize(kHeld - 2);
  file.clear();
  EXPECT_EQ(pool.kept_bytes(), peak);
  pool.Give(Filled(kBuffer));
  EXPECT_EQ(pool.kept_bytes(), peak) << "kept beyond the peak";
  // The next file's buffers come from the kept ones and count as held again: the peak stays.
  for (int i = 0; i < kHeld; ++i) file.push_back(pool.Share(pool.Take(kBuffer)));
  EXPECT_EQ(pool.kept_bytes(), 0u);
  EXPECT_EQ(pool.limit(), peak);
}

// A shared buffer goes back to the pool when its last holder lets go, not before.
TEST(BufferPoolTest, ASharedBufferComesBackWithItsLastHolder) {
  BufferPool pool(1 << 20);
  std::shared_ptr<std::string> held = pool.Share(Filled(128 * kKiB));
  const char* const memory = held->data();
  std::shared_ptr<const std::string> answer = held;
  held.reset();
  EXPECT_EQ(pool.kept_bytes(), 0u);
  answer.reset();
  EXPECT_GE(pool.kept_bytes(), 128 * kKiB);
  EXPECT_EQ(pool.Take(128 * kKiB).data(), memory);
}

}  // namespace
}  // namespace kelvane::standin
