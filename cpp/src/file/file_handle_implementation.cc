/*
 * Takes the requests on one open file, checks them against the open's flags and passes them to the
 * file's FileIO, FileInfo or lock manager. Data calls first put the file's retry mode in force,
 * and reads and writes are also counted in the open-file record while they run. Closing flushes a
 * writable handle, empties file_io_ and file_info_ and then releases the state kept under
 * identity(). Those two pointers being null is what marks a handle as closed, so requests that use
 * them must come before Close. Release, Close and the destructor share one closing routine and
 * differ in how they pass on its errors.
 */
#include "file/file_handle_implementation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/time_units.h"
#include "cache/read_result.h"
#include "file/advisory_lock_manager.h"
#include "file/file_info.h"
#include "file/file_io.h"
#include "file/file_options.h"
#include "file/helper.h"
#include "file/volume_interface.h"
#include "threads/operation_readings.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace {

// Caps the zero buffer in Fallocate, so that a large range does not need memory of its own size.
constexpr int64_t kZeroChunkBytes = 8 * 1024 * 1024;

constexpr char kReadOnWriteOnly[] = "Trying to read on a write-only file handle.";
constexpr char kWriteOnReadOnly[] = "Trying to write on a read-only file handle.";
constexpr char kTruncateOnReadOnly[] = "Trying to truncate on a read-only file handle.";

bool HasFlag(uint32_t flags, pbrpc::SYSTEM_V_FCNTL flag) {
  return (flags & static_cast<uint32_t>(flag)) != 0;
}

// The file's retry mode for the scope; a file without one leaves the thread's state alone.
class FileRetryScope {
 public:
  explicit FileRetryScope(const FileInfo* file_info) {
    // The pointer is null when a handle that was closed already is closed again.
    const RpcRetryMode mode = file_info != nullptr ? file_info->GetRpcRetryMode() : kRetryUndefined;
    if (mode != kRetryUndefined) scope_.emplace(mode);
  }

 private:
  // Left empty for an undefined mode, so the end of the scope has nothing to undo.
  std::optional<ScopedRpcRetryMode> scope_;
};

// Counts a read or write in the open-file record from start to end, also when it throws.
// Inside an operation that offers its start reading, the record is stamped with it, and
// again at the end with a reading taken after the counts (a latency timer's end, else the
// clock's), so that an analysis visit that missed the counts still sees the record changed.
class CountedOperation {
 public:
  CountedOperation(OpenFileInfo* record, int64_t bytes) : record_(record) {
    if (record_ == nullptr) return;
    // Zero means that no start reading is offered; the record is then started and finished without
    // times from here.
    const int64_t offered_ns = operation_readings.offered_start_ns;
    if (offered_ns == 0) {
      record_->StartOperation(bytes);
      return;
    }
    record_->StartOperation(bytes, offered_ns / kNanosPerMilli);
    // Cleared so that an end reading left by an earlier operation is not taken for this one's.
    operation_readings.latest_end_ns = 0;
    // The destructor goes by this flag and not by offered_start_ns, so start and finish stay
    // paired even if that reading changes during the operation.
    stamp_at_end_ = true;
  }
  ~CountedOperation() {
    if (record_ == nullptr) return;
    if (!stamp_at_end_) {
      record_->FinishOperation();
      return;
    }
    // Still zero if nothing has set it since the constructor cleared it; the coarse clock then
    // supplies the time.
    const int64_t end_ns = operation_readings.latest_end_ns;
    record_->FinishOperation(end_ns != 0 ? end_ns / kNanosPerMilli
                                         : Clock::Get()->GetSteadyCoarseMillis());
  }
  // A copy would finish the same operation a second time in its destructor.
  CountedOperation(const CountedOperation&) = delete;
  CountedOperation& operator=(const CountedOperation&) = delete;

 private:
  OpenFileInfo* const record_;
  bool stamp_at_end_ = false;
};

}  // namespace

// Shares ownership of the file objects until the close. The lock manager comes as a plain pointer
// and is not deleted here, so it must stay valid for as long as lock calls are made.
FileHandleImplementation::FileHandleImplementation(
    uint32_t flags, std::shared_ptr<FileInfo> file_info, std::shared_ptr<FileIO> file_io,
    AdvisoryLockManager* lock_manager, const std::shared_ptr<OpenFileInfo>& open_file_info)
    : flags_(flags),
      file_info_(std::move(file_info)),
      file_io_(std::move(file_io)),
      lock_manager_(lock_manager),
      open_file_info_(open_file_info) {
  GetFileIoMetrics().current_file_handles.Increment();
}

