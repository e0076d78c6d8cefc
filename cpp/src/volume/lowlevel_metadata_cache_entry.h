// `LowlevelStatCacheEntry`: everything the metadata cache knows about one file or directory
// at one snapshot version: its attributes, extended attributes and ACL, hard links, name and
// path, per-user permission flags and access results, the last storage write response, the
// link to a newer version of the file and, for a directory, its looked-up names, negative
// answers and cached listing. Each kind of data carries its own stamp, so a read tests
// whether exactly the parts it needs are fresh.
//
// Time: stamps are realtime coarse milliseconds (Clock::GetRealtimeCoarseMillis), -1 for
// never; a part stored at t is fresh while now <= t + TTL. The change stamp `last_change_`
// and prefetch times are steady coarse nanoseconds (Clock::SteadyCoarseNow); a prefetch time
// of 0 means the answer is not from a prefetch, and a prefetch answer whose start is not
// after `last_change_` is dropped.
//
// Permission: the metadata service answers on behalf of a user, so the entry records per
// user name which kinds of data that user was shown (kUserFlag* bits) and answers a user only
// from kinds it has seen.
//
// Threads: the entry has no lock. The cache's table runs every operation under the stripe
// lock of the entry's key: the const operations with the stripe shared, so several readers
// may run them at once (they write only the atomic usage count and process-wide metrics),
// the others exclusively. The only data that leave the lock are listing chunks reached
// through the position GetDirEntries returns (shared, copy-on-write). The entry never calls
// back into the cache.
//
// The attribute, extended-attribute, ACL, access, link, version and eviction operations are
// in lowlevel_metadata_cache_entry.cc; the directory operations (names, negative answers,
// listing) in lowlevel_metadata_cache_entry_dir.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/lowlevel_metadata_cache_dir_entries.h"

namespace kelvane {

// The hard links of a file: (parent id, name) pairs, without repeats, in the order first
// seen; the first one is the file's "first link".
using CacheLinkSet = std::vector<std::pair<file_id_t, std::string>>;

// One extended attribute of a multi-attribute set; an item without a value removes the
// attribute. The value is a view of the caller's bytes.
struct XAttrSetItem {
  std::string name;
  std::optional<std::string_view> value;
  int32_t flags = 0;  // XATTR_FLAGS bits
};

inline constexpr uint8_t kUserFlagLookup = 1;  // lookups and listing
inline constexpr uint8_t kUserFlagStat = 2;
inline constexpr uint8_t kUserFlagXattrs = 4;
inline constexpr uint8_t kUserFlagAcl = 8;

inline constexpr int64_t kRootDirectoryId = 1;
// The usage count is read capped at this by the eviction test.
inline constexpr uint32_t kEntryUsageLimit = 500;
// lookup_names_ never holds more than this many names; at the limit half of them go at once.
inline constexpr size_t kMaxLookupNames = 100;

class LowlevelStatCacheEntry {
 public:
  LowlevelStatCacheEntry() = default;
  LowlevelStatCacheEntry(LowlevelStatCacheEntry&&) = default;
  LowlevelStatCacheEntry& operator=(LowlevelStatCacheEntry&&) = default;

  // ---- Stat ----

