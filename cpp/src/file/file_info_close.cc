// FileInfo: flush (at once or deferred to a background write-back), the close of the file,
// and the small accessors and forwards the volume uses.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/kelvane_exception.h"
#include "base/time_units.h"
#include "file/file_info.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/volume_interface.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {


}  // namespace

void FileInfo::TruncateAtOSD(int64_t truncate_epoch, int64_t new_size) {
  const std::shared_ptr<FileIO> file_io = GetFileIO();
  KCHECK(file_io) << "in TruncateAtOSD of " << GetGlobalFileId();
  file_io->Truncate(new_size, truncate_epoch);
}

// ---- Flush ----

void FileInfo::Flush(bool wait) {
  const std::shared_ptr<FileIO> file_io = GetFileIO();
  // A file at an external location is read-only: there is nothing to write back, and its
  // FileIO refuses a flush.
  if (!file_io || file_io->IsExternalFile()) return;
  if (HasDeferredWriteback() && !deferred_writeback_failed_.load()) {
    // Raised before the registration: a write-back in flight reads it after clearing its
    // flag, so it either loops once more or this call schedules a new one.
    deferred_flushes_.fetch_add(1);
    volume_->MaybeScheduleAsyncFlush(shared_from_this(), file_io);
    // A write-back that failed meanwhile refused the registration: nobody would write.
    if (!deferred_writeback_failed_.load()) return;
  }
  deferred_flushes_.store(0);
  file_io->Flush(wait);
}

void FileInfo::FlushForClose() {
  // After a failed write-back nobody writes in the background any more: flush here so that
  // the close reports what still fails.
  if (deferred_writeback_in_flight_.load() && !deferred_writeback_failed_.load()) return;
  const std::shared_ptr<FileIO> file_io = GetFileIO();
  KCHECK(file_io) << "in FlushForClose of " << GetGlobalFileId();
  if (file_io->IsExternalFile()) return;
  deferred_flushes_.store(0);
  file_io->Flush(true);
}

void FileInfo::FlushBeforeForcedClose() {
  // In use means open handles, whatever else (tables, background work) holds the file.
  if (live_handles_.load() > 0) {
    KLOG_WARNING << "Flushing file " << GetGlobalFileId() << " now which is still in use, "
                 << "because the file is forcefully closed. "
                 << "The volume probably closes now.";
  }
  const std::shared_ptr<FileIO> file_io = GetFileIO();
  deferred_flushes_.store(0);
  if (file_io && !file_io->IsExternalFile()) file_io->Flush(false);
}

bool FileInfo::RegisterDeferredWritebackInFlight() {
  // A failed write-back keeps the flag set; the caller then flushes at once.
  if (deferred_writeback_failed_.load()) return false;
  return !deferred_writeback_in_flight_.exchange(true);
}

void FileInfo::AsyncFlush(std::shared_ptr<FileIO> file_io, int64_t bytes, int64_t key) {
  {
    MutexLock lock(&async_flush_mutex_);
    ++async_flushes_running_;
  }
  // Every way out drops the FileIO, counts this write-back out and then reports its end to
  // the volume; once counted out the file may be closed and freed, so only locals are used.
  struct End {
    std::shared_ptr<FileIO>* file_io;
    FileInfo* file_info;
    VolumeInterface* volume;
    int64_t bytes;
    int64_t key;
    ~End() {
      file_io->reset();
      {
        MutexLock lock(&file_info->async_flush_mutex_);
        if (--file_info->async_flushes_running_ == 0) file_info->async_flushes_done_.NotifyAll();
      }
      volume->AsyncFlushFinished(bytes, key);
    }
  } end{&file_io, this, volume_, bytes, key};

  while (true) {
    KCHECK_AS(deferred_writeback_in_flight_.load(), "deferred_writeback_in_flight_ == true")
        << " in AsyncFlush of " << GetGlobalFileId();
    GetFileIoMetrics().deferred_writeback.Increment();
    deferred_flushes_.exchange(0);
    if (!file_io) {
      deferred_writeback_in_flight_.store(false);
      return;
    }
    try {
      file_io->Flush(true);
    } catch (const std::exception& error) {
      // The flag stays set: no later write-back is registered, Flush and FlushForClose
      // write at once and report.
      KLOG_WARNING << "Failed to write back " << GetGlobalFileId() << ": " << error.what();
      deferred_writeback_failed_.store(true);
      return;
    }
    deferred_writeback_in_flight_.store(false);
    // Read after the clear: a flush raised before it is seen here, one raised after it
    // registers a write-back of its own.
    if (deferred_flushes_.load() == 0 || !RegisterDeferredWritebackInFlight()) return;
  }
}

// ---- Close ----

