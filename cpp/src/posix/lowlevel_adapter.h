// `LowlevelAdapter`: the inode-based face of the file-system client, driven by an embedding
// file-system layer outside this library (nothing here constructs it). Every operation names
// its object by a 64-bit kernel inode number (kernel inode 1 is the mount's root) and returns
// 0 or a count on success and a negative errno on failure, produced by the one catch chain of
// the operation frame; nothing a caller or a service sends ends the process.
//
// Inode numbers: kernel inode 1 stands for `root_` (1 unless a mount path names another
// directory); every other number is the client's global inode (volume partition + file id).
// With a non-empty volume string an inode is a plain file id inside that volume. Operations
// convert incoming inodes with ToInternalInode and hand out inodes through ToKernelInode.
//
// Lookup counts: the embedding layer counts the entries it hands to the kernel
// (increment_lookup_count) and forgets them (decrement_lookup_count, forget_multi). An ENOENT
// on an inode the kernel still holds becomes -ESTALE (counted in
// "/lowlevel/stale_filehandle_ops"); operations by inode then revalidate the id once
// (RunWithRevalidation) and retry on the new one.
//
// Lifecycle: constructor (client built, nothing started), the callback setters, start,
// operations from any number of threads, stop, destructor. Construction, start, stop and
// destruction are single-threaded phases. Operations take no lock of the adapter: the lookup
// tables lock per stripe; `root_`, the fixed ids, `translator_` and the callbacks are written
// only before operations run. Callbacks run on the operation's thread with no lock of ours
// held.
//
// Ownership: the adapter owns the RPC channel factory, the credentials cache, the lookup
// tables and the watchdog; it shares the client. The options and the two pass-through objects
// belong to the creator. Handles from open, create and opendir belong to the caller until
// release and releasedir; readlink's buffer is the caller's to free().
//
// The operations are spread over files by topic: lowlevel_adapter.cc (construction, start,
// volumes, inode numbers, metrics), _lookup.cc (lookup, lookup counts, revalidation), _files.cc
// (files by handle), _attributes.cc (getattr, setattr, truncate, access, statfs),
// _entries.cc (mknod ... readlink), _directories.cc (opendir, readdir, releasedir, the
// multi-volume root), _xattrs.cc (extended attributes and ACLs), _locks.cc (lock, ioctl).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "file/file_io.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/directory_handle.h"
#include "posix/operation_watchdog.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/concurrent_hashmap.h"
#include "volume/effective_volume_access_factory.h"

namespace kelvane {

class BreakPad;
class ClientImplementation;
class CredentialsCache;
class FileHandle;
class FuseOptions;
class InodeOperations;
class MountEventListener;
class MultiVolumeAddressTranslator;
class ReadResultView;
class RpcChannelFactory;

// The volume string of the multi-volume root.
inline constexpr char kMultiVolumeRootName[] = "::MULTI-VOLUME::";

// One entry of forget_multi.
struct ForgetEntry {
  uint32_t count = 0;
  uint64_t inode = 0;  // kernel inode
  std::string volume;
};

class LowlevelAdapter {
 public:
  // Asks the kernel to drop what it caches about a kernel inode.
  using InvalidateInodeCallback = std::function<void(uint64_t)>;
  // A byte-range lock was granted: (internal inode, start, length).
  using LockGrantedCallback = std::function<void(uint64_t, int64_t, int64_t)>;
  // Asks the kernel to drop a cached entry: (kernel parent inode, name).
  using InvalidateEntryCallback = std::function<void(uint64_t, const std::string&)>;
  // The operation body RunWithRevalidation runs: kernel inode -> 0, a count or -errno.
  using InodeBody = std::function<int(uint64_t)>;
  // The data callback of open, passed through to the inode operations.
  using OpenDataCallback = PagecacheStoreFunction;

  // `options` must outlive the adapter. `crash_reporter` and `mount_notifier` go to the
  // client unchanged and may be null. Builds the channel factory and the client (not
  // started). Options the start cannot serve (multi-tenant without hierarchical volumes) fail
  // start, not construction.
  LowlevelAdapter(FuseOptions* options, int service_type, bool multi_tenant,
                  BreakPad* crash_reporter, MountEventListener* mount_notifier);
  ~LowlevelAdapter();
  LowlevelAdapter(const LowlevelAdapter&) = delete;
  LowlevelAdapter& operator=(const LowlevelAdapter&) = delete;

  // ---- Lifecycle and volumes (lowlevel_adapter.cc) ----

