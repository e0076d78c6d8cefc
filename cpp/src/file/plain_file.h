// `PlainFile`: the FileIO of an ordinary file, whose data lies in segments on the storage
// services. It owns one FileSegment per segment of the file layout (over a StripedSegment for
// replicated and striped data; coded segments are refused until erasure coding exists), the
// file's access-pattern detector, the newest file-size record of the whole file and the
// allocated bytes of every segment. Segments report their size records up through the
// FileSizeSinkWithSource side; the file hands them to the file-size updater.
//
// Built by CreatePlainFile, which applies the open response at once; opened by
// OpenWithPrefetch or Reopen; closed by Close; destroyed when the last handle lets go.
//
// Locks, in order: the implicit range lock of a write (storage side), then `io_lock_` (reads,
// writes, prefetches shared; flush, sync, freeze, truncate, size validation, erasure-coding
// refresh and dirty-data discard exclusive), then `layout_lock_` (lookups shared; open and
// reconfiguration exclusive), then the short sections of `file_size_mutex_`,
// `background_mutex_` and `allocated_bytes_lock_`. Segment tasks run on the "segments" pool,
// background tasks on "segments_async"; no lock of the file is held across a callback of the
// caller. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/file_size_sink.h"
#include "cache/prefetch_operation.h"
#include "file/file_io.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"
#include "util/shared_message.h"

namespace kelvane {

namespace pbrpc {
class MRCService;
}  // namespace pbrpc

class AdvisoryLockManager;
class BaseSegment;
class CacheConfiguration;
class CredentialsHolder;
class DeleteFileLimiter;
class Executor;
class FileInfo;
class FileKeyManager;
class FileSegment;
class FileSizeUpdater;
class OpenFileInfo;
class OsdClientFactory;
class PatternDetector;
class PatternDetectorNg;
class TaskGroup;
class VolumeInterface;


// The process-wide pools of the plain file: "segments" (`threads.segments`) for per-segment
// tasks that the caller waits for, "segments_async" (`threads.segments_async`) for background
// tasks. Created on first use; live as long as the process.
Executor* GetSegmentsExecutor();
Executor* GetSegmentsAsyncExecutor();

// True when the message carries both `on_disk_format` and `distribution`.
bool IsValidFileLayout(const pbrpc::Segment& segment);
bool IsValidFileLayout(const pbrpc::FileStorageDescriptor& descriptor);
// The on-disk format in force for `segment`: its own when it carries both fields, the
// descriptor's when it carries neither (which must then carry both). Refusals are logged
// ("Throwing as ...") and raised as KelvaneException
// "IsValidFileLayout(segment) has failed: segment is missing fields: ..." or
// "IsValidFileLayout(file_storage_descriptor) has failed: file storage descriptor is missing
// fields: ...", the messages masked.
const pbrpc::OnDiskFormat& GetEffectiveOnDiskFormat(
    const pbrpc::FileStorageDescriptor& descriptor, const pbrpc::Segment& segment);
const pbrpc::DistributionSchema& GetEffectiveDistribution(
    const pbrpc::FileStorageDescriptor& descriptor, const pbrpc::Segment& segment);
// Segment i's own factor when above 0, else the descriptor's when above 0, else 1 for a
// file-level REED_SOLOMON distribution, else the median device count over every stripe of
// every segment (even count: (a + b + 1) / 2). A layout without stripes is refused with
// PosixErrorException EIO.
int32_t GetEffectiveReplicationFactor(const pbrpc::FileStorageDescriptor& descriptor,
                                      const pbrpc::FileLayout& layout, int segment_index);

// True when `file_name` ends with one of the comma-separated pieces of `extensions`
// (case-sensitive; empty pieces are kept and match every name; an empty list matches none).
bool FileNameMatchesExtensionList(std::string_view file_name, std::string_view extensions);

// Decides when a `stat` of an open file may poll the size from storage: open longer than
// "update_open_file_size_grace_ms", more than "update_open_file_size_after_stats" earlier
// calls, and more than "update_open_file_size_interval_ms" since the last allowed poll.
// Every call counts. Lock-free.
class FileSizePollThrottle {
 public:
  // `open_time_ms`: wall-clock coarse milliseconds when the file was opened.
  explicit FileSizePollThrottle(int64_t open_time_ms);
  bool ShouldPoll();
  void Disable() { disabled_.store(true); }

