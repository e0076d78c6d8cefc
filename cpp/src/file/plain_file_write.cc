// Writes and the write-pattern gauges.
#include "file/plain_file.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "io/wait_on_callbacks.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Splits one write at segment borders and hands each piece to the segment that holds it, tracking
// the file's write pattern on the way. Write first checks the quota and takes any implicit range
// lock, then holds io_lock_ shared while it picks the sync and direct modes, records the access
// and submits the pieces. With a callback, a shared collector joins the piece results; without
// one, the implicit lock may cover the call instead. The lock steps must come before io_lock_,
// because the post-lock handler takes that lock exclusively.
constexpr int32_t kImplicitLockingNone = 1;
constexpr int32_t kImplicitLockingIoNonBlocking = 4;
constexpr int32_t kImplicitLockingIoBlocking = 5;

// The implicit range lock of one write, released when the write ends, however it ends.
class ImplicitWriteLock {
 public:
  ImplicitWriteLock() = default;
  ~ImplicitWriteLock() {
    if (lock_ == nullptr) return;
    try {
      lock_manager_->Unlock(*lock_);
    } catch (const std::exception& e) {
      // The lock manager keeps renewing nothing it dropped; the write's outcome stands.
      KLOG_WARNING << "Releasing the implicit lock of a write failed: " << e.what();
    }
  }
  ImplicitWriteLock(const ImplicitWriteLock&) = delete;
  ImplicitWriteLock& operator=(const ImplicitWriteLock&) = delete;

  // Should SetImplicitLock throw, lock_ stays null and the destructor has nothing to release.
  void Acquire(AdvisoryLockManager* lock_manager, const Range& range, bool wait) {
    lock_manager_ = lock_manager;
    lock_ = lock_manager->SetImplicitLock(range.Begin(), range.size(), /*exclusive=*/true, wait);
  }
  bool held() const { return lock_ != nullptr; }

 private:
  AdvisoryLockManager* lock_manager_ = nullptr;
  std::unique_ptr<osd::Lock> lock_;
};

// In these modes a write past the known end is refused up front if the capability forbids
// extending; in other modes it goes on to the segments.
bool RetryModeRefusesQuota(RpcRetryMode mode) {
  return mode == kRetryForeverUnlessFull || mode == kRetryInteractive ||
         mode == kRetryOnlyRedirect;
}

}  // namespace

