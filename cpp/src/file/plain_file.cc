// The plain file's construction, destruction, close and small state operations. The open,
// layout, lookup, data, size, sync and maintenance paths live in the plain_file_*.cc files.
#include "file/plain_file.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_holder.h"
#include "file/advisory_lock_manager.h"
#include "file/file_info.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/pattern_detector_ng_config.h"
#include "io/file_key_manager.h"
#include "io/file_segment.h"
#include "tasks/task_group.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

// The thread count is read once, on the first call, so a later change of the option has no effect.
// The pool is never deleted: no destructor runs at process exit while a task could still be using
// it.
Executor* GetSegmentsExecutor() {
  // The option comes from the user: a count the pool would refuse still gives one thread.
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("segments", std::max(1, kThreadsSegments.Get()));
  return pool;
}

Executor* GetSegmentsAsyncExecutor() {
  // A pool of its own means background tasks cannot occupy the threads that callers of the
  // "segments" pool wait for.
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("segments_async", std::max(1, kThreadsSegmentsAsync.Get()));
  return pool;
}

// Builds a file without segments; Reconfigure brings the layout. The poll throttle is initialised
// from created_realtime_ms_, which works only because that member is declared before it in the
// class.
PlainFile::PlainFile(pbrpc::MRCService* mrc_service, OsdClientFactory* osd_client_factory,
                     CredentialsHolder* credentials_holder, FileSizeUpdater* file_size_updater,
                     AdvisoryLockManager* lock_manager, DeleteFileLimiter* delete_file_limiter,
                     bool direct_io_requested, int32_t file_size_validation_mode,
                     bool no_data_access, const PagecacheStoreFunction& pagecache_store_cb)
    : mrc_service_client_(mrc_service),
      osd_client_factory_(osd_client_factory),
      credentials_holder_(credentials_holder),
      file_size_updater_(file_size_updater),
      lock_manager_(lock_manager),
      delete_file_limiter_(delete_file_limiter),
      file_size_validation_mode_(file_size_validation_mode),
      created_realtime_ms_(Clock::Get()->GetRealtimeCoarseMillis()),
      file_size_poll_throttle_(created_realtime_ms_),
      background_tasks_(std::make_unique<TaskGroup>(GetSegmentsAsyncExecutor(), nullptr)),
      direct_io_requested_(direct_io_requested),
      no_data_access_(no_data_access),
      pagecache_store_cb_(pagecache_store_cb) {
  // The flag is read once per file: switching it later changes the detector of files built
  // afterwards, not of this one.
  if (kPatternDetectorNg.IsEnabled()) {
    pattern_detector_ng_ = std::make_shared<PatternDetectorNg>(GetPatternDetectorNgConfig());
  } else {
    pattern_detector_ = std::make_unique<PatternDetector>(
        3, kSequentialWindowConsiderFetchedEarlyMs.Get(),
        kSequentialWindowConsiderFetchedLateMs.Get(),
        // The detector calls this only from inside RecordRead, RecordWrite and
        // PrefetchFirstObjects, whose callers hold io_lock_ shared: taken again here, under the
        // detector's mutex, it would invert the order io_lock_ -> detector mutex, and a second
        // shared hold of one lock waits behind a queued writer.
        [this](const Range& range) -> int64_t { return StartPrefetchObjectFromDetector(range); },
        PatternDetector::WindowObserver());
  }
  // Comparing the two null tests with != demands exactly one detector: both set fails as well as
  // both null.
  KCHECK_AS((pattern_detector_ != nullptr) != (pattern_detector_ng_ != nullptr),
            "pattern_detector_ || pattern_detector_ng_");
  // The file starts among the undecided writers, and the destructor lowers the gauge of the
  // pattern held then, so a change of pattern must move the count too. Counting comes last because
  // a constructor that throws gets no destructor call to undo it.
  GetFileIoMetrics().current_open_file_io.Increment();
  GetFileIoMetrics().current_write_undecided.IncrementBy(1);
}

PlainFile::~PlainFile() {
  GetFileIoMetrics().current_open_file_io.DecrementBy(1);
  {
    MutexLock lock(&file_size_mutex_);
    // Lowers the gauge of the file's last pattern, which need not be the one raised at
    // construction.
    WritePatternGauge(write_sync_pattern_).DecrementBy(1);
  }
  // Background tasks hold `this`: none may outlive the file, closed or not.
  background_tasks_->Join();
  // With the tasks joined, the members can be released without their locks. Retired key managers
  // and cache configurations go only after this body, so they outlive the segments that may point
  // at them.
  key_manager_.reset();
  segments_.clear();
  background_tasks_.reset();
  pattern_detector_.reset();
  pattern_detector_ng_.reset();
  cache_configuration_.reset();
}

