#include "threads/sharded_reader_writer_mutex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace kelvane {
namespace sharded_reader_writer_mutex_test {

// True when another thread can take `mutex` exclusively (it lets it go at once).
bool FreeElsewhere(ShardedReaderWriterMutex* mutex) {
  bool acquired = false;
  std::thread probe([&] {
    acquired = mutex->try_lock();
    if (acquired) mutex->unlock();
  });
  probe.join();
  return acquired;
}

// Readers on fresh threads land on every slot in turn; whichever slot a reader holds, a
// writer is kept out.
TEST(ShardedReaderWriterMutexTest, AReaderOnAnySlotKeepsWritersOut) {
  ShardedReaderWriterMutex mutex;
  std::set<size_t> slots_seen;
  for (size_t i = 0; i < 4 * mutex.slot_count(); ++i) {
    std::promise<size_t> taken;
    std::promise<void> done;
    std::thread reader([&] {
      const size_t slot = mutex.lock_shared();
      taken.set_value(slot);
      done.get_future().wait();
      mutex.unlock_shared(slot);
    });
    slots_seen.insert(taken.get_future().get());
    EXPECT_FALSE(FreeElsewhere(&mutex)) << "reader " << i;
    done.set_value();
    reader.join();
    EXPECT_TRUE(FreeElsewhere(&mutex)) << "reader " << i;
  }
  EXPECT_EQ(slots_seen.size(), mutex.slot_count());
}

// Writers keep two plain counters equal; readers on many threads must never see them apart.
TEST(ShardedReaderWriterMutexTest, ReadersNeverSeeAWriteHalfDone) {
  ShardedReaderWriterMutex mutex;
  int64_t first = 0;   // guarded by mutex
  int64_t second = 0;  // guarded by mutex
  constexpr int kReaders = 8;
  constexpr int kWriters = 2;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ShardedWriterLock lock(&mutex);
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5 * kRounds; ++i) {
        ShardedReaderLock lock(&mutex);
        ASSERT_EQ(first, second);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(first, kWriters * kRounds);
  EXPECT_EQ(second, kWriters * kRounds);
}

}  // namespace sharded_reader_writer_mutex_test
}  // namespace kelvane