void FileInfo::CloseFileInfo() {
  TraceScope trace("FileInfo::CloseFileInfo::begin", "FileInfo::CloseFileInfo::end");
  trace.Checkpoint("Timers cancelled");
  closed_.store(true);
  // The flushes and unlocks below may meet an outdated capability: a closing file starts no
  // renewal, and one in flight ends before the file goes.
  credentials_->StopRenewals();

  // Unlocks that fail are dropped by the storage services when the locks expire.
  try {
    lock_manager_->ReleaseAllLocks(kRetryInteractive);
  } catch (const std::exception& error) {
    KLOG_DEBUG << "Releasing the locks of " << GetGlobalFileId() << " at close: " << error.what();
  }
  try {
    lock_manager_->LogRemainingLocks();
  } catch (const std::exception& error) {
    KLOG_DEBUG << "Listing the remaining locks of " << GetGlobalFileId() << ": " << error.what();
  }

  std::shared_ptr<FileIO> retained;
  {
    MutexLock lock(&mutex_);
    retained = std::move(retained_file_io_);
  }
  // Dropped outside mutex_: the last reference runs ReleaseFileIO, which takes it.
  retained.reset();

  // A background write-back may still hold the FileIO; its size report must get through
  // before the updater is blocked.
  {
    MutexLock lock(&async_flush_mutex_);
    while (async_flushes_running_ > 0) async_flushes_done_.Wait(&lock);
  }

  file_size_updater_->BlockUpdatesAndWait();

  {
    MutexLock lock(&file_io_mutex_);
    KCHECK(file_io_.use_count() <= 1) << "in CloseFileInfo of " << GetGlobalFileId();
    file_io_.reset();
  }
  trace.Checkpoint("Locks released");

  std::function<void()> on_close;
  {
    MutexLock lock(&mutex_);
    on_close = std::move(on_close_);
    on_close_ = nullptr;
  }
  // Run outside mutex_: the callback deletes the file's data through the volume.
  if (on_close) {
    try {
      on_close();
    } catch (const std::exception& error) {
      KLOG_INFO << "Failed to delete " << GetGlobalFileId() << " on close: " << error.what()
                << ". A cleanup task will remove the data";
    }
  }
}

void FileInfo::TryReleaseLocks() {
  try {
    lock_manager_->ReleaseAllLocks(kRetryOnlyRedirect);
  } catch (const KelvaneException& error) {
    KLOG_DEBUG << "Releasing the locks of " << GetGlobalFileId() << ": " << error.what();
  }
}

// ---- Sizes ----

void FileInfo::MaybeSendFileSizeUpdate() {
  const std::shared_ptr<FileIO> file_io = GetFileIO();
  if (!file_io || file_io->IsExternalFile() || file_io->IsErasureCoded()) return;
  file_size_updater_->SendUpdate(false, false);
}

void FileInfo::SetNewMtimeNs(int64_t mtime_ns) {
  const std::shared_ptr<FileIO> file_io = GetFileIO();
  if (file_io) file_io->SetModificationTime(mtime_ns);
}

// ---- Deferral ----

bool FileInfo::IsDeferredWritebackPendingOrFailed() const {
  return deferred_writeback_in_flight_.load() || deferred_writeback_failed_.load();
}

bool FileInfo::IsCloseDeferralExpired(int64_t default_seconds) const {
  if (deferred_writeback_failed_.load()) return true;
  if (deferred_writeback_in_flight_.load()) return false;
  const int64_t own_seconds = defer_close_s_.load();
  const int64_t limit_seconds = own_seconds > 0 ? own_seconds : default_seconds;
  const int64_t unused_ns = Clock::Get()->SteadyCoarseNow() - last_use_ns_.load();
  return unused_ns > SaturatingMultiply(limit_seconds, kNanosPerSecond);
}

// ---- Identity, paths and callbacks ----

std::string FileInfo::GetLinkPath() const {
  MutexLock lock(&state_mutex_);
  return link_path_;
}

void FileInfo::UpdateLinkPath(const std::string& old_path, const std::string& new_path) {
  MutexLock lock(&state_mutex_);
  // Another rename may have moved the file on already.
  if (link_path_ == old_path) link_path_ = new_path;
}

void FileInfo::ClearLinkPath() {
  MutexLock lock(&state_mutex_);
  link_path_.clear();
}

file_id_t FileInfo::GetParentId() const {
  MutexLock lock(&state_mutex_);
  return parent_id_;
}

std::string FileInfo::GetFileName() const {
  MutexLock lock(&state_mutex_);
  return file_name_;
}

void FileInfo::SetOnCloseCallback(std::function<void()> callback) {
  {
    MutexLock lock(&mutex_);
    on_close_.swap(callback);
  }
  // `callback` now holds the previous one; it is destroyed here, outside the lock.
}

// ---- Credentials ----

bool FileInfo::UpdateCredentialsFromOpenResponse(const pbrpc::openResponse& open_response) {
  return credentials_->AbsorbOpenResponse(open_response);
}

bool FileInfo::ResetCredentialsFromReopenResponse(const pbrpc::openResponse& open_response) {
  return credentials_->ResetCapabilityFromOpenResponse(open_response);
}

void FileInfo::MarkVolumeDeleted() { credentials_->MarkVolumeDeleted(); }

void FileInfo::UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                                 const pbrpc::FileLayout& layout, bool end_renewal) {
  credentials_->UpdateCredentials(capability, layout, end_renewal);
}

void FileInfo::EndCredentialsRenewal(bool end) {
  if (end) credentials_->RenewalFinished();
}

void FileInfo::SetCredentialsRenewalState(int32_t state) {
  // The state is a renewal error of the metadata service (0: none); one this client does not
  // know still blocks renewals.
  if (state != 0 && !pbrpc::RenewedCredentialsError_IsValid(state)) {
    KLOG_WARNING << "Unknown credentials renewal state " << state << " of " << GetGlobalFileId();
    state = pbrpc::INVALID_FILE_STATE;
  }
  credentials_->SetRenewalError(static_cast<pbrpc::RenewedCredentialsError>(state));
}

bool FileInfo::IsCredentialsRenewalBlocked() const {
  // The holder's reader takes its own lock.
  return credentials_->IsFileGone();
}

}  // namespace kelvane