// Stops background work first, then closes the segments, then clears the keys, so that no
// background task meets a closing segment and closing still finds the keys. The mutex stays held
// during Join: a concurrent AddBackgroundTask waits and is then refused. A background task must
// therefore not add another one or call Close, or Join would wait for it forever.
void PlainFile::Close() {
  {
    MutexLock lock(&background_mutex_);
    closed_ = true;
    background_tasks_->Join();
  }
  {
    ReaderLock layout_lock(&layout_lock_);
    for (const std::unique_ptr<FileSegment>& segment : segments_) segment->Close();
  }
  if (key_manager_ != nullptr) key_manager_->ClearKeys();
}

// Test and Add share one hold of the mutex with Close, so a task is either joined by Close or
// refused. After false the task never runs, and the caller has to cope without it.
bool PlainFile::AddBackgroundTask(const char* name, std::function<void()> task) {
  MutexLock lock(&background_mutex_);
  if (closed_) return false;
  background_tasks_->Add(name, std::move(task));
  return true;
}

void PlainFile::Merge(const Range& /*range*/, int64_t /*expected_truncate_epoch*/) {
  KCHECK_AS(false, "false") << global_file_id_ << " opened without snapshot support!?";
}

void PlainFile::Truncate(int64_t /*new_size*/, bool /*clear_special_capabilities*/) {
  KCHECK_AS(false, "false") << "Not implemented";
}

// IsExternalFile() is false for this class, so callers that ask it first do not get here.
std::string PlainFile::GetExternalUrl() {
  throw PosixErrorException(EIO, "Operation is not implemented");
}

void PlainFile::SetExternalLocationDetails(const std::string& /*url*/,
                                           int64_t /*expiration_ms*/) {
  throw PosixErrorException(EIO, "Operation is not implemented");
}

// The classic detector keeps no per-handle state.
void PlainFile::ReleaseHandleState(uint64_t handle_id) {
  // The pointer needs no lock: it is set in the constructor and reset only in the destructor.
  if (pattern_detector_ng_ != nullptr) pattern_detector_ng_->RemoveStreamsOfUser(handle_id);
}

// With segments [0, 100), [100, 200) and [300, 400), offset 150 gives index 2: next is the one at
// 300, and 150 - 100 = 50 < 100 makes the second the containing one. Offset 250 also gives index
// 2, but 150 is not below 100, so it lies in a hole and containing is null. From 300 on next is
// null; an empty table gives two nulls.
PlainFile::SegmentLookup PlainFile::FindSegment(int64_t offset) const {
  // Segments are sorted and do not overlap: only the one before the next can hold the
  // offset. The test is offset - start < length so that an open-ended segment near INT64_MAX
  // does not overflow.
  const auto next = std::upper_bound(
      segment_ranges_.begin(), segment_ranges_.end(), offset,
      [](int64_t value, const Range& range) { return value < range.Begin(); });
  const auto index = static_cast<size_t>(next - segment_ranges_.begin());
  FileSegment* containing = nullptr;
  if (index > 0) {
    const Range& range = segment_ranges_[index - 1];
    if (offset - range.Begin() < range.size()) containing = segments_[index - 1].get();
  }
  return {index < segments_.size() ? segments_[index].get() : nullptr, containing};
}

size_t PlainFile::segment_count() {
  ReaderLock layout_lock(&layout_lock_);
  return segments_.size();
}

int32_t PlainFile::write_sync_pattern() {
  MutexLock lock(&file_size_mutex_);
  return write_sync_pattern_;
}

FileSizeRecord PlainFile::GetFileSizeRecord() {
  MutexLock lock(&file_size_mutex_);
  return file_size_record_;
}

int64_t PlainFile::LogicalSize() {
  MutexLock lock(&file_size_mutex_);
  return file_size_record_.logical_size_in_bytes();
}

bool PlainFile::SizeRepairedOnOpen() {
  MutexLock lock(&file_size_mutex_);
  return size_repaired_on_open_;
}

