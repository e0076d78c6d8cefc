// The aggregated statfs record of a multi-volume root or a tenant, kept for
// "mount_statfs_ttl_s" seconds of the wall clock. Thread-safe; the mutex is never held while a
// record is computed, so two callers may both compute one after expiry (the later store wins).
#pragma once

#include <cstdint>
#include <optional>

#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"

namespace kelvane {

class StatfsCache {
 public:
  // The stored record while it is younger than the time-to-live; none before the first Put.
  std::optional<dir::StatVolumeResponse::StatRecord> Get();
  void Put(const dir::StatVolumeResponse::StatRecord& record);

 private:
  Mutex mutex_;
  dir::StatVolumeResponse::StatRecord record_;  // guarded by mutex_
  // Wall-clock seconds of the Put; none before the first, so that a clock near 0 never makes
  // the empty record look fresh.
  std::optional<int64_t> stored_s_;  // guarded by mutex_
};

}  // namespace kelvane
