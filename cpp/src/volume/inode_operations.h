// `InodeOperations`: every metadata operation of one open volume. Operations address a file
// by (snapshot version, file id), or a name by (snapshot version, parent id, name). Each
// consults the volume's LowlevelMetadataCache where the operation allows it, otherwise sends
// one PosixFileService request under the calling thread's credentials (RequestHeader
// delegation credentials, the volume's RPC retry mode), waits, and applies the answer to the
// cache in a fixed order. Service failures leave as PosixErrorException (errno) or
// ErrorResponseException; the cache is then as it was unless an operation says otherwise.
//
// One object per open volume, created by the volume and shared with the adapters, the JNI
// bridge and the file layer; it owns the volume's metadata cache and user mapping. The
// operations run concurrently on the callers' threads and hold no lock of this object
// around a call. Follow-up work that outlives an operation (readdir prefetch, the forget
// after rmdir, file-name pre-opens) counts in `references_`; the destructor waits for it.
//
// The operations are spread over files by topic: inode_operations.cc (object, frame,
// accessors), _attributes.cc (lookup, attributes, access, statfs, revalidation), _open.cc
// (open, create, truncate), _xattr.cc (extended attributes, ACLs), _snapshots.cc (snapshots,
// data deletion, pre-open), _namespace.cc (links, names, directories), _readdir.cc
// (incremental readdir, prefetch).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "file/file_io.h"
#include "file/volume_interface.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.rpc.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "rpc/rpc_control.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "util/lru_cache.h"
#include "volume/lowlevel_metadata_cache.h"

namespace kelvane {

class CredentialsCache;
class FileHandle;
class FileInfoInterface;
class Options;
class OperationContext;
class PrefetchExclusionInterface;
class RpcChannelFactory;

// The stat entry of a lookup: the stat and how long the kernel adapter may keep it.
// (At namespace scope: a nested class with member initializers is not default-constructible
// inside its enclosing class's definition.)
struct LookupStatEntry {
  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
};

// The answer of a lookup. Inode operations produce STAT with the stat entry present; the
// multi-volume root also produces VOLUME entries (volume UUID, file id).
struct LookupResult {
  enum Type { STAT = 0, VOLUME = 1 };
  using StatEntry = LookupStatEntry;

  Type type = STAT;
  std::optional<StatEntry> stat_entry;
  std::optional<std::pair<std::string, int64_t>> volume_entry;
};

// The state of a getAttr sent by GetAttrFromService and finished by FinishGetAttrFromService;
// owned by the caller, alive from the one call to the other.
struct GetAttrRpc {
  RpcControl control;
  pbrpc::GetAttrRequest request;
  pbrpc::GetAttrResponse response;
};

// One chunk of a directory collected by ReadDirIncrementalChunk.
struct ReadDirChunkResult {
  // Each entry with its expiry (wall-clock ms).
  std::vector<std::pair<pbrpc::DirectoryEntry, int64_t>> entries;
  // Where the next chunk continues; empty when none was delivered.
  std::string cursor;
  int64_t cursor_expiry_ms = 0;  // wall-clock ms; 0 when no cursor

  void Clear();
};

// The last open of a file, for the page-cache decision.
struct OpenRecord {
  int64_t open_time_ms = 0;  // cluster time
  int64_t size_in_bytes = 0;
  int64_t truncate_epoch = 0;
};

// Everything OpenFileWithTruncateSize takes; the defaults are the "not given" values.
struct OpenFileParameters {
  int64_t snapshot_version = 0;
  file_id_t file_id{0};    // > 0: open by id
  file_id_t parent_id{0};  // with `name`, when file_id < 1
  std::string name;
  uint32_t flags = 0;  // SYSTEM_V_FCNTL
  uint32_t mode = 0;
  int32_t umask = -1;  // negative: the caller's OperationContext umask
  uint32_t attributes = 0;
  int64_t truncate_size = 0;  // must be >= 0
  int64_t estimated_file_size = 0;
  pbrpc::Stat* stat = nullptr;              // null: the caller needs no stat
  int32_t* attribute_timeout_s = nullptr;   // may be null
  int32_t* page_cache_mode = nullptr;       // null: no page-cache decision wanted
  int64_t mount_time_ms = 0;                // for the page-cache decision
  bool direct_io_requested = false;
  // Return no handle (and send nothing) when the file is open here but its open state gave
  // no handle.
  bool no_request_if_open = false;
  bool do_placement_if_missing = false;
  bool no_atime_update = false;
  bool no_encryption_keys = false;
  bool clear_special_capabilities = false;
  int32_t open_by_id_mode = 0;
  // Receives what the file's cache pushes into the page cache; may be empty.
  PagecacheStoreFunction data_callback;
  const pbrpc::IoPolicy* io_policy_override = nullptr;
  bool merge_io_policy_override = false;  // false: replace the returned policy
  int32_t file_size_validation = 0;       // 0 or 1
  bool may_retry_open = false;
  bool preopen = false;
  bool path_known = false;  // the file's path is already known; do not store it
  bool* created = nullptr;  // may be null
  VolumeInterface::InvalidateEntryCallback invalidate_entry;
};

class InodeOperations {
 public:
  using InvalidateEntryCallback = VolumeInterface::InvalidateEntryCallback;
  using ReadDirCallback = LowlevelMetadataCache::FillFunction;