void PlainFile::AbsorbFileSizeRecord(const FileSizeRecord& record) {
  MutexLock lock(&file_size_mutex_);
  // An equal or older record is dropped, so a late report cannot take the size back.
  if (CompareFileSizeRecords(&record, &file_size_record_) > 0) {
    file_size_record_ = record;
    // Done under the same lock, so the detector receives sizes in the order in which they were
    // accepted.
    SetDetectorFileSizeLocked(record.logical_size_in_bytes());
  }
}

void PlainFile::SetDetectorFileSizeLocked(int64_t size) {
  if (pattern_detector_ != nullptr) pattern_detector_->SetFileSize(size);
  if (pattern_detector_ng_ != nullptr) pattern_detector_ng_->SetFileSize(size);
}

bool PlainFile::MarkFileSizeDirty() {
  if (file_size_updater_ != nullptr) file_size_updater_->Touch();
  return false;
}

// The call is virtual, so a subclass that overrides HandleNewFileSizeRecord also sees the records
// of data stripes.
void PlainFile::HandleNewDataStripeFileSizeRecord(int64_t source, const FileSizeRecord& record) {
  HandleNewFileSizeRecord(source, record);
}

int64_t PlainFile::SetModificationTime(int64_t time_ns) {
  // The exchange is one atomic step: of two concurrent callers, the later one gets the earlier
  // one's time as the previous value.
  const int64_t previous = modification_time_ns_.exchange(time_ns);
  if (file_size_updater_ != nullptr) file_size_updater_->SetNewMtimeNs(time_ns);
  return previous;
}

void PlainFile::SetPrefetchHint(uint64_t /*hint*/) {
  // Only the rule-based detector takes hints.
}

void PlainFile::ResetDeferredWriteback() {
  if (cache_configuration_ != nullptr) cache_configuration_->set_deferred_writeback_allowed(false);
}

// The first segment answers for all, which is why a mixed layout is refused. A file without
// segments gives 0, so check before dividing by the result.
int64_t PlainFile::GetObjectSize() {
  if (mixed_layout_.load()) {
    throw PosixErrorException(EOPNOTSUPP,
                              "GetObjectSize not supported on mixed file layout file " +
                                  global_file_id_);
  }
  ReaderLock layout_lock(&layout_lock_);
  if (segments_.empty()) return 0;
  return segments_.front()->GetObjectSize();
}

osd::StorageService* PlainFile::GetLockingOsdClient() { return GetLockingOsdClient(0, 0); }

osd::StorageService* PlainFile::GetLockingOsdClient(int segment_index, int stripe_index) {
  ReaderLock layout_lock(&layout_lock_);
  // An empty table fails even for index 0, since 0 > 0 is false: a layout must have been applied
  // first.
  KCHECK_AS(segment_index >= 0 && segments_.size() > static_cast<size_t>(segment_index),
            "segments_.size() > segment_index")
      << global_file_id_;
  return segments_[segment_index]->GetLockingOsdClientForStripe(stripe_index);
}

void PlainFile::SetFileHasJustBeenCreated() {
  ReaderLock layout_lock(&layout_lock_);
  // Call this after the first layout and before a second segment is added; any other count fails
  // the check.
  KCHECK(segments_.size() == 1) << global_file_id_;
  segments_.front()->SetFileHasJustBeenCreated();
}

void PlainFile::SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
  WriterLock layout_lock(&layout_lock_);
  open_file_info_ = std::move(open_file_info);
}

std::unique_ptr<FileIO> CreatePlainFile(
    const FileIOCreationContext& context, const pbrpc::openResponse& open_response,
    bool direct_io_requested, int32_t file_size_validation_mode,
    const PagecacheStoreFunction& pagecache_store_cb,
    const std::shared_ptr<const pbrpc::openResponse>& shared_response) {
  // Compares addresses, not contents: an equal copy is refused, because the file may go on using
  // the shared answer after this call.
  KCHECK(shared_response == nullptr || shared_response.get() == &open_response);
  auto file = std::make_unique<PlainFile>(
      context.mrc_service, context.osd_client_factory, context.credentials_holder,
      context.file_size_updater, context.lock_manager, context.delete_file_limiter,
      direct_io_requested, file_size_validation_mode, context.no_data_access != 0,
      pagecache_store_cb);
  // Has to come before Reconfigure, which builds the segments that take this entry.
  if (context.file_info != nullptr) file->SetOpenFileInfo(context.file_info->GetOpenFileInfo());
  if (shared_response != nullptr) {
    file->Reconfigure(shared_response);
  } else {
    file->Reconfigure(open_response);
  }
  return file;
}

}  // namespace kelvane
