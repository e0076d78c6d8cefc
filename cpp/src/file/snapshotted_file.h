// `SnapshottedFile`: the FileIO that every handle of a file reaches. It wraps the file's own
// FileIO (a plain file or a file at an external location) and adds what snapshots need:
//  - an overlay's unwritten blocks below the read-through limit are read from its underlay,
//    the frozen older version, opened as a read-only handle of its own (a chain of underlays
//    becomes a chain of snapshotted files);
//  - a partial-block write first copies the whole block into the overlay; Merge copies the
//    underlay's blocks the overlay lacks; data held dirty by a frozen file moves into its new
//    overlay;
//  - a freeze (FILE_IS_FROZEN / FILE_IS_NOT_FROZEN from a read, write, sync, flush or
//    truncate, or a truncate answered with a new open response) re-opens the file, switches
//    the wrapped FileIO to the new overlay and repeats the call there.
//
// Locks: `file_io_mutex_` (reader-writer) guards the wrapped FileIO, the underlay handle, the
// block size, the read-through limit and the overlay generation: opens, truncates and overlay
// switches hold it exclusively, everything else shared for the call. `overlay_write_mutex_`:
// plain writes shared, a copy-to-overlay write exclusively. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strong_type.h"
#include "file/file_io.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"

namespace kelvane {

namespace pbrpc {
class MRCService;
}  // namespace pbrpc

class AdvisoryLockManager;
class CredentialsHolder;
class FileHandle;
class FileInfo;
class FileIOFactory;
class FileSizeUpdater;
class VolumeInterface;

class SnapshottedFile : public FileIO {
 public:
  using LinkCallback = std::function<void(file_id_t, const std::string&)>;

  // Takes `file_io` over; the other collaborators are not owned (`lock_manager` may be null).
  SnapshottedFile(std::unique_ptr<FileIO> file_io, VolumeInterface* volume,
                  CredentialsHolder* credentials_holder, FileInfo* file_info,
                  pbrpc::MRCService* mrc_service, FileIOFactory* factory,
                  AdvisoryLockManager* lock_manager, FileSizeUpdater* file_size_updater,
                  bool direct_io_requested, int32_t validation_mode,
                  PagecacheStoreFunction pagecache_store_cb, LinkCallback link_callback);
  // Closes the underlay handle first.
  ~SnapshottedFile() override;
  SnapshottedFile(const SnapshottedFile&) = delete;
  SnapshottedFile& operator=(const SnapshottedFile&) = delete;

  // The block size `open_response` implies: 8 MiB for an external location, else segment 0's
  // effective on-disk format's (all segments must agree when the file has underlays).
  static int32_t GetEffectiveBlockSize(const pbrpc::openResponse& open_response);
  // The nearest underlay's open response: its descriptor and stat, and the rest of the chain.
  static pbrpc::openResponse BuildUnderlayOpenResponse(const pbrpc::openResponse& overlay);

