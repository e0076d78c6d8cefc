// `LowlevelMetadataCache`: the client's per-volume cache of file-system metadata. For each
// (snapshot version, file id) it keeps one `LowlevelStatCacheEntry` in a striped concurrent
// table. The inode operations own one per opened volume, ask it before each request to the
// metadata service and feed every answer back into it; they are its only caller.
//
// Reads report hit or miss (two lookup cases raise ENOENT); updates never fail. The cache is
// off, every read missing and every update doing nothing, while the maximum number of entries
// or the positive TTL is 0 or less; the TTL can change at run time with the volume's
// configuration. Inserts never evict: a cleanup every 10 s on the default timer removes
// expired entries and, when the table is over its maximum, evicts down to one percent below
// it. Entries pointing to a newer version of their file (pinned) are never removed by either.
//
// Time: realtime coarse milliseconds for stamps and TTL tests; steady coarse nanoseconds for
// prefetch start times (0: not a prefetch).
//
// Threads: any number of threads call it at once. Each entry operation runs under its key's
// stripe lock; an operation on two entries (parent and child) locks them one after the other,
// never both. TTLs and the write-back flag are atomics; the volume statistics record and the
// set of known caller addresses have locks of their own, never held with a stripe lock.
// Walks along version links and path links are bounded, so links from the service that form
// a cycle end them. The destructor cancels the cleanup timer and waits for a running cleanup;
// callers stop using the cache before destroying it.
//
// The object, configuration, cleanup and eviction are in lowlevel_metadata_cache.cc; reads in
// lowlevel_metadata_cache_reads.cc; updates in lowlevel_metadata_cache_updates.cc; the readdir
// entry points in lowlevel_metadata_cache_readdir.cc.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace kelvane {

class RegisteredTimer;

class LowlevelMetadataCache {
 public:
  using Key = std::pair<int64_t, file_id_t>;  // (snapshot version, file id)
  using Table = ConcurrentHashmap<Key, LowlevelStatCacheEntry>;
  // Receives directory entries in listing order: the entry, the entry and attribute timeouts
  // in ms, whether it is the last entry of this call, and the name at which the listing
  // continues after it. Returning false stops the hand-over.
  using FillFunction = std::function<bool(const pbrpc::DirectoryEntry& entry,
                                          int64_t entry_timeout_ms, int64_t attr_timeout_ms,
                                          bool is_last, const std::string& next_name)>;

  static constexpr int64_t kCleanupPeriodMs = 10000;
  static constexpr int64_t kDefaultNegativeTtlMs = 10000;
  static constexpr int64_t kDefaultTtlMs = 10000;
  static constexpr int64_t kDefaultMaxEntriesOption = 1000000;
  static constexpr size_t kInitialTableSize = 65536;

  // `max_entries_option`: "metadata-cache-size" (negative: size by available memory, 0: off);
  // `ttl_ms`: "metadata-cache-ttl-s" x 1000. Schedules the cleanup timer.
  LowlevelMetadataCache(std::string volume_uuid, int64_t max_entries_option, int64_t ttl_ms);
  LowlevelMetadataCache(std::string volume_uuid, int64_t max_entries_option);
  explicit LowlevelMetadataCache(std::string volume_uuid);
  virtual ~LowlevelMetadataCache();
  LowlevelMetadataCache(const LowlevelMetadataCache&) = delete;
  LowlevelMetadataCache& operator=(const LowlevelMetadataCache&) = delete;

  // The maximum for an option value and an amount of available memory (bytes): the option
  // when >= 0, else 100,000 / 200,000 / 500,000 / 1,000,000 entries below 4 / 8 / 16 GiB / from
  // 16 GiB. Logs the automatic sizing once per process.
  static int64_t ComputeMaxEntries(int64_t max_entries_option, int64_t available_memory_bytes);

  const std::string& volume_uuid() const { return volume_uuid_; }
  int64_t GetMaxEntries() const { return max_entries_; }
  int64_t GetTtlSeconds() const { return ttl_ms_.load() / 1000; }
  int64_t GetNegativeTtlSeconds() const { return negative_ttl_ms_.load() / 1000; }
  int64_t GetTtlMs() const { return ttl_ms_.load(); }
  int64_t GetNegativeTtlMs() const { return negative_ttl_ms_.load(); }
  bool enable_write_back_cache() const { return enable_write_back_cache_.load(); }
  // The number of entries.
  int64_t size() const { return table_.size(); }

  // Takes over the present fields of the volume's configuration; logs a change.
  void UpdateVolumeConfiguration(const pbrpc::FileMetadataCacheConfiguration& configuration);

  // The timer's work: removes expired, unpinned entries, then ForceEvict when over the
  // maximum, and re-arms the timer.
  void PerformPeriodicCleanup();
  // Brings the table one percent below its maximum in staged passes.
  void ForceEvict();

  // The volume statistics record: a hit while stored within the positive TTL.
  bool GetVolumeStat(dir::StatVolumeResponse::StatRecord* record);
  void UpdateVolumeStat(const dir::StatVolumeResponse::StatRecord& record);

