// Per-object arbitration between cached and direct (bypass) operations of a stripe cache.
// Cached and bypass operations of one object never overlap: a bypass is refused while cached
// operations run, the first bypass evicts the object before it starts, and a cached
// operation waits until no bypass runs. Sync and rebuild reset block all bypasses around
// their work.
//
// Switchers live in the shard of their object number under the shard's mutex; the periodic
// clean-up removes the ones without operations, so a thread that waited without holding a
// count looks its switcher up again after the wait.
#include <exception>

#include "base/kelvane_exception.h"
#include "cache/object_cache_io.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

int64_t NowSeconds() { return Clock::Get()->GetSteadyCoarseSeconds(); }

}  // namespace

BypassSwitcherShard& ObjectCacheIO::SwitcherShard(int64_t object_no) {
  std::atomic<BypassSwitcherShard*>& slot =
      bypass_shards_.slots[static_cast<uint64_t>(object_no) % kBypassSwitcherShards];
  BypassSwitcherShard* shard = slot.load();
  if (shard != nullptr) return *shard;
  auto made = std::make_unique<BypassSwitcherShard>();
  // Another thread may have made it meanwhile: the first one made stays.
  if (slot.compare_exchange_strong(shard, made.get())) return *made.release();
  return *shard;
}

BypassSwitcher* ObjectCacheIO::FindOrCreateSwitcherLocked(BypassSwitcherShard& shard,
                                                          int64_t object_no) {
  const auto [it, created] = shard.switchers.try_emplace(object_no);
  if (created) it->second.last_use_s = NowSeconds();
  return &it->second;
}

BypassSwitcher* ObjectCacheIO::FindSwitcherLocked(BypassSwitcherShard& shard,
                                                  int64_t object_no) {
  auto it = shard.switchers.find(object_no);
  KCHECK_AS(it != shard.switchers.end(), "it != bypass_switchers_.end()")
      << file_id_ << " object " << object_no;
  return &it->second;
}

bool ObjectCacheIO::MaybeStartBypassOperationAndMaybeWait(int64_t object_no) {
  BypassSwitcherShard& shard = SwitcherShard(object_no);
  {
    MutexLock lock(&shard.mutex);
    BypassSwitcher* switcher;
    while (true) {
      while (bypass_blocked_.load()) shard.unblocked.Wait(&lock);
      switcher = FindOrCreateSwitcherLocked(shard, object_no);
      if (!switcher->switch_in_progress.load()) break;
      // Holding no count, the switcher may be gone when the wait ends.
      switcher->changed.Wait(&lock);
    }
    if (switcher->cached_operations > 0 || switcher->bypass_refused.load()) return false;
    if (switcher->bypass_operations++ > 0 || !switcher->may_hold_cached_data) return true;
    switcher->switch_in_progress.store(true);
    if (is_ec_file_) {
      // Coded stripes read their objects directly without evicting anything first.
      switcher->may_hold_cached_data = false;
      switcher->switch_in_progress.store(false);
      switcher->changed.NotifyAll();
      return true;
    }
  }

  // The object leaves the cache without the switchers' mutex: its write-back may take long.
  bool evicted = false;
  std::exception_ptr unexpected;
  try {
    EvictObject(object_no);
    evicted = true;
  } catch (const KelvaneException&) {
    // Not an error: the object is then served through the cache.
  } catch (...) {
    // Not ours to judge; the switcher must not stay in its switch either way.
    unexpected = std::current_exception();
  }

  MutexLock lock(&shard.mutex);
  BypassSwitcher* const switcher = FindSwitcherLocked(shard, object_no);
  if (evicted) {
    switcher->may_hold_cached_data = false;
  } else {
    --switcher->bypass_operations;
    switcher->bypass_refused.store(true);
  }
  switcher->switch_in_progress.store(false);
  switcher->changed.NotifyAll();
  if (unexpected) std::rethrow_exception(unexpected);
  return evicted;
}

void ObjectCacheIO::EndBypassOperation(int64_t object_no) {
  BypassSwitcherShard& shard = SwitcherShard(object_no);
  MutexLock lock(&shard.mutex);
  BypassSwitcher* const switcher = FindSwitcherLocked(shard, object_no);
  --switcher->bypass_operations;
  switcher->last_use_s = NowSeconds();
  if (switcher->bypass_operations == 0) switcher->changed.NotifyAll();
}

void ObjectCacheIO::StartCachedOperation(int64_t object_no) {
  BypassSwitcherShard& shard = SwitcherShard(object_no);
  MutexLock lock(&shard.mutex);
  while (bypass_blocked_.load()) shard.unblocked.Wait(&lock);
  // The count keeps the switcher in place while this thread waits on it.
  BypassSwitcher* const switcher = FindOrCreateSwitcherLocked(shard, object_no);
  ++switcher->cached_operations;
  while (switcher->bypass_operations > 0) switcher->changed.Wait(&lock);
}

void ObjectCacheIO::EndCachedOperation(int64_t object_no) {
  BypassSwitcherShard& shard = SwitcherShard(object_no);
  MutexLock lock(&shard.mutex);
  BypassSwitcher* const switcher = FindSwitcherLocked(shard, object_no);
  --switcher->cached_operations;
  switcher->last_use_s = NowSeconds();
  if (switcher->cached_operations == 0) {
    switcher->changed.NotifyAll();
    switcher->may_hold_cached_data = true;
  }
}

void ObjectCacheIO::BlockAllBypassOperations() {
  // Set before any shard is visited: a thread that creates a switcher after this waits, one
  // that created it before has it in its shard by the time this visits the shard.
  bypass_blocked_.store(true);
  // While blocked no switcher is created (in a shard made after its visit neither), and a
  // counted one is never removed, so each shard's iteration survives its waits.
  ForEachSwitcherShard([](BypassSwitcherShard& shard) {
    MutexLock lock(&shard.mutex);
    for (auto& [object_no, switcher] : shard.switchers) {
      ++switcher.cached_operations;
      while (switcher.bypass_operations > 0) switcher.changed.Wait(&lock);
    }
  });
}

void ObjectCacheIO::UnblockAllBypassOperations() {
  const int64_t now_s = NowSeconds();
  ForEachSwitcherShard([now_s](BypassSwitcherShard& shard) {
    MutexLock lock(&shard.mutex);
    for (auto& [object_no, switcher] : shard.switchers) {
      --switcher.cached_operations;
      switcher.last_use_s = now_s;
      if (switcher.cached_operations == 0) {
        switcher.changed.NotifyAll();
        switcher.may_hold_cached_data = true;
      }
    }
  });
  // Cleared before each shard's waiters are woken under its mutex: a waiter sees the flag
  // clear or is woken (its shard was installed before it read the flag, so this visit sees
  // it).
  bypass_blocked_.store(false);
  ForEachSwitcherShard([](BypassSwitcherShard& shard) {
    MutexLock lock(&shard.mutex);
    shard.unblocked.NotifyAll();
  });
}

}  // namespace kelvane