  // Starts the channel factory and the client, looks up the fixed owner ids, mounts the
  // volume (see MountVolume). Failures propagate as exceptions.
  void start();
  // Shuts the client down and stops the channel factory.
  void stop();
  // With a mount path: kernel inode 1 becomes that directory (KelvaneException "Count not
  // mount volume" when it cannot be resolved). Else, unless "no-default-permissions", opens
  // the volume and reads its root once.
  void MountVolume();
  // Resolves an absolute path below the mount (only MountVolume calls it): 0 and the stat
  // (and the volume's UUID in *volume when given), or a negative errno.
  int lookup_path(const std::string& path, struct stat* stbuf, std::string* volume);
  // The volume's inode operations into *out (opened on demand when `open_if_required`);
  // refresh marks the volume list outdated first. A volume that cannot be opened while
  // `open_if_required` is set is PosixErrorException ENOENT, never an assertion.
  void GetVolumeByNameOrUuid(const std::string& name_or_uuid, bool refresh, bool open_if_required,
                             EffectiveVolumeAccess* out);
  // Resolves (volume string, internal inode). Inode 1 of the multi-volume root without
  // `allow_multi_volume_root` is PosixErrorException EPERM "Operation on multi-volume root
  // not allowed"; with it, an access without inode operations and file id 1.
  void GetVolumeByInode(const std::string& volume, uint64_t internal_inode,
                        bool allow_multi_volume_root, bool open_if_required,
                        EffectiveVolumeAccess* out);
  void GetVolumeByInode(const std::string& volume, uint64_t internal_inode,
                        bool allow_multi_volume_root, EffectiveVolumeAccess* out) {
    GetVolumeByInode(volume, internal_inode, allow_multi_volume_root, true, out);
  }
  // The client's tenant domain or ""; KelvaneException without a client.
  std::string GetEffectiveTenant();
  // Installs a built client (and its translator) in place of the adapter's.
  void SetClient(std::shared_ptr<ClientImplementation> client);
  void SetInvalidateInodeCallback(InvalidateInodeCallback callback);
  void SetLockGrantedCallback(LockGrantedCallback callback);
  void SetInvalidateEntryCallback(InvalidateEntryCallback callback);
  bool RegisterAsService(const std::string& address, int port);
  // "" for the multi-volume root's name, else the volume's tenant.
  std::string GetVolumeTenant(const std::string& volume);
  // The volume's credentials cache when the access has inode operations, else the adapter's.
  CredentialsCache* GetCredentialsCache(const EffectiveVolumeAccess& access);
  // Appends to the process-wide text of detected platform bugs ("/client/platform_bugs").
  static void ReportPlatformBug(const std::string& text);

  uint64_t ToInternalInode(uint64_t kernel_inode) const {
    return kernel_inode == 1 ? root_ : kernel_inode;
  }
  uint64_t ToKernelInode(uint64_t internal_inode) const {
    return internal_inode == root_ ? 1 : internal_inode;
  }

  // ---- Lookup, lookup counts and revalidation (lowlevel_adapter_lookup.cc) ----

  void increment_lookup_count(const std::string& volume, uint64_t inode, uint64_t count);
  // The count left (0 when erased or absent); 1 without a change for the multi-volume root.
  uint64_t decrement_lookup_count(const std::string& volume, uint64_t inode, uint64_t count);
  int forget_multi(const std::vector<ForgetEntry>& entries);
  uint64_t GetLookupCount(const std::string& volume, uint64_t inode);
  int lookup(const std::string& volume, uint64_t parent, const char* name, struct stat* stbuf,
             std::string* volume_out, int* attribute_timeout, int* entry_timeout);
  // Fills `stbuf` for `name` found below `parent_internal` (see the lookup's conversion).
  void ConvertAfterLookup(const std::string& volume, uint64_t parent_internal, const char* name,
                          const EffectiveVolumeAccess& parent_access, const std::string* volume_out,
                          const pbrpc::Stat& stat, struct stat* stbuf, int* timeout);
  // body(inode); on -ESTALE one revalidation and at most one retry on the new inode.
  int RunWithRevalidation(const std::string& volume, uint64_t inode, const InodeBody& body);
  // The file's current kernel inode found through its known names, or 0.
  uint64_t RevalidateId(const std::string& volume, uint64_t inode);

  // ---- Files (lowlevel_adapter_files.cc) ----

