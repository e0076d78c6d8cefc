// `HighlevelAdapter`: the path-based face of the file-system client, the one the Java bridge
// drives (one adapter per adapter handle). It builds and starts its client, resolves callers'
// paths below its path prefix to the volume that serves them, and runs every operation in
// the common frame: a watched operation of its kind, then the body inside the one catch chain
// that turns every failure into a negative errno. It offers files by handle, entries,
// directories, attribute reads and changes, extended attributes, ACLs and maintenance of open
// files.
//
// Lifecycle: constructor, CreateClient (or Start, or SetClient), operations, Stop,
// destructor. Construction, client creation, Stop and destruction run on one thread while no
// operation runs; between start and stop any number of threads may call operations, which
// take no lock of the adapter (client, factories, caches and watchdog lock themselves).
//
// Ownership: the adapter owns the RPC channel factory, the path-resolution factory, the
// credentials cache and the watchdog; it shares the client with the path-resolution factory.
// The options, the crash reporter and the mount notifier belong to the creator. Handles that
// open and opendir return belong to the caller until release and releasedir.
//
// Caller input that an operation cannot take (null or empty paths, zero ids, empty names,
// unknown volumes, NUL bytes in paths) is -22; nothing a caller or a service sends ends the
// process.
//
// The operations are spread over files by topic: highlevel_adapter.cc (construction, client,
// resolution), _files.cc (files by handle), _attributes.cc (attribute reads), _entries.cc
// (namespace changes), _directories.cc (listing), _setattr.cc (attribute changes),
// _xattrs.cc (extended attributes and ACLs), _maintenance.cc (open-file maintenance),
// _locks.cc (locks and ioctl).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/strong_type.h"
#include "file/file_io.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/directory_handle.h"
#include "posix/operation_watchdog.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kelvane {

namespace rpc {
class SSLOptions;
}  // namespace rpc

class BreakPad;
class ClientImplementation;
class CredentialsCache;
class EffectiveVolumeAccess;
class EffectiveVolumeAccessFactory;
class FileHandle;
class FuseOptions;
class InodeOperations;
class MountEventListener;
class MultiVolumeAddressTranslator;
class ReadResultView;
class RpcChannelFactory;
class StatusServer;

class HighlevelAdapter {
 public:
  // `options` must outlive the adapter; `crash_reporter` (unused until crash reporting
  // exists) and `mount_notifier` are handed to the client unchanged and may be null.
  HighlevelAdapter(const std::string& name, FuseOptions* options, int service_type,
                   BreakPad* crash_reporter, MountEventListener* mount_notifier);
  // Runs Stop when it has not run.
  ~HighlevelAdapter();
  HighlevelAdapter(const HighlevelAdapter&) = delete;
  HighlevelAdapter& operator=(const HighlevelAdapter&) = delete;

  // ---- Lifecycle ----

  // Creates and starts the RPC channel factory and the client, builds the path-resolution
  // factory and checks that the exposed root can be opened. A second call stops the previous
  // client and factory first. A failure stops what this call started before it propagates.
  // The calls it waits for end by "startup-timeout" (KelvaneException saying so).
  void CreateClient();
  // The steady-clock deadline of a start beginning now; 0 when "startup-timeout" is 0. A
  // caller that registers right after CreateClient bounds both by one ScopedRpcDeadline.
  int64_t StartupDeadlineNs() const;
  // CreateClient, then (with a configured volume) warms the metadata cache with the root; a
  // missing root (ENOENT) opens the volume by name instead.
  void Start(bool warm_root);
  // Shuts the client down and stops the RPC channel factory; idempotent.
  void Stop();
  // Takes a built client instead of creating one (neither started nor stopped here; Stop
  // shuts it down). KelvaneException for a null client.
  void SetClient(std::shared_ptr<ClientImplementation> client);
  // Opens the volume behind the exposed root (nothing for a virtual root); throws what the
  // resolution throws, KelvaneException when it yields no volume.
  void CreateRootVolumeAccess();
  // KelvaneException without a client or a parent; `parent` must outlive Stop.
  void RegisterStatusServerAsChild(StatusServer* parent, const std::string& uri_prefix,
                                   const std::string& title);
  // The client's tenant domain, or "" without one; KelvaneException before CreateClient.
  std::string GetEffectiveTenant();
  // True when the client registered as a service; KelvaneException without a client.
  // Past the thread's RPC deadline, failures are the start-up's KelvaneException.
  bool RegisterAsService();
  // The TLS settings of the newest CreateClient; null before.
  std::shared_ptr<rpc::SSLOptions> GetSslOptions();
  // KelvaneException without a client.
  std::string GetClientUuid();
  // Volume lookups through the catch chain: 0 and the answer in the out string, or a
  // negative errno (-5 without a client, -22 for a null out string) with it untouched.
  int resolve_volume_name(const std::string& tenant, const std::string& volume, std::string* name);
  int resolve_volume_uuid(const std::string& tenant, const std::string& volume_name,
                          std::string* uuid);
  int resolve_volume_tenant(const std::string& volume, std::string* tenant);

