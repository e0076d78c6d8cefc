// VolumeHandle: background write-back of closed files on the "deferred_writeback" pool,
// bounded by the files and bytes in flight and by the age of the oldest one.
#include <exception>
#include <memory>
#include <utility>

#include "base/time_units.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "tasks/task_group.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_options.h"

namespace kelvane {

namespace {


}  // namespace

bool VolumeHandle::MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                                           std::shared_ptr<FileIO> file_io) {
  // The file's mark is atomic; taking it before `async_flush_mutex_` keeps that mutex a leaf
  // (the size below reads the file's FileIO under the file's own locks).
  if (!file_info->RegisterDeferredWritebackInFlight()) return false;
  int64_t bytes = 0;
  try {
    bytes = file_info->GetFileSize();
  } catch (const std::exception& error) {
    // Only the accounting is approximate then; the file is marked and must be written.
    KLOG_WARNING << "Reading the size of " << file_info->GetGlobalFileId()
                 << " for its background write-back failed: " << error.what();
  }
  const int64_t defer_limit_ms = file_info->GetDeferWritebackAfterCloseS() * 1000;

  VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  int64_t start = 0;
  {
    MutexLock lock(&async_flush_mutex_);
    while (true) {
      const int64_t now = Clock::Get()->GetSteadyCoarseMillis();
      const int64_t age = flush_start_times_.empty() ? 0 : now - *flush_start_times_.begin();
      if (defer_limit_ms >= age && files_in_flight_.load() < kAsyncFlushFileLimit.Get() &&
          bytes_in_flight_.load() < kAsyncFlushBytesLimit.Get()) {
        break;
      }
      metrics.current_blocked_waiting_for_writes_in_flight.IncrementBy(1);
      metrics.blocked_waiting_for_writes_in_flight.Increment();
      async_flush_done_.Wait(&lock);
      metrics.current_blocked_waiting_for_writes_in_flight.DecrementBy(1);
    }
    start = Clock::Get()->GetSteadyCoarseMillis();
    files_in_flight_.fetch_add(1);
    bytes_in_flight_.fetch_add(bytes);
    flush_start_times_.insert(start);
    metrics.backlog.Add((start - *flush_start_times_.begin()) * kNanosPerMilli, 1);
    metrics.files_in_flight.IncrementBy(1);
    metrics.bytes_in_flight.IncrementBy(bytes);
  }

  // Handed over outside the mutex: the pool's queue has a lock of its own. The task does not
  // touch the volume: the file reports the end itself (AsyncFlushFinished). Its reference to
  // the file goes last, after the write-back; releasing it may close the file on the pool
  // thread, which holds no lock of the volume there.
  async_flush_group_->Add(
      "FileInfo::AsyncFlush",
      [file_info = std::move(file_info), file_io = std::move(file_io), bytes, start]() mutable {
        std::shared_ptr<FileInfo> file = std::move(file_info);
        file->AsyncFlush(std::move(file_io), bytes, start);
        file.reset();
      });
  return true;
}

void VolumeHandle::AsyncFlushFinished(int64_t bytes, int64_t start_ms) {
  VolumeHandleMetrics& metrics = GetVolumeHandleMetrics();
  MutexLock lock(&async_flush_mutex_);
  files_in_flight_.fetch_sub(1);
  bytes_in_flight_.fetch_sub(bytes);
  const auto entry = flush_start_times_.find(start_ms);
  // Every finish matches a start of MaybeScheduleAsyncFlush; the file reports each once.
  KCHECK(entry != flush_start_times_.end()) << "no background write-back started at " << start_ms;
  flush_start_times_.erase(entry);
  metrics.files_in_flight.DecrementBy(1);
  metrics.bytes_in_flight.DecrementBy(bytes);
  async_flush_done_.NotifyAll();
}

int64_t VolumeHandle::GetOldestAsyncFlushAgeMs() {
  // The start times are a multiset: read under the leaf mutex, briefly.
  MutexLock lock(&async_flush_mutex_);
  if (flush_start_times_.empty()) return 0;
  return Clock::Get()->GetSteadyCoarseMillis() - *flush_start_times_.begin();
}

}  // namespace kelvane