  int open(const std::string& volume, uint64_t inode, int flags, FileHandle** fh,
           struct stat* stbuf, int* attribute_timeout, int32_t* page_cache_mode,
           const OpenDataCallback& data_callback, const pbrpc::IoPolicy* io_policy, bool a, bool b,
           bool c);
  int create(const std::string& volume, uint64_t parent, const char* name, uint32_t mode, int flags,
             FileHandle** fh, struct stat* stbuf, int* attribute_timeout, int* entry_timeout,
             int32_t* page_cache_mode);
  int read(ReadResultView* result, uint64_t size, int64_t offset, FileHandle* fh);
  int64_t write(const char* buf, uint64_t size, int64_t offset, FileHandle* fh, bool sync,
                bool flag, const FileIoCallback& callback);
  int flush(FileHandle* fh, uint64_t lock_owner);
  int fsync(FileHandle* fh, bool datasync);
  // Close and delete the handle and null *fh whatever the close answers (the kernel sends no
  // second release); the result is the close's errno. The second form first releases the
  // owner's locks (a failure there is only logged).
  int release(FileHandle** fh);
  int release(FileHandle** fh, uint64_t lock_owner);
  int ftruncate(const std::string& volume, uint64_t inode, bool clear, struct stat* stbuf,
                FileHandle* fh, int* attribute_timeout);
  int fallocate(FileHandle* fh, bool zero_range, int64_t offset, int64_t length);
  // Reports (directory file id, name) pairs of the inode operations to invalidate_entry_.
  void ForwardEntryInvalidation(const std::string& volume, uint64_t bound_internal_inode,
                                uint64_t directory_file_id, const std::string& name);
  // Fills the entry reply of create, mknod, mkdir, symlink and link.
  void ConvertEntryStat(const EffectiveVolumeAccess& access, const pbrpc::Stat& stat,
                        const std::string& volume, uint64_t parent_internal, struct stat* stbuf,
                        int* attribute_timeout);

  // ---- Attributes (lowlevel_adapter_attributes.cc) ----

  int getattr(const std::string& volume, uint64_t inode, struct stat* stbuf, int* timeout,
              bool* volume_attributes);
  // `to_set` is the flag word (1 mode, 2 uid, 4 gid, 8 size, 16 atime, 32 mtime, 128 atime
  // now, 256 mtime now, 512 ctime).
  int setattr(const std::string& volume, uint64_t inode, struct stat* attributes, int to_set,
              bool clear, FileHandle* fh, int* timeout);
  int truncate(const std::string& volume, uint64_t inode, bool clear, struct stat* attributes,
               int* timeout);
  int access(const std::string& volume, uint64_t inode, int mask);
  int statfs(const std::string& volume, uint64_t inode, struct statvfs* out);

  // ---- Entries (lowlevel_adapter_entries.cc) ----

  int mknod(const std::string& volume, uint64_t parent, const char* name, uint32_t mode,
            uint64_t rdev, struct stat* stbuf, int* attribute_timeout, int* entry_timeout);
  int mkdir(const std::string& volume, uint64_t parent, const char* name, uint32_t mode,
            struct stat* stbuf, int* attribute_timeout, int* entry_timeout);
  int symlink(const char* target, const std::string& volume, uint64_t parent, const char* name,
              struct stat* stbuf, int* attribute_timeout, int* entry_timeout);
  int link(const std::string& volume, uint64_t inode, uint64_t new_parent, const char* new_name,
           struct stat* stbuf, int* attribute_timeout, int* entry_timeout);
  int unlink(const std::string& volume, uint64_t parent, const char* name);
  int rmdir(const std::string& volume, uint64_t parent, const char* name);
  int rename(const std::string& volume, uint64_t parent, const char* name, uint64_t new_parent,
             const char* new_name);
  int readlink(const std::string& volume, uint64_t inode, char** out);

  // ---- Directories (lowlevel_adapter_directories.cc) ----

  int opendir(const std::string& volume, uint64_t inode, DirectoryHandle** handle);
  int readdir(const std::string& volume, uint64_t inode, int64_t offset,
              const DirectoryHandle::FillHelper& filler, DirectoryHandle* handle,
              bool* readdir_completed);
  int releasedir(DirectoryHandle** handle);
  // The listing of the multi-volume root: ".", "..", then the effective tenant's volumes
  // (none on a multi-tenant adapter); validity 10 s.
  void ReadDirMultiVolumeRoot(const std::string& volume,
                              std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms,
                              std::map<std::string, std::string>* multi_volume_root_uuids);
  void PopulateMultiVolumeList(const std::string& volume, const dir::VolumeNameMapping& item,
                               std::vector<pbrpc::DirectoryEntry>* entries,
                               std::map<std::string, std::string>* multi_volume_root_uuids);

  // ---- Extended attributes and ACLs (lowlevel_adapter_xattrs.cc) ----

  int getxattr(const std::string& volume, uint64_t inode, const char* name, char* value,
               size_t size);
  int setxattr(const std::string& volume, uint64_t inode, const char* name, const char* value,
               size_t size, int flags);
  int listxattr(const std::string& volume, uint64_t inode, char* list, size_t size);
  int removexattr(const std::string& volume, uint64_t inode, const char* name);
  int getacl(const std::string& volume, uint64_t inode, pbrpc::AccessControlList* acl,
             bool synthesize);
  int setacl(const std::string& volume, uint64_t inode, const pbrpc::AccessControlList& acl);

  // ---- Locks and ioctl (lowlevel_adapter_locks.cc) ----

