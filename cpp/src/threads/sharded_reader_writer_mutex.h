// `ShardedReaderWriterMutex`: a reader-writer lock for read-mostly data that many threads
// read at once. A reader takes the shared side of one of several slot locks, chosen by its
// thread and each on its own cache line, so readers on different threads do not contend
// for one line; a writer takes every slot, in ascending order. Reads are cheap and scale
// with the threads; a write costs one lock per slot. Not recursive. Owned by whatever holds
// the guarded data; all methods are thread-safe. Scoped guards: `ShardedReaderLock`,
// `ShardedWriterLock` (each belongs to the thread that made it).
#pragma once

#include <cstddef>
#include <memory>

#include "threads/concurrent_hashmap_stripe_lock.h"

namespace kelvane {

class ShardedReaderWriterMutex {
 public:
  // Four slots per hardware thread, a power of two between 8 and 256.
  ShardedReaderWriterMutex();
  ~ShardedReaderWriterMutex();
  ShardedReaderWriterMutex(const ShardedReaderWriterMutex&) = delete;
  ShardedReaderWriterMutex& operator=(const ShardedReaderWriterMutex&) = delete;

  // Exclusive: waits for the readers of every slot.
  void lock();
  // True when every slot was free; takes nothing otherwise.
  bool try_lock();
  void unlock();
  // Shared; returns the slot taken, which the same thread hands back to unlock_shared.
  size_t lock_shared();
  void unlock_shared(size_t slot);

  size_t slot_count() const { return slot_count_; }

 private:
  struct alignas(64) Slot {
    ConcurrentHashmapStripeLock lock;
  };

  const size_t slot_count_;
  const std::unique_ptr<Slot[]> slots_;
};

class ShardedReaderLock {
 public:
  explicit ShardedReaderLock(ShardedReaderWriterMutex* mutex)
      : mutex_(mutex), slot_(mutex->lock_shared()) {}
  ~ShardedReaderLock() { mutex_->unlock_shared(slot_); }
  ShardedReaderLock(const ShardedReaderLock&) = delete;
  ShardedReaderLock& operator=(const ShardedReaderLock&) = delete;

 private:
  ShardedReaderWriterMutex* const mutex_;
  const size_t slot_;
};

class ShardedWriterLock {
 public:
  explicit ShardedWriterLock(ShardedReaderWriterMutex* mutex) : mutex_(mutex) { mutex_->lock(); }
  ~ShardedWriterLock() { mutex_->unlock(); }
  ShardedWriterLock(const ShardedWriterLock&) = delete;
  ShardedWriterLock& operator=(const ShardedWriterLock&) = delete;

 private:
  ShardedReaderWriterMutex* const mutex_;
};

}  // namespace kelvane