FileHandleImplementation::~FileHandleImplementation() {
  // Both pointers are null after a finished close, which makes destroying a closed handle skip
  // this step.
  if (file_info_ != nullptr || file_io_ != nullptr) {
    // An exception that left a destructor would end the process, so other errors of the close are
    // logged here as well.
    try {
      // A failed flush was logged by the close; a destructor has nobody to tell.
      CloseAndReportFlush();
    } catch (...) {
      KLOG_ERROR << "Closing a file handle failed: " << CurrentExceptionText();
    }
  }
  // Pairs with the increment in the constructor. It follows the object's lifetime, so a handle
  // that is closed but not yet destroyed still counts.
  GetFileIoMetrics().current_file_handles.DecrementBy(1);
}

bool FileHandleImplementation::IsWritable() const {
  if (ignore_access_mode_) return true;
  // The low two bits hold the access mode: 0 is read-only, 1 write-only, 2 read-write. The value 3
  // is neither writable here nor readable in IsReadable.
  const uint32_t mode = flags_ & 3u;
  return mode == 1 || mode == 2;
}

bool FileHandleImplementation::IsReadable() const {
  // Bit 0 is clear for modes 0 and 2, the two that allow reading.
  return ignore_access_mode_ || (flags_ & 1u) == 0;
}

void FileHandleImplementation::CheckWritable(const char* message) const {
  if (!IsWritable()) throw PosixErrorException(EPERM, message);
}

void FileHandleImplementation::CheckWritableForLock(const char* what) const {
  // As fcntl(2) and flock-style share modes: a write lock needs an open for writing.
  if (!IsWritable()) {
    // EBADF is what fcntl(2) gives for a write lock on a descriptor not open for writing, whereas
    // CheckWritable answers EPERM.
    throw PosixErrorException(EBADF, std::string("Trying to ") + what +
                                         " on a file handle not open for writing.");
  }
}

bool FileHandleImplementation::IsDirect() const {
  return HasFlag(flags_, pbrpc::SYSTEM_V_FCNTL_H_O_DIRECT);
}

// ---- Data ----

int32_t FileHandleImplementation::Read(ReadResultView* view, const Range& range,
                                       const FileIoCallback& callback,
                                       BlockMarkerView* block_marker) {
  FileRetryScope retry(file_info_.get());
  if (!IsReadable()) throw PosixErrorException(EPERM, kReadOnWriteOnly);
  // Comes after the access check, so a refused read is not counted. The count takes the requested
  // size, which may be more than the bytes returned, and ends when FileIO returns or throws.
  CountedOperation counted(open_file_info_.get(), range.size());
  return file_io_->Read(view, range, IsDirect(), callback, identity(), block_marker);
}

int64_t FileHandleImplementation::Write(const char* data, const Range& range, bool sync,
                                        bool pass_through, const FileIoCallback& callback) {
  TraceScope trace("FileHandleImplementation::Write::begin",
                   "FileHandleImplementation::Write::end");
  FileRetryScope retry(file_info_.get());
  CheckWritable(kWriteOnReadOnly);
  CountedOperation counted(open_file_info_.get(), range.size());
  // identity() tells FileIO which handle is calling. The close passes it to ReleaseHandleState, so
  // both must use the same value.
  return file_io_->Write(data, range, sync || HasFlag(flags_, pbrpc::SYSTEM_V_FCNTL_H_O_SYNC),
                         IsDirect(), callback, /*deallocate=*/false, pass_through,
                         /*expected_truncate_epoch=*/std::nullopt, identity());
}

void FileHandleImplementation::Merge(const Range& range, int64_t expected_truncate_epoch) {
  TraceScope trace("FileHandleImplementation::Merge::begin",
                   "FileHandleImplementation::Merge::end");
  FileRetryScope retry(file_info_.get());
  CheckWritable(kWriteOnReadOnly);
  file_io_->Merge(range, expected_truncate_epoch);
}

void FileHandleImplementation::Fsync(bool datasync) {
  FileRetryScope retry(file_info_.get());
  // Returns quietly instead of raising EPERM, so syncing a read-only handle succeeds.
  if (!IsWritable()) return;
  file_io_->Sync(datasync);
  // A data-only sync ends here and leaves the cached attributes as they are.
  if (datasync) return;
  const pbrpc::IoPolicy policy = file_info_->GetEffectiveIoPolicy();
  // A policy that does not set the behavior counts as one that asks for dropping.
  const bool drop_cached_attributes =
      !policy.has_fsync_behavior() || policy.fsync_behavior() == pbrpc::ENABLE_ALWAYS ||
      policy.fsync_behavior() == pbrpc::AS_REQUESTED;
  // The next stat must ask the metadata service, which now knows the synced size.
  if (drop_cached_attributes && file_info_->volume() != nullptr) {
    // Must follow Sync: if dropped earlier, a stat in between could put the old size back into the
    // cache.
    file_info_->volume()->InvalidateCache(GetFileId());
  }
}

