// CodedSegment: the restore of a segment an interrupted writer left behind (rows rolled
// forward or back to one version, stripes truncated, one commit on every available stripe)
// and the repairability that maintenance operations ask for first.
#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/object_cache_io.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "io/file_stripe.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

// Brings a segment whose last writer stopped midway back to one version and hands the caller an
// exclusive lease on it. EnsureRepairableLocked takes the mutexes and calls EnsureRepairable,
// which gets the lease, lets the state holder decide between a restore and a plain size update,
// and throws if too many stripes are lost. The stripes' answers to the lease request flow into
// RestoreUnmutexed, indexed by stripe number. That method works in a fixed order: choose the size,
// repair rows, truncate stripes, commit, then pass the size on.
EcLeaseReference CodedSegment::EnsureRepairable() {
  WriteResponses answers(stripes_.size());
  EcLeaseReference lease = lease_holder_.TryAcquireFastLease(/*exclusive=*/true, &answers);
  lease.set_unlock_on_release(true);
  try {
    if (kEnableFixGracefulClosedOnOpen.Get()) FixUngracefullyClosedStripes();
    if (ec_state_holder_.NeedsRestore()) {
      RestoreUnmutexed(answers);
    } else {
      ApplyFileSizeUpdates(answers);
    }
  } catch (const PosixErrorException&) {
    // Passed on unchanged so that EnsureRepairableLocked still sees the errno, such as the EAGAIN
    // of GetLatestFileSize.
    throw;
  } catch (const KelvaneException& e) {
    throw EcErrorException(EIO, EcErrorException::INCOMPLETE_REPAIR,
                           "File " + file_name_ + " cannot be restored: " + e.what());
  }
  ec_state_holder_.ThrowIfTooManyLostStripes(/*for_write=*/true);
  KCHECK_AS(ec_state_holder_.IsInitialized(), "ec_state_holder_.IsInitialized()") << file_name_;
  return lease;
}

EcLeaseReference CodedSegment::EnsureRepairableLocked() {
  // The restore opens rows: flush_mutex_ comes first, as for every writer.
  MutexLock flush(&flush_mutex_);
  MutexLock segment(&segment_mutex_);
  ScopedRpcRetryMode interactive(kRetryInteractive);
  try {
    return EnsureRepairable();
  } catch (const PosixErrorException& e) {
    const int32_t error = e.posix_errno();
    // These two keep their errno, so a caller can tell a missing file or a transient failure from
    // a failed restore. Other errors become EPERM below.
    if (error == ENOENT || error == EAGAIN) throw;
    const std::string code = "(" + std::to_string(error) + ")";
    if (error == EIO) {
      throw EcErrorException(EPERM, EcErrorException::INCOMPLETE_REPAIR,
                             "Error during restore file " + file_name_ + ": " + e.what() + code);
    }
    throw EcErrorException(EPERM, EcErrorException::INCOMPLETE_REPAIR,
                           "Unexpected error for file " + file_name_ + ": " + e.what() + code);
  }
}

