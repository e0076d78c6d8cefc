// `FileInfo`: the state that every handle of one open file shares, kept by the volume for
// each file open on this client whatever the number of handles: identity (global file id,
// parent id, link path, name), the advisory lock manager, the credentials holder, the
// file-size updater, the open-file record, the last open response and the credentials of the
// last open, the access modes each user opened the file with, and a weak reference to the
// file's one FileIO (the handles own it; its deleter is ReleaseFileIO).
//
// It makes the FileIO (through its FileIOFactory) and handles from an open response or, for
// a file that stayed open without handles, from the stored open state; it flushes at once or
// deferred to a background write-back through the volume, and closes in order
// (CloseFileInfo). Always owned by shared pointers whose deleter hands it to its volume.
//
// Locks, outermost first: `mutex_` (creation and release of the FileIO, the pre-opened FileIO,
// the on-close callback; held across the FileIO's open), `file_io_mutex_` (the weak FileIO
// reference), then the leaves `state_mutex_` (open state, link path, names, access modes) and
// `credentials_mutex_`. CloseFileInfo takes the lock manager's locks, `file_io_mutex_` and
// `mutex_` one after the other, never nested. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/strong_type.h"
#include "file/advisory_lock_manager.h"
#include "file/file_info_interface.h"
#include "file/file_io.h"
#include "file/file_io_factory.h"
#include "io/credentials_holder.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {

namespace pbrpc {
class MRCService;
}  // namespace pbrpc

class DeleteFileLimiter;
class FileHandle;
class FileHandleImplementation;
class FileSizeUpdater;
class OpenFileInfo;
class OsdClientFactory;
class VolumeInterface;

namespace testing {
class FileInfoTestPeer;
}  // namespace testing

class FileInfo : public FileInfoInterface, public std::enable_shared_from_this<FileInfo> {
 public:
  // (file id, size record, new modification time in ns) after each successful size update.
  using CachedSizeCallback =
      std::function<void(file_id_t, const pbrpc::OSDWriteResponse&, int64_t)>;

  // `volume`, `mrc_service`, `osd_client_factory` and `delete_file_limiter` are not owned
  // and outlive the file. `link_path` is "(lowlevel-file)" for opens by id.
  FileInfo(VolumeInterface* volume, pbrpc::MRCService* mrc_service,
           OsdClientFactory* osd_client_factory, DeleteFileLimiter* delete_file_limiter,
           const std::string& global_file_id, const std::string& file_name, file_id_t parent_id,
           const std::string& client_uuid, const std::string& link_path,
           CredentialsHolder::TriggerRenewalCallback capability_renewal,
           std::shared_ptr<OpenFileInfo> open_file_info, CachedSizeCallback cached_size_cb,
           bool no_data_access, bool no_atime_update,
           FileIOFactory::InvalidateEntryCallback invalidate_entry);
  // The FileIO must be gone ("file_io_.expired()").
  ~FileInfo() override;
  FileInfo(const FileInfo&) = delete;
  FileInfo& operator=(const FileInfo&) = delete;

  // ---- Handles ----
  // The FileIO for `open_response` (made, or re-opened when the credentials changed) and a
  // handle over it; none for a pre-open, which keeps the FileIO alive instead.
  std::unique_ptr<FileHandle> CreateFileHandle(
      std::shared_ptr<const pbrpc::openResponse> open_response, uint32_t open_flags,
      bool direct_io_requested, int32_t validation_mode, const pbrpc::UserCredentials& credentials,
      bool may_retry_open, bool preopen, std::function<void()> preopen_callback,
      const PagecacheStoreFunction& pagecache_store_cb) override;
  // A handle from the stored open state for `user_name` when the user's recorded access mode
  // covers `open_flags`; none otherwise (the caller then opens at the metadata service). The
  // record is that of the calling operation's credentials (the volume's caller, which must be
  // `user_name`: user, groups, tenant and access key id); none without a caller, and none
  // while a handle of the file is open unless `ignore_other_holders`. A refused access mode
  // forgets the record. Throws what re-creating the FileIO throws.
  std::unique_ptr<FileHandle> MaybeCreateFileHandleFromOpenState(
      const std::string& user_name, uint32_t open_flags, bool no_handle,
      const PagecacheStoreFunction& pagecache_store_cb, bool ignore_other_holders) override;
  // A new handle with the flags of `handle`; the file must have a FileIO.
  std::unique_ptr<FileHandle> DuplicateFileHandle(const FileHandleImplementation& handle);