  // ---- Resolution ----

  // The effective path of a caller's path: normalised on its own, then placed below the
  // options' path prefix. PosixErrorException(EINVAL) for paths that climb above the root.
  std::string TranslatePath(std::string_view path) const;
  // The volume's inode operations (opened on demand); empty when the client has none.
  // KelvaneException before CreateClient and after Stop.
  std::shared_ptr<InodeOperations> GetVolumeInodeOperations(const std::string& volume_name);

  // ---- Files by handle ----

  int open(const char* path, int flags, FileHandle** fh, int32_t* page_cache_mode, bool a, bool b,
           const pbrpc::IoPolicy* io_policy, bool c);
  int openById(const char* volume_name, int64_t file_id, int64_t snapshot_version, int flags,
               int64_t estimated_file_size, FileHandle** fh, struct stat* stbuf, bool a, bool b,
               bool c, const pbrpc::IoPolicy* io_policy, bool d, int e);
  int createWithFileSizeEstimate(const char* path, uint32_t mode, int flags,
                                 int64_t estimated_file_size, FileHandle** fh,
                                 int32_t* page_cache_mode, const char* text,
                                 const pbrpc::IoPolicy* io_policy);
  int create(const char* path, uint32_t mode, int flags, FileHandle** fh, int32_t* page_cache_mode,
             const char* text);
  // No frame: failures propagate as exceptions.
  FileHandle* openWithResponse(const pbrpc::openResponse& response, int flags, bool a, bool b);
  int read(ReadResultView* result, uint64_t size, int64_t offset, FileHandle* fh,
           const FileIoCallback& callback);
  int64_t write(const char* buf, uint64_t size, int64_t offset, bool sync, FileHandle* fh,
                const FileIoCallback& callback);
  int flush(FileHandle* fh);
  int fsync(FileHandle* fh, bool datasync);
  int ftruncate(int64_t new_size, FileHandle* fh);
  int fallocate(FileHandle* fh, bool zero_range, int64_t offset, int64_t length,
                const FileIoCallback& callback);
  // Releases the owner's locks, closes and deletes the handle and nulls *fh, whatever fails;
  // returns the close error.
  int release(uint64_t lock_owner, FileHandle** fh);
  int merge(FileHandle* fh, int64_t begin, int64_t end, int64_t expected_truncate_epoch);
  int64_t MaybePushFileSizeToMetadata(FileHandle* fh);
  int StatPath(const char* path, struct stat* stbuf);
  int StatHandle(FileHandle* fh, struct stat* stbuf);

  // ---- Attribute reads ----
  // Paths that need an open volume but resolve to none (the root of a volume not open yet on
  // an adapter serving all volumes) are -5 (EIO) in fgetattr, truncate, utime and utimens.

  // Also asks whether the caller may search the parent directory (-13 otherwise), since the
  // metadata cache may hold the stat from another user's call; virtual parents are skipped.
  int getattr(const char* path, bool force_volume_open, bool exclude_posix_attrs,
              bool exclude_xattrs, bool exclude_acl, pbrpc::Stat* stat);
  int getattrById(const char* volume_name, int64_t snapshot_version, int64_t file_id,
                  pbrpc::Stat* stat);
  int fgetattr(const char* path, struct stat* stbuf);
  int access(const char* path, int mask);
  // Copies at most size - 1 bytes of the target and a NUL; returns 0. Size 0 is -22.
  int readlink(const char* path, char* buffer, size_t size);
  int statfs(const char* path, struct statvfs* stbuf);

