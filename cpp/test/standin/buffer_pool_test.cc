#include "standin/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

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