  // `open_volume` is null only for the multi-volume root. Pointers are not owned and must
  // outlive the object; `channel_factory` is not used; `file_prefetch_ignore_list` may be
  // null. Creates the metadata cache (named by the volume UUID, "metadata-cache-size" and
  // "metadata-cache-ttl-s" of `options`) and the user mapping (caching when
  // "cache-mappings" is set and "enable-access-contexts" is not).
  InodeOperations(VolumeInterface* open_volume, pbrpc::PosixFileService* posix_file_service,
                  dir::VolumeRegistry* volume_registry, RpcChannelFactory* channel_factory,
                  const std::string& volume_name, const std::string& volume_uuid,
                  Options* options, std::string principal_domain,
                  PrefetchExclusionInterface* file_prefetch_ignore_list);
  // Waits until no follow-up work holds a reference.
  virtual ~InodeOperations();
  InodeOperations(const InodeOperations&) = delete;
  InodeOperations& operator=(const InodeOperations&) = delete;

  // ---- Virtual operations, in slot order ----

  virtual dir::StatVolumeResponse::StatRecord StatFS();
  virtual void ReadLink(int64_t snapshot_version, file_id_t file_id, std::string* target);
  virtual void Symlink(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                       const std::string& target, pbrpc::Stat* stat);
  virtual void CreateSpecialFile(int64_t snapshot_version, file_id_t parent_id,
                                 const std::string& name, int32_t mode, int32_t umask,
                                 int64_t rdev, pbrpc::Stat* stat);
  virtual void Link(int64_t snapshot_version, file_id_t file_id, const std::string& new_name,
                    file_id_t new_parent_id, pbrpc::Stat* stat);
  // Returns when access is granted; throws otherwise.
  virtual void Access(int64_t snapshot_version, file_id_t file_id, int32_t flags);
  virtual std::unique_ptr<FileHandle> Open(int64_t snapshot_version, file_id_t file_id,
                                           uint32_t flags, bool direct_io_requested,
                                           int64_t mount_time_ms, int32_t* page_cache_mode,
                                           bool no_atime_update,
                                           const pbrpc::IoPolicy* io_policy_override,
                                           bool no_encryption_keys);
  virtual std::unique_ptr<FileHandle> OpenWithAttributes(
      int64_t snapshot_version, file_id_t file_id, uint32_t flags, bool direct_io_requested,
      int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_timeout_s,
      int32_t* page_cache_mode, const pbrpc::IoPolicy* io_policy_override,
      bool merge_io_policy_override, bool no_encryption_keys);
  virtual std::unique_ptr<FileHandle> Create(int64_t snapshot_version, file_id_t parent_id,
                                             const std::string& name, uint32_t flags,
                                             bool direct_io_requested, uint32_t mode,
                                             int32_t umask,
                                             const InvalidateEntryCallback& invalidate_entry,
                                             pbrpc::Stat* stat, int32_t* page_cache_mode);
  // A prepared createOrOpen, sent as it is; no cache update.
  virtual pbrpc::openResponse SendOpenRequest(const pbrpc::CreateOrOpenRequest& request,
                                              const pbrpc::UserCredentials& credentials);
  virtual void Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities,
                        const InvalidateEntryCallback& invalidate_entry);
  virtual void Truncate(file_id_t file_id, int64_t size, bool clear_special_capabilities);
  virtual void GetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                       int32_t* attribute_timeout_s, int32_t* entry_timeout_s,
                       bool* flag = nullptr);
  virtual void GetAttrs(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                        bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl);
  // A change of mode, owner or group makes the open file forget its recorded access modes.
  virtual void SetAttr(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                       int32_t to_set, bool clear_special_capabilities,
                       int32_t* attribute_timeout_s);
  virtual void Unlink(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                      int64_t expected_atime, int64_t expected_ctime,
                      bool create_metadata_tombstone);
  virtual void Rename(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                      file_id_t new_parent_id, const std::string& new_name,
                      bool fail_if_target_exists, int64_t expected_target_atime,
                      int64_t expected_target_ctime,
                      bool no_update_target_parent_directory_timestamps,
                      bool create_metadata_tombstone_for_target, bool replace_all_links,
                      bool prepend_source_as_version);
  virtual void MakeDirectory(int64_t snapshot_version, file_id_t parent_id,
                             const std::string& name, int32_t mode, int32_t umask,
                             pbrpc::Stat* stat);
  // Returns the removed directory's id; the service's forget of it is sent asynchronously.
  virtual file_id_t DeleteDirectory(int64_t snapshot_version, file_id_t parent_id,
                                    const std::string& name);
  virtual bool uses_incremental_readdir() { return true; }
  // Not implemented for a volume: a fatal log.
  virtual void ReadDirFullDirectory(file_id_t directory_id,
                                    std::vector<pbrpc::DirectoryEntry>* entries,
                                    int64_t* validity_ms,
                                    std::map<std::string, std::string>* volume_uuids);
  // Delivers one chunk continuing at `cursor` (empty: the start) to `callback`; a `limit`
  // of 2 or less means "readdir-chunk-size".
  virtual void ReadDirIncremental(int64_t snapshot_version, file_id_t directory_id,
                                  bool exclude_posix_attrs, bool exclude_xattrs,
                                  bool exclude_acl, bool bypass_cache,
                                  const std::string& cursor, int32_t limit,
                                  const ReadDirCallback& callback);
  // The file's extended attributes with their values (cached per caller).
  virtual void ListXattrs(int64_t snapshot_version, file_id_t file_id, pbrpc::XAttrs* xattrs);
  // Sends setXattrs; a service without that procedure (INVALID_PROC_ID) gets one setXattr
  // per item, in order.
  virtual void SetXAttrs(int64_t snapshot_version, file_id_t file_id,
                         const std::vector<XAttrSetItem>& items);
  // True when the attribute exists (*value filled). Names outside "kelvane." and
  // "user.kelvane." are answered from the (cached) list, client-side names by the file layer
  // (GetXAttrFromClient), other own names by getXattr.
  virtual bool GetXAttr(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                        std::string* value);
  // As GetXAttr; on true *size is the value's length.
  virtual bool GetXAttrSize(int64_t snapshot_version, file_id_t file_id,
                            const std::string& name, int32_t* size);
  virtual void RemoveXAttr(int64_t snapshot_version, file_id_t file_id,
                           const std::string& name);
  // Stores `acl`; the file's cache entry is dropped, so the next read asks the service, and
  // the open file forgets its recorded access modes.
  virtual void SetAcl(int64_t snapshot_version, file_id_t file_id,
                      const pbrpc::AccessControlList& acl);
  // The file's ACL (cached per caller); empty when it has none.
  virtual void GetAcl(int64_t snapshot_version, file_id_t file_id, pbrpc::AccessControlList* acl);
  virtual LookupResult Lookup(int64_t snapshot_version, file_id_t parent_id,
                              const std::string& name);
  // A path walk's step answered from the metadata cache when Lookup would answer it there:
  // only the child's id and its stat's snapshot version. False when Lookup must ask; raises
  // what Lookup's cached negative answers raise.
  virtual bool LookupCachedIds(int64_t snapshot_version, file_id_t parent_id,
                               const std::string& name, file_id_t* child_id,
                               int64_t* child_snapshot_version);
  // Lookup of a walk's step that LookupCachedIds just answered false: the cache, which would
  // miss again, is not asked twice.
  virtual LookupResult LookupAfterCachedIdsMiss(int64_t snapshot_version, file_id_t parent_id,
                                                const std::string& name);
  virtual void NoOp() {}
  virtual void UpdateStatFromOSDWriteResponse(file_id_t file_id, const std::string& unused,
                                              const pbrpc::OSDWriteResponse& response,
                                              int64_t write_time_ns);
  // The volume UUID (not the name the volume was opened under).
  virtual std::string GetVolumeName();
  // Sends getAttr on `rpc` without waiting.
  virtual void GetAttrFromService(int64_t snapshot_version, file_id_t file_id, GetAttrRpc* rpc,
                                  bool exclude_posix_attrs, bool exclude_xattrs,
                                  bool exclude_acl);
  // Waits for `rpc`, fills *stat and caches it.
  virtual void FinishGetAttrFromService(int64_t snapshot_version, file_id_t requested_file_id,
                                        GetAttrRpc* rpc, pbrpc::Stat* stat,
                                        bool exclude_posix_attrs, bool exclude_xattrs,
                                        bool exclude_acl);

  // ---- Lookup and attributes ----

  LookupResult LookupInternal(int64_t snapshot_version, file_id_t parent_id,
                              const std::string& name, bool bypass_cache);
  // True when exactly one known name of the stale file now leads to another file id; then
  // *stat and *link receive that file's stat and the (parent id, name).
  bool RevalidateInode(int64_t snapshot_version, file_id_t stale_file_id, pbrpc::Stat* stat,
                       std::pair<file_id_t, std::string>* link);

  // ---- Open ----

  // None only when the file is open here and `no_request_if_open` forbade a request.
  std::unique_ptr<FileHandle> OpenFileWithTruncateSize(const OpenFileParameters& parameters);
  // A handle built from an open answer the caller obtained itself: no createOrOpen is sent.
  // *parameters.stat receives the answer's stat; the answer's checks are those of an open
  // (PosixErrorException EIO for an answer without file storage descriptor).
  std::unique_ptr<FileHandle> OpenFromResponse(const OpenFileParameters& parameters,
                                               const pbrpc::openResponse& response,
                                               const pbrpc::UserCredentials& credentials);
  // 0: no page cache, 1: invalidate it, 2: keep it.
  int32_t DecidePageCacheMode(file_id_t file_id, const pbrpc::openResponse& response,
                              const pbrpc::Stat& stat, int64_t mount_time_ms,
                              bool force_invalidate, bool force_invalidate_2,
                              const pbrpc::OSDWriteResponse& size_record);
  void InvalidateEntry(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                       const InvalidateEntryCallback& callback);

  // ---- Extended attributes ----

  // True when `name` is one the client answers itself ("kelvane.ec_state", "kelvane.health",
  // "kelvane.locks", "kelvane.ec_catchup", "kelvane.ec_check_consistency" and the prefixes
  // "kelvane.ec_get_rebuild_state" and "kelvane.changed_objects").
  static bool IsClientXattrName(const std::string& name);
  // Opens the file by id (no locking, interactive retries), asks its handle and closes it.
  // True when the file layer knew the name, and also when opening or asking failed: *value
  // then holds "Failed to retrieve xattr from open file: " and the error.
  bool GetXAttrFromClient(file_id_t file_id, const std::string& name, std::string* value);
  // Sends setXattr (the value only when non-empty) and updates the cache.
  void SetXAttrSingleItem(int64_t snapshot_version, file_id_t file_id, const std::string& name,
                          std::string_view value, int32_t flags);

  // ---- Snapshots, data deletion ----

  void SetSnapshotDirectoryId(file_id_t id);
  file_id_t GetSnapshotDirectoryId() const { return snapshot_directory_id_.load(); }
  void AbsorbNewSnapshot(file_id_t old_file_id, const pbrpc::Stat& stat);
  void DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor);
  // Tells the service to forget the entry, then (unless `skip_data_deletion`) deletes the
  // data of every descriptor of the answer. `credentials` are the delegation credentials.
  void ForgetAndDeleteData(file_id_t file_id, file_id_t parent_id, const std::string& name,
                           bool skip_data_deletion,
                           std::unique_ptr<pbrpc::UserCredentials> credentials);

  // ---- Readdir ----

  std::unique_ptr<ReadDirChunkResult> ReadDirIncrementalChunk(
      int64_t snapshot_version, file_id_t directory_id, bool exclude_posix_attrs,
      bool exclude_xattrs, bool exclude_acl, bool bypass_cache, const std::string& cursor,
      int32_t limit);
  // Fetches the chunk after the one that started at `cursor` in the background, unless it is
  // cached or already in flight.
  void PrefetchReadDirChunk(int64_t snapshot_version, file_id_t directory_id,
                            bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                            const std::string& cursor);

  // ---- Accessors ----

  int64_t GetCacheTtlSeconds() const { return metadata_cache_->GetTtlSeconds(); }
  int64_t GetNegativeCacheTtlSeconds() const { return metadata_cache_->GetNegativeTtlSeconds(); }
  CredentialsCache* GetSecurityConfiguration() const { return user_mapping_.get(); }
  void UpdateSecurityConfiguration(const pbrpc::VolumeSecurityConfiguration& configuration);
  void UpdateMetadataCacheConfiguration(
      const pbrpc::FileMetadataCacheConfiguration& configuration);
  std::string GetPrincipalDomain() const { return principal_domain_; }
  // The calling thread's RPC credentials, built through the user mapping. The thread must
  // have an OperationContext.
  pbrpc::UserCredentials GenerateUserCredentials();
  std::pair<std::vector<std::string>, bool> ResolvePathname(int64_t snapshot_version,
                                                            file_id_t file_id);
  void InvalidateCache(file_id_t file_id);
  void MarkFileClosed(file_id_t file_id);
  bool HasReferences() { return references_.HasReferences(); }
  // Waits until the background work counted in `references_` (pre-opens among it) is done.
  void WaitForBackgroundWork() { references_.WaitForNoReferences(); }
  LowlevelMetadataCache* metadata_cache() const { return metadata_cache_.get(); }

 protected:
  // For the multi-volume root, whose operations replace these.
  void GetAttrHelper(int64_t snapshot_version, file_id_t file_id, pbrpc::Stat* stat,
                     bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
                     int32_t* attribute_timeout_s, int32_t* entry_timeout_s);

 private:
  struct PreOpenRequest;

  // The frame's first step: fatal "Volume <uuid> is closed" without a volume, logged at the
  // caller's place.
  void AssertOpenVolume(const char* file, const char* function, int line) const;
  // The volume's retry mode (undefined without a volume).
  RpcRetryMode VolumeRetryMode() const;
  // The umask a create sends: the argument when >= 0, else the caller's; none when negative.
  static std::optional<uint32_t> RequestUmask(int32_t umask);
  // The calling thread's user name and IP address, for cache calls keyed by the caller.
  std::string CallerUsername() const;
  std::string CallerIpAddress() const;
  // Frame step 12: overlays the open file's size record onto *stat; true when it is open.
  bool ApplyOpenFileOverlay(file_id_t file_id, bool skip_refresh, pbrpc::Stat* stat);

  // The file may keep `response` (shared, never changed) as its open state.
  std::unique_ptr<FileHandle> OpenWithResponse(const OpenFileParameters& parameters,
                                               std::shared_ptr<const pbrpc::openResponse> response,
                                               const pbrpc::UserCredentials& credentials,
                                               VolumeInterface::PrefetchCallback prefetch);
  void FinishOpen(const OpenFileParameters& parameters, const pbrpc::openResponse& response,
                  const pbrpc::UserCredentials& credentials,
                  FileInfoInterface* file_info, std::unique_ptr<FileHandle>* handle);
  // The pre-open callback an open hands to the file-name prefetch engine.
  VolumeInterface::PrefetchCallback MakePreOpenCallback(const OpenFileParameters& parameters);
  void PreOpenFileName(const PreOpenRequest& request, file_id_t directory_id,
                       const std::vector<std::pair<int64_t, std::string>>& candidates);

  struct ReaddirPrefetch;
  // The completion of a prefetch; takes over and frees `prefetch`. Never throws.
  void PrefetchFinished(ReaddirPrefetch* prefetch);
  // Takes the prefetch's name out of the registry, wakes its readers, frees the state and
  // then (last: the destructor may finish then) lowers `references_`.
  void EndReaddirPrefetch(std::unique_ptr<ReaddirPrefetch> prefetch);

  // The end of symlink and createSpecialFile: copies the answered stat into *stat and enters
  // the new name. An answer without a positive file id is PosixErrorException(EIO).
  void EnterCreatedEntry(int64_t snapshot_version, file_id_t parent_id, const std::string& name,
                         const std::string& username, const pbrpc::Stat& answered,
                         const char* method, pbrpc::Stat* stat);

  VolumeInterface* const open_volume_;
  pbrpc::PosixFileService* const posix_file_service_;
  dir::VolumeRegistry* const volume_registry_;
  const std::string volume_uuid_;
  const std::string volume_name_;
  const std::string principal_domain_;
  Options* const options_;
  std::unique_ptr<LowlevelMetadataCache> metadata_cache_;
  LruCache<file_id_t, OpenRecord> open_history_;
  std::atomic<file_id_t> snapshot_directory_id_{file_id_t(0)};
  std::unique_ptr<CredentialsCache> user_mapping_;
  ReferenceCount references_;
  Mutex readdir_prefetches_mutex_;
  // Directory id to the cursor names whose chunk is being prefetched.
  std::unordered_map<int64_t, std::set<std::string>> readdir_prefetches_;  // guarded
  ConditionVariable readdir_prefetches_cv_;
  PrefetchExclusionInterface* const file_prefetch_ignore_list_;
};

}  // namespace kelvane
