// Whole-file operations over all segments: sync, size polls, the erasure-coding refresh, the
// post-lock refresh, freeze, delete, catch-up, and the IO policy's reaction to a lost lock.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/process_util.h"
#include "base/scoped_cleanup.h"
#include "base/string_util.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/latency_histogram_metric.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/logging.h"

// Process descriptors came with Linux 5.1 and 5.3; older C libraries lack the numbers.
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace kelvane {
namespace {

// Under LOST_LOCK_BLOCK_IO the lock is checked again this often; the interruption of the
// waiting operation is noticed within one slice.
constexpr int64_t kLostLockRecheckMs = 1000;
constexpr int64_t kLostLockInterruptSliceMs = 100;

// The kernel's short name of the process (not its command line, which may carry secrets);
// empty when unreadable.
std::string ReadProcessComm(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// SIGTERM to the application whose operation lost a lock. Only a process the kernel named
// (above 1, neither this process nor one of its group) is signalled, through a process
// descriptor so that a recycled pid is never hit.
void KillApplication(pid_t pid) {
  if (pid == GetPid()) return;
  if (pid <= 1) {
    KLOG_ERROR << "Could not kill process " << pid << ": " << ErrnoToString(EINVAL);
    return;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    KLOG_ERROR << "Could not kill process " << pid << ": " << ErrnoToString(errno);
    return;
  }
  ScopedCleanup close_pidfd([pidfd] { close(pidfd); });
  // Read while the descriptor pins the process: should it end meanwhile, the signal below
  // fails rather than reaching whoever got the pid next.
  const pid_t group = getpgid(pid);
  if (group < 0) {
    KLOG_ERROR << "Could not kill process " << pid << ": " << ErrnoToString(errno);
    return;
  }
  if (group == getpgrp()) {
    KLOG_ERROR << "Could not kill process " << pid
               << ": it belongs to the process group of this process";
    return;
  }
  const std::string comm = ReadProcessComm(pid);
  if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) {
    KLOG_ERROR << "Could not kill process " << pid << ": " << ErrnoToString(errno);
    return;
  }
  KLOG_WARNING << "Killed application " << comm << " (" << pid
               << ") due to a lost lock according to the IO policy";
}

}  // namespace

FileSizePollThrottle::FileSizePollThrottle(int64_t open_time_ms) : open_time_ms_(open_time_ms) {}

bool FileSizePollThrottle::ShouldPoll() {
  const int64_t now = Clock::Get()->GetRealtimeCoarseMillis();
  const int64_t previous = stat_count_.fetch_add(1);
  if (disabled_.load()) return false;
  if (last_poll_ms_.load() + kUpdateOpenFileSizeIntervalMs.Get() >= now) return false;
  if (kUpdateOpenFileSizeGraceMs.Get() >= now - open_time_ms_) return false;
  if (kUpdateOpenFileSizeAfterStats.Get() >= previous) return false;
  last_poll_ms_.exchange(now);
  return true;
}

void PlainFile::Sync(bool datasync) {
  LatencyHistogramMetric::ScopeTimer timer(&GetFileIoMetrics().sync_latency);
  WriterLock io_lock(&io_lock_);
  EnforceLostLockPolicy();
  if (pattern_detector_ != nullptr) pattern_detector_->RecordSync();
  if (pattern_detector_ng_ != nullptr) pattern_detector_ng_->RecordSyncOperation();
  if (!all_writes_synchronous_.load()) {
    ReaderLock layout_lock(&layout_lock_);
    TaskGroupWithException group(GetSegmentsExecutor(), GetCurrentOperationContext());
    for (const std::unique_ptr<FileSegment>& segment : segments_) {
      FileSegment* const target = segment.get();
      group.Add("FileSegment::Sync", [target] { target->Sync(); });
    }
    group.Join();
  }
  if (file_size_updater_ != nullptr) {
    const int32_t fsync_behavior = fsync_behavior_.load();
    // A data sync skips a new mtime alone, but never a size the service has not recorded:
    // the data just made durable would be unreachable after a crash.
    const bool report = fsync_behavior == pbrpc::ENABLE_ALWAYS ||
                        (fsync_behavior == pbrpc::AS_REQUESTED &&
                         (!datasync || file_size_updater_->HasUnreportedFileSizeRecord()));
    if (report) file_size_updater_->Flush(/*wait=*/true);
  }
  all_writes_synchronous_.store(true);
}

void PlainFile::UpdateFileSizeFromStorage() {
  if (!file_size_poll_throttle_.ShouldPoll()) return;
  FileIoMetrics& metrics = GetFileIoMetrics();
  metrics.poll_file_size.Increment();
  try {
    // Set before the group is made: its tasks take the creator's mode.
    ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
    ReaderLock layout_lock(&layout_lock_);
    if (segments_.size() == 1) {
      segments_.front()->UpdateFileSizeFromStorage();
    } else if (segments_.size() > 1) {
      TaskGroupWithException group(GetSegmentsExecutor(), GetCurrentOperationContext());
      for (const std::unique_ptr<FileSegment>& segment : segments_) {
        FileSegment* const target = segment.get();
        group.Add("FileSegment::UpdateFileSizeFromStorage",
                  [target] { target->UpdateFileSizeFromStorage(); });
      }
      group.Join();
    }
  } catch (...) {
    // A stat must not fail for a poll: the next allowed poll tries again.
    KLOG_INFO << "Could not poll file size of " << global_file_id_ << ". Will be retried";
    metrics.poll_file_size_failed.Increment();
  }
}

void PlainFile::UpdateEcState() {
  WriterLock io_lock(&io_lock_);
  WriterLock layout_lock(&layout_lock_);
  layout_received_.store(false);
  TaskGroupWithException group(GetSegmentsExecutor(), nullptr);
  for (const std::unique_ptr<FileSegment>& segment : segments_) {
    if (!segment->IsErasureCoded()) continue;
    FileSegment* const target = segment.get();
    group.Add("FileSegment::UpdateEcState", [target] { target->UpdateEcState(); });
  }
  group.Join();
}

void PlainFile::OnLockAcquired() {
  // Each step on its own: a failed flush must not leave stale cached data or an old coding
  // state behind the new lock.
  try {
    Flush(/*report=*/false);
  } catch (const std::exception& e) {
    KLOG_ERROR << "Error in post-lock handler (" << global_file_id_ << "):" << e.what();
  }
  try {
    ReaderLock layout_lock(&layout_lock_);
    for (const std::unique_ptr<FileSegment>& segment : segments_) segment->DropCachedObjects();
  } catch (const std::exception& e) {
    KLOG_ERROR << "Error in post-lock handler (" << global_file_id_ << "):" << e.what();
  }
  try {
    UpdateEcState();
  } catch (const std::exception& e) {
    KLOG_ERROR << "Error in post-lock handler (" << global_file_id_ << "):" << e.what();
  }
}

void PlainFile::Freeze() {
  WriterLock io_lock(&io_lock_);
  EnforceLostLockPolicy();
  ReaderLock layout_lock(&layout_lock_);
  for (const std::unique_ptr<FileSegment>& segment : segments_) segment->Freeze();
}

void PlainFile::DeleteData() {
  ReaderLock layout_lock(&layout_lock_);
  for (const std::unique_ptr<FileSegment>& segment : segments_) {
    segment->DeleteOnStorage(osd_client_factory_, delete_file_limiter_);
  }
}

void PlainFile::CatchUpAll() {
  ReaderLock layout_lock(&layout_lock_);
  for (const std::unique_ptr<FileSegment>& segment : segments_) {
    if (!segment->IsErasureCoded()) continue;
    const std::vector<int32_t> segment_offsets;
    segment->CatchUp(segment_offsets);
  }
}

void PlainFile::EnforceLostLockPolicy() {
  if (lock_manager_ == nullptr) return;
  while (lock_manager_->WaitUntilLocksValid()) {
    const int32_t behavior = lost_lock_behavior_.load();
    switch (behavior) {
      case pbrpc::LOST_LOCK_IO_ERROR:
        throw KelvaneException("Lost lock for file " + global_file_id_);
      case pbrpc::LOST_LOCK_BLOCK_IO: {
        // Blocks until the lock is valid again or the caller gives up; sleeps between the
        // checks instead of spinning on the lock manager.
        for (int64_t waited_ms = 0; waited_ms < kLostLockRecheckMs;
             waited_ms += kLostLockInterruptSliceMs) {
          if (IsCurrentOperationInterrupted()) {
            throw PosixErrorException(EINTR, "Operation interrupted " + global_file_id_);
          }
          SleepMillis(kLostLockInterruptSliceMs);
        }
        continue;
      }
      case pbrpc::LOST_LOCK_KILL_APPLICATION: {
        const OperationContext* const context = GetCurrentOperationContext();
        const int32_t pid = context == nullptr ? OperationContext::kNoPid : context->GetPidOrMax();
        if (pid == OperationContext::kNoPid) {
          KLOG_WARNING << "Cannot kill application because it is unknown";
        } else if (pid != -1) {
          KillApplication(pid);
        }
        throw KelvaneException("Lost lock for file " + global_file_id_);
      }
      default:
        throw KelvaneException("Unknown lost lock behavior: " + std::to_string(behavior));
    }
  }
}

}  // namespace kelvane
