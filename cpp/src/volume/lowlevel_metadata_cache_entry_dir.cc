// The directory operations of `LowlevelStatCacheEntry`: looked-up names, negative answers and
// the cached listing. Every operation runs under the stripe lock of the entry's key.
#include <atomic>
#include <cerrno>
#include <iterator>
#include <utility>

#include "base/kelvane_exception.h"
#include "util/logging.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/metadata_cache_metrics.h"
#include "volume/metadata_cache_options.h"

namespace kelvane {

namespace {

// How many looked-up names go at once when the limit is reached.
constexpr size_t kLookupNamesRemovedAtLimit = 50;

// Set by the first readdir answer without order information, whether or not it was logged.
std::atomic<bool> g_missing_order_reported{false};

}  // namespace

void LowlevelStatCacheEntry::Lookup(const std::string& user, const std::string& name,
                                    int64_t ttl_ms, int64_t negative_ttl_ms,
                                    int64_t* snapshot_version, file_id_t* file_id,
                                    bool* absent) const {
  KCHECK(snapshot_version != nullptr && file_id != nullptr && absent != nullptr)
      << "Lookup needs its out parameters";
  if ((GetUserFlags(user) & kUserFlagLookup) == 0) return;

  // A looked-up name answers only within the positive TTL of the service naming it: the
  // child's stat may be refreshed under another name, so its freshness proves nothing
  // about this one.
  const int64_t now = NowMs();
  if (lookup_names_) {
    const auto it = lookup_names_->find(name);
    if (it != lookup_names_->end() && IsFresh(it->second.stored_at_ms, ttl_ms, now)) {
      *file_id = it->second.file_id;
      return;
    }
  }

  if (negative_dir_entries_) {
    const auto it = negative_dir_entries_->find(name);
    // An older negative answer is ignored but kept; the next one overwrites it.
    if (it != negative_dir_entries_->end() && now < it->second + negative_ttl_ms) {
      GetMetadataCacheMetrics().enoent_cached_response.Increment();
      throw PosixErrorException(ENOENT, "cached result");
    }
  }

  if (dir_entries_ && !dir_entries_->empty() && IsFresh(dir_entries_cached_at_, ttl_ms, now)) {
    const LowlevelMetadataCacheDirEntries::EntryPointer found = dir_entries_->FindExact(name);
    if (!found.empty()) {
      *file_id = found.entry().file_id;
      *snapshot_version = found.entry().snapshot_version;
    } else {
      // A complete listing proves absence, but only for as long as a negative answer would.
      *absent = dir_entries_complete_ && negative_ttl_ms != 0 &&
                now < dir_entries_cached_at_ + negative_ttl_ms;
    }
  }
}

void LowlevelStatCacheEntry::AddLookupName(const std::string& user, const std::string& name,
                                           file_id_t child_id, std::string* path_out,
                                           int64_t prefetch_time_ns) {
  if (prefetch_time_ns != 0 && prefetch_time_ns <= last_change_) {
    GetMetadataCacheMetrics().prefetch_lookup_entry_dropped_concurrent_modification.Increment();
    return;
  }
  last_change_ = SteadyNowNs();
  if (negative_dir_entries_) negative_dir_entries_->erase(name);

  if (!lookup_names_) lookup_names_ = std::make_unique<std::map<std::string, LookupName>>();
  if (lookup_names_->size() >= kMaxLookupNames) {
    // Half of the names go in one run instead of tracking each name's age; the child id's
    // parity picks where the run starts, so that repeated overflows do not always hit the
    // same names.
    auto first = lookup_names_->begin();
    if (child_id.get() % 2 == 0) ++first;
    auto last = first;
    for (size_t i = 0; i < kLookupNamesRemovedAtLimit && last != lookup_names_->end(); ++i) {
      ++last;
    }
    lookup_names_->erase(first, last);
  }
  (*lookup_names_)[name] = LookupName{child_id, NowMs()};
  SetUserFlags(user, kUserFlagLookup);

  if (path_out != nullptr && !path_.empty()) *path_out = path_;
}

void LowlevelStatCacheEntry::AddNegativeDirEntry(const std::string& user,
                                                 const std::string& name) {
  CountUse();
  SetUserFlags(user, kUserFlagLookup);
  const int64_t now = NowMs();
  if (!negative_dir_entries_) {
    negative_dir_entries_ = std::make_unique<std::map<std::string, int64_t>>();
  }
  (*negative_dir_entries_)[name] = now;
  negative_cached_at_ = now;

  // The service just reported the name absent: a looked-up name or a listed entry of it is
  // stale and would keep resolving (both are consulted before the negative answer).
  bool removed = false;
  if (lookup_names_ && lookup_names_->erase(name) > 0) removed = true;
  if (dir_entries_ && !dir_entries_->FindExact(name).empty()) {
    dir_entries_->RemoveEntry(name);
    removed = true;
  }
  // A prefetch sent before this answer may still carry the name: let it be dropped.
  if (removed) last_change_ = SteadyNowNs();
}

void LowlevelStatCacheEntry::RepointName(const std::string& name, file_id_t new_id) {
  if (!lookup_names_) return;
  const auto it = lookup_names_->find(name);
  // The service has just named the new id: the name is fresh again.
  if (it != lookup_names_->end()) it->second = LookupName{new_id, NowMs()};
}

bool LowlevelStatCacheEntry::ForgetName(const std::string& name) {
  if (lookup_names_) lookup_names_->erase(name);
  return lookup_name_count() == 0 && path_.empty();
}

bool LowlevelStatCacheEntry::ForgetChild(const std::string& name, file_id_t* child_id) {
  if (lookup_names_) {
    const auto it = lookup_names_->find(name);
    if (it != lookup_names_->end()) {
      if (child_id != nullptr) *child_id = it->second.file_id;
      lookup_names_->erase(it);
    }
  }
  // Whatever the listing's age: a stale listing may be refreshed by a continuation.
  if (dir_entries_) dir_entries_->RemoveEntry(name);
  last_change_ = SteadyNowNs();
  return stat_cached_at_ == -1 && xattrs_cached_at_ == -1 && acl_cached_at_ == -1 &&
         lookup_name_count() == 0;
}

void LowlevelStatCacheEntry::InvalidateDirEntries() {
  dir_entries_cached_at_ = 0;
  dir_entries_.reset();
  dir_entries_complete_ = false;
  last_change_ = SteadyNowNs();
}

void LowlevelStatCacheEntry::InvalidateDirEntriesForName(const std::string& name) {
  InvalidateDirEntries();
  if (negative_dir_entries_) negative_dir_entries_->erase(name);
}

void LowlevelStatCacheEntry::AddDirEntry(const std::string& user, const std::string& name,
                                         const pbrpc::Stat& stat, int64_t ttl_ms,
                                         int64_t max_chunk) {
  KCHECK(!name.empty()) << "Cannot add an empty name to a directory";
  last_change_ = SteadyNowNs();
  AddLookupName(user, name, file_id_t(stat.file_id()), /*path_out=*/nullptr,
                /*prefetch_time_ns=*/0);
  if (dir_entries_ && !dir_entries_->empty() &&
      IsFresh(dir_entries_cached_at_, ttl_ms, NowMs())) {
    CountUse();
    dir_entries_->AddEntry(
        CachedDirEntry{file_id_t(stat.file_id()), stat.snapshot_version(), name}, max_chunk);
  }
}

void LowlevelStatCacheEntry::AddCreatedFile(const std::string& user, const std::string& name,
                                            const pbrpc::Stat& stat, int64_t ttl_ms,
                                            int64_t time_s, uint32_t mask, int64_t max_chunk,
                                            std::string* path_out) {
  AddDirEntry(user, name, stat, ttl_ms, max_chunk);
  last_change_ = SteadyNowNs();
  if (stat_ && stat_->has_posix_attrs()) UpdateTimes(time_s, mask);
  if (path_out != nullptr) *path_out = path_;
}

void LowlevelStatCacheEntry::RemoveDirEntry(const std::string& name, int64_t ttl_ms) {
  last_change_ = SteadyNowNs();
  if (dir_entries_ && !dir_entries_->empty() &&
      IsFresh(dir_entries_cached_at_, ttl_ms, NowMs())) {
    CountUse();
    dir_entries_->RemoveEntry(name);
  }
}

void LowlevelStatCacheEntry::InitializeDirEntriesEmpty(const std::string& user,
                                                       const pbrpc::Stat& parent_stat,
                                                       const pbrpc::Stat& dir_stat,
                                                       bool signed_order) {
  CountUse();
  if (!dir_entries_) {
    dir_entries_ = std::make_unique<LowlevelMetadataCacheDirEntries>(signed_order);
  } else if (!dir_entries_->empty()) {
    // A readdir of the new directory reached the service after the creation and its answer
    // arrived first: it is at least as new as the empty listing, so it stays.
    KLOG_DEBUG << "Keeping the listing of new directory " << dir_stat.file_id()
               << " filled by a concurrent readdir";
    return;
  }
  dir_entries_->InitializeEmpty(parent_stat, dir_stat);
  dir_entries_cached_at_ = NowMs();
  dir_entries_complete_ = true;
  last_change_ = SteadyNowNs();
  SetUserFlags(user, kUserFlagLookup);
}

void LowlevelStatCacheEntry::UpdateDirEntries(const std::string& user,
                                              const std::string& requested_name,
                                              const pbrpc::ReaddirResponse& response,
                                              int64_t ttl_ms, int64_t prefetch_time_ns,
                                              bool* prefetch_dropped) {
  if (prefetch_dropped != nullptr) *prefetch_dropped = false;
  if (prefetch_time_ns != 0) {
    KCHECK(prefetch_dropped != nullptr) << "A prefetched listing needs prefetch_dropped";
    if (prefetch_time_ns <= last_change_) {
      *prefetch_dropped = true;
      GetMetadataCacheMetrics().prefetch_dir_entries_dropped_concurrent_modification.Increment();
      return;
    }
  }
  CountUse();

  const int64_t now = NowMs();
  // The whole listing expires one TTL after its first answer: a continuation of a stale
  // listing starts a new one.
  if (requested_name.empty() || !IsFresh(dir_entries_cached_at_, ttl_ms, now)) {
    dir_entries_.reset();
    dir_entries_complete_ = false;
    dir_entries_cached_at_ = now;
  }

  if (!dir_entries_) {
    bool signed_order = false;
    if (response.has_entry_order()) {
      signed_order = response.entry_order() == pbrpc::ORDER_SIGNED;
    } else if (!g_missing_order_reported.exchange(true)) {
      KLOG_WARNING << "Readdir response does not contain directory order information. "
                      "Volumes created with Kelvane 2.x may not be read correctly if "
                      "non-ASCII characters are used in filenames. Please update Kelvane "
                      "server to version 4.2 or greater.";
    }
    dir_entries_ = std::make_unique<LowlevelMetadataCacheDirEntries>(signed_order);
  }

  if (!dir_entries_->UpdateDirEntries(requested_name, response)) {
    // The listing refused a faulty answer and cleared itself; nothing of it is served.
    dir_entries_complete_ = false;
    return;
  }
  SetUserFlags(user, kUserFlagLookup);
  dir_entries_complete_ = dir_entries_->IsComplete();
}

void LowlevelStatCacheEntry::GetDirEntries(const std::string& user, int64_t ttl_ms,
                                           const std::string& start_name,
                                           LowlevelMetadataCacheDirEntries::EntryPointer* output,
                                           std::string* next_name,
                                           int64_t* remaining_ms) const {
  KCHECK(output != nullptr) << "GetDirEntries needs an output position";
  KCHECK(output->empty()) << "The output position must start empty";
  KCHECK(next_name != nullptr && remaining_ms != nullptr) << "GetDirEntries needs its outputs";
  const int64_t now = NowMs();
  if (!dir_entries_ || dir_entries_cached_at_ == -1 ||
      !IsFresh(dir_entries_cached_at_, ttl_ms, now) ||
      (GetUserFlags(user) & kUserFlagLookup) == 0) {
    return;
  }
  if (kImprovedInterhostConsistency.Get() && CtimeChangedRemotely(now, ttl_ms)) {
    GetMetadataCacheMetrics().ctime_invalidates_dentries.Increment();
    return;
  }
  LowlevelMetadataCacheDirEntries::EntryPointer found =
      dir_entries_->GetDirEntries(start_name, next_name);
  if (found.empty()) return;
  CountUse();
  *output = std::move(found);
  *remaining_ms = ttl_ms + dir_entries_cached_at_ - now;
}

}  // namespace kelvane