  // Takes over a stat of the service. `changed_attributes` (Setattrs bits) is non-zero when
  // the stat answers this client's own change. Records the link (parent id, name), the name
  // and the path (parent path + "/" + name; "/" + name below the root), invalidates a cached
  // listing when a directory's mtime moved forward (unless exclude_posix_attrs), grants the
  // user the stat and each part not excluded, and with reset_other_users drops the flags of
  // every other user. A stat without system attributes comes from a faulty answer: it is
  // logged at level 3 ("Mandatory attributes missing " + volume UUID + " " + the stat) and
  // nothing is stored.
  void UpdateStat(const std::string& volume_uuid, const std::string& user,
                  const std::string& name, const pbrpc::Stat& stat, file_id_t parent_id,
                  bool reset_other_users, uint32_t changed_attributes,
                  const std::string& parent_path, std::string* path_out, std::string* name_out,
                  bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                  int64_t prefetch_time_ns);
  // Hit when a stat is held, the user was shown every part not excluded, each such part is
  // fresh and (with "improved-interhost-consistency") the stat was not changed by another
  // host. The copy leaves out the excluded parts and, with the POSIX part, has the held write
  // response merged in. *remaining_s (when given) receives (stored-at + ttl - now) / 1000.
  bool GetStatCopy(const std::string& user, const std::string& volume_uuid, int64_t ttl_ms,
                   pbrpc::Stat* out, bool exclude_posix_attrs, bool exclude_xattrs,
                   bool exclude_acl, int32_t* remaining_s) const;
  // Hits exactly when GetStatCopy with the POSIX part would, and gives only the file id and
  // the stat's snapshot version (0 when it has none): a path walk needs no more, and copying
  // the whole stat cost more than the rest of its step.
  bool GetStatIds(const std::string& user, const std::string& volume_uuid, int64_t ttl_ms,
                  bool exclude_xattrs, bool exclude_acl, file_id_t* file_id,
                  int64_t* snapshot_version) const;
  // Moves the times named by `mask` (SETATTR_ATIME / MTIME / CTIME) forward to time_s; never
  // backwards. Requires a stat (POSIX attributes are created when missing).
  void UpdateTimes(int64_t time_s, uint32_t mask);
  // Records a change now and, with POSIX attributes, UpdateTimes.
  void MarkChanged(int64_t time_s, uint32_t mask);
  void UpdateFromWriteResponse(const pbrpc::OSDWriteResponse& response, int64_t write_time_ns,
                               int64_t ttl_ms);
  // The cached ctime is newer than the one this client knows and within one TTL of now.
  bool CtimeChangedRemotely(int64_t now_ms, int64_t ttl_ms) const;
  // Lowers the cached link count; true when it reached 0.
  bool DecrementLinkCount();

  // ---- Extended attributes, ACL, access ----

  void UpdateXattrList(const std::string& user,
                       const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs);
  bool GetXattrList(const std::string& user, int64_t ttl_ms, pbrpc::XAttrs* out) const;
  // Sets *xattrs_cached when the list is valid for the user, and *value when it holds `name`.
  void GetXAttr(const std::string& user, const std::string& name, int64_t ttl_ms,
                std::string* value, bool* xattrs_cached) const;
  void UpdateAfterSetXAttr(const std::string& name, std::string_view value, int64_t ttl_ms,
                           int64_t new_ctime_s);
  void UpdateAfterSetXAttrs(const std::vector<XAttrSetItem>& items, int64_t ttl_ms,
                            int64_t new_ctime_s);
  void UpdateAfterRemoveXAttr(const std::string& name, int64_t ttl_ms, int64_t new_ctime_s);
  // The caller checks the ACL's validity first.
  void UpdateAcl(const std::string& user, const pbrpc::AccessControlList& acl);
  bool GetAcl(const std::string& user, int64_t ttl_ms, pbrpc::AccessControlList* out) const;
  // Records now as the grant time of existence and of every ACCESS_FLAGS bit in mask.
  void UpdateAccessResult(const std::string& user, uint32_t mask);
  // Mask 0: any access granted within ttl; else every requested bit granted within ttl.
  bool GetAccessResult(const std::string& user, int64_t ttl_ms, uint32_t mask) const;

  // ---- Links, versions, invalidation, eviction ----