void FileHandleImplementation::Flush() {
  FileRetryScope retry(file_info_.get());
  if (!IsWritable()) return;
  file_info_->Flush(/*wait=*/true);
}

void FileHandleImplementation::Truncate(int64_t length, bool clear_special_capabilities) {
  FileRetryScope retry(file_info_.get());
  CheckWritable(kTruncateOnReadOnly);
  file_io_->Truncate(length, clear_special_capabilities);
}

void FileHandleImplementation::Fallocate(bool zero_range, int64_t offset, int64_t length,
                                         const FileIoCallback& callback) {
  FileRetryScope retry(file_info_.get());
  CheckWritable(kWriteOnReadOnly);
  // The arguments come from the caller's fallocate(2); the range must lie in the file.
  if (offset < 0 || length <= 0 || length > INT64_MAX - offset) {
    throw PosixErrorException(EINVAL, "Invalid range to allocate: offset " +
                                          std::to_string(offset) + ", length " +
                                          std::to_string(length));
  }
  const bool direct = IsDirect();
  if (zero_range) {
    try {
      // Null data together with deallocate asks the storage to zero the range itself, with no
      // bytes handed over.
      file_io_->Write(nullptr, Range(offset, length), /*sync=*/false, direct, callback,
                      /*deallocate=*/true, /*ignored=*/false, std::nullopt, identity());
      return;
    } catch (const ErrorResponseException& e) {
      // Just this one error type leads to writing zeros by hand; others go to the caller.
      if (e.error_type() != pbrpc::NOT_IMPLEMENTED) throw;
    }
    // The storage cannot allocate zeros: write them. The buffer lives until the last chunk's
    // completion, should the file complete any of them later.
    auto zeros = std::make_shared<std::vector<char>>(std::min(length, kZeroChunkBytes), 0);
    FileIoCallback chunk_callback;
    // An empty callback stays empty instead of being wrapped, since a wrapper would look like a
    // real callback to FileIO and then call an empty function.
    if (callback) {
      chunk_callback = [zeros, callback](int result) { callback(result); };
    }
    const auto chunk_size = static_cast<int64_t>(zeros->size());
    // If a chunk throws, the loop ends there and the chunks before it stay written.
    for (int64_t done = 0; done < length;) {
      const int64_t chunk = std::min(length - done, chunk_size);
      file_io_->Write(zeros->data(), Range(offset + done, chunk), /*sync=*/false, direct,
                      chunk_callback, /*deallocate=*/false, /*ignored=*/false, std::nullopt,
                      identity());
      done += chunk;
    }
    return;
  }
  // Only make the file cover the range: existing data is never changed.
  const int64_t last = offset + length - 1;
  ReadResultCollector probe(1, nullptr);
  // Asks FileIO directly and not through Read, so the probe also works on a write-only handle and
  // is not counted as a read.
  const int32_t found = file_io_->Read(probe.GetView(), Range(last, 1), direct,
                                       FileIoCallback(), identity(), nullptr);
  // A byte found at the last position means that the file reaches that far. Otherwise the single
  // zero written below extends it.
  if (found > 0) return;
  const char zero = 0;
  file_io_->Write(&zero, Range(last, 1), /*sync=*/false, direct, FileIoCallback(),
                  /*deallocate=*/false, /*ignored=*/false, std::nullopt, identity());
}

// ---- Locks ----

std::unique_ptr<osd::Lock> FileHandleImplementation::SetLock(uint64_t owner, int64_t offset,
                                                             int64_t length, bool exclusive,
                                                             bool wait) {
  FileRetryScope retry(file_info_.get());
  // Shared locks are not held to the access mode here.
  if (exclusive) CheckWritableForLock("set an exclusive lock");
  std::unique_ptr<osd::Lock> lock = lock_manager_->SetLock(owner, offset, length, exclusive, wait);
  // Data cached before the lock may have been changed by the previous holder.
  file_io_->OnLockAcquired();
  return lock;
}

