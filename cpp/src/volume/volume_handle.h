// `VolumeHandle`: the client's object for one open volume. It owns the volume's service
// clients and its InodeOperations, keeps exactly one FileInfo per open file (found by file id
// and, for opens with a path, by path), keeps selected files open after their last handle
// (staged files) and closes them when idle, deletes unlinked files at their last close,
// writes closed files back in the background within limits, renews the capabilities and
// external URLs of its open files in batches, reopens files whose capability became invalid
// and refreshes the volume's effective configuration periodically.
//
// Always owned by shared pointers (the FileInfo deleters and timers hold weak references).
// Lifecycle: constructed → Start (once) → Stop (once) → destroyed; QuiesceIfUnused may stand in
// for Stop on an idle volume. All methods are thread-safe.
//
// The work is spread over files by topic: volume_handle.cc (object, settings, destruction),
// _open_files.cc (the tables, opens, renames, unlinks, snapshots), _close.cc (closing, delete
// on close, data deletion), _lifecycle.cc (start, stop, periodic tasks, small services),
// _renewal.cc (capability and URL renewal, reopen), _async_flush.cc (background write-back).
//
// Locks, outermost first: a path-table stripe, then an open-file-table stripe, then
// `close_mutex_`. `staged_files_mutex_` and `open_file_list_mutex_` are taken with no stripe
// held; `async_flush_mutex_` and `prefetch_engine_mutex_` are leaves. No lock of the volume is held while a FileInfo is
// released (its close runs through CloseFile) or across an RPC that waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "file/volume_interface.h"
#include "io/delete_file_limiter.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCMANAGEMENT.pb.h"
#include "pbrpc/RPC.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {

namespace dir {
class VolumeRegistry;
}  // namespace dir
namespace mrc {
class MrcManagement;
}  // namespace mrc
namespace pbrpc {
class MRCService;
class PosixFileService;
}  // namespace pbrpc

class ClientImplementation;
class Executor;
class FileHandle;
class FileInfo;
class FilenamePrefetchEngine;
class InodeOperations;
class Options;
class OsdClientFactory;
class PrefetchExclusionCache;
class RegisteredTimer;
class RpcChannelFactory;
class RpcControl;
class TaskGroup;

// The process-wide "deferred_writeback" pool ("threads.async_flush" threads), made on first
// call and never destroyed.
Executor* GetDeferredWritebackExecutor();

class VolumeHandle : public VolumeInterface, public std::enable_shared_from_this<VolumeHandle> {
 public:
  // The client's open of a volume. `client` (may be null until the client object exists),
  // `channel_factory`, `options` and `prefetch_exclusion` (null: no exclusion) are not owned
  // and outlive the volume. The metadata clients use the target "volume:" + `volume_uuid`,
  // the volume registry client `registry_target`. Throws what the channel factory throws;
  // nothing partly built remains.
  VolumeHandle(ClientImplementation* client, const std::string& client_uuid,
               RpcChannelFactory* channel_factory, const std::string& volume_uuid,
               Options* options, const std::string& registry_target, std::string tenant_id,
               PrefetchExclusionCache* prefetch_exclusion);
  // For tests: ready-made service clients (taken over), volume uuid "unit test", empty client
  // uuid and tenant, no management client (no configuration updates) and no storage client
  // factory of its own.
  VolumeHandle(ClientImplementation* client, RpcChannelFactory* channel_factory,
               std::unique_ptr<pbrpc::MRCService> mrc_service,
               std::unique_ptr<pbrpc::PosixFileService> posix_file_service,
               std::unique_ptr<dir::VolumeRegistry> volume_registry, Options* options,
               PrefetchExclusionCache* prefetch_exclusion);
  // Logs a warning when open files are left. Stop (or a true QuiesceIfUnused) must have run
  // when Start did: background work must be idle.
  ~VolumeHandle() override;
  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;

  // ---- Object (volume_handle.cc) ----
  // Stamps the last use; empty before Start (Stop keeps them for files still closing).
  virtual std::shared_ptr<InodeOperations> GetInodeOperations();
  std::string GetVolumeUuid() const { return volume_uuid_; }
  const std::string& tenant_id() const { return tenant_id_; }
  void TouchLastUse();
  // Steady coarse ms of the last use; 0 when never used.
  int64_t GetLastUse() const { return last_use_ms_.load(); }