  const CacheLinkSet& GetLinks() const { return links_; }
  // The first link; without links parent 0 and the entry's name (empty for the root).
  void GetParentAndName(file_id_t* parent_id, std::string* name) const;
  // The newer version's id; file_id_t(-1) when none.
  file_id_t GetNextVersion() const { return next_version_file_id_; }
  bool IsPinned() const { return next_version_file_id_.get() > 0; }
  // Drops every cached datum (stamps to -1, access results, listing, flags of all users,
  // looked-up names, negative answers) and returns the links. Keeps the stat object, links,
  // name, path, write response, usage count and next version.
  CacheLinkSet Invalidate();
  // Invalidate, then pin the entry to its newer version (raises "pinned_entries").
  CacheLinkSet InvalidateAndPin(file_id_t next_version);
  // Forgets the newer version (lowers "pinned_entries" when there was one).
  void Unpin();
  // The cleanup's and eviction's test; a kept, unpinned entry loses 10 uses.
  bool ShouldEvict(uint32_t usage_limit, int64_t idle_cutoff_ms, int64_t now_ms,
                   int64_t ttl_ms, int64_t negative_ttl_ms);

  // ---- Directory: names, negative answers, listing ----

  // Resolves a name for the user. *file_id (and *snapshot_version, from a listing) receive
  // the child when a looked-up name or a fresh listing holds it; the caller presets
  // *snapshot_version to the parent's. *absent is set when a complete, fresh listing lacks it
  // within the negative TTL. Throws PosixErrorException(ENOENT, "cached result") for a
  // negative answer younger than the negative TTL.
  void Lookup(const std::string& user, const std::string& name, int64_t ttl_ms,
              int64_t negative_ttl_ms, int64_t* snapshot_version, file_id_t* file_id,
              bool* absent) const;
  void AddLookupName(const std::string& user, const std::string& name, file_id_t child_id,
                     std::string* path_out, int64_t prefetch_time_ns);
  // Remembers the name as absent now. The name also stops resolving from the looked-up names
  // and the listing, since the service just reported it gone.
  void AddNegativeDirEntry(const std::string& user, const std::string& name);
  void RepointName(const std::string& name, file_id_t new_id);
  // Forgets a looked-up name; true (erase) when no looked-up names are left and no path is
  // known.
  bool ForgetName(const std::string& name);
  // Forgets the name from the looked-up names (its id into *child_id, when it was there) and
  // from the listing; true (erase) when no stat, extended attributes or ACL were ever kept
  // (stamps -1) and no looked-up names are left.
  bool ForgetChild(const std::string& name, file_id_t* child_id);
  void InvalidateDirEntries();
  void InvalidateDirEntriesForName(const std::string& name);
  void AddDirEntry(const std::string& user, const std::string& name, const pbrpc::Stat& stat,
                   int64_t ttl_ms, int64_t max_chunk);
  void AddCreatedFile(const std::string& user, const std::string& name,
                      const pbrpc::Stat& stat, int64_t ttl_ms, int64_t time_s, uint32_t mask,
                      int64_t max_chunk, std::string* path_out);
  void RemoveDirEntry(const std::string& name, int64_t ttl_ms);
  // The complete listing of a directory just created. A readdir of the new directory that
  // raced ahead and already filled the listing wins: its listing is kept.
  void InitializeDirEntriesEmpty(const std::string& user, const pbrpc::Stat& parent_stat,
                                 const pbrpc::Stat& dir_stat, bool signed_order);
  // Adds a readdir answer (which the cache has checked with CheckReaddirResponse). With a
  // prefetch time, `prefetch_dropped` must be given and is set when the entry changed after
  // the prefetch started (the answer is then dropped).
  void UpdateDirEntries(const std::string& user, const std::string& requested_name,
                        const pbrpc::ReaddirResponse& response, int64_t ttl_ms,
                        int64_t prefetch_time_ns, bool* prefetch_dropped);
  // The position from which a readdir continuing at `start_name` can be served; *output stays
  // empty on a miss. *remaining_ms: the listing's remaining validity.
  void GetDirEntries(const std::string& user, int64_t ttl_ms, const std::string& start_name,
                     LowlevelMetadataCacheDirEntries::EntryPointer* output,
                     std::string* next_name, int64_t* remaining_ms) const;

