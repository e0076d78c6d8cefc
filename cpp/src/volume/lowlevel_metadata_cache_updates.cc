// The update operations of LowlevelMetadataCache: they put the metadata service's answers into
// the cache and keep parents and children consistent after the client's own changes. Each
// entry step runs under its key's stripe; parent and child are never locked together.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "acls/acl_checks.h"
#include "util/logging.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/metadata_cache_metrics.h"

namespace kelvane {

namespace {

using Entry = LowlevelStatCacheEntry;

// Takes the result of CreateAndOrUpdate, so that updating an existing entry does not raise the
// size metric. Any new call that can create an entry has to report here too, or the metric drifts.
void CountCreated(bool created) {
  if (created) GetMetadataCacheMetrics().size.Increment();
}

// Callers preset the flag to false and set it inside the callback, so a key without an entry does
// not lower the metric.
void CountRemoved(bool removed) {
  if (removed) GetMetadataCacheMetrics().size.DecrementBy(1);
}

bool IsSelfOrParentName(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

// Stores one answer in two steps: the parent learns the name, then the child's entry takes the
// stat. The parent goes first because AddLookupName gets parent_path by pointer and UpdateStat
// then passes its value to the child. Between the steps a reader may find the name without a child
// entry, which LookupChild treats as a miss.
void LowlevelMetadataCache::AddLookupResult(const std::string& user, const std::string& caller_ip,
                                            int64_t snapshot_version, file_id_t child_id,
                                            file_id_t parent_id, const std::string& name,
                                            const pbrpc::Stat& stat, bool reset_other_users,
                                            uint32_t changed_attributes, bool exclude_posix_attrs,
                                            bool exclude_xattrs, bool exclude_acl,
                                            int64_t prefetch_time_ns) {
  if (!IsEnabled() || child_id == file_id_t(0) || !stat.has_posix_attrs()) return;
  if (!stat.has_system_attrs()) {
    // Checked here, before the parent learns the name of a child that is not stored.
    KLOG_ERROR << "Ignoring a stat without system attributes for file " << child_id.get()
               << " of volume " << volume_uuid_ << ": " << stat.ShortDebugString();
    return;
  }

  // Only the root's path is known beforehand; for any other parent it starts empty and is left to
  // AddLookupName.
  std::string parent_path = parent_id.get() == kRootDirectoryId ? "/" : "";
  std::string child_name = name;
  if (parent_id != file_id_t(0) && !name.empty() && !IsSelfOrParentName(name)) {
    CountCreated(table_.CreateAndOrUpdate(
        Key{snapshot_version, parent_id}, [&](Entry* entry, bool /*created*/) {
          entry->AddLookupName(user, name, child_id, &parent_path, prefetch_time_ns);
        }));
  } else {
    // With parent id 0 the stat is stored without a link to a directory. An ordinary name that
    // came without a parent is still passed on as the child's name; only "." and ".." are blanked.
    parent_id = file_id_t(0);
    if (IsSelfOrParentName(name)) {
      // "." and ".." are not the child's own name: recording them would make the directory
      // known as "." or ".." in paths and open results.
      child_name.clear();
      // Matters for ".." given with the root as parent, where the path was preset to "/" above.
      parent_path.clear();
    }
  }

  CountCreated(table_.CreateAndOrUpdate(
      Key{snapshot_version, child_id}, [&](Entry* entry, bool /*created*/) {
        entry->UpdateStat(volume_uuid_, user, child_name, stat, parent_id, reset_other_users,
                          changed_attributes, parent_path, /*path_out=*/nullptr,
                          /*name_out=*/nullptr, exclude_posix_attrs, exclude_xattrs, exclude_acl,
                          prefetch_time_ns);
      }));

  // Recorded only after the stat is stored; an answer dropped by an early return does not make its
  // address known to GetStat and LookupChild.
  if (!caller_ip.empty()) AddKnownCallerIp(caller_ip);
}

void LowlevelMetadataCache::AddStat(const std::string& user, const std::string& caller_ip,
                                    int64_t snapshot_version, file_id_t file_id,
                                    const pbrpc::Stat& stat, bool reset_other_users,
                                    uint32_t changed_attributes, bool exclude_posix_attrs,
                                    bool exclude_xattrs, bool exclude_acl) {
  AddLookupResult(user, caller_ip, snapshot_version, file_id, file_id_t(0), std::string(), stat,
                  reset_other_users, changed_attributes, exclude_posix_attrs, exclude_xattrs,
                  exclude_acl, /*prefetch_time_ns=*/0);
}

// A negative ttl of 0 switches negative answers off, so none are stored. Otherwise the parent's
// entry is created if needed, so a name can be known as absent before anything else about the
// directory is cached.
void LowlevelMetadataCache::AddNegativeDirEntry(const std::string& user, int64_t snapshot_version,
                                                file_id_t parent_id, const std::string& name) {
  if (!IsEnabled() || negative_ttl_ms_.load() == 0) return;
  CountCreated(table_.CreateAndOrUpdate(
      Key{snapshot_version, parent_id},
      [&](Entry* entry, bool /*created*/) { entry->AddNegativeDirEntry(user, name); }));
}

void LowlevelMetadataCache::UpdateAccessResult(int64_t snapshot_version, file_id_t file_id,
                                               const std::string& user, uint32_t mask) {
  if (!IsEnabled()) return;
  CountCreated(table_.CreateAndOrUpdate(
      Key{snapshot_version, file_id},
      [&](Entry* entry, bool /*created*/) { entry->UpdateAccessResult(user, mask); }));
}

// A full list from the service may create the entry. The methods below that apply a single set or
// remove use Update instead, which leaves a file without an entry uncached.
void LowlevelMetadataCache::UpdateXattrList(
    const std::string& user, int64_t snapshot_version, file_id_t file_id,
    const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs) {
  if (!IsEnabled() || file_id == file_id_t(0)) return;
  CountCreated(table_.CreateAndOrUpdate(
      Key{snapshot_version, file_id},
      [&](Entry* entry, bool /*created*/) { entry->UpdateXattrList(user, xattrs); }));
}

void LowlevelMetadataCache::UpdateAfterSetXAttr(int64_t snapshot_version, file_id_t file_id,
                                                const std::string& name, std::string_view value,
                                                int64_t new_ctime_s) {
  if (!IsEnabled() || file_id == file_id_t(0)) return;
  const int64_t ttl_ms = ttl_ms_.load();
  table_.Update(Key{snapshot_version, file_id}, [&](Entry* entry) {
    entry->UpdateAfterSetXAttr(name, value, ttl_ms, new_ctime_s);
  });
}

// All items are applied under one hold of the stripe, so a reader cannot see half of the batch.
void LowlevelMetadataCache::UpdateAfterSetXAttrs(int64_t snapshot_version, file_id_t file_id,
                                                 const std::vector<XAttrSetItem>& items,
                                                 int64_t new_ctime_s) {
  if (!IsEnabled() || file_id == file_id_t(0)) return;
  const int64_t ttl_ms = ttl_ms_.load();
  table_.Update(Key{snapshot_version, file_id},
                [&](Entry* entry) { entry->UpdateAfterSetXAttrs(items, ttl_ms, new_ctime_s); });
}

void LowlevelMetadataCache::UpdateAfterRemoveXAttr(int64_t snapshot_version, file_id_t file_id,
                                                   const std::string& name, int64_t new_ctime_s) {
  if (!IsEnabled() || file_id == file_id_t(0)) return;
  const int64_t ttl_ms = ttl_ms_.load();
  table_.Update(Key{snapshot_version, file_id},
                [&](Entry* entry) { entry->UpdateAfterRemoveXAttr(name, ttl_ms, new_ctime_s); });
}

// GetAcl repeats the validity check on reading, because the limits can change while the ACL is
// cached. An ACL rejected here leaves an older cached one in place.
void LowlevelMetadataCache::UpdateAcl(const std::string& user, int64_t snapshot_version,
                                      file_id_t file_id, const pbrpc::AccessControlList& acl) {
  if (!IsEnabled() || file_id == file_id_t(0)) return;
  if (!checks::IsValid(acl)) {
    KLOG_ERROR << "Not caching the invalid ACL of file " << file_id.get() << " of volume "
               << volume_uuid_ << ": " << acl.ShortDebugString();
    return;
  }
  CountCreated(table_.CreateAndOrUpdate(
      Key{snapshot_version, file_id},
      [&](Entry* entry, bool /*created*/) { entry->UpdateAcl(user, acl); }));
}

void LowlevelMetadataCache::UpdateStatFromOSDWriteResponse(int64_t snapshot_version,
                                                           file_id_t file_id,
                                                           const pbrpc::OSDWriteResponse& response,
                                                           int64_t write_time_ns) {
  if (!IsEnabled() || file_id == file_id_t(0)) return;
  // The size is taken only together with its truncate epoch; a response that has just one of them
  // changes nothing and creates no entry.
  if (!response.has_size_in_bytes() || !response.has_truncate_epoch()) return;
  const int64_t ttl_ms = ttl_ms_.load();
  CountCreated(
      table_.CreateAndOrUpdate(Key{snapshot_version, file_id}, [&](Entry* entry, bool /*created*/) {
        entry->UpdateFromWriteResponse(response, write_time_ns, ttl_ms);
      }));
}

// Serves entries created in the parent as well as ones moved into it, in separate steps: the
// parent's listing, a moved directory's own listing, then name and stat through AddLookupResult.
// The first two touch only entries already cached, while the last may create both parent and
// child. Readers may see the state between steps.
void LowlevelMetadataCache::AddCreatedEntry(const std::string& user, int64_t snapshot_version,
                                            file_id_t parent_id, const std::string& name,
                                            const pbrpc::Stat& stat, int64_t max_chunk) {
  if (!IsEnabled() || parent_id == file_id_t(0)) return;
  const int64_t ttl_ms = ttl_ms_.load();
  table_.Update(Key{snapshot_version, parent_id},
                [&](Entry* entry) { entry->AddDirEntry(user, name, stat, ttl_ms, max_chunk); });
  // S_IFMT keeps only the file type bits: mode 040755 gives 040000, which is S_IFDIR, while
  // 0100644 gives 0100000 and skips this step.
  if ((stat.posix_attrs().mode() & S_IFMT) == S_IFDIR) {
    // A directory moved here from another parent must stop listing the old one as "..".
    table_.Update(Key{snapshot_version, file_id_t(stat.file_id())}, [&](Entry* entry) {
      const LowlevelMetadataCacheDirEntries* listing = entry->dir_entries();
      if (listing == nullptr) return;
      const LowlevelMetadataCacheDirEntries::EntryPointer dotdot = listing->FindExact("..");
      // The whole listing is dropped, not just its "..". A rename within the same parent finds
      // equal ids and keeps the listing.
      if (!dotdot.empty() && dotdot.entry().file_id != parent_id) entry->InvalidateDirEntries();
    });
  }
  AddLookupResult(user, /*caller_ip=*/std::string(), snapshot_version, file_id_t(stat.file_id()),
                  parent_id, name, stat, /*reset_other_users=*/false, pbrpc::SETATTR_CTIME,
                  /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true, /*exclude_acl=*/true,
                  /*prefetch_time_ns=*/0);
}

// A directory just made holds nothing but "." and "..", so its listing can be built without asking
// the service. The parent's stat is copied out first, because the stripes of parent and child are
// not held together.
void LowlevelMetadataCache::UpdateAfterMakeDirectory(const std::string& user,
                                                     int64_t snapshot_version, file_id_t parent_id,
                                                     file_id_t new_directory_id,
                                                     const pbrpc::Stat& stat, bool signed_order) {
  if (!IsEnabled() || new_directory_id == file_id_t(0)) return;
  const int64_t ttl_ms = ttl_ms_.load();
  pbrpc::Stat parent_stat;
  bool parent_cached = false;
  table_.Update(Key{snapshot_version, parent_id}, [&](Entry* entry) {
    parent_cached = entry->GetStatCopy(user, volume_uuid_, ttl_ms, &parent_stat,
                                       /*exclude_posix_attrs=*/false, /*exclude_xattrs=*/true,
                                       /*exclude_acl=*/true, /*remaining_s=*/nullptr);
  });
  // Without the parent's stat the new listing's ".." cannot be filled.
  if (!parent_cached) return;
  CountCreated(table_.CreateAndOrUpdate(
      Key{snapshot_version, new_directory_id}, [&](Entry* entry, bool /*created*/) {
        entry->InitializeDirEntriesEmpty(user, parent_stat, stat, signed_order);
      }));
}

// Stores the stat of an open answer and returns the name the cache knows for the file, or a
// placeholder text when it knows none, so the result is not always a real file name. A disabled
// cache or a stat without system attributes returns name as given and leaves lookup_path
// untouched.
std::string LowlevelMetadataCache::UpdateAfterFileOpen(
    const std::string& user, int64_t snapshot_version, file_id_t file_id, file_id_t parent_id,
    const std::string& name, const pbrpc::Stat& stat, bool created, int64_t max_chunk,
    std::string* lookup_path, bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl) {
  if (!IsEnabled()) return name;
  // Creation needs a parent to update and a string to build the path in. A disabled cache has
  // already returned, so it does not enforce this.
  if (created) {
    KCHECK(parent_id != file_id_t(0));
    KCHECK(lookup_path != nullptr);
  }
  if (!stat.has_system_attrs()) {
    KLOG_ERROR << "Ignoring an open answer without system attributes for file " << file_id.get()
               << " of volume " << volume_uuid_ << ": " << stat.ShortDebugString();
    return name;
  }
  const int64_t ttl_ms = ttl_ms_.load();
  std::string known_name;
  const bool entry_created =
      table_.CreateAndOrUpdate(Key{snapshot_version, file_id}, [&](Entry* entry, bool /*created*/) {
        entry->UpdateStat(volume_uuid_, user, name, stat, parent_id,
                          /*reset_other_users=*/false, pbrpc::SETATTR_ATIME | pbrpc::SETATTR_CTIME,
                          /*parent_path=*/std::string(), lookup_path, &known_name,
                          exclude_posix_attrs, exclude_xattrs, exclude_acl,
                          /*prefetch_time_ns=*/0);
      });
  if (created) {
    // A parent that is not cached stays uncached. The answer carries no stat of the parent, so the
    // new file's mtime is passed as the time of the directory's mtime and ctime change.
    table_.Update(Key{snapshot_version, parent_id}, [&](Entry* entry) {
      entry->AddCreatedFile(user, name, stat, ttl_ms, stat.posix_attrs().mtime_s(),
                            pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME, max_chunk, lookup_path);
    });
    // The root's path is "/" itself.
    if (lookup_path->empty() || lookup_path->back() != '/') lookup_path->push_back('/');
    // A parent path "/a" gets a slash first, so name "f" gives "/a/f"; "/" already ends in one and
    // gives "/f", not "//f".
    lookup_path->append(name);
  }
  CountCreated(entry_created);
  return known_name.empty() ? std::string("<not cached>") : known_name;
}

void LowlevelMetadataCache::MarkDirectoryChanged(int64_t snapshot_version, file_id_t directory_id,
                                                 int64_t timestamp_s, uint32_t changed_attributes) {
  if (!IsEnabled() || directory_id == file_id_t(0)) return;
  table_.Update(Key{snapshot_version, directory_id},
                [&](Entry* entry) { entry->MarkChanged(timestamp_s, changed_attributes); });
}

// Edits the parent's entry alone; the child's entry and its link count stay as they are.
void LowlevelMetadataCache::RemoveDirEntry(int64_t snapshot_version, file_id_t parent_id,
                                           const std::string& name) {
  if (!IsEnabled() || parent_id == file_id_t(0)) return;
  const int64_t ttl_ms = ttl_ms_.load();
  table_.Update(Key{snapshot_version, parent_id},
                [&](Entry* entry) { entry->RemoveDirEntry(name, ttl_ms); });
}

void LowlevelMetadataCache::UpdateAfterUnlink(int64_t snapshot_version, file_id_t parent_id,
                                              const std::string& name) {
  if (!IsEnabled() || parent_id == file_id_t(0) || name.empty()) return;
  file_id_t child_id(0);
  bool parent_removed = false;
  table_.UpdateAndMaybeErase(Key{snapshot_version, parent_id}, [&](Entry* entry) {
    parent_removed = entry->ForgetChild(name, &child_id);
    return parent_removed;
  });
  CountRemoved(parent_removed);
  if (!parent_removed || child_id == file_id_t(0)) return;
  bool child_removed = false;
  table_.UpdateAndMaybeErase(Key{snapshot_version, child_id}, [&](Entry* entry) {
    child_removed = entry->DecrementLinkCount();
    return child_removed;
  });
  CountRemoved(child_removed);
}

// Works from the file up to its parents: Invalidate returns the links, and each linked parent then
// forgets its name for the file, so a file with several hard links is handled under every name in
// that set. The file's own entry is invalidated but not erased, so the size metric is not lowered
// for it.
void LowlevelMetadataCache::UpdateAfterDelete(int64_t snapshot_version, file_id_t file_id) {
  if (!IsEnabled()) return;
  CacheLinkSet links;
  table_.Update(Key{snapshot_version, file_id}, [&](Entry* entry) { links = entry->Invalidate(); });
  for (const auto& [parent_id, name] : links) {
    // Fresh for each parent, so that one erased parent does not make the next one count as erased
    // too.
    bool removed = false;
    table_.UpdateAndMaybeErase(Key{snapshot_version, parent_id}, [&](Entry* entry) {
      removed = entry->ForgetName(name);
      return removed;
    });
    CountRemoved(removed);
  }
}

// Ignores the links that the entry returns, so the names in the parents stay; UpdateAfterDelete is
// the variant that makes the parents forget them.
void LowlevelMetadataCache::Invalidate(int64_t snapshot_version, file_id_t file_id) {
  if (!IsEnabled()) return;
  table_.Update(Key{snapshot_version, file_id}, [](Entry* entry) { entry->Invalidate(); });
}

void LowlevelMetadataCache::InvalidateDirEntries(int64_t snapshot_version, file_id_t parent_id,
                                                 const std::string& name) {
  if (!IsEnabled() || parent_id == file_id_t(0)) return;
  table_.Update(Key{snapshot_version, parent_id},
                [&](Entry* entry) { entry->InvalidateDirEntriesForName(name); });
}

void LowlevelMetadataCache::UpdateAfterRevalidate(int64_t snapshot_version, file_id_t parent_id,
                                                  const std::string& name, file_id_t new_file_id) {
  if (!IsEnabled() || parent_id == file_id_t(0)) return;
  table_.Update(Key{snapshot_version, parent_id},
                [&](Entry* entry) { entry->RepointName(name, new_file_id); });
}

// Moves the cache from a file to its new version. The old entry is invalidated and pinned to the
// new id first, so version walks from the old id lead on; then the names in the parents are
// repointed for LookupChild, which follows no version links. Only the id in new_stat is used; the
// stat itself is not stored.
void LowlevelMetadataCache::AbsorbNewSnapshot(int64_t snapshot_version, file_id_t old_file_id,
                                              const pbrpc::Stat& new_stat) {
  if (!IsEnabled()) return;
  const file_id_t new_file_id(new_stat.file_id());
  // The new version comes from the service: an id that is not a file's, or the old id itself,
  // would pin the entry to nothing or to itself and send version walks in a circle.
  if (new_file_id == old_file_id || new_file_id.get() <= 0) {
    KLOG_ERROR << "Ignoring the new version " << new_file_id.get() << " of file "
               << old_file_id.get() << " of volume " << volume_uuid_
               << ": not a different file: " << new_stat.ShortDebugString();
    return;
  }
  // The links are copied out so that the parents are changed after the old file's stripe is
  // released. If the old file has no entry, the set stays empty: no parent is repointed and no
  // version link is made.
  CacheLinkSet links;
  table_.Update(Key{snapshot_version, old_file_id},
                [&](Entry* entry) { links = entry->InvalidateAndPin(new_file_id); });
  for (const auto& [parent_id, name] : links) {
    table_.Update(Key{snapshot_version, parent_id},
                  [&](Entry* entry) { entry->RepointName(name, new_file_id); });
  }
}

// Removes a pin like the one AbsorbNewSnapshot sets, under snapshot 0 only, where
// ResolveLatestKnownVersion follows links. There is no IsEnabled check, so a link can be cleared
// while the cache is disabled.
void LowlevelMetadataCache::ClearNextVersion(file_id_t file_id) {
  table_.Update(Key{0, file_id}, [](Entry* entry) { entry->Unpin(); });
}

}  // namespace kelvane