  // ---- FileInfoInterface (the rest of the inode operations' view) ----
  // Sets the link path.
  void SetPath(const std::string& path) override;
  // Truncates every segment on the storage services; the file must have a FileIO.
  void TruncateAtOSD(int64_t truncate_epoch, int64_t new_size) override;

  // ---- FileIO ----
  // The current FileIO; waits while one is being made or released. Empty when none.
  std::shared_ptr<FileIO> GetFileIO();
  // The current FileIO without waiting (empty when none or changing).
  std::shared_ptr<FileIO> LockFileIO();
  // Adopts the open response of a new overlay of this file (new global file id).
  void Reconfigure(const pbrpc::openResponse& open_response);

  // ---- Flush and close ----
  // Flushes at once, or defers to a background write-back when the open's IO policy defers
  // write-back after close and no background write-back of the file failed.
  void Flush(bool wait);
  // The flush of a handle's close: skipped while a background write-back is in flight (and
  // none failed); otherwise flushes now. Failures reach the caller.
  void FlushForClose();
  // Flushes now (the volume closes files still in use).
  void FlushBeforeForcedClose();
  // True when this call registered a background write-back (none was in flight); false when
  // one is in flight or one failed (then the caller flushes at once).
  bool RegisterDeferredWritebackInFlight();
  // The background write-back, on the "deferred_writeback" pool, after
  // RegisterDeferredWritebackInFlight answered true; writes again while flushes arrive. A
  // failure (logged) turns deferral off for good. Drops `file_io` (pass it moved) before it
  // reports its end to the volume (AsyncFlushFinished) exactly once; touches no member after.
  void AsyncFlush(std::shared_ptr<FileIO> file_io, int64_t bytes, int64_t key);
  // The final close, when no owner is left: unlocks (failures ignored), drops the retained
  // FileIO, waits for background write-backs still holding the FileIO, blocks size updates,
  // resets the FileIO reference and runs the on-close callback (outside every lock of ours;
  // its failure is logged). Never throws.
  void CloseFileInfo();
  bool IsClosed() const { return closed_.load(); }
  // Releases every advisory lock of the file on the storage services (only-redirect retries);
  // failures are ignored, as the services drop locks that are not renewed.
  void TryReleaseLocks();

  // ---- Sizes ----
  // Asks the size updater to send a pending update (not for external or coded files).
  void MaybeSendFileSizeUpdate();
  void SetNewMtimeNs(int64_t mtime_ns);
  // The logical size of the current FileIO; 0 without one.
  int64_t GetFileSize();
  // The client-side size of an open file for a stat; `*size` cleared when not known here.
  void GetClientFileSize(pbrpc::OSDWriteResponse* size, int64_t* mtime_ns, bool skip_refresh);

  // ---- Deferral ----
  int64_t GetDeferWritebackAfterCloseS() const { return defer_writeback_after_close_s_.load(); }
  void SetDeferWritebackAfterCloseS(int64_t seconds) {
    defer_writeback_after_close_s_.store(seconds);
  }
  bool HasDeferredWriteback() const { return GetDeferWritebackAfterCloseS() > 0; }
  bool IsDeferredWritebackPendingOrFailed() const;
  // Whether the file, kept open without handles, may be closed now: false while a
  // background write-back is in flight, true once one failed, else whether the time since
  // the last use exceeds the open's defer-close seconds (`default_seconds` when that is 0).
  bool IsCloseDeferralExpired(int64_t default_seconds) const;
  // Steady-clock ns of the last open or release of the FileIO.
  int64_t GetLastUseNs() const { return last_use_ns_.load(); }

