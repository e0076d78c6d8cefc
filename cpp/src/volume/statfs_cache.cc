/*
 * Holds one statfs record together with its store time; both methods take the mutex, so a reader
 * never pairs one record with another's time.
 */
#include "volume/statfs_cache.h"

#include "time/clock.h"
#include "volume/client_settings.h"

namespace kelvane {

std::optional<dir::StatVolumeResponse::StatRecord> StatfsCache::Get() {
  MutexLock lock(&mutex_);
  const int64_t now_s = Clock::Get()->GetRealtimeCoarseSeconds();
  // Stored at second 100 with a limit of 5, the record is served through 104.
  if (stored_s_.has_value() && now_s < *stored_s_ + kMountStatfsTtlS.Get()) return record_;
  return std::nullopt;
}

void StatfsCache::Put(const dir::StatVolumeResponse::StatRecord& record) {
  MutexLock lock(&mutex_);
  record_ = record;
  stored_s_ = Clock::Get()->GetRealtimeCoarseSeconds();
}

}  // namespace kelvane