osd::Lock FileHandleImplementation::TestLock(uint64_t owner, int64_t offset, int64_t length,
                                             bool exclusive) {
  FileRetryScope retry(file_info_.get());
  // Unlike SetLock, an exclusive test is not refused on a read-only handle.
  return lock_manager_->CheckLock(owner, offset, length, exclusive, /*shared_access=*/false,
                                  /*prevent_deletion=*/false, /*request_deletion=*/false,
                                  osd::Lock::POSIX);
}

void FileHandleImplementation::ReleaseLock(uint64_t owner, int64_t offset, int64_t length,
                                           bool exclusive) {
  FileRetryScope retry(file_info_.get());
  if (IsWritable()) {
    // The next holder must see what was written under the lock; a failed flush does not
    // keep the lock.
    try {
      // Must come before the release: once the lock is free, another owner could read the storage
      // before these writes reach it.
      file_io_->Flush(/*report=*/true);
    } catch (const KelvaneException& e) {
      KLOG_WARNING << "Flush before unlocking " << file_io_->GetGlobalFileId()
                   << " failed: " << e.what();
    }
  }
  lock_manager_->ReleaseLock(owner, offset, length, exclusive);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::SetShareModeLock(uint64_t owner,
                                                                      bool not_exclusive,
                                                                      bool shared_access,
                                                                      bool allow_deletion,
                                                                      bool request_write) {
  FileRetryScope retry(file_info_.get());
  // The two conditions are checked separately: a shared mode passes the first and still needs a
  // writable handle when it requests write access.
  if (!not_exclusive) CheckWritableForLock("set an exclusive share mode");
  if (request_write) CheckWritableForLock("request write access in a share mode");
  return lock_manager_->SetShareModeLock(owner, not_exclusive, shared_access, allow_deletion,
                                         request_write);
}

std::unique_ptr<osd::Lock> FileHandleImplementation::CheckShareModeLock(uint64_t owner) {
  FileRetryScope retry(file_info_.get());
  // A lock object is made on each call, so the answer lies in its contents and not in whether the
  // pointer is null.
  return std::make_unique<osd::Lock>(lock_manager_->CheckShareModeLock(owner));
}

void FileHandleImplementation::ReleaseLocksOfOwner(uint64_t owner) {
  // Touches neither file_io_ nor file_info_, so it does not depend on the handle still being open.
  lock_manager_->ReleaseLocksOfOwner(owner);
}

// ---- Lifecycle ----

void FileHandleImplementation::Release(std::string* path) {
  // The error is held back so that the path is copied and the handle deleted even when the close
  // fails; the caller must not use the handle again in either case.
  std::exception_ptr error;
  try {
    Close();
  } catch (...) {
    error = std::current_exception();
  }
  // Copied before the delete, since path_ goes away with the handle. After the delete just the
  // local error may be used.
  if (path != nullptr) *path = path_;
  delete this;
  if (error) std::rethrow_exception(error);
}

void FileHandleImplementation::Close() {
  // The exception is raised after the closing routine has finished, so a caller that catches it
  // has a closed handle and need not close again.
  if (std::exception_ptr flush_error = CloseAndReportFlush()) std::rethrow_exception(flush_error);
}

// Returns the flush error instead of throwing it, which lets Close raise it and the destructor
// drop it. The result is null when the flush succeeded or was not needed. A second call finds both
// pointers null, skips the flush and the release, and returns null.
std::exception_ptr FileHandleImplementation::CloseAndReportFlush() {
  FileRetryScope retry(file_info_.get());
  std::exception_ptr flush_error;
  if (file_io_ != nullptr && file_info_ != nullptr && IsWritable()) {
    try {
      file_info_->FlushForClose();
    } catch (const KelvaneException& e) {
      // As close(2) reports EIO: the close still finishes, the caller learns of the loss.
      KLOG_ERROR << "Flush on close of " << file_io_->GetGlobalFileId()
                 << " failed: " << e.what();
      flush_error = std::current_exception();
    }
  }
  // Whatever happens here, the handle lets go of the file.
  std::shared_ptr<FileIO> file_io = std::move(file_io_);
  std::shared_ptr<FileInfo> file_info = std::move(file_info_);
  if (file_io != nullptr) file_io->ReleaseHandleState(identity());
  // Lets go of FileIO before FileInfo; left to the end of the function, the locals would be
  // destroyed in the opposite order. Both go while the retry scope is still in force.
  file_io.reset();
  file_info.reset();
  return flush_error;
}

std::unique_ptr<FileHandle> FileHandleImplementation::Duplicate() {
  // Needs a handle that is still open, as file_info_ is null after the close.
  return file_info_->DuplicateFileHandle(*this);
}

// ---- Identity and state ----

std::string FileHandleImplementation::GetVolumeUuid() {
  const std::string& global_file_id = file_io_->GetGlobalFileId();
  // The volume part ends at the first colon: "vol:42" gives "vol". Without a colon, find returns
  // npos and the whole text is returned.
  return global_file_id.substr(0, global_file_id.find(':'));
}

file_id_t FileHandleImplementation::GetFileId() {
  return file_id_t(static_cast<int64_t>(ExtractFileIdFromGlobalFileId(file_io_->GetGlobalFileId())));
}

std::string FileHandleImplementation::GetGlobalFileId() { return file_io_->GetGlobalFileId(); }

pbrpc::OSDWriteResponse FileHandleImplementation::GetFileSizeAsWriteResponse() {
  return FileSizeRecordToWriteResponse(file_io_->GetFileSizeRecord());
}

bool FileHandleImplementation::GetClientXattr(const std::string& name, std::string* value) {
  return file_io_->GetClientXattr(name, value);
}

int32_t FileHandleImplementation::GetChangedObjects(int64_t* file_versions,
                                                    int64_t* base_versions,
                                                    int32_t versions_length, uint8_t* bitmap,
                                                    int32_t bitmap_length) {
  return file_io_->GetChangedObjects(file_versions, base_versions, versions_length, bitmap,
                                     bitmap_length);
}

int64_t FileHandleImplementation::GetObjectSize() { return file_io_->GetObjectSize(); }

int32_t FileHandleImplementation::GetNumberOfStorageFiles() {
  return file_io_->GetNumberOfStripes();
}

int64_t FileHandleImplementation::GetNumberOfAllocatedBytes() {
  return FileSizeRecordToWriteResponse(file_io_->GetFileSizeRecord()).allocated_size_in_bytes();
}

int64_t FileHandleImplementation::MaybePushFileSizeToMetadata() {
  return file_io_->ValidateFileSize();
}

bool FileHandleImplementation::SizeRepairedOnOpen() { return file_io_->SizeRepairedOnOpen(); }

// ---- Maintenance of erasure-coded files ----

void FileHandleImplementation::CatchUp(int64_t offset, std::vector<int32_t>* report) {
  // Unlike the data calls, the maintenance calls from here on set no retry mode and run under the
  // one the thread already has.
  CheckWritable(kWriteOnReadOnly);
  file_io_->CatchUp(offset, report);
}

void FileHandleImplementation::GetRebuildState(int64_t segment_start_offset,
                                               google::protobuf::Message* state) {
  file_io_->GetRebuildState(segment_start_offset, state);
}

void FileHandleImplementation::RebuildObject(int64_t offset, int64_t first, int64_t second) {
  // Checked first, so that a read-only handle is refused before any rebuild work starts.
  CheckWritable(kWriteOnReadOnly);
  file_io_->RebuildObject(offset, first, second);
}

void FileHandleImplementation::RebuildStripes(int64_t offset, int64_t stripes) {
  CheckWritable(kWriteOnReadOnly);
  file_io_->RebuildStripes(offset, stripes);
}

int64_t FileHandleImplementation::ConvertEcEncryption(int64_t offset) {
  CheckWritable(kWriteOnReadOnly);
  return file_io_->ConvertEcEncryption(offset);
}

void FileHandleImplementation::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  CheckWritable(kWriteOnReadOnly);
  file_io_->CheckConsistencyAndRepair(segment_start_offset);
}

// Fields that the record lacks stay unset in the response, so its reader can tell an unknown size
// or epoch from a zero.
pbrpc::OSDWriteResponse FileSizeRecordToWriteResponse(const FileSizeRecord& record) {
  pbrpc::OSDWriteResponse response;
  if (record.has_logical_size_in_bytes()) response.set_size_in_bytes(record.logical_size_in_bytes());
  if (record.has_truncate_epoch()) response.set_truncate_epoch(record.truncate_epoch());
  int64_t allocated = 0;
  // The record keeps several allocated sizes, and the response carries their sum: entries of 4096
  // and 8192 give 12288.
  for (const auto& entry : record.allocated_size_record()) {
    allocated += entry.allocated_size_in_bytes();
  }
  // A sum of zero leaves the field unset, so having no entries and having entries that add up to
  // zero look the same in the response.
  if (allocated > 0) response.set_allocated_size_in_bytes(allocated);
  return response;
}

}  // namespace kelvane