  // `command` F_GETLK (5), F_SETLK (6) or F_SETLKW (7); any other is -22.
  int lock(uint64_t inode, FileHandle* fh, int command, struct flock* lock, uint64_t owner);
  int ioctl(const std::string& volume, uint64_t inode, uint32_t request, uint32_t flags,
            const void* in_buf, void* out_buf, size_t in_size, size_t out_size);

  AdapterWatchdog* watchdog() { return &watchdog_; }

 private:
  // Key of volume_lookup_counts_: (volume name, internal inode).
  using VolumeInodeKey = std::pair<std::string, uint64_t>;
  struct VolumeInodeKeyHash {
    size_t operator()(const VolumeInodeKey& key) const;
  };

  // The catch chain's ENOENT-to-ESTALE hook for (volume, internal inode): true when the
  // kernel still holds the inode.
  std::function<bool()> EnoentIsStale(const std::string& volume, uint64_t internal_inode);
  // lookup below the multi-volume root without inode operations: `name` is a volume; fills
  // the stat of its root, the timeouts and (when given) *volume_out.
  void LookupVolumeInMultiVolumeRoot(const char* name, std::string* volume_out, pbrpc::Stat* stat,
                                     int32_t* attribute_timeout, int32_t* entry_timeout);
  // The global inode of `file_id` in the volume `name` (or UUID), registering the volume
  // with the translator when it has not seen it yet.
  uint64_t GlobalInodeInVolume(const std::string& name, int64_t file_id);
  // The entry reply's attribute and entry timeouts of a volume.
  void EntryTimeouts(const EffectiveVolumeAccess& access, int* attribute_timeout,
                     int* entry_timeout) const;

  // ---- Lifecycle and volumes (lowlevel_adapter.cc) ----
  // The directory the options name as the mount's root ("/volume/dir" in a multi-volume
  // mount, "/dir" inside the single volume), "" when the mount shows the whole volume or all
  // volumes.
  std::string MountPath() const;
  // KelvaneException when the adapter has no running client (before start, after SetClient
  // of nothing): operations are the embedding's to order, their failure is not ours.
  void RequireStarted(const char* function) const;

  // ---- Files and attributes (lowlevel_adapter_files.cc) ----

  // True when the thread's operation context carries explicitly given user and group names:
  // owners in an answer then depend on the caller, so its attributes must not be cached.
  static bool CallerHasExplicitNames();
  // The access's inode operations; an access without them is an answer we cannot use (-5).
  static InodeOperations* RequireVolumeOperations(const EffectiveVolumeAccess& access);

  // ---- Entries and directories (lowlevel_adapter_entries.cc, _directories.cc) ----

  // The entry reply of mknod, mkdir and symlink: timeouts, then the new object's stat with its
  // kernel inode in the parent's partition.
  void ReplyWithEntry(const EffectiveVolumeAccess& parent_access, const pbrpc::Stat& stat,
                      const std::string& volume, uint64_t parent_internal, struct stat* stbuf,
                      int* attribute_timeout, int* entry_timeout);
  // The file id inside the volume of an internal inode: the inode itself with a volume string,
  // else its partitioned address.
  file_id_t FileIdInVolume(const std::string& volume, uint64_t internal_inode);
  // unlink and rmdir: one watched removal of `name` below `parent` by `remove`.
  using RemoveBody = std::function<void(InodeOperations*, const EffectiveVolumeAccess&,
                                        const std::string&)>;
  int RemoveEntry(int kind, const char* function, const std::string& volume, uint64_t parent,
                  const char* name, const RemoveBody& remove);
  // False when two internal inodes of an empty volume string lie in different volumes.
  bool InSameVolume(const std::string& volume, uint64_t a, uint64_t b) const;

  FuseOptions* const options_;
  std::unique_ptr<RpcChannelFactory> rpc_channel_factory_;
  std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_;
  const bool multi_tenant_;
  MultiVolumeAddressTranslator* translator_ = nullptr;
  int64_t start_time_ms_ = 0;
  InvalidateInodeCallback invalidate_inode_;
  LockGrantedCallback lock_granted_;
  InvalidateEntryCallback invalidate_entry_;
  ConcurrentHashmap<VolumeInodeKey, uint64_t, VolumeInodeKeyHash> volume_lookup_counts_;
  ConcurrentHashmap<uint64_t, uint64_t> lookup_counts_;
  const int service_type_;
  uint32_t fixed_uid_ = 0;
  uint32_t fixed_gid_ = 0;
  uint64_t root_ = 1;
  std::unique_ptr<CredentialsCache> credentials_cache_;
  BreakPad* const crash_reporter_;
  MountEventListener* const mount_notifier_;
  AdapterWatchdog watchdog_;
  // Whether stop still has work: the destructor stops an adapter the embedding left running.
  bool started_ = false;
  bool rpc_channel_factory_started_ = false;
};

}  // namespace kelvane