  // ---- Inspection (tests, cleanup) ----
  uint32_t usage_count() const { return usage_count_.Load(); }
  bool has_stat() const { return stat_ != nullptr; }
  int64_t known_ctime_ms() const { return known_ctime_ms_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  const LowlevelMetadataCacheDirEntries* dir_entries() const { return dir_entries_.get(); }
  bool dir_entries_complete() const { return dir_entries_complete_; }
  size_t lookup_name_count() const { return lookup_names_ ? lookup_names_->size() : 0; }
  uint8_t GetUserFlags(const std::string& user) const;

 private:
  struct AccessRecord {
    std::string user;
    int64_t any_ms = 0;  // 0: never
    int64_t x_ms = 0;
    int64_t w_ms = 0;
    int64_t r_ms = 0;
    int64_t d_ms = 0;
  };

  static int64_t NowMs();        // realtime coarse ms
  static int64_t SteadyNowNs();  // steady coarse ns
  static bool IsFresh(int64_t stamp_ms, int64_t ttl_ms, int64_t now_ms) {
    return stamp_ms != -1 && now_ms <= stamp_ms + ttl_ms;
  }
  // Const readers share a stripe, so the count is atomic; concurrent uses may be lost, which
  // the eviction's rough test does not mind.
  void CountUse() const {
    const uint32_t uses = usage_count_.Load();
    if (uses != UINT32_MAX) usage_count_.Store(uses + 1);
  }
  // The hit test of GetStatCopy (counts the use); *now_ms receives the time it tested with.
  bool StatServable(const std::string& user, int64_t ttl_ms, bool exclude_posix_attrs,
                    bool exclude_xattrs, bool exclude_acl, int64_t* now_ms) const;
  void SetUserFlags(const std::string& user, uint8_t bits);
  void ResetOtherUsers(const std::string& user);

  // An atomic count that moves with the entry (the table moves entries out on erasure).
  class UsageCount {
   public:
    UsageCount() = default;
    UsageCount(UsageCount&& other) noexcept : count_(other.Load()) {}
    UsageCount& operator=(UsageCount&& other) noexcept {
      Store(other.Load());
      return *this;
    }
    uint32_t Load() const { return count_.load(std::memory_order_relaxed); }
    void Store(uint32_t count) { count_.store(count, std::memory_order_relaxed); }

   private:
    std::atomic<uint32_t> count_{1};
  };

  mutable UsageCount usage_count_;
  bool dir_entries_complete_ = false;
  int64_t stat_cached_at_ = -1;
  int64_t xattrs_cached_at_ = -1;
  int64_t acl_cached_at_ = -1;
  int64_t dir_entries_cached_at_ = -1;  // 0 after the listing was invalidated
  int64_t access_cached_at_ = -1;
  int64_t write_response_at_ = -1;
  int64_t negative_cached_at_ = -1;
  int64_t known_ctime_ms_ = -1;
  int64_t last_change_ = 0;  // steady coarse ns
  CacheLinkSet links_;
  std::string name_;
  std::string path_;
  std::unique_ptr<pbrpc::Stat> stat_;
  std::unique_ptr<pbrpc::OSDWriteResponse> write_response_;  // null: none received
  int64_t write_mtime_ns_ = -1;
  std::vector<AccessRecord> access_results_;
  file_id_t next_version_file_id_{-1};
  std::unique_ptr<LowlevelMetadataCacheDirEntries> dir_entries_;
  std::unique_ptr<std::map<std::string, int64_t>> negative_dir_entries_;  // name -> stored ms
  // name -> (child id, when the service last named it); a name older than the positive TTL
  // no longer resolves, since another host may have renamed or removed it meanwhile.
  struct LookupName {
    file_id_t file_id;
    int64_t stored_at_ms = -1;
  };
  std::unique_ptr<std::map<std::string, LookupName>> lookup_names_;
  std::vector<std::pair<std::string, uint8_t>> user_flags_;
};

}  // namespace kelvane
