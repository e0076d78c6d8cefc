/*
 * Serialises direct I/O on overlapping blocks by keeping the locked intervals in a map from first
 * to last block, guarded by one mutex. A caller waits in Lock until none of its blocks is held,
 * then enters its interval; Unlock cuts blocks out of the map again and wakes the waiters so that
 * they repeat their test. BlockRangeLock ties the two calls to its own lifetime.
 */
#include "cache/block_mutex.h"

#include <algorithm>
#include <iterator>

#include "cache/object_cache_metrics.h"
#include "util/logging.h"

namespace kelvane {

BlockMutex::BlockMutex() = default;

BlockMutex::~BlockMutex() {
  KCHECK(locked_blocks_.empty()) << "blocks " << locked_blocks_.begin()->first << " to "
                                 << locked_blocks_.begin()->second << " are still locked";
}

bool BlockMutex::IsAnyLocked(int64_t first_block, int64_t last_block) const {
  // Intervals are disjoint, so the one starting last at or before last_block ends last.
  auto after = locked_blocks_.upper_bound(last_block);
  if (after == locked_blocks_.begin()) return false;
  // With 0-3 and 8-9 locked, a request for 4-7 finds 0-3 here, whose end 3 lies below 4, so
  // nothing overlaps.
  return std::prev(after)->second >= first_block;
}

void BlockMutex::Lock(int64_t first_block, int64_t last_block) {
  if (first_block > last_block) return;
  MutexLock lock(&mutex_);
  // Tested again after every wake-up, since Unlock wakes all waiters and another of them may have
  // taken the blocks first.
  while (IsAnyLocked(first_block, last_block)) {
    auto& waiting = GetObjectCacheMetrics().cache_blocked_waiting_for_same_block_direct_io;
    waiting.Increment();
    unlocked_.Wait(&lock);
    waiting.DecrementBy(1);
  }
  const bool inserted = locked_blocks_.emplace(first_block, last_block).second;
  KCHECK_AS(inserted, "locked_blocks_.insert(block).second == true") << first_block;
}

void BlockMutex::Unlock(int64_t first_block, int64_t last_block) {
  if (first_block > last_block) return;
  MutexLock lock(&mutex_);
  // Cuts [first, last] out of the intervals that hold it, which may be several (locked one
  // by one) and may reach beyond it on either side (unlocked in parts).
  auto it = locked_blocks_.upper_bound(first_block);
  if (it != locked_blocks_.begin()) --it;
  int64_t block = first_block;
  while (block <= last_block) {
    const bool held = it != locked_blocks_.end() && it->first <= block && it->second >= block;
    KCHECK_AS(held, "locked_blocks_.erase(block) == 1") << block;
    const int64_t held_first = it->first;
    const int64_t held_last = it->second;
    const int64_t unlocked_last = std::min(last_block, held_last);
    // Unlocking 3-5 out of a held 0-9 erases the entry and puts back 0-2 and 6-9; the next round
    // starts at block 6 and ends the loop.
    it = locked_blocks_.erase(it);
    if (held_first < block) locked_blocks_.emplace_hint(it, held_first, block - 1);
    if (unlocked_last < held_last)
      it = locked_blocks_.emplace_hint(it, unlocked_last + 1, held_last);
    block = unlocked_last + 1;
  }
  unlocked_.NotifyAll();
}

BlockRangeLock::BlockRangeLock(BlockMutex* mutex, int64_t first_block, int64_t last_block)
    : mutex_(mutex), first_block_(first_block), last_block_(last_block) {
  mutex_->Lock(first_block_, last_block_);
}

BlockRangeLock::~BlockRangeLock() { mutex_->Unlock(first_block_, last_block_); }

}  // namespace kelvane
