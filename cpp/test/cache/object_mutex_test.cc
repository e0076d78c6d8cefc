// The asynchronous hold of a cached object's mutex: begun by one thread, resumed and ended by
// another, it keeps every other way of taking the mutex out until it ends.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "base/kelvane_exception.h"
#include "cache/object_mutex.h"

namespace kelvane {
namespace object_mutex_test {

TEST(ObjectMutexTest, AnAsynchronousHoldKeepsEveryOtherHolderOutUntilItEnds) {
  struct Case {
    const char* name;
    // Takes the mutex, reads `*value` under it, gives it back.
    std::function<int(ObjectMutex*, const int*)> take;
  };
  const Case cases[] = {
      {"ObjectLock",
       [](ObjectMutex* mutex, const int* value) {
         ObjectLock lock(mutex);
         return *value;
       }},
      {"ObjectLock leaving copy-outs running",
       [](ObjectMutex* mutex, const int* value) {
         ObjectLock lock(mutex, ObjectLock::LeaveCopyOutsRunning{});
         return *value;
       }},
      {"lock()",
       [](ObjectMutex* mutex, const int* value) {
         std::lock_guard<ObjectMutex> lock(*mutex);
         return *value;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 50; ++round) {
      ObjectMutex mutex;
      int value = 0;  // changed only under the hold
      {
        ObjectLock lock(&mutex);
        mutex.BeginAsyncHold();
      }
      EXPECT_TRUE(mutex.async_held());
      EXPECT_FALSE(mutex.try_lock());
      EXPECT_THROW(ObjectLock(&mutex, /*try_lock=*/true), MutexNotAcquiredException);

      std::latch started(1);
      int seen = -1;
      std::thread holder([&] {
        started.count_down();
        seen = c.take(&mutex, &value);
      });
      started.wait();
      // The completion runs on a thread of its own, as an RPC callback would.
      std::thread completion([&] {
        mutex.ResumeAsyncHold();
        value = 7;
        mutex.EndAsyncHoldAndUnlock();
      });
      completion.join();
      holder.join();
      EXPECT_EQ(seen, 7);
      EXPECT_FALSE(mutex.async_held());
      ASSERT_TRUE(mutex.try_lock());
      mutex.unlock();
    }
  }
}

}  // namespace object_mutex_test
}  // namespace kelvane