int64_t PlainFile::Write(const char* buf, const Range& range_in_file, bool sync, bool direct,
                         const FileIoCallback& callback, bool deallocate, bool /*ignored*/,
                         const std::optional<int64_t>& expected_truncate_epoch,
                         uint64_t stream_id) {
  KCHECK_AS(!no_data_access_, "!no_data_access_") << global_file_id_;
  KCHECK_AS(range_in_file.Begin() >= 0, "range_in_file.Begin() >= 0")
      << global_file_id_ << " " << range_in_file;
  KCHECK_AS(buf != nullptr || deallocate, "buf != nullptr || deallocate") << global_file_id_;

  TraceScope trace("FileIO::Write::begin", "FileIO::Write::end");
  FileIoMetrics& metrics = GetFileIoMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  metrics.write_size.Add(range_in_file.size(), 1);

  // Written as size > logical - begin: both are non-negative, so nothing overflows.
  if (RetryModeRefusesQuota(GetCurrentRpcRetryMode()) &&
      range_in_file.size() > LogicalSize() - range_in_file.Begin() &&
      credentials_holder_->GetAccessMode() == pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND) {
    // With a logical size of 100, a write of 20 bytes at 90 gives 20 > 10 and is refused, while 10
    // bytes at 90 give 10 > 10 and pass.
    throw PosixErrorException(EDQUOT, "Out of quota");
  }

  // Declared before the I/O lock so that the caller's callback, should the last piece
  // complete here, runs after our locks are gone.
  std::shared_ptr<WaitOnCallbacks<int64_t>> collector;
  ImplicitWriteLock implicit_lock;
  // A write with a callback takes no implicit lock: the lock ends with this call, and the pieces
  // may still be running then.
  if (!callback && lock_manager_ != nullptr) {
    const int32_t mode = implicit_locking_mode_.load();
    bool take = mode == kImplicitLockingIoNonBlocking || mode == kImplicitLockingIoBlocking;
    // Mode 1 locks just when the write touches a partially locked block; modes 4 and 5 lock
    // regardless of other locks, and the remaining modes do not lock here.
    if (mode == kImplicitLockingNone && range_in_file.size() > 0) {
      if (mixed_layout_.load()) {
        take = CheckIfFirstOrLastSegmentBlockPartiallyLocked(range_in_file);
      } else {
        int32_t block_size = 0;
        {
          // Held just long enough to copy the block size. OnLockAcquired below takes layout_lock_
          // exclusively, so it must be free again by then.
          ReaderLock layout_lock(&layout_lock_);
          block_size = file_storage_descriptor_->on_disk_format().block_size_bytes();
        }
        // A descriptor without a block size has no partial blocks to protect.
        take = block_size > 0 && lock_manager_->CheckIfBlockIsPartiallyLocked(
                                     range_in_file.Begin(), range_in_file.size(), block_size);
      }
    }
    if (take) {
      // Only mode 4 asks for the lock without waiting.
      const bool wait = mode == kImplicitLockingNone || mode == kImplicitLockingIoBlocking;
      implicit_lock.Acquire(lock_manager_,
                            GetLockRange(range_in_file.Begin(), range_in_file.size()), wait);
      // Must run before io_lock_ is taken below: UpdateEcState, called from here, acquires
      // io_lock_ exclusively and would wait for this thread's own shared hold.
      OnLockAcquired();
    }
  }

  {
    // Shared, so writes can overlap one another, while Sync, Truncate and Freeze take it
    // exclusively and cannot start in the middle of the piece loop.
    ReaderLock io_lock(&io_lock_);
    modification_time_ns_.store(Clock::Get()->GetRealtimeNanos());

    // A write not asked to be synchronous may still become so because of the pattern of earlier
    // writes; this one is recorded further down. Without the ng detector, pattern_detector_ must
    // be set.
    bool effective_sync = sync;
    if (!sync && pattern_detector_ng_ != nullptr) {
      effective_sync = pattern_detector_ng_->GetWriteSyncState() == WriteSyncState::kInterleaved;
    } else if (!sync) {
      effective_sync = pattern_detector_->GetWritePattern() == AccessPattern::kExpectingSequential;
    }
    // A held implicit lock forces direct I/O whatever the caller and the cache configuration say.
    direct = cache_configuration_->IsDirectIo(direct) || implicit_lock.held();
    needs_flush_.store(true);
    if (sync) {
      metrics.write_operations_sync.Increment();
    } else if (effective_sync) {
      metrics.write_operations_sync_effective.Increment();
    } else {
      metrics.write_operations.Increment();
      // Sync skips the segments while this flag is true, so it has to be cleared before the first
      // unsynchronized piece goes out. Sync sets it back under the exclusive io_lock_, so the two
      // stores cannot cross.
      all_writes_synchronous_.store(false);
    }

    // May block or throw. The collector does not exist yet, so a throw here reaches the caller
    // alone and the callback is not run.
    EnforceLostLockPolicy();

    if (callback) {
      collector = WaitOnCallbacks<int64_t>::Create([callback](std::vector<int64_t> values) {
        callback(static_cast<int>(CombineIoResults(values)));
      });
    }

    trace.Checkpoint("FileIO::Write write loop");
    // Recorded once for the whole write, not per piece, and the resulting pattern goes along with
    // each piece.
    const AccessPattern pattern =
        pattern_detector_ng_ != nullptr
            ? pattern_detector_ng_->RecordWriteOperation(stream_id, range_in_file.Begin(),
                                                         range_in_file.size(), direct)
            : pattern_detector_->RecordWrite(range_in_file.Begin(), range_in_file.size(), direct);

    // A failure after some pieces went out reaches the callback as an error, not as the
    // byte count of those pieces.
    try {
      // For 300 bytes at offset 100 with segments of 256 bytes, the first piece is min(300, 256 -
      // 100) = 156 bytes; the second starts at 256 and takes the remaining 144.
      int64_t done = 0;
      while (done < range_in_file.size()) {
        const int64_t offset = range_in_file.Begin() + done;
        const int64_t remaining = range_in_file.size() - done;
        const SegmentLookup lookup = GetAndFetchSegment(offset, !deallocate,
                                                        /*adopt_truncate_epoch=*/true,
                                                        /*cache_absent_segments=*/false);
        FileSegment* const segment = lookup.second;
        if (segment == nullptr) {
          if (!deallocate) {
            // The lookup allocates when writing: a missing segment is the metadata service's
            // fault.
            KLOG_ERROR << "No segment for offset " << offset << " of " << global_file_id_
                       << " after allocation";
            throw PosixErrorException(EIO, "No segment for offset " + std::to_string(offset) +
                                               " of " + global_file_id_);
          }
          // A hole: nothing to release up to the next segment.
          int64_t piece = remaining;
          // The first member is the next segment after the hole. At offset 1000 with 500 bytes
          // left and that segment at 1200, 200 bytes are skipped; with no later segment the rest
          // is skipped and the loop ends.
          if (lookup.first != nullptr) {
            piece = std::min(remaining, lookup.first->GetSegmentOffset() - offset);
          }
          done += piece;
          continue;
        }
        const Range& segment_range = segment->GetSegmentRange();
        const int64_t piece =
            std::min(remaining, segment_range.size() - (offset - segment_range.Begin()));
        IoCallback piece_callback;
        if (collector != nullptr) {
          // Each piece holds its own reference, so the collector outlives this call while pieces
          // are running.
          piece_callback = [collector](int64_t result) { collector->Add(result); };
        }
        segment->Write(Range(offset, piece), deallocate ? nullptr : buf + done, effective_sync,
                       direct, std::move(piece_callback), deallocate, expected_truncate_epoch,
                       pattern);
        done += piece;
      }
    } catch (...) {
      // The error goes both ways: into the collector for the callback and, rethrown, to the
      // caller.
      if (collector != nullptr) collector->Add(ErrorValueOf(std::current_exception()));
      throw;
    }

    file_size_updater_->Touch();
    if (!direct) UpdateWritePatternGauges();
  }
  // io_lock_ was released at the end of the block above; only now does this call give up its
  // reference to the collector.
  collector.reset();
  // The full size is returned even if pieces with a callback are still running, and skipped holes
  // count as written.
  return range_in_file.size();
}

