// The readdir entry points of LowlevelMetadataCache: merging a readdir answer of the metadata
// service into the directory's listing, and serving a continuation of a listing from the
// cache.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "util/logging.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/metadata_cache_metrics.h"
#include "volume/metadata_cache_options.h"

namespace kelvane {

void LowlevelMetadataCache::UpdateDirEntriesAndFillResult(
    const std::string& user, int64_t snapshot_version, file_id_t directory_id,
    const std::string& requested_name, const pbrpc::ReaddirResponse& response,
    const FillFunction& fill, bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
    int64_t prefetch_time_ns) {
  KCHECK(directory_id != file_id_t(0));
  const Key directory_key{snapshot_version, directory_id};

  // The listing's binary searches and the cursor handed on rely on a sound answer; a faulty
  // one must neither be cached nor reach the caller, and what was cached before may be
  // inconsistent with the directory the service now reports.
  const std::string problem =
      CheckReaddirResponse(response, response.entry_order() == pbrpc::ORDER_SIGNED);
  if (!problem.empty()) {
    table_.Update(directory_key,
                  [](LowlevelStatCacheEntry* entry) { entry->InvalidateDirEntries(); });
    throw PosixErrorException(EIO, "Invalid readdir response for directory " +
                                       std::to_string(directory_id.get()) + ": " + problem);
  }

  int64_t timeout_ms = 0;
  const int64_t ttl_ms = ttl_ms_.load();
  if (IsEnabled()) {
    bool prefetch_dropped = false;
    if (table_.CreateAndOrUpdate(directory_key,
                                 [&](LowlevelStatCacheEntry* entry, bool /*created*/) {
                                   entry->UpdateDirEntries(user, requested_name, response, ttl_ms,
                                                           prefetch_time_ns, &prefetch_dropped);
                                 })) {
      GetMetadataCacheMetrics().size.Increment();
    }
    // A newer change overtook this prefetch: its answer is of no use to anybody.
    if (prefetch_dropped) return;

    const int64_t count =
        std::min<int64_t>(max_entries_, static_cast<int64_t>(response.entries_size()));
    for (int64_t i = 0; i < count; ++i) {
      const pbrpc::DirectoryEntry& entry = response.entries(static_cast<int>(i));
      if (!entry.has_stbuf()) continue;
      const int64_t entry_snapshot =
          entry.has_snapshot_version() ? entry.snapshot_version() : snapshot_version;
      if (entry.name() == ".") {
        AddLookupResult(user, /*caller_ip=*/std::string(), entry_snapshot, directory_id,
                        file_id_t(0), entry.name(), entry.stbuf(), /*reset_other_users=*/false,
                        /*changed_attributes=*/0, exclude_posix_attrs, exclude_xattrs, exclude_acl,
                        prefetch_time_ns);
      } else {
        AddLookupResult(user, /*caller_ip=*/std::string(), entry_snapshot,
                        file_id_t(entry.stbuf().file_id()), directory_id, entry.name(),
                        entry.stbuf(), /*reset_other_users=*/false, /*changed_attributes=*/0,
                        exclude_posix_attrs, exclude_xattrs, exclude_acl, prefetch_time_ns);
      }
    }
    timeout_ms = ttl_ms;
  }

  if (!fill) return;
  // The cursor was checked above.
  const auto cursor = FromNetworkIterationCursor(response.iteration_cursor());
  const std::string cursor_name = cursor.has_value() ? cursor->name() : std::string();
  const int entry_count = response.entries_size();
  for (int i = 0; i < entry_count; ++i) {
    const bool is_last = i + 1 == entry_count;
    const std::string& next_name = is_last ? cursor_name : response.entries(i + 1).name();
    if (!fill(response.entries(i), timeout_ms, timeout_ms, is_last, next_name)) return;
  }
}

bool LowlevelMetadataCache::GetDirEntries(const std::string& user, int64_t snapshot_version,
                                          file_id_t directory_id, bool exclude_posix_attrs,
                                          bool exclude_xattrs, bool exclude_acl,
                                          const std::string& start_name, std::string* next_name,
                                          const FillFunction& fill) {
  if (directory_id == file_id_t(0) || !IsEnabled() || kDisableDentryCache.Get()) return false;

  const int64_t ttl_ms = ttl_ms_.load();
  LowlevelMetadataCacheDirEntries::EntryPointer position;
  std::string name_after_chunk;
  int64_t entry_timeout_ms = 0;
  table_.Read(Key{snapshot_version, directory_id}, [&](const LowlevelStatCacheEntry& entry) {
    entry.GetDirEntries(user, ttl_ms, start_name, &position, &name_after_chunk, &entry_timeout_ms);
  });
  if (position.empty()) return false;

  // The chunk is shared and never changed while held, so it is read without the entry's lock.
  const std::vector<CachedDirEntry>& entries = position.chunk->entries;
  KCHECK(position.index_in_chunk >= 0 &&
         static_cast<size_t>(position.index_in_chunk) < entries.size());

  const size_t first = static_cast<size_t>(position.index_in_chunk);
  pbrpc::DirectoryEntry previous;
  int32_t previous_remaining_s = 0;
  std::string next = name_after_chunk;
  for (size_t i = first; i < entries.size(); ++i) {
    const CachedDirEntry& cached = entries[i];
    pbrpc::DirectoryEntry current;
    current.set_name(cached.name);
    int32_t remaining_s = 0;
    const bool hit = GetStat(user, /*caller_ip=*/std::string(), cached.snapshot_version,
                             cached.file_id, current.mutable_stbuf(), exclude_posix_attrs,
                             exclude_xattrs, exclude_acl, &remaining_s, /*latest_id=*/nullptr);
    if (!hit) {
      GetMetadataCacheMetrics().no_stat_for_cached_dentry.Increment();
      if (i == first) return false;
      // The caller continues at the service from the first name without a cached stat.
      next = cached.name;
      break;
    }
    if (i != first && fill) {
      if (!fill(previous, entry_timeout_ms, int64_t{previous_remaining_s} * 1000,
                /*is_last=*/false, cached.name)) {
        if (next_name != nullptr) *next_name = cached.name;
        return true;
      }
    }
    previous = std::move(current);
    previous_remaining_s = remaining_s;
  }

  if (fill) {
    fill(previous, entry_timeout_ms, int64_t{previous_remaining_s} * 1000, /*is_last=*/true, next);
  }
  if (next_name != nullptr) *next_name = next;
  return true;
}

}  // namespace kelvane