  // ---- Reads ----
  // `user` is the caller's user name; `caller_ip` (may be empty) the caller's address: reads
  // with an address are answered only for addresses under which a lookup result was entered.
  // `latest_id` (may be null) is set when the read followed next-version links.

  bool GetStat(const std::string& user, const std::string& caller_ip, int64_t snapshot_version,
               file_id_t file_id, pbrpc::Stat* out, bool exclude_posix_attrs,
               bool exclude_xattrs, bool exclude_acl, int32_t* remaining_s,
               file_id_t* latest_id);
  // Hit with the child's stat. Throws PosixErrorException(ENOENT): "cached result" for a fresh
  // negative answer, "No such file " + name + " in metadata cache" when a complete listing
  // proves the name absent.
  bool Lookup(const std::string& user, const std::string& caller_ip, int64_t snapshot_version,
              file_id_t parent_id, const std::string& name, pbrpc::Stat* out,
              bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
              int32_t* remaining_s);
  // Lookup with the POSIX part, hitting and throwing exactly as it does, that gives only the
  // child's id and its stat's snapshot version (0 when none).
  bool LookupIds(const std::string& user, const std::string& caller_ip, int64_t snapshot_version,
                 file_id_t parent_id, const std::string& name, bool exclude_xattrs,
                 bool exclude_acl, file_id_t* child_id, int64_t* child_snapshot_version);
  bool GetAccessResult(int64_t snapshot_version, file_id_t file_id, const std::string& user,
                       uint32_t mask);
  bool GetXattrList(const std::string& user, int64_t snapshot_version, file_id_t file_id,
                    pbrpc::XAttrs* out, file_id_t* latest_id);
  // Returns *xattrs_cached (required): true with `value` untouched means the cached list
  // lacks the attribute.
  bool GetXAttr(const std::string& user, int64_t snapshot_version, file_id_t file_id,
                const std::string& name, std::string* value, bool* xattrs_cached,
                file_id_t* latest_id);
  // A cached ACL that fails checks::IsValid is a miss.
  bool GetAcl(const std::string& user, int64_t snapshot_version, file_id_t file_id,
              pbrpc::AccessControlList* out, file_id_t* latest_id);
  CacheLinkSet GetLinks(int64_t snapshot_version, file_id_t file_id);
  // The path components from the root down, and whether the walk reached the root.
  std::pair<std::vector<std::string>, bool> ResolvePathname(int64_t snapshot_version,
                                                            file_id_t file_id);
  // Calls fn on the entry of the newest cached version of the file (following next-version
  // links); nothing when there is no entry or the links form a cycle.
  void ResolveLatestVersion(int64_t snapshot_version, file_id_t file_id,
                            const std::function<void(LowlevelStatCacheEntry*)>& fn,
                            file_id_t* latest_id);
  // The newest known id of a live file (snapshot 0); other snapshots return the id.
  file_id_t ResolveLatestKnownVersion(int64_t snapshot_version, file_id_t file_id);

  // ---- Updates ----