 private:
  const int64_t open_time_ms_;
  std::atomic<bool> disabled_{false};
  std::atomic<int64_t> stat_count_{0};
  std::atomic<int64_t> last_poll_ms_{0};
};

class PlainFile : public FileIO, public FileSizeSinkWithSource {
 public:
  // {next segment (first starting after the offset), segment containing the offset}; either
  // may be null. Segments are only ever added, so the pointers stay valid.
  using SegmentLookup = std::pair<FileSegment*, FileSegment*>;

  // Collaborators are not owned and must outlive the file; `lock_manager` may be null (no
  // locking), `mrc_service`, `file_size_updater` may be null only for a file that is never
  // opened (data deletion). `pagecache_store_cb` may be empty.
  PlainFile(pbrpc::MRCService* mrc_service, OsdClientFactory* osd_client_factory,
            CredentialsHolder* credentials_holder, FileSizeUpdater* file_size_updater,
            AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_file_limiter,
            bool direct_io_requested, int32_t file_size_validation_mode, bool no_data_access,
            const PagecacheStoreFunction& pagecache_store_cb);
  // Does not run Close.
  ~PlainFile() override;
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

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
                const FileIoCallback& callback, bool deallocate, bool ignored,
                const std::optional<int64_t>& expected_truncate_epoch,
                uint64_t stream_id) override;
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;  // fatal
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;  // fatal
  void Truncate(int64_t new_size, int64_t truncate_epoch) override;
  void Sync(bool datasync) override;
  void Flush(bool report) override;
  void DeleteData() override;
  osd::StorageService* GetLockingOsdClient() override;
  FileSizeRecord GetFileSizeRecord() override;
  void UpdateFileSizeFromStorage() override;
  void Reconfigure(const pbrpc::openResponse& open_response) override;
  // The same for an answer that stays as it is while `shared_response` holds it: the file
  // keeps its storage descriptor from it instead of a copy unless it carries segment keys.
  void Reconfigure(const std::shared_ptr<const pbrpc::openResponse>& shared_response);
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
  bool IsErasureCoded() override { return has_coded_segments_.load(); }
  void ResetDeferredWriteback() override;
  const std::string& GetGlobalFileId() override { return global_file_id_; }
  bool SizeRepairedOnOpen() override;
  int64_t ValidateFileSize() override;
  void SetPrefetchHint(uint64_t hint) override;
  void Freeze() override;
  // Covers `range` only up to the end of the last segment or the logical size, whichever
  // lies further: past both there is no data, dirty or not.
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                              BlockMarker* block_marker) override;
  int64_t ReadDirty(const Range& range, ReadResultView* view,
                    BlockMarker* block_marker) override;
  bool IsExternalFile() override { return false; }
  std::string GetExternalUrl() override;            // PosixErrorException EIO
  void SetExternalLocationDetails(const std::string& url,
                                  int64_t expiration_ms) override;  // PosixErrorException EIO
  // Forgets the handle's streams of the rule-based detector; nothing for the classic one.
  void ReleaseHandleState(uint64_t handle_id) override;

  // ---- FileSizeSinkWithSource (from the segments; `source` is the segment start) ----
  // The file was modified now: the updater stamps the time and marks an update pending.
  bool MarkFileSizeDirty() override;
  void HandleNewDataStripeFileSizeRecord(int64_t source, const FileSizeRecord& record) override;
  void HandleNewCodingStripeFileSizeRecord(int64_t /*source*/,
                                           const FileSizeRecord& /*record*/) override {}

  // ---- The plain file's own operations ----
  // Keeps `record` when CompareFileSizeRecords orders it after the current one and gives its
  // size to the detector.
  virtual void AbsorbFileSizeRecord(const FileSizeRecord& record);
  // A segment's record: its allocated bytes are absorbed under the segment start, the record
  // with the file's totals is absorbed and handed to the updater with the modification time.
  virtual void HandleNewFileSizeRecord(int64_t segment_start, const FileSizeRecord& record);

  // Applies a layout; the caller holds `layout_lock_` exclusively.
  void Reconfigure(const pbrpc::FileLayout& layout);
  // The page-cache callback of a segment: object `object_no`'s `range` in file coordinates
  // to `pagecache_store_cb_`; nothing when the file has none (a Warning, once per process).
  void StoreInPagecache(int64_t segment_start, int64_t object_size, int64_t object_no,
                        const uint8_t* data, const Range& range);
  // The segment of `offset` from the table, else from the metadata service (creating it with
  // `allocate_segment`). Never both `allocate_segment` and `cache_absent_segments`.
  SegmentLookup GetAndFetchSegment(int64_t offset, bool allocate_segment,
                                   bool adopt_truncate_epoch, bool cache_absent_segments);
  // {next, containing} in the table; the caller holds `layout_lock_` (shared is enough).
  SegmentLookup FindSegment(int64_t offset) const;
  // The block-aligned range of an implicit lock over (offset, length).
  Range GetLockRange(int64_t offset, int64_t length);
  bool CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range& range);
  // Fills `size_in_bytes` and `truncate_epoch` of `file_size` from the metadata service.
  void GetFileSizeAndTruncateEpoch(pbrpc::OSDWriteResponse* file_size);
  // Raises the IO policy's reaction to a lost lock of the file; returns when none was lost.
  void EnforceLostLockPolicy();
  // Prefetches `range` for the classic detector; returns the segments' counts. For callers
  // that do not hold the detector's mutex (the detector's own callback goes through
  // StartPrefetchObjectFromDetector).
  int64_t StartPrefetchObject(const Range& range);
  void StartPrefetch(PrefetchOperation::Range range);
  // Moves the file between the write-pattern gauges when the detector's pattern changed.
  void UpdateWritePatternGauges();
  osd::StorageService* GetLockingOsdClient(int segment_index, int stripe_index);
  // Tells every segment that this open created the file.
  void SetFileHasJustBeenCreated();
  // The open-file entry coded segments built from now on report to (before Reconfigure).
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info);
  bool HasKeyManager() const { return key_manager_ != nullptr; }
  // The size check and repair of an open (layout_lock_ held exclusively).
  void InitializeFileSize(uint32_t open_flags, const pbrpc::openResponse& open_response,
                          bool may_retry_open, bool write_access);
  // Segments taken as `segment_length` long each: the end-of-file size and, per segment,
  // whether its truncate epoch differs from `expected_truncate_epoch`.
  void FindEofSegment(int64_t segment_length, int64_t expected_truncate_epoch,
                      int64_t* eof_size, std::vector<bool>* needs_repair);

  // ---- Observers for tests ----
  size_t segment_count();
  int64_t layout_version() const { return layout_version_.load(); }
  bool mixed_layout() const { return mixed_layout_.load(); }
  int32_t lost_lock_behavior() const { return lost_lock_behavior_.load(); }
  // Values the IO policy's enumeration cannot carry reach the policy check only this way.
  void set_lost_lock_behavior_for_testing(int32_t value) { lost_lock_behavior_.store(value); }
  int32_t write_sync_pattern();
  bool all_writes_synchronous() const { return all_writes_synchronous_.load(); }
  bool needs_flush() const { return needs_flush_.load(); }
  CacheConfiguration* cache_configuration() const { return cache_configuration_.get(); }
  // Exactly one of the two is set, for the file's whole life.
  PatternDetector* pattern_detector() const { return pattern_detector_.get(); }
  PatternDetectorNg* pattern_detector_ng() const { return pattern_detector_ng_.get(); }
  FileSizePollThrottle* file_size_poll_throttle() { return &file_size_poll_throttle_; }
  ReaderWriterMutex* layout_lock_for_testing() { return &layout_lock_; }
  // A copy of the retained storage descriptor (takes layout_lock_ shared).
  pbrpc::FileStorageDescriptor storage_descriptor_for_testing() {
    ReaderLock layout_lock(&layout_lock_);
    return *file_storage_descriptor_;
  }

 private:
  // Runs the open sequence; the caller holds `layout_lock_` exclusively.
  void Open(uint32_t open_flags, const pbrpc::openResponse& open_response, bool may_retry_open,
            bool skip_size_initialization, const std::shared_ptr<OpenFileInfo>& open_file_info);
  void ApplyArchiveRule(const pbrpc::openResponse& open_response);
  // `shared_response` is null or holds `open_response`.
  void Reconfigure(const pbrpc::openResponse& open_response,
                   const std::shared_ptr<const pbrpc::openResponse>& shared_response);
  // Reconfigure with an open answer, the part under `layout_lock_` (held exclusively).
  void ReconfigureLocked(const pbrpc::openResponse& open_response,
                         const std::shared_ptr<const pbrpc::openResponse>& shared_response);
  // The caller holds `layout_lock_`; `first_schema` is the first effective schema met.
  void ReconfigureSegment(const pbrpc::FileLayout& layout, int index, bool had_segments,
                          std::optional<pbrpc::DistributionSchema>* first_schema);
  // Wraps `base_segment` in its FileSegment and inserts it at `position`; the caller holds
  // `layout_lock_` exclusively.
  void AddSegment(std::unique_ptr<BaseSegment> base_segment, const pbrpc::Segment& segment,
                  size_t position, int64_t start, int64_t length, int64_t object_size,
                  int32_t block_size, bool had_segments);
  // The caller holds `allocated_bytes_lock_` exclusively.
  void AbsorbSegmentAllocatedBytes(int64_t segment_start, const FileSizeRecord& record);
  // The caller holds `allocated_bytes_lock_` (shared is enough).
  void MaybeUpdateFileSizeWithAllocatedBytes(FileSizeRecord* file_size);
  // The record of the segment holding the end of file (walk from the last segment back);
  // the caller holds `layout_lock_`.
  FileSizeRecord ComputeEndOfFileRecord();
  void PreopenPrefetch(std::function<void()> preopen_done);
  // The rule-based detector's pre-open prefetch of the first `prefetch_size_on_preopen` bytes.
  void PreopenPrefetchRuleBased();
  // Tells the detector the current file size; the caller holds `file_size_mutex_`.
  void SetDetectorFileSizeLocked(int64_t size);
  // StartPrefetchObject from inside the detector's prefetch callback (its mutex held): a
  // completion that arrives before the call returns is reported through the unlocked entry.
  int64_t StartPrefetchObjectFromDetector(const Range& range);
  // Adds a background task unless the file is closed; returns whether it was added.
  bool AddBackgroundTask(const char* name, std::function<void()> task);
  int64_t LogicalSize();
  // ReadDirty, dropping what it read when `discard` is set.
  int64_t ReadDirtyData(const Range& range, ReadResultView* view, BlockMarker* block_marker,
                        bool discard);

  pbrpc::MRCService* const mrc_service_client_;
  OsdClientFactory* const osd_client_factory_;
  CredentialsHolder* const credentials_holder_;
  FileSizeUpdater* const file_size_updater_;
  AdvisoryLockManager* const lock_manager_;
  DeleteFileLimiter* const delete_file_limiter_;

  std::string global_file_id_;                           // set by Reconfigure (open response)
  // Guarded by layout_lock_ (writer); never null. Part of the open answer or a copy without
  // segment keys.
  std::shared_ptr<const pbrpc::FileStorageDescriptor> file_storage_descriptor_ =
      UnownedDefaultInstance<pbrpc::FileStorageDescriptor>();
  std::atomic<int32_t> lost_lock_behavior_{2};
  const int32_t file_size_validation_mode_;
  std::unique_ptr<CacheConfiguration> cache_configuration_;

  ReaderWriterMutex io_lock_;

  // One detector, chosen by the feature flag "pattern_detector_ng" at construction.
  std::unique_ptr<PatternDetector> pattern_detector_;
  std::shared_ptr<PatternDetectorNg> pattern_detector_ng_;
  // What the first layout tells the detector, applied after `layout_lock_` is released.
  struct DetectorSettings {
    std::string file_name;
    int64_t object_size = 0;
    int64_t alignment_shift = 0;
  };
  std::optional<DetectorSettings> pending_detector_settings_;  // guarded by layout_lock_

  const int64_t created_realtime_ms_;
  FileSizePollThrottle file_size_poll_throttle_;

  Mutex background_mutex_;
  std::unique_ptr<TaskGroup> background_tasks_;  // on "segments_async"
  bool closed_ = false;                          // guarded by background_mutex_

  std::atomic<bool> all_writes_synchronous_{true};
  std::atomic<bool> needs_flush_{false};
  std::atomic<int32_t> implicit_locking_mode_{0};
  std::atomic<int32_t> fsync_behavior_{2};
  std::atomic<bool> prefetching_disabled_{false};

  ReaderWriterMutex layout_lock_;
  std::vector<std::unique_ptr<FileSegment>> segments_;  // guarded by layout_lock_
  // The segments' ranges, in step with segments_: lookups search them without following a
  // pointer per step. Guarded by layout_lock_.
  std::vector<Range> segment_ranges_;
  // Steady coarse ms of the last applied layout; none: never (the next miss asks the
  // metadata service).
  std::atomic<int64_t> layout_received_ms_{0};
  std::atomic<bool> layout_received_{false};

  std::atomic<int64_t> modification_time_ns_{0};

  Mutex file_size_mutex_;
  bool opened_for_write_ = false;       // guarded by file_size_mutex_
  bool size_repaired_on_open_ = false;  // guarded by file_size_mutex_
  FileSizeRecord file_size_record_;     // guarded by file_size_mutex_
  int32_t write_sync_pattern_ = 0;      // guarded by file_size_mutex_
  // The owner named by the open answer's stat: who may run the maintenance attributes.
  std::string file_owner_;              // guarded by file_size_mutex_

  ReaderWriterMutex allocated_bytes_lock_;
  // Guarded by allocated_bytes_lock_.
  std::unordered_map<int64_t, std::vector<pbrpc::AllocatedSizeRecord>> file_allocated_bytes_;

  std::atomic<int64_t> layout_version_{0};
  std::atomic<bool> has_coded_segments_{false};
  std::atomic<int32_t> ec_version_{0};
  // The file's entry in the open-file table; coded segments record their state texts there.
  std::shared_ptr<OpenFileInfo> open_file_info_;  // guarded by layout_lock_ (writer)
  std::atomic<bool> mixed_layout_{false};
  std::unique_ptr<FileKeyManager> key_manager_;
  // Replaced by a later open answer; segments built before still point at them. Guarded by
  // layout_lock_ (writer).
  std::vector<std::unique_ptr<FileKeyManager>> retired_key_managers_;
  std::vector<std::unique_ptr<CacheConfiguration>> retired_cache_configurations_;
  const bool direct_io_requested_;
  const bool no_data_access_;
  const PagecacheStoreFunction pagecache_store_cb_;
  std::atomic<int64_t> open_ctime_s_{0};
};