void CodedSegment::RestoreUnmutexed(const WriteResponses& answers) {
  TraceScope trace("CodedSegment::RestoreUnmutexed::begin", "CodedSegment::RestoreUnmutexed::end");
  KCHECK(answers.size() == stripes_.size()) << file_name_;
  ScopedRpcRetryMode interactive(kRetryInteractive);
  repair_in_progress_.store(true);
  // Runs on an exception too, so a restore that throws does not leave the flag set.
  ScopedCleanup done([this] { repair_in_progress_.store(false); });

  const SegmentFileSizeRecord latest = GetLatestFileSize();
  // The size the stripes are restored to: the metadata's, unless every healthy stripe that
  // answered reaches into a later block row (a writer extended them and never told it).
  const FileStripe* last_data_stripe = stripes_[static_cast<size_t>(data_blocks_ - 1)].get();
  // Starts at the longest length this stripe can have; the loop lowers it to the shortest healthy
  // answer.
  int64_t stripe_length = last_data_stripe->GetStripeSize(segment_max_length_);
  bool healthy_answer = false;
  for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) {
    if (!answers[static_cast<size_t>(s)].has_value() ||
        ec_state_holder_.GetStripeHealth(s) != StripeHealth::HEALTHY) {
      continue;
    }
    healthy_answer = true;
    const int64_t size = answers[static_cast<size_t>(s)]->size_in_bytes();
    // Counts whole blocks, so a partly written last block adds nothing: with a block_size_ of
    // 4096, an answer of 10000 counts as 8192.
    stripe_length = std::min(stripe_length, size - size % block_size_);
  }
  int64_t restore_size = latest.logical_size_in_bytes();
  if (healthy_answer) {
    const int64_t stripes_size = last_data_stripe->GetSegmentSize(stripe_length);
    const int64_t block_row_bytes = static_cast<int64_t>(data_blocks_) * block_size_;
    // The last byte decides the row, hence the minus one. With 3 data blocks of 4096 a block row
    // has 12288 bytes: a stripes_size of 24576 ends in row 1, a metadata size of 5000 lies in row
    // 0, so the restore goes to 24576.
    const int64_t stripes_row = stripes_size == 0 ? 0 : (stripes_size - 1) / block_row_bytes;
    if (stripes_row > restore_size / block_row_bytes) restore_size = stripes_size;
  }
  if (restore_size > GetFileSizeRecord().logical_size_in_bytes()) {
    // The stripes' caches must know the larger size before the rows are loaded.
    SegmentFileSizeRecord record = GetFileSizeRecord();
    record.set_logical_size_in_bytes(restore_size);
    record.set_truncate_epoch(latest.truncate_epoch());
    ApplyLatestFileSize(record);
  }

  const std::map<int64_t, RowRestorePlan> plan = ec_state_holder_.GetRestorePlan(restore_size);
  // Raised in the loop to the highest id a row was restored to, so the final commit is not below
  // an object's id.
  int64_t commit_id = ec_state_holder_.GetHighestObjectCommitId();
  const std::vector<FileStripe*> stripe_files = StripePointers();
  const std::string owner = lease_holder_.GetLockOwnerId();
  for (const auto& [row, entry] : plan) {
    // Nothing to repair in this row, or no commit id to bring it to.
    if (entry.stripes_to_repair.empty() || entry.object_commit_id == 0) continue;
    const std::vector<int32_t> all(entry.stripes_to_repair.begin(), entry.stripes_to_repair.end());
    std::vector<int32_t> available;
    for (int32_t s : all) {
      if (ec_state_holder_.IsStripeAvailable(s)) available.push_back(s);
    }
    CodingRowHolder holder = coding_row_manager_.GetOrCreateLockedCodingRowForRepair(
        row, AccessPattern::kSequential, owner);
    holder->RecoverRowForRestore(all, available, restore_size, entry.object_commit_id,
                                 stripe_files);
    commit_id = std::max(commit_id, entry.object_commit_id);
    holder.Release();
  }

  const int64_t epoch = latest.truncate_epoch();
  for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) {
    const std::optional<pbrpc::OSDWriteResponse>& answer = answers[static_cast<size_t>(s)];
    if (!answer.has_value()) continue;
    // A stripe that is too short but at the right epoch does not start the truncate. Once another
    // stripe does, TruncateStripesForRestore adjusts the short ones as well.
    if (stripes_[static_cast<size_t>(s)]->GetStripeSize(restore_size) >= answer->size_in_bytes() &&
        answer->truncate_epoch() == epoch) {
      continue;
    }
    // This is a row of objects, not of blocks as above: with 3 data blocks and objects of 131072
    // bytes, a size of 400000 gives 399999 / 393216 = row 1.
    const int64_t last_row =
        restore_size > 0 ? (restore_size - 1) / (static_cast<int64_t>(data_blocks_) * object_size_)
                         : 0;
    const int64_t object_commit_id = ec_state_holder_.GetMaxObjectCommitIdForRestore(last_row);
    if (object_commit_id <= 0) continue;
    // Truncates every answered stripe that differs: once is enough.
    TruncateStripesForRestore(restore_size, epoch, object_commit_id, answers);
    break;
  }

  // Asked for after the rows and truncates, which can change stripe states. The commit must then
  // succeed on the full set, as the required count is its size.
  const std::vector<int32_t> available = ec_state_holder_.GetAvailableStripes();
  const std::set<int32_t> to_commit(available.begin(), available.end());
  CommitStripes(to_commit, commit_id, static_cast<int32_t>(to_commit.size()),
                /*repair_overwrite=*/true, /*all_objects_restored=*/true);
  PropagateFileSizeRecord();
  if (file_size_updater_ != nullptr) file_size_updater_->MarkEcFileRestored();
  UpdateFileSizeUpdaterAfterCommit();
  GetErasureCodingMetrics().restored_segments.Increment();
}

}  // namespace kelvane