  // ---- FileIO ----
  void OpenWithPrefetch(uint32_t open_flags, const pbrpc::openResponse& open_response,
                        bool may_retry_open, const std::shared_ptr<OpenFileInfo>& open_file_info,
                        bool preopen_prefetch, std::function<void()> preopen_done) override;
  void Reopen(uint32_t open_flags, const pbrpc::openResponse& open_response,
              const FileSizeRecord& file_size_record,
              const std::shared_ptr<OpenFileInfo>& open_file_info) override;
  int32_t Read(ReadResultView* view, const Range& range, bool direct,
               const FileIoCallback& callback, uint64_t stream_id,
               BlockMarkerView* block_marker) override;
  int64_t Write(const char* buf, const Range& range, bool sync, bool direct,
                const FileIoCallback& callback, bool deallocate, bool clear_special_capabilities,
                const std::optional<int64_t>& expected_truncate_epoch,
                uint64_t stream_id) override;
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;
  void Truncate(int64_t new_size, int64_t truncate_epoch) override;
  void Sync(bool datasync) override;
  void Flush(bool report) override;
  void DeleteData() override;
  osd::StorageService* GetLockingOsdClient() override;
  FileSizeRecord GetFileSizeRecord() override;
  void UpdateFileSizeFromStorage() override;
  void Reconfigure(const pbrpc::openResponse& open_response) override;
  void MaybeReconfigure(const pbrpc::FileLayout& layout) override;
  void ReconfigureAsync(const pbrpc::FileLayout& layout) override;
  void CatchUpAll() override;
  void CatchUp(int64_t offset, std::vector<int32_t>* report) override;
  void GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) override;
  void RebuildObject(int64_t offset, int64_t first, int64_t second) override;
  void RebuildStripes(int64_t offset, int64_t stripes) override;
  int64_t ConvertEcEncryption(int64_t offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;
  void UpdateEcState() override;
  void Close() override;
  void OnLockAcquired() override;
  int64_t SetModificationTime(int64_t time_ns) override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                            int32_t versions_length, uint8_t* bitmap,
                            int32_t bitmap_length) override;
  int64_t GetObjectSize() override;
  int32_t GetNumberOfStripes() override;
  bool IsErasureCoded() override { return is_erasure_coded_.load(); }
  void ResetDeferredWriteback() override;
  const std::string& GetGlobalFileId() override;
  bool SizeRepairedOnOpen() override;
  int64_t ValidateFileSize() override;
  void SetPrefetchHint(uint64_t hint) override;
  void Freeze() override;
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                              BlockMarker* block_marker) override;  // EIO, not implemented
  bool IsExternalFile() override { return is_external_file_.load(); }
  std::string GetExternalUrl() override;
  void SetExternalLocationDetails(const std::string& url, int64_t expiration_ms) override;
  void ReleaseHandleState(uint64_t handle_id) override;

  // Reads `range` from the overlay, then the blocks `already_read` leaves unmarked from the
  // underlay below the read-through limit. Holds no lock of its own.
  virtual int32_t ReadWithUnderlay(ReadResultView* view, const Range& range, bool direct,
                                   const FileIoCallback& callback, uint64_t stream_id,
                                   BlockMarkerView* already_read);

  // For tests: the generation of the current overlay (0 before any switch).
  int32_t overlay_generation();
  int64_t read_through_limit();
  bool has_underlay();

 private:
  // ---- Open (snapshotted_file.cc) ----
  void OpenUnmutexed(uint32_t open_flags, const pbrpc::openResponse& open_response,
                     bool may_retry_open, const std::shared_ptr<OpenFileInfo>& open_file_info,
                     bool preopen_prefetch, std::function<void()> preopen_done);
  // Reads the two cached flags from the wrapped file (false without one).
  void RefreshCachedFlags();
  // The wrapped FileIO, which must be set; the caller holds `file_io_mutex_`.
  FileIO* WrappedUnmutexed();

  // ---- Data (snapshotted_file_data.cc) ----
  int32_t ReadUnmutexed(ReadResultView* view, const Range& range, bool direct,
                        const FileIoCallback& callback, uint64_t stream_id,
                        BlockMarkerView* block_marker);
  int64_t WriteUnmutexed(const char* buf, const Range& range, bool sync, bool direct,
                         const FileIoCallback& callback, bool deallocate,
                         bool clear_special_capabilities,
                         const std::optional<int64_t>& expected_truncate_epoch,
                         uint64_t stream_id);
  void MaybeClearSpecialCapabilities();
  // Moves what `previous` holds dirty into the current overlay, cut at `truncate_size` when
  // that is 0 or more.
  void TransferDirtyData(FileIO* previous, int64_t truncate_size);

  // ---- Freeze, overlay switch and truncate (snapshotted_file_freeze.cc) ----
  // Runs `operation` under `file_io_mutex_` shared; on a freeze error switches to the new
  // overlay and runs it again.
  template <typename Operation>
  auto RunWithFreezeRetry(Operation&& operation) -> decltype(operation());
  void ReopenAfterFreeze(int32_t generation_seen);
  // Freezes the wrapped file and makes the size updater report its final size.
  void FreezeUnmutexed();
  void SwitchToOverlayUnmutexed(const pbrpc::openResponse& open_response, int64_t truncate_size,
                                bool transfer_dirty_data);
  void TruncateUnmutexed(int64_t new_size, bool clear_special_capabilities);
  pbrpc::FTruncateResponse TruncateAtMetadataService(int64_t new_size, bool confirm_freeze,
                                                     bool clear_special_capabilities);
  void RewriteEofBlockForTruncate(int64_t new_size);
  // The credentials of a freeze re-open: the calling operation's when there is one, else the
  // file's last successful open's (logged).
  pbrpc::UserCredentials FreezeCredentials();

  VolumeInterface* const volume_;
  FileInfo* const file_info_;
  pbrpc::MRCService* const mrc_service_;
  FileIOFactory* const factory_;
  AdvisoryLockManager* const lock_manager_;
  FileSizeUpdater* const file_size_updater_;
  const bool direct_io_requested_;
  const int32_t validation_mode_;
  const PagecacheStoreFunction pagecache_store_cb_;
  const LinkCallback link_callback_;
  std::atomic<bool> is_erasure_coded_{false};
  std::atomic<bool> is_external_file_{false};
  std::atomic<bool> clear_special_capabilities_pending_{false};
  ReaderWriterMutex file_io_mutex_;
  CredentialsHolder* const credentials_holder_;
  std::unique_ptr<FileIO> file_io_;               // guarded by file_io_mutex_
  int32_t block_size_ = 0;                        // guarded by file_io_mutex_
  int64_t read_through_limit_ = -1;               // guarded by file_io_mutex_
  int32_t overlay_generation_ = 0;                // guarded by file_io_mutex_
  ReaderWriterMutex overlay_write_mutex_;
  std::unique_ptr<FileHandle> underlay_file_handle_;  // guarded by file_io_mutex_
  // Every global file id GetGlobalFileId handed out (references stay valid across overlay
  // switches); taken inside `file_io_mutex_`.
  Mutex global_file_ids_mutex_;
  std::deque<std::string> global_file_ids_;  // guarded by global_file_ids_mutex_
};

}  // namespace kelvane