// What every file object of one file needs. FileInfo, FileSizeUpdater and the lock manager
// are null when the data of a deleted file is removed. Nothing is owned.
struct FileIOCreationContext {
  VolumeInterface* volume = nullptr;
  FileInfo* file_info = nullptr;
  pbrpc::MRCService* mrc_service = nullptr;
  OsdClientFactory* osd_client_factory = nullptr;
  CredentialsHolder* credentials_holder = nullptr;
  FileSizeUpdater* file_size_updater = nullptr;
  AdvisoryLockManager* lock_manager = nullptr;
  DeleteFileLimiter* delete_file_limiter = nullptr;
  std::function<void()> callback;
  int32_t no_data_access = 0;
};

// The file-size validation mode of an open that checks no size against storage.
inline constexpr int32_t kNoSizeCheckOnOpen = 2;

// A plain file with `open_response` applied (Reconfigure); its failures pass on, the file
// destroyed. `shared_response`, when set, holds `open_response` and keeps it unchanged.
std::unique_ptr<FileIO> CreatePlainFile(
    const FileIOCreationContext& context, const pbrpc::openResponse& open_response,
    bool direct_io_requested, int32_t file_size_validation_mode,
    const PagecacheStoreFunction& pagecache_store_cb,
    const std::shared_ptr<const pbrpc::openResponse>& shared_response = nullptr);

}  // namespace kelvane