  // Enters the child's stat and, below a parent, the name. A stat without system attributes
  // comes from a faulty answer: logged, nothing changes. "." and ".." are not names of the
  // child: only its stat is entered.
  void AddLookupResult(const std::string& user, const std::string& caller_ip,
                       int64_t snapshot_version, file_id_t child_id, file_id_t parent_id,
                       const std::string& name, const pbrpc::Stat& stat,
                       bool reset_other_users, uint32_t changed_attributes,
                       bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                       int64_t prefetch_time_ns);
  void AddNegativeDirEntry(const std::string& user, int64_t snapshot_version,
                           file_id_t parent_id, const std::string& name);
  void UpdateAccessResult(int64_t snapshot_version, file_id_t file_id, const std::string& user,
                          uint32_t mask);
  void UpdateXattrList(const std::string& user, int64_t snapshot_version, file_id_t file_id,
                       const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs);
  void UpdateAfterSetXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                           std::string_view value, int64_t new_ctime_s);
  void UpdateAfterSetXAttrs(int64_t snapshot_version, file_id_t file_id,
                            const std::vector<XAttrSetItem>& items, int64_t new_ctime_s);
  void UpdateAfterRemoveXAttr(int64_t snapshot_version, file_id_t file_id,
                              const std::string& name, int64_t new_ctime_s);
  // An ACL that fails checks::IsValid is logged and not stored.
  void UpdateAcl(const std::string& user, int64_t snapshot_version, file_id_t file_id,
                 const pbrpc::AccessControlList& acl);
  void UpdateStatFromOSDWriteResponse(int64_t snapshot_version, file_id_t file_id,
                                      const pbrpc::OSDWriteResponse& response,
                                      int64_t write_time_ns);
  void AddCreatedEntry(const std::string& user, int64_t snapshot_version, file_id_t parent_id,
                       const std::string& name, const pbrpc::Stat& stat, int64_t max_chunk);
  void UpdateAfterMakeDirectory(const std::string& user, int64_t snapshot_version,
                                file_id_t parent_id, file_id_t new_directory_id,
                                const pbrpc::Stat& stat, bool signed_order);
  void MarkDirectoryChanged(int64_t snapshot_version, file_id_t directory_id,
                            int64_t timestamp_s, uint32_t changed_attributes);
  void RemoveDirEntry(int64_t snapshot_version, file_id_t parent_id, const std::string& name);
  void UpdateAfterUnlink(int64_t snapshot_version, file_id_t parent_id,
                         const std::string& name);
  void UpdateAfterRevalidate(int64_t snapshot_version, file_id_t parent_id,
                             const std::string& name, file_id_t new_file_id);
  // The file was replaced by a new version (the stat's id): the old entry is invalidated and
  // pinned to it, and its parents' names point to it. A stat naming the old id itself is a
  // faulty answer: logged, nothing changes.
  void AbsorbNewSnapshot(int64_t snapshot_version, file_id_t old_file_id,
                         const pbrpc::Stat& new_stat);
  void ClearNextVersion(file_id_t file_id);

  // Virtual operations, in slot order after the destructor.
  virtual void Invalidate(int64_t snapshot_version, file_id_t file_id);
  virtual void UpdateAfterDelete(int64_t snapshot_version, file_id_t file_id);
  // Returns the name under which the entry knows the file ("<not cached>" when none; the
  // name argument when the cache is off). *lookup_path receives the file's known path.
  virtual std::string UpdateAfterFileOpen(const std::string& user, int64_t snapshot_version,
                                          file_id_t file_id, file_id_t parent_id,
                                          const std::string& name, const pbrpc::Stat& stat,
                                          bool created, int64_t max_chunk,
                                          std::string* lookup_path, bool exclude_posix_attrs,
                                          bool exclude_xattrs, bool exclude_acl);
  // AddLookupResult without parent and name.
  virtual void AddStat(const std::string& user, const std::string& caller_ip,
                       int64_t snapshot_version, file_id_t file_id, const pbrpc::Stat& stat,
                       bool reset_other_users, uint32_t changed_attributes,
                       bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl);
  virtual void InvalidateDirEntries(int64_t snapshot_version, file_id_t parent_id,
                                    const std::string& name);

  // ---- Readdir ----

  // Merges one readdir answer into the directory's listing, enters each returned stat as a
  // lookup result and hands the entries to `fill` (may be empty). An answer that fails
  // CheckReaddirResponse drops the directory's listing and raises PosixErrorException(EIO)
  // before anything is handed over.
  void UpdateDirEntriesAndFillResult(const std::string& user, int64_t snapshot_version,
                                     file_id_t directory_id, const std::string& requested_name,
                                     const pbrpc::ReaddirResponse& response,
                                     const FillFunction& fill, bool exclude_posix_attrs,
                                     bool exclude_xattrs, bool exclude_acl,
                                     int64_t prefetch_time_ns);
  // Serves a readdir continuing at `start_name` from the cached listing and stats; true when
  // served. *next_name (may be null) receives where the listing continues.
  bool GetDirEntries(const std::string& user, int64_t snapshot_version, file_id_t directory_id,
                     bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                     const std::string& start_name, std::string* next_name,
                     const FillFunction& fill);

 private:
  // Whether reads answer and updates apply (maximum and positive TTL above 0).
  bool IsEnabled() const { return max_entries_ > 0 && ttl_ms_.load() > 0; }
  bool IsKnownCallerIp(const std::string& caller_ip) const;
  void AddKnownCallerIp(const std::string& caller_ip);
  // One eviction pass: removes the entries the test with these arguments evicts; returns how
  // many (the size gauge is lowered by them).
  int64_t EvictPass(uint32_t usage_limit, int64_t idle_cutoff_ms);
  // Lookup's steps; read_child(child entry, positive TTL) answers for a child id it found.
  template <typename ReadChild>
  bool LookupChild(const std::string& user, const std::string& caller_ip,
                   int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                   const ReadChild& read_child);
  // ResolveLatestVersion for readers: the entries are read with their stripes shared.
  void ReadLatestVersion(int64_t snapshot_version, file_id_t file_id,
                         const std::function<void(const LowlevelStatCacheEntry&)>& fn,
                         file_id_t* latest_id) const;
  // Reaches the table, to build states the service's answers cannot (tests only).
  friend class LowlevelMetadataCacheTestPeer;

  const std::string volume_uuid_;
  const int64_t max_entries_;
  std::shared_ptr<RegisteredTimer> cleanup_timer_;
  Table table_;
  mutable ReaderWriterMutex known_ips_mutex_;
  std::set<std::string> known_caller_ips_;  // guarded by known_ips_mutex_; only grows
  Mutex volume_stat_mutex_;
  dir::StatVolumeResponse::StatRecord volume_stat_;  // guarded by volume_stat_mutex_
  int64_t volume_stat_stored_at_ = 0;                // guarded by volume_stat_mutex_
  std::atomic<int64_t> ttl_ms_;
  std::atomic<int64_t> negative_ttl_ms_{kDefaultNegativeTtlMs};
  std::atomic<bool> enable_write_back_cache_{false};
};

}  // namespace kelvane