void PlainFile::UpdateWritePatternGauges() {
  // Writers hold io_lock_ only shared and can arrive here together; the mutex keeps the
  // comparison, both gauge changes and the stored pattern one step.
  MutexLock lock(&file_size_mutex_);
  int32_t pattern = 0;
  if (pattern_detector_ng_ != nullptr) {
    // The enum's number is used as is, so its values 1 and 2 act like random and sequential below.
    // Renumbering the enum would change the gauges and the cache setting.
    pattern = static_cast<int32_t>(pattern_detector_ng_->GetWriteSyncState());
  } else {
    switch (pattern_detector_->GetWritePattern()) {
      case AccessPattern::kRandom:
        pattern = 1;
        break;
      case AccessPattern::kExpectingSequential:
        pattern = 2;
        break;
      default:
        pattern = 0;
        break;
    }
  }
  if (pattern == write_sync_pattern_) return;
  // The file moves from one gauge to another: from 0 to 2, gauge 0 drops by one and gauge 2 rises
  // by one.
  WritePatternGauge(write_sync_pattern_).DecrementBy(1);
  WritePatternGauge(pattern).IncrementBy(1);
  // Pattern 0 leaves the cache setting as the last 1 or 2 left it.
  if (pattern == 1) cache_configuration_->set_sync_write_pattern(false);
  if (pattern == 2) cache_configuration_->set_sync_write_pattern(true);
  write_sync_pattern_ = pattern;
}

}  // namespace kelvane