  // ---- Entries ----

  int unlink(const char* path);
  int conditionalUnlink(const char* volume_name, int64_t parent_id, const char* name,
                        int64_t expected_atime, int64_t expected_ctime,
                        bool create_metadata_tombstone);
  int rmdir(const char* path);
  int rmdirByParentAndName(const char* volume_name, int64_t parent_id, const char* name);
  int rename(const char* old_path, const char* new_path);
  int prependAsVersion(const char* old_path, const char* new_path);
  int conditionalRename(const char* volume_name, int64_t parent_id, const char* name,
                        int64_t new_parent_id, const char* new_name, bool fail_if_target_exists,
                        int64_t expected_target_atime, int64_t expected_target_ctime,
                        bool no_update_target_parent_directory_timestamps,
                        bool create_metadata_tombstone_for_target, bool replace_all_links);
  int mknod(const char* path, mode_t mode, dev_t device);
  int mkdir(const char* path, mode_t mode);
  int symlink(const char* target, const char* link_path);
  int link(const char* existing_path, const char* new_path);

  // ---- Directories ----

  int opendir(const char* path, DirectoryHandle** handle);
  int readdir(const std::string& path, int64_t offset, const DirectoryHandle::FillHelper& filler,
              DirectoryHandle* handle);
  int releasedir(DirectoryHandle** handle);
  // One chunk from `cursor` (empty: the start) of at most `limit` entries; the message and
  // its ownership go to *entries; its cursor is empty after the last chunk.
  int readdir(const std::string& path, const std::string& cursor, int limit,
              bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl, bool bypass_cache,
              pbrpc::DirectoryEntries** entries);
  // ".", "..", then the effective tenant's volumes; validity 10 s.
  void ReadDirVolumeList(std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms);

  // ---- Attribute changes ----

  int truncate(const char* path, int64_t new_size);
  int utime(const char* path, const struct utimbuf* times);
  // As utimensat(2): null times and UTIME_NOW are now, UTIME_OMIT leaves a time alone (both
  // omitted: 0 without a call), tv_sec 0 is the epoch; whole seconds are sent.
  int utimens(const char* path, const struct timespec times[2]);
  int chmod(const char* path, int mode);
  int chown(const char* path, const std::string& owner, const std::string& group);
  int chown(const char* path, uint32_t uid, uint32_t gid);

  // ---- Extended attributes and ACLs ----

  int getxattr(const char* path, const char* name, char* value, size_t size);
  int setxattr(const char* path, const std::vector<XAttrSetItem>& items);
  int listxattr(const char* path, char* list, size_t size);
  int removexattr(const char* path, const char* name);
  int setacl(const char* path, const pbrpc::AccessControlList& acl);
  int getacl(const char* path, pbrpc::AccessControlList* acl);

  // ---- Maintenance of open files ----
  // A null handle (and a stripe outside 0..63) is -22 in all of them. CatchUp, RebuildObject,
  // RebuildStripes and CovertEcEncrpytion let the file layer's failures propagate, an
  // EcErrorException with a context message before its text (same errno and code).

  int CatchUp(FileHandle* fh, int64_t segment_offset, const std::vector<int32_t>& stripes);
  // No catch chain: failures propagate.
  int GetRebuildState(FileHandle* fh, int64_t segment_offset, google::protobuf::Message* state);
  int RebuildObject(FileHandle* fh, int64_t segment_offset, int64_t object_number,
                    const std::vector<int32_t>& stripes);
  int RebuildStripes(FileHandle* fh, int64_t segment_offset, const std::vector<int32_t>& stripes);
  int CovertEcEncrpytion(FileHandle* fh, int64_t segment_offset);
  // EcErrorException propagates unchanged.
  int CheckConsistencyAndRepair(FileHandle* fh, int64_t segment_offset);
  int GetChangedObjects(const char* path, FileHandle* fh, int64_t* file_versions,
                        int64_t* base_versions, int32_t versions_length, uint8_t* bitmap,
                        int32_t bitmap_length);
  int64_t GetObjectSize(const char* path, FileHandle* fh);
  int GetNumberOfStorageFiles(const char* path, FileHandle* fh);
  // The allocated bytes, or a negative errno.
  int64_t GetNumberOfAllocatedBytes(FileHandle* fh);
  // `volume_name` names the volume itself (not a path below the prefix); unknown: -22.
  int DeleteFileData(const char* volume_name, const pbrpc::FileStorageDescriptor& descriptor);