  // ---- Identity, paths and callbacks ----
  std::string GetGlobalFileId() const;
  file_id_t GetFileId() const;
  // The volume part of the global file id.
  std::string GetVolumeUuid() const;
  RpcRetryMode GetRpcRetryMode() const { return rpc_retry_mode_.load(); }
  std::string GetLinkPath() const;
  void UpdateLinkPath(const std::string& old_path, const std::string& new_path);
  void ClearLinkPath();
  file_id_t GetParentId() const;
  std::string GetFileName() const;
  // Runs at CloseFileInfo (delete on last close); replaces the previous one.
  void SetOnCloseCallback(std::function<void()> callback);
  std::shared_ptr<OpenFileInfo> GetOpenFileInfo() const { return open_file_info_; }
  VolumeInterface* volume() const { return volume_; }

  // ---- Credentials ----
  bool UpdateCredentialsFromOpenResponse(const pbrpc::openResponse& open_response);
  // After a reopen because the capability's signature was refused: the answer's capability
  // replaces the refused one even when it is not newer.
  bool ResetCredentialsFromReopenResponse(const pbrpc::openResponse& open_response);
  pbrpc::FileAccessCapability GetFileAccessCapability();
  void MarkVolumeDeleted();
  void UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                         const pbrpc::FileLayout& layout, bool end_renewal);
  void EndCredentialsRenewal(bool end);
  void SetCredentialsRenewalState(int32_t state);
  bool IsCredentialsRenewalBlocked() const;
  // The credentials of the last successful open and its snapshot version (empty and 0 when
  // never opened).
  std::pair<pbrpc::UserCredentials, int64_t> GetLastSuccessfulOpenParameters();
  bool NoAtimeUpdate() const { return no_atime_update_; }
  // The effective IO policy of the stored open response (the default one when there is none
  // or it carries none). Takes `mutex_`.
  pbrpc::IoPolicy GetEffectiveIoPolicy() const;
  // Forgets every user's recorded access mode (the file's attributes or ACL changed here).
  void ForgetAccessModes();

  AdvisoryLockManager* lock_manager() { return lock_manager_.get(); }
  CredentialsHolder* credentials_holder() { return credentials_.get(); }
  FileSizeUpdater* file_size_updater() { return file_size_updater_.get(); }

 private:
  // Installs test FileIOs and reads the deferral state.
  friend class testing::FileInfoTestPeer;

  // The deleter of a FileIO's shared pointer. Until `armed` (the shared pointer exists) it
  // only deletes, so a failed wrap never takes `mutex_`; a FileIO never `installed` as the
  // file's FileIO (its open failed) is closed and deleted without touching the file's state.
  struct FileIODeleter {
    FileInfo* file_info;
    bool armed = false;
    bool installed = false;
    void operator()(FileIO* file_io) const;
  };

  // Key of the per-user access modes: user, groups, tenant and access key id.
  static std::string AccessModeKey(const pbrpc::UserCredentials& credentials);
  // True when the capability of `incoming` ranks below that of `stored`; throws
  // KelvaneException for an unknown access mode.
  static bool RanksBelow(const pbrpc::openResponse& incoming, const pbrpc::openResponse& stored);
  // A FileIO owned by a shared pointer whose deleter is ReleaseFileIO.
  std::shared_ptr<FileIO> OwnFileIO(std::unique_ptr<FileIO> file_io);
  // The deleter's work; takes `mutex_` for an installed FileIO (the caller must not hold it).
  void ReleaseFileIO(FileIO* file_io, bool installed);
  // Makes `file_io` the file's FileIO and wakes waiters. Caller holds `mutex_`.
  void InstallFileIO(const std::shared_ptr<FileIO>& file_io);
  // Undoes what a failed creation of a FileIO set up (layout listener, locks) while that
  // FileIO still exists. Caller holds `mutex_`; never throws.
  void AbandonFileIO();
  // Registers `file_io`'s ReconfigureAsync as the credentials holder's layout listener.
  void ListenForLayouts(FileIO* file_io);
  // A handle over `file_io` holding this file through a reference of its own, whose end
  // lowers `live_handles_`. Throws std::bad_weak_ptr when no shared pointer owns the file.
  std::unique_ptr<FileHandle> NewHandle(uint32_t flags, std::shared_ptr<FileIO> file_io);
  // The live FileIO; waits (on `*lock`, which holds `mutex_`) while a release runs.
  std::shared_ptr<FileIO> WaitForFileIO(MutexLock* lock);
  // `adopt`: the response does not rank below the stored open state (or there is none).
  void RecordOpenCredentials(const pbrpc::UserCredentials& credentials,
                             const pbrpc::openResponse& open_response, bool adopt);
  void AcquireImplicitLockOnOpen(const pbrpc::openResponse& open_response);
  // Lock client, stop flag, client-local mode and record of the lock manager for `file_io`.
  void ConfigureLockManager(FileIO* file_io, const pbrpc::IoPolicy& io_policy);
  void StoreIoPolicySettings(const pbrpc::IoPolicy& io_policy);
  // Makes `open_response` the stored open state. Caller holds `state_mutex_`.
  void SetOpenStateUnmutexed(std::shared_ptr<const pbrpc::openResponse> open_response);

  // The lock manager, credentials holder and FileIO factory live in blocks of their own and
  // the open state is made on the first open: in one piece the file would pass the size at
  // which an allocation makes the C library sweep its free lists, on every open.
  const std::unique_ptr<AdvisoryLockManager> lock_manager_;
  VolumeInterface* const volume_;
  pbrpc::MRCService* const mrc_service_;
  OsdClientFactory* const osd_client_factory_;
  DeleteFileLimiter* const delete_file_limiter_;
  mutable Mutex file_id_mutex_;
  std::string file_id_;  // guarded by file_id_mutex_
  const std::string client_uuid_;
  std::atomic<RpcRetryMode> rpc_retry_mode_{kRetryUndefined};
  const std::unique_ptr<CredentialsHolder> credentials_;
  std::shared_ptr<FileSizeUpdater> file_size_updater_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;
  std::atomic<int64_t> last_use_ns_;
  std::atomic<bool> closed_{false};

  mutable Mutex mutex_;
  // A leaf: held for short reads and writes of the fields it guards, never across a call into
  // the FileIO, the volume or a service. The snapshotted file reads and replaces them while it
  // switches overlays under its own exclusive lock, which `mutex_` holders wait for.
  mutable Mutex state_mutex_;
  std::string link_path_;  // guarded by state_mutex_
  file_id_t parent_id_;    // guarded by state_mutex_
  std::string file_name_;  // guarded by state_mutex_

  mutable Mutex file_io_mutex_;
  std::weak_ptr<FileIO> file_io_;  // guarded by file_io_mutex_
  std::atomic<bool> file_io_present_{false};
  ConditionVariable file_io_changed_;         // waited on with mutex_
  std::shared_ptr<FileIO> retained_file_io_;  // guarded by mutex_ (pre-open)
  std::function<void()> on_close_;            // guarded by mutex_
  std::atomic<bool> opened_{false};
  // Handles alive over this file: the reuse of the stored open state asks for none, whatever
  // else holds the file (tables, background work).
  std::atomic<int32_t> live_handles_{0};
  std::atomic<int32_t> deferred_flushes_{0};
  std::atomic<bool> deferred_writeback_in_flight_{false};
  std::atomic<bool> deferred_writeback_failed_{false};
  std::atomic<int64_t> defer_writeback_after_close_s_{0};
  std::atomic<int64_t> defer_close_s_{0};
  std::unordered_map<std::string, int32_t> access_modes_;  // guarded by state_mutex_
  // The adopted answer, shared with its opener and never changed; what this file learned
  // since is kept beside it and applied to the copy a reopen makes.
  std::shared_ptr<const pbrpc::openResponse> open_state_;  // guarded by state_mutex_
  struct ClosedSize {
    int64_t size;
    int64_t truncate_epoch;
  };
  std::optional<ClosedSize> open_state_closed_size_;  // guarded by state_mutex_

  Mutex credentials_mutex_;
  int64_t snapshot_version_ = 0;                                 // guarded by credentials_mutex_
  std::optional<pbrpc::UserCredentials> last_open_credentials_;  // guarded by credentials_mutex_

  const bool no_data_access_;
  const bool no_atime_update_;
  const std::unique_ptr<FileIOFactory> file_io_factory_;

  // Background write-backs still holding the FileIO; CloseFileInfo waits until none is left.
  // A leaf lock: nothing else is taken while it is held.
  Mutex async_flush_mutex_;
  ConditionVariable async_flushes_done_;
  int32_t async_flushes_running_ = 0;  // guarded by async_flush_mutex_
};

}  // namespace kelvane
