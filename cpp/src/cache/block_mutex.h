// `BlockMutex`: the set of block numbers of one stripe that direct reads and writes hold, so
// that two of them touching the same block run one after the other while disjoint ones run in
// parallel. Block numbers count across the stripe (object number x blocks per object + block).
// Thread-safe; one per stripe cache, which must hold no locked block when destroyed.
// `BlockRangeLock` holds an interval from construction to destruction (which may happen on a
// completion thread).
#pragma once

#include <cstdint>
#include <map>

#include "threads/mutex.h"

namespace kelvane {

class BlockMutex {
 public:
  BlockMutex();
  // Asserts that no block is locked.
  ~BlockMutex();
  BlockMutex(const BlockMutex&) = delete;
  BlockMutex& operator=(const BlockMutex&) = delete;

  // Waits until no block of [first, last] is locked (counted in
  // "/client/cache/blocked_waiting_for_same_block_direct_io" while waiting), then locks them.
  // Not reentrant: locking a block the caller holds waits for ever. first > last does nothing.
  void Lock(int64_t first_block, int64_t last_block);
  // Unlocks [first, last], each block of which must be locked (by one Lock or several), and
  // wakes every waiter. An interval may also be unlocked in parts.
  void Unlock(int64_t first_block, int64_t last_block);

 private:
  // True when a block of [first, last] is locked. Expects mutex_ held.
  bool IsAnyLocked(int64_t first_block, int64_t last_block) const;

  Mutex mutex_;
  // The locked blocks as disjoint intervals, first -> last block: a direct write of a whole
  // object locks hundreds of blocks at once. Guarded by mutex_.
  std::map<int64_t, int64_t> locked_blocks_;
  ConditionVariable unlocked_;
};

class BlockRangeLock {
 public:
  // Locks [first, last] of `mutex` (not owned; must outlive this lock).
  BlockRangeLock(BlockMutex* mutex, int64_t first_block, int64_t last_block);
  ~BlockRangeLock();
  BlockRangeLock(const BlockRangeLock&) = delete;
  BlockRangeLock& operator=(const BlockRangeLock&) = delete;

 private:
  BlockMutex* const mutex_;
  const int64_t first_block_;
  const int64_t last_block_;
};

}  // namespace kelvane