  // ---- Locks and ioctl ----

  // fcntl byte-range locks on an open file for `owner`: `command` F_GETLK (5), F_SETLK (6)
  // or F_SETLKW (7), any other -22; ranges from SEEK_SET with l_len -1 or more, else -22. The
  // path is not used.
  int lock(const char* path, FileHandle* fh, uint64_t owner, int command, struct flock* lock);
  // The immutable-flag requests on the file at `path`; `data` is both input and output, its
  // size the one the request number encodes. -22 for other requests; -5 for a path that no
  // open volume serves.
  int ioctl(const char* path, uint32_t request, void* data);

  AdapterWatchdog* watchdog() { return &watchdog_; }

 private:
  // Inside a catch handler: past the thread's RPC deadline, a KelvaneException that names the
  // start-up deadline, the registry and the failure; otherwise the failure itself.
  [[noreturn]] void RethrowStartupFailure() const;
  // Resolves an effective path (TranslatePath's result) with the factory; KelvaneException
  // before CreateClient and after Stop.
  EffectiveVolumeAccess Resolve(const std::string& effective_path, bool allow_multi_volume_root,
                                bool force_volume_open);
  // GetVolumeInodeOperations for a caller's volume name: -22 (PosixErrorException EINVAL)
  // for a null or empty name and for a volume the client does not have.
  std::shared_ptr<InodeOperations> RequireVolume(const char* function, const char* volume_name);
  // Without forcing its volume open, an adapter serving all volumes resolves a volume root
  // that is not open yet (or a volume that does not exist) to no inode operations: then
  // PosixErrorException EIO (-5) with a Warning line naming `function`.
  static void RequireOpenVolume(const char* function, const EffectiveVolumeAccess& access,
                                const std::string& effective_path);
  // The caller's path, viewed where it lies: -22 for a null path.
  static std::string_view RequirePath(const char* function, const char* path);
  // An entry name given by a caller: -22 for null, "", ".", ".." and names holding '/'.
  static std::string RequireName(const char* function, const char* name);
  // Splits a caller's path into the effective path of its parent and the entry name: the
  // path is normalised first (so "x" and "/x" name one entry); the root (no name) is -22.
  void SplitEntryPath(const char* function, const char* path, std::string* effective_parent,
                      std::string* name) const;
  // What an open of `path` addresses: the file, or with `create` its parent directory (the
  // entry's name into *name). -22 for paths that name no entry.
  EffectiveVolumeAccess ResolveOpenTarget(const char* function, const char* path, bool create,
                                          std::string* name);
  // rename and prependAsVersion: one watched rename of two callers' paths.
  int RenamePaths(const char* function, const char* old_path, const char* new_path,
                  bool prepend_source_as_version);
  // Stops and deletes the client and the RPC channel factory.
  void StopClientAndFactory();

  const std::string name_;
  FuseOptions* const options_;
  std::unique_ptr<CredentialsCache> credentials_cache_;
  std::shared_ptr<rpc::SSLOptions> ssl_options_;
  std::unique_ptr<RpcChannelFactory> rpc_channel_factory_;
  bool rpc_channel_factory_started_ = false;
  std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_;
  MultiVolumeAddressTranslator* translator_ = nullptr;
  const int service_type_;
  int64_t start_time_ms_ = 0;
  BreakPad* const crash_reporter_;
  std::unique_ptr<EffectiveVolumeAccessFactory> volume_factory_;
  MountEventListener* const mount_notifier_;
  bool mount_notifier_handed_ = false;
  bool stopped_ = true;
  AdapterWatchdog watchdog_;
};

}  // namespace kelvane