  // ---- Open-file tables (volume_handle_open_files.cc) ----
  // The one FileInfo of the file, created on first use; waits while the file is closing.
  // `path` (may be null) is filed in the path table. See VolumeInterface.
  std::shared_ptr<FileInfoInterface> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t optional_parent_id, const std::string* path,
      bool preopen, const std::string& file_name, bool file_was_created,
      PrefetchCallback prefetch_callback, bool deferred_writeback, bool no_data_access,
      bool no_atime_update, InvalidateEntryCallback invalidate_entry) override;
  // The live FileInfo of the id (or of the id the path maps to); empty when not open. `wait`:
  // a closing file is waited for; without it, it counts as not open.
  std::shared_ptr<FileInfo> MaybeGetFileInfo(file_id_t file_id, bool wait);
  std::shared_ptr<FileInfo> MaybeGetFileInfo(file_id_t file_id) {
    return MaybeGetFileInfo(file_id, true);
  }
  std::shared_ptr<FileInfo> MaybeGetFileInfo(const std::string& path, bool wait);
  std::shared_ptr<FileInfo> MaybeGetFileInfo(const std::string& path) {
    return MaybeGetFileInfo(path, true);
  }
  std::unique_ptr<FileHandle> OpenFromOpenFile(file_id_t file_id, const std::string& user_name,
                                               uint32_t open_flags, bool no_handle, bool* found,
                                               PrefetchCallback prefetch_callback,
                                               const PagecacheStoreFunction& pagecache_store_cb,
                                               bool ignore_other_holders) override;
  std::unique_ptr<FileHandle> OpenFromOpenFile(const std::string& path,
                                               const std::string& user_name, uint32_t open_flags,
                                               bool no_handle, bool* found,
                                               PrefetchCallback prefetch_callback,
                                               const PagecacheStoreFunction& pagecache_store_cb);
  bool MergeOpenFileSize(file_id_t file_id, bool skip_refresh, pbrpc::OSDWriteResponse* size_record,
                         int64_t* mtime_ns) override;
  bool MergeOpenFileSize(const std::string& path, bool skip_refresh,
                         pbrpc::OSDWriteResponse* size_record, int64_t* mtime_ns);
  void ApplySetAttrToOpenFile(file_id_t file_id, int64_t mtime_ns) override;
  void ApplySetAttrToOpenFile(const std::string& path, int64_t mtime_ns);
  // The open file's recorded access modes no longer hold (its mode, owner or ACL changed).
  void ForgetAccessModes(file_id_t file_id) override;
  // Moves path-table entries after a rename of `path` to `new_path`.
  void RenamePath(const std::string& path, const std::string& new_path);
  void NotifyUnlink(const std::string& path) override;
  // Files the open file under the overlay's id from now on; an overlay id already open here
  // keeps both files (logged).
  void AddSnapshot(const std::string& global_file_id, const std::string& path,
                   const pbrpc::openResponse& overlay) override;

  // Observations (tests, status): entries of the open-file table (closing ones included), of
  // the open-file list (not yet pruned), of the staged-file table; whether the file is staged.
  int64_t GetOpenFileTableSize() const;
  size_t GetOpenFileListSize();
  size_t GetStagedFileCount();
  bool IsStaged(const FileInfo* file_info);

  // ---- Closing (volume_handle_close.cc) ----
  // The deleter's work when the last shared pointer of `file_info` is released: closes the
  // file, erases its table entries, wakes waiting openers and deletes it.
  void CloseFile(FileInfo* file_info);
  void DeleteFileOnClose(file_id_t file_id, std::function<void()> deleter) override;
  void DeleteFileDataOnStorage(const pbrpc::FileStorageDescriptor& descriptor) override;

  // ---- Start, stop, periodic tasks (volume_handle_lifecycle.cc) ----
  // Creates the inode operations and both timers and waits for the first configuration
  // update. Once only (fatal "Volume already started").
  void Start(const std::string& volume_name);
  // Drops the file-name prefetch engine and waits for pre-opens under way, closes staged
  // files, waits for background write-backs, flushes every open file, cancels
  // the timers and waits for renewal and configuration requests and the write-backs that its
  // own flushes started. Once.
  void Stop();
  // True (and the timers cancelled, renewal and configuration requests finished) when the
  // volume has no open file, nobody else holds its inode operations and no request is in
  // flight; a volume used again meanwhile keeps its timers. Takes `open_file_list_mutex_`
  // only for the checks, never while a timer's callback is awaited.
  bool QuiesceIfUnused();
  void TryReleaseAllLocks();
  void ExecutePeriodicRenews();
  void GarbageCollectLazilyClosedFiles();
  void PeriodicUpdate();
  // Takes over the three objects.
  void PeriodicUpdateFinished(RpcControl* control,
                              mrc::GetEffectiveVolumeConfigurationRequest* request,
                              mrc::GetEffectiveVolumeConfigurationResponse* response);
  // The file-name prefetching step of a configuration update: creates, reconfigures or drops
  // the engine; an invalid expression or index drops it with a warning.
  void ApplyPrefetchConfiguration(const pbrpc::VolumeConfiguration& configuration);
  RpcRetryMode GetRpcRetryMode() override { return rpc_retry_mode_.load(); }
  bool IsVolumeDeleted() const { return volume_deleted_.load(); }
  void InvalidateMetadataCacheEntry(const std::string& global_file_id);
  // A pre-open of `file_name` in `parent_id` has prefetched its first data: tells the
  // file-name prefetch engine, when there is one.
  void NotifyFilenamePrefetchEngine(const std::string& file_name, file_id_t parent_id);
  // Holds the volume weakly: runs NotifyFilenamePrefetchEngine while the volume lives.
  std::function<void()> MakePreOpenDoneCallback(file_id_t parent_id,
                                                const std::string& file_name) override;
  // The file-name prefetch engine the latest configuration made; empty when there is none.
  std::shared_ptr<FilenamePrefetchEngine> GetFilenamePrefetchEngine();
  bool HasFilenamePrefetch() override;
  // The client's service type, which decides whether the volume prefetches by file name:
  // that of the client object by default, CLIENT (20) without one.
  void set_service_type(int32_t service_type) { service_type_.store(service_type); }
  int32_t service_type() const { return service_type_.load(); }
  void ClearSpecialCapabilities(file_id_t file_id) override;
  pbrpc::openResponse SendOpenRequest(const pbrpc::CreateOrOpenRequest& request,
                                      const pbrpc::UserCredentials& credentials) override;
  // The credentials of the operation context of the calling thread, through the volume's
  // user mapping; none without a context or before Start.
  std::optional<pbrpc::UserCredentials> GetCallerCredentials() override;
  void InvalidateCache(file_id_t file_id) override;

  // ---- Renewal (volume_handle_renewal.cc) ----
  // One pass over the open-file list: pending size updates, then capability and URL batches
  // of at most `batch_size` entries.
  void RenewAllCredentials(int batch_size);
  void RenewMultipleCredentials(std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request);
  void RenewMultipleExternalUrls(
      std::unique_ptr<pbrpc::RenewMultipleExternalUrlsRequest> request);
  // The one-file renewal a file's credentials holder triggers, on the thread of the I/O that
  // found the capability outdated, whose operation's credentials a reopen then uses. Skipped
  // (logged) when the file is not open in this volume.
  void RenewCredentials(const pbrpc::FileAccessCapability& capability);
  // Completions; they take over request, response and control.
  void CredentialsRenewalFinished(pbrpc::RenewMultipleCredentialsRequest* request,
                                  pbrpc::RenewMultipleCredentialsResponse* response,
                                  RpcControl* control, bool was_triggered_renewal);
  void ExternalUrlsRenewalFinished(pbrpc::RenewMultipleExternalUrlsRequest* request,
                                   pbrpc::RenewMultipleExternalUrlsResponse* response,
                                   RpcControl* control, bool was_triggered_renewal);
  // Reopens the file with the credentials of the calling operation when there is one, else
  // with those of its last successful open; a refused reopen is counted and logged.
  void TryReOpenFileInfo(FileInfo* file_info);

  // ---- Background write-back (volume_handle_async_flush.cc) ----
  bool MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                               std::shared_ptr<FileIO> file_io) override;
  void AsyncFlushFinished(int64_t bytes, int64_t start_ms) override;
  // Now minus the oldest start time in flight (ms); 0 when none.
  int64_t GetOldestAsyncFlushAgeMs();
  int32_t files_in_flight() const { return files_in_flight_.load(); }
  int64_t bytes_in_flight() const { return bytes_in_flight_.load(); }

 private:
  // An open file, a holder of the inode operations besides the volume, or a renewal or
  // configuration request in flight. Needs `open_file_list_mutex_`.
  bool HasUsersLocked();

  // The deleter of every FileInfo shared pointer the volume makes.
  struct FileInfoDeleter {
    VolumeHandle* volume;
    std::weak_ptr<VolumeHandle> weak_volume;
    void operator()(FileInfo* file_info) const;
  };

  // The inode operations once Start made them; null before. Valid until destruction.
  InodeOperations* StartedInodeOperations() const {
    return started_inode_operations_.load(std::memory_order_acquire);
  }
  // Builds the tables and bookkeeping of step 3 of the construction.
  void InitializeTables();
  // Open-file-table lookup under the id's stripe; see MaybeGetFileInfo.
  std::shared_ptr<FileInfo> LookUpFileInfo(file_id_t file_id, bool wait);
  // Waits on the close condition (`lock` holds `close_mutex_`), counting the wait.
  void WaitForClose(MutexLock* lock);
  // Erases the file's entry and wakes waiters after a failed creation.
  void AbandonCreation(file_id_t file_id);
  // An application's open of `file_name` in `parent_id` (none: no parent known) for the
  // file-name prefetch engine; `prefetch_callback` pre-opens what it predicts. No lock held.
  void RecordOpenForPrefetch(file_id_t parent_id, const std::string& file_name,
                             const PrefetchCallback& prefetch_callback);
  // Takes every staged file out (under the mutex) for release outside it.
  std::vector<std::shared_ptr<FileInfo>> TakeStagedFiles(bool only_unused);
  // The live files of the open-file list in list order, pruning dead entries; appends their
  // ids, separated by blanks, to *ids (when not null). Caller holds `open_file_list_mutex_`.
  std::vector<std::shared_ptr<FileInfo>> LiveOpenFilesLocked(std::string* ids);
  void CredentialsRenewalFailed(const pbrpc::RenewMultipleCredentialsRequest& request,
                                const RpcControl& control, bool was_triggered_renewal);
  void ExternalUrlsRenewalFailed(const pbrpc::RenewMultipleExternalUrlsRequest& request,
                                 const RpcControl& control);
  void HandlePermanentRenewalError(pbrpc::RenewedCredentialsError error, FileInfo* file_info,
                                   bool was_triggered_renewal);
  // A triggered renewal carries, from the I/O thread that triggered it to its completion, the
  // file whose credentials holder counts it (held, so that a close in between cannot leave
  // the holder waiting) and the credentials of the operation whose I/O triggered it.
  struct TriggeredRenewal {
    std::shared_ptr<FileInfo> file_info;
    std::optional<pbrpc::UserCredentials> caller_credentials;
  };
  // Sends one credentials batch; `triggered` is null for batches of the renewal pass.
  void SendCredentialsRenewal(std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request,
                              std::unique_ptr<TriggeredRenewal> triggered);
  // The completion behind CredentialsRenewalFinished.
  void FinishCredentialsRenewal(std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request,
                                std::unique_ptr<pbrpc::RenewMultipleCredentialsResponse> response,
                                std::unique_ptr<RpcControl> control,
                                std::unique_ptr<TriggeredRenewal> triggered);
  // The open file an answer entry names: for a triggered renewal only the triggering file,
  // else the live file of the table (no waiting). Null for a malformed id (logged) and for a
  // file not open.
  std::shared_ptr<FileInfo> FindRenewedFile(const std::string& global_file_id,
                                            const TriggeredRenewal* triggered);
  // Records a failed renewal RPC on an open file.
  static void RecordRenewalFailure(FileInfo* file_info,
                                   const pbrpc::RPCHeader::ErrorResponse& error,
                                   const std::string& error_text);
  void CredentialsRenewalFailed(const pbrpc::RenewMultipleCredentialsRequest& request,
                                const RpcControl& control, const TriggeredRenewal* triggered);
  // `caller_credentials`: see TryReOpenFileInfo.
  void HandlePermanentRenewalError(
      pbrpc::RenewedCredentialsError error, FileInfo* file_info, bool was_triggered_renewal,
      const std::optional<pbrpc::UserCredentials>& caller_credentials);
  // `caller_credentials`: those of the operation the reopen serves; none: those of the
  // file's last successful open.
  void TryReOpenFileInfo(FileInfo* file_info,
                         const std::optional<pbrpc::UserCredentials>& caller_credentials);

  std::shared_ptr<RegisteredTimer> periodic_renew_timer_;
  ReferenceCount renewals_in_flight_;
  ReferenceCount configuration_update_in_flight_;
  ClientImplementation* const client_;
  RpcChannelFactory* const channel_factory_;
  const std::string client_uuid_;
  const std::string volume_uuid_;
  const std::string tenant_id_;
  Options* const options_;
  std::unique_ptr<pbrpc::MRCService> mrc_service_;
  std::unique_ptr<pbrpc::PosixFileService> posix_file_service_;
  std::unique_ptr<mrc::MrcManagement> mrc_management_;  // null in the test constructor
  std::unique_ptr<dir::VolumeRegistry> volume_registry_;
  std::unique_ptr<OsdClientFactory> osd_client_factory_;  // null in the test constructor

  // File id to the file's FileInfo; expired while the file is closing.
  std::unique_ptr<ConcurrentHashmap<file_id_t, std::weak_ptr<FileInfo>>> open_file_table_;
  Mutex staged_files_mutex_;
  std::unordered_set<std::shared_ptr<FileInfo>> staged_files_;  // guarded by staged_files_mutex_
  Mutex close_mutex_;
  ConditionVariable close_condition_;  // waited on with close_mutex_
  // Path to the file id of the file opened under it.
  std::unique_ptr<ConcurrentHashmap<std::string, file_id_t, std::hash<std::string>>> path_table_;

  // Made once by Start and kept until destruction; published through
  // `started_inode_operations_`, after which it is only read (opens read it lock-free).
  std::shared_ptr<InodeOperations> inode_operations_;
  std::atomic<InodeOperations*> started_inode_operations_{nullptr};
  std::atomic<RpcRetryMode> rpc_retry_mode_{kRetryUndefined};
  std::atomic<int64_t> last_use_ms_{0};
  std::atomic<int64_t> last_configuration_update_s_{0};
  // "Never updated" is a flag, not a time of 0: a client started within a minute of boot
  // still sends its first update.
  std::atomic<bool> configuration_updated_{false};
  std::shared_ptr<RegisteredTimer> staged_file_gc_timer_;
  DeleteFileLimiter delete_limiter_;

  Mutex async_flush_mutex_;
  std::atomic<int32_t> files_in_flight_{0};
  std::atomic<int64_t> bytes_in_flight_{0};
  std::multiset<int64_t> flush_start_times_;  // guarded by async_flush_mutex_
  ConditionVariable async_flush_done_;        // waited on with async_flush_mutex_
  std::unique_ptr<TaskGroup> async_flush_group_;

  PrefetchExclusionCache* const prefetch_exclusion_;
  std::atomic<int32_t> service_type_;
  // A leaf: held only to copy or replace the pointer; the engine is used outside it.
  Mutex prefetch_engine_mutex_;
  std::shared_ptr<FilenamePrefetchEngine> filename_prefetch_engine_;  // guarded by prefetch_engine_mutex_
  std::atomic<bool> volume_deleted_{false};

  Mutex open_file_list_mutex_;
  std::list<std::weak_ptr<FileInfo>> open_file_list_;  // guarded by open_file_list_mutex_
  size_t open_file_list_size_ = 0;                     // guarded by open_file_list_mutex_
};

}  // namespace kelvane
