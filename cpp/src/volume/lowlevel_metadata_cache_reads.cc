// The read operations of LowlevelMetadataCache: each asks the entry of its key under the
// key's stripe, held shared (the entry's reads are const; the use they count is atomic).
#include <algorithm>
#include <cerrno>
#include <utility>

#include "acls/acl_checks.h"
#include "base/kelvane_exception.h"
#include "threads/trace_scope.h"
#include "util/logging.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/metadata_cache_metrics.h"
#include "volume/metadata_cache_options.h"

namespace kelvane {

namespace {

// Links and versions come from the metadata service: a cycle among them must not hang a
// read. No real file has this many versions cached at once, nor a path this deep.
constexpr int kMaxVersionLinks = 64;
// ResolvePathname counts every table read against this bound, the restarted walk included, so a
// loop of parent links ends after 4096 reads with the path reported as incomplete.
constexpr int kMaxPathSteps = 4096;

// Zero and negative ids both mean no newer version. The walks preset next to -1, so an id without
// a cached entry ends a walk just as an entry without a link does.
bool HasNextVersion(file_id_t next) { return next.get() > 0; }

// Follows the next-version links from file_id and hands the newest version's entry to fn.
// `visit(id, on_entry)` calls on_entry with the entry of `id` under its stripe, held as the
// caller wants it (exclusive for a mutable entry, shared for a const one).
template <typename Visit, typename Fn>
void WalkToLatestVersion(const std::string& volume_uuid, int64_t snapshot_version,
                         file_id_t file_id, const Visit& visit, const Fn& fn,
                         file_id_t* latest_id) {
  // With links 10 -> 11 -> 12, the loop visits 10 and 11 for their links and runs fn on the entry
  // of 12. If 12 has no entry, fn is not called, yet latest is still 12, so the caller learns the
  // newest id even on a miss.
  file_id_t id = file_id;
  file_id_t latest = latest_id != nullptr ? *latest_id : file_id_t();
  for (int links = 0;; ++links) {
    file_id_t next(-1);
    bool cycle = false;
    visit(id, [&](auto&& entry) {
      next = std::as_const(entry).GetNextVersion();
      if (!HasNextVersion(next)) {
        // The link check and fn share one hold of the stripe, so no newer version can be linked in
        // between them.
        fn(entry);
      } else if (next == id || links == kMaxVersionLinks) {
        // An entry that links to itself is caught on its own visit. A longer loop, such as 10 ->
        // 11 -> 10, is caught once 64 links have been followed and the 65th visit still finds a
        // successor; a real chain of 64 links still resolves.
        cycle = true;
      }
    });
    if (cycle) {
      KLOG_WARNING << "Next-version links of file " << file_id.get() << " in snapshot "
                   << snapshot_version << " of volume " << volume_uuid
                   << " form a cycle; not following them";
      return;  // *latest_id untouched: the walk found no newest version
    }
    if (!HasNextVersion(next)) break;
    id = next;
    latest = next;
  }
  if (latest_id != nullptr) *latest_id = latest;
}

}  // namespace

// Gives fn a mutable entry under the exclusive stripe. Each hop takes and releases its own stripe,
// so fn can rely on the entry it gets but not on the chain that led there.
void LowlevelMetadataCache::ResolveLatestVersion(
    int64_t snapshot_version, file_id_t file_id,
    const std::function<void(LowlevelStatCacheEntry*)>& fn, file_id_t* latest_id) {
  WalkToLatestVersion(
      volume_uuid_, snapshot_version, file_id,
      [&](file_id_t id, const auto& on_entry) {
        table_.Update(Key(snapshot_version, id),
                      [&](LowlevelStatCacheEntry* entry) { on_entry(*entry); });
      },
      [&](LowlevelStatCacheEntry& entry) { fn(&entry); }, latest_id);
}

// Same walk with shared stripes. fn does not run when the newest version has no entry, so callers
// preset their result to a miss.
void LowlevelMetadataCache::ReadLatestVersion(
    int64_t snapshot_version, file_id_t file_id,
    const std::function<void(const LowlevelStatCacheEntry&)>& fn, file_id_t* latest_id) const {
  WalkToLatestVersion(
      volume_uuid_, snapshot_version, file_id,
      [&](file_id_t id, const auto& on_entry) {
        table_.Read(Key(snapshot_version, id),
                    [&](const LowlevelStatCacheEntry& entry) { on_entry(entry); });
      },
      fn, latest_id);
}

file_id_t LowlevelMetadataCache::ResolveLatestKnownVersion(int64_t snapshot_version,
                                                           file_id_t file_id) {
  // Version links are followed for snapshot 0 only, the same key that ClearNextVersion uses; in
  // any other snapshot the id comes back unchanged.
  if (snapshot_version != 0) return file_id;
  file_id_t id = file_id;
  for (int links = 0;; ++links) {
    file_id_t next(-1);
    table_.Read(Key(0, id),
                [&](const LowlevelStatCacheEntry& entry) { next = entry.GetNextVersion(); });
    if (!HasNextVersion(next)) return id;
    if (next == id || links == kMaxVersionLinks) break;
    id = next;
  }
  // In a loop no id is the newest, so the caller gets its own id back rather than whichever one
  // the walk happened to stop at.
  KLOG_WARNING << "Next-version links of file " << file_id.get() << " of volume " << volume_uuid_
               << " form a cycle; using the file's own id";
  return file_id;
}

bool LowlevelMetadataCache::GetStat(const std::string& user, const std::string& caller_ip,
                                    int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* out,
                                    bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                                    int32_t* remaining_s, file_id_t* latest_id) {
  if (!IsEnabled() || file_id.get() == 0) return false;
  // AddLookupResult records an address once it has stored an answer for it; reads from an address
  // that is not known miss. An empty address skips the check, as GetDirEntries relies on for its
  // stats.
  if (!caller_ip.empty() && !IsKnownCallerIp(caller_ip)) return false;
  const int64_t ttl = ttl_ms_.load();
  bool hit = false;
  ReadLatestVersion(
      snapshot_version, file_id,
      [&](const LowlevelStatCacheEntry& entry) {
        hit = entry.GetStatCopy(user, volume_uuid_, ttl, out, exclude_posix_attrs, exclude_xattrs,
                                exclude_acl, remaining_s);
      },
      latest_id);
  return hit;
}

// Shared path of Lookup and LookupIds: the parent's entry maps the name to a child key, then
// read_child runs on the child's entry. The two stripes are held one after the other, so the child
// may vanish in between; that is a miss, not ENOENT. Version links are not followed here, which is
// why AbsorbNewSnapshot repoints the names in the parents.
template <typename ReadChild>
bool LowlevelMetadataCache::LookupChild(const std::string& user, const std::string& caller_ip,
                                        int64_t snapshot_version, file_id_t parent_id,
                                        const std::string& name, const ReadChild& read_child) {
  if (parent_id.get() == 0 || name.empty() || !IsEnabled() || kDisableLookupCache.Get()) {
    return false;
  }
  TraceScope trace("LowlevelMetadataCache::Lookup::begin", "LowlevelMetadataCache::Lookup::end");
  if (!caller_ip.empty() && !IsKnownCallerIp(caller_ip)) return false;
  const int64_t ttl = ttl_ms_.load();
  const int64_t negative_ttl = negative_ttl_ms_.load();

  // Starts as the parent's snapshot, but the parent's entry may replace it, so the child can be
  // read under another snapshot than its parent.
  int64_t child_snapshot_version = snapshot_version;
  file_id_t child_id(0);
  bool absent = false;
  // Raises ENOENT for a fresh negative answer; the stripe is released on unwinding.
  table_.Read(Key(snapshot_version, parent_id), [&](const LowlevelStatCacheEntry& entry) {
    entry.Lookup(user, name, ttl, negative_ttl, &child_snapshot_version, &child_id, &absent);
  });

  if (child_id.get() != 0) {
    bool hit = false;
    table_.Read(Key(child_snapshot_version, child_id), [&](const LowlevelStatCacheEntry& entry) {
      hit = read_child(entry, ttl);
    });
    return hit;
  }
  if (absent) {
    // Names of one or two bytes, and names with the delimiter before their last byte, may
    // address a file version, which no listing shows.
    if (name.size() > 2 && name[name.size() - 2] != kFileVersionDelimiter.Get()) {
      // For example, "ab" falls through to a plain miss, while "abc" raises ENOENT unless 'b' is
      // the delimiter.
      GetMetadataCacheMetrics().enoent_dentries.Increment();
      throw PosixErrorException(ENOENT, "No such file " + name + " in metadata cache");
    }
  }
  return false;
}

bool LowlevelMetadataCache::Lookup(const std::string& user, const std::string& caller_ip,
                                   int64_t snapshot_version, file_id_t parent_id,
                                   const std::string& name, pbrpc::Stat* out,
                                   bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                                   int32_t* remaining_s) {
  return LookupChild(user, caller_ip, snapshot_version, parent_id, name,
                     [&](const LowlevelStatCacheEntry& entry, int64_t ttl) {
                       return entry.GetStatCopy(user, volume_uuid_, ttl, out, exclude_posix_attrs,
                                                exclude_xattrs, exclude_acl, remaining_s);
                     });
}

bool LowlevelMetadataCache::LookupIds(const std::string& user, const std::string& caller_ip,
                                      int64_t snapshot_version, file_id_t parent_id,
                                      const std::string& name, bool exclude_xattrs,
                                      bool exclude_acl, file_id_t* child_id,
                                      int64_t* child_snapshot_version) {
  return LookupChild(user, caller_ip, snapshot_version, parent_id, name,
                     [&](const LowlevelStatCacheEntry& entry, int64_t ttl) {
                       return entry.GetStatIds(user, volume_uuid_, ttl, exclude_xattrs,
                                               exclude_acl, child_id, child_snapshot_version);
                     });
}

// Reads the entry of exactly this id, without following version links. A missing entry also gives
// false, so false must not be taken as a denial.
bool LowlevelMetadataCache::GetAccessResult(int64_t snapshot_version, file_id_t file_id,
                                            const std::string& user, uint32_t mask) {
  if (!IsEnabled()) return false;
  const int64_t ttl = ttl_ms_.load();
  bool hit = false;
  table_.Read(Key(snapshot_version, file_id), [&](const LowlevelStatCacheEntry& entry) {
    hit = entry.GetAccessResult(user, ttl, mask);
  });
  return hit;
}

bool LowlevelMetadataCache::GetXattrList(const std::string& user, int64_t snapshot_version,
                                         file_id_t file_id, pbrpc::XAttrs* out,
                                         file_id_t* latest_id) {
  if (!IsEnabled() || file_id.get() == 0) return false;
  const int64_t ttl = ttl_ms_.load();
  bool hit = false;
  ReadLatestVersion(
      snapshot_version, file_id,
      [&](const LowlevelStatCacheEntry& entry) { hit = entry.GetXattrList(user, ttl, out); },
      latest_id);
  return hit;
}

// The result is the flag that the entry sets, so it stays false when the walk ends at a version
// without an entry.
bool LowlevelMetadataCache::GetXAttr(const std::string& user, int64_t snapshot_version,
                                     file_id_t file_id, const std::string& name, std::string* value,
                                     bool* xattrs_cached, file_id_t* latest_id) {
  if (!IsEnabled()) return false;
  KCHECK(xattrs_cached != nullptr);
  *xattrs_cached = false;
  const int64_t ttl = ttl_ms_.load();
  ReadLatestVersion(
      snapshot_version, file_id,
      [&](const LowlevelStatCacheEntry& entry) {
        entry.GetXAttr(user, name, ttl, value, xattrs_cached);
      },
      latest_id);
  return *xattrs_cached;
}

bool LowlevelMetadataCache::GetAcl(const std::string& user, int64_t snapshot_version,
                                   file_id_t file_id, pbrpc::AccessControlList* out,
                                   file_id_t* latest_id) {
  if (!IsEnabled() || file_id.get() == 0) return false;
  const int64_t ttl = ttl_ms_.load();
  bool hit = false;
  ReadLatestVersion(
      snapshot_version, file_id,
      [&](const LowlevelStatCacheEntry& entry) { hit = entry.GetAcl(user, ttl, out); }, latest_id);
  if (hit && !checks::IsValid(*out)) {
    // Valid when stored; the principal limit may have been lowered since. The service is
    // asked again instead.
    KLOG_ERROR << "ACL is invalid: " << out->ShortDebugString();
    // The entry has already filled out, so it is emptied to keep the rejected ACL from the caller.
    // The cached copy is not removed here, and latest_id keeps what the walk found.
    out->Clear();
    return false;
  }
  return hit;
}

CacheLinkSet LowlevelMetadataCache::GetLinks(int64_t snapshot_version, file_id_t file_id) {
  CacheLinkSet links;
  if (!IsEnabled()) return links;
  table_.Read(Key(snapshot_version, file_id),
              [&](const LowlevelStatCacheEntry& entry) { links = entry.GetLinks(); });
  return links;
}

// Climbs from the file through the cached parent links, one stripe at a time, collecting names
// leaf first. The second member tells whether the climb reached an entry that reports no parent;
// when it is false, the names are at most the lower part of the path.
std::pair<std::vector<std::string>, bool> LowlevelMetadataCache::ResolvePathname(
    int64_t snapshot_version, file_id_t file_id) {
  std::vector<std::string> names;
  bool complete = false;
  bool restarted = false;
  file_id_t id = file_id;
  for (int steps = 0; steps < kMaxPathSteps; ++steps) {
    file_id_t parent(0);
    std::string name;
    const bool found = table_.Read(
        Key(snapshot_version, id),
        [&](const LowlevelStatCacheEntry& entry) { entry.GetParentAndName(&parent, &name); });
    if (!found) {
      // A concurrent update may have moved the links under the walk: one more try.
      if (restarted) break;
      // The names gathered so far are dropped because they may mix old and new links. A file
      // without an entry is therefore read twice and then returned with no names and false.
      restarted = true;
      names.clear();
      id = file_id;
      continue;
    }
    if (!name.empty()) names.push_back(std::move(name));
    if (parent.get() == 0) {
      complete = true;
      break;
    }
    id = parent;
  }
  // Names were collected leaf first: c, b, a becomes a, b, c.
  std::reverse(names.begin(), names.end());
  return {std::move(names), complete};
}

}  // namespace kelvane
