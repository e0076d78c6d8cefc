// CodedSegment: truncation on storage. Every stripe is cut to its length for the new size under
// a new commit id; the row that the new end cuts gets its parity rewritten first (as if every
// byte after the end were zero), and the truncate waits and retries while too few stripes
// answer.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/object_cache_io.h"
#include "cache/read_result.h"
#include "ec/ec_back_off.h"
#include "ec/ec_operation.h"
#include "ec/ec_options.h"
#include "ec/ec_retry_loop.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Changes a segment's size on the devices and keeps parity, commit ids and the recorded size in
// agreement. Truncate flushes pending writes, gets a lease and then loops: rewrite parity around
// the new end, truncate the stripes in parallel, count the results, back off and repeat until
// enough have succeeded. One result per stripe is kept across attempts, so a finished stripe is
// not sent another truncate. Afterwards the remaining stripes are marked outdated, the state is
// committed and the size is passed on. truncate_mutex_ is held from the flush to the end, while
// flush_mutex_ and segment_mutex_ are taken in that order for short stretches.
std::string DelayText(float delay) {
  std::ostringstream text;
  text << delay;
  return text.str();
}

}  // namespace

// The first stripe answers for the file.
bool CodedSegment::IsFileEncrypted() const { return stripes_.at(0)->GetBaseFile()->IsEncrypted(); }

// Used by the parity rewrite between two tries, while its row is still locked.
void CodedSegment::UpdateEcStateHoldingRow() {
  // Whoever holds a row never takes segment_mutex_ (a restore holds it and waits for rows):
  // the state holder's own mutex orders the merge.
  std::unique_ptr<StripeStates> fresh = FetchStripeStates({});
  ec_state_holder_.Update(&fresh);
}

// Returns once data_blocks_ plus required_code_stripe_writes_ stripes are cut and the commit is
// done. If it gives up, the stripes already cut are marked outdated. The wait has no limit on
// attempts unless the retry mode is interactive.
void CodedSegment::Truncate(int64_t new_segment_size, int64_t truncate_epoch) {
  TraceScope trace("CodedSegment::TruncateOnStorage::begin", "CodedSegment::TruncateOnStorage::end");
  const bool encrypted = IsFileEncrypted();
  if (encrypted && !IsBlockLevelStriping()) {
    // Refused before any stripe changes.
    throw PosixErrorException(EOPNOTSUPP, "Encrypted EC object-level striping unsupported");
  }
  const int64_t old_size = GetFileSizeRecord().logical_size_in_bytes();
  // A segment recorded as empty has nothing to keep, so its stripes are cut to 0 even when it
  // grows: from 0 to 5000 gives an effective size of 0, and 5000 is recorded at the end.
  int64_t effective_size = old_size != 0 ? new_segment_size : 0;
  // Comes before the flush below, so that the row it writes is flushed with the rest.
  if (effective_size != 0) RewriteBlockRowBeforeTruncate(effective_size);

  MutexLock truncate(&truncate_mutex_);
  {
    CodingRowHolder none;
    // Released at the end of this block, because EnsureRepairableLocked takes the same mutex
    // further down.
    MutexLock flush(&flush_mutex_);
    FlushAndCommitUnmutexed(&flush, /*release_leases=*/false, &none);
  }
  const bool maintenance = GetCurrentRpcRetryMode() == kRetryMaintenance;
  std::optional<EcLeaseReference> lease;
  // Cutting to 0 needs no restore first, as no old content survives. A lease and a known state are
  // enough.
  if (effective_size == 0) {
    WriteResponses answers(stripes_.size());
    {
      MutexLock flush(&flush_mutex_);
      MutexLock segment(&segment_mutex_);
      if (maintenance) {
        lease.emplace(lease_holder_.TryAcquireFastLease(/*exclusive=*/true, &answers));
      } else {
        lease.emplace(lease_holder_.AcquireLease(/*exclusive=*/true, &answers).first);
      }
      if (!ec_state_holder_.IsInitialized()) UpdateEcStateUnmutexed();
      // A record of size 0 may be stale: stripes that answered with data keep it unless the
      // truncate itself asks for 0.
      bool stripes_hold_data = false;
      for (const std::optional<pbrpc::OSDWriteResponse>& answer : answers) {
        stripes_hold_data |= answer.has_value() && answer->size_in_bytes() > 0;
      }
      // The answers disprove the empty record, so the size is taken from them and the truncate
      // goes on with the size asked for.
      if (stripes_hold_data && new_segment_size > 0) {
        KLOG_WARNING << "Truncate of " << file_name_ << " found data on the stripes of a "
                     << "segment recorded empty; truncating to " << new_segment_size;
        ApplyFileSizeUpdates(answers);
        effective_size = new_segment_size;
      }
    }
    if (effective_size != 0) {
      // The rewrite runs through the ordinary Read and Write, so the lease is dropped first and
      // taken anew below.
      lease.reset();
      RewriteBlockRowBeforeTruncate(effective_size);
    }
  }
  // Now stripe contents matter: a parity rewrite needs stripes that agree on one version.
  if (effective_size != 0) lease.emplace(maintenance ? EnsureRepairableLocked() : EnsureWriteable());
  lease->set_unlock_on_release(true);
  // Read again, since getting the lease may have restored the segment to another size.
  const int64_t current_size = GetFileSizeRecord().logical_size_in_bytes();

  // One above both the committed id and the highest id on an object: with 7 and 9 it is 10. Chosen
  // once, so stripes cut in a later attempt match those cut in the first.
  const int64_t commit_id =
      std::max(ec_state_holder_.GetCurrentCommitId(), ec_state_holder_.GetHighestObjectCommitId()) + 1;
  const int32_t stripe_count = static_cast<int32_t>(stripes_.size());
  std::vector<int64_t> stripe_sizes;
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    stripe_sizes.push_back(stripe->GetStripeSize(effective_size));
  }
  std::vector<EcIOResponse> results(stripes_.size(), EcIOResponse::NONE);
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  float delay = kEcInitialRetryDelay.Get();
  int32_t attempts = 0;
  bool blocked = false;
  std::vector<int32_t> successful;
  for (;;) {
    if (effective_size != 0) {
      RewriteParitiesForTruncate(current_size, effective_size, encrypted, commit_id,
                                 truncate_epoch, stripe_sizes, &results);
    }
    {
      TaskGroup group(EcStripesExecutor(), GetCurrentOperationContext());
      for (int32_t s = 0; s < stripe_count; ++s) {
        const int64_t length = stripe_sizes[static_cast<size_t>(s)];
        // Encrypted parity stripes were written and truncated with their rewritten block.
        if (length != 0 && encrypted && s >= data_blocks_) continue;
        // With an effective size of 0, an outdated stripe can be cut as well, since nothing of its
        // old content remains.
        if (effective_size != 0 && !ec_state_holder_.IsStripeHealthyOrUnused(s)) {
          KLOG_INFO << "Truncate skipped unavailable or outdated stripe " << s << ", "
                    << file_name_ << " " << ec_state_holder_.ShortDebugString();
          results[static_cast<size_t>(s)] = EcIOResponse::STRIPE_OUTDATED;
          continue;
        }
        // Relies on the order of the enum: results from SUCCESS upwards are final, and lower ones
        // are sent again.
        if (static_cast<int32_t>(results[static_cast<size_t>(s)]) >=
            static_cast<int32_t>(EcIOResponse::SUCCESS)) {
          continue;
        }
        group.Add("CodedSegment::TruncateOnStorage",
                  [this, s, length, truncate_epoch, commit_id, result = &results[static_cast<size_t>(s)]] {
                    TruncateStripeOnStorage(s, length, truncate_epoch, commit_id,
                                            /*repair_overwrite=*/false, result);
                  });
      }
      group.Join();
    }
    successful.clear();
    // Sorts the results into final losses, successes and stripes worth another attempt. The state
    // holder learns of the losses now, so the next pass skips them.
    int32_t retryable = 0;
    for (int32_t s = 0; s < stripe_count; ++s) {
      switch (results[static_cast<size_t>(s)]) {
        case EcIOResponse::STRIPE_OUTDATED:
          ec_state_holder_.MarkOutdated(s);
          break;
        case EcIOResponse::STRIPE_LOST:
          ec_state_holder_.MarkLost(s);
          break;
        case EcIOResponse::SUCCESS:
          successful.push_back(s);
          break;
        case EcIOResponse::NONE:
        case EcIOResponse::FAILED:
          ++retryable;
          break;
        default:
          break;
      }
    }
    const int32_t successes = static_cast<int32_t>(successful.size());
    // Stops as soon as enough stripes are cut; the rest are dealt with after the loop and do not
    // hold up the caller.
    if (successes >= required) break;
    // A truncate that gives up has cut some stripes already: they no longer hold the version
    // the others hold, and must not serve it (the next writer's restore finishes the cut).
    auto give_up = [&](int32_t error_code, const std::string& text) {
      KLOG_ERROR << text;
      for (int32_t stripe : successful) ec_state_holder_.MarkOutdated(stripe);
      throw EcErrorException(EIO, static_cast<EcErrorException::EcErrorCode>(error_code), text);
    };
    // Even if the retryable stripes all succeeded, it would not be enough. With 4 required, 2
    // successes and 1 failure cannot get there, while 3 and 1 still can.
    if (successes + retryable < required) {
      give_up(EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
              "Cannot truncate " + file_name_ + " as too many stripes " +
                  "yield unrecoverable errors. Please try to reopen the file");
    }
    ++attempts;
    // The fourth pass without enough successes ends the attempt in interactive mode; other modes
    // keep waiting.
    if (attempts > 3 && GetCurrentRpcRetryMode() == kRetryInteractive) {
      give_up(EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
              "Cannot Truncate file " + file_name_ + " Not enough available data stripes: " +
                  ec_state_holder_.ShortDebugString() +
                  " Please make sure that all devices and services are available.");
    }
    KLOG_WARNING << "Truncate of " << file_name_ << " is blocked waiting "
                 << "for available devices. " << successes << " of the required " << required
                 << " stripes returned successful. " << ec_state_holder_.ShortDebugString()
                 << " Retry in " << DelayText(delay) << " seconds.";
    // Interruptible: a Java thread waiting for devices in forever mode can always be let go.
    try {
      // Returns the delay for the next round, so the value is carried from one attempt to the
      // next.
      delay = BackOff(file_name_, delay);
    } catch (const PosixErrorException&) {
      for (int32_t stripe : successful) ec_state_holder_.MarkOutdated(stripe);
      throw;
    }
    blocked = true;
  }

  for (int32_t s = 0; s < stripe_count; ++s) {
    if (results[static_cast<size_t>(s)] == EcIOResponse::SUCCESS) continue;
    // These stripes did not confirm the cut. Their cache follows the new size all the same, and
    // marking them outdated keeps their old version from counting.
    StripeCache(s)->TruncateInCacheLocked(stripe_sizes[static_cast<size_t>(s)], truncate_epoch);
    ec_state_holder_.MarkOutdated(s);
  }
  // Must precede the commit, so that the state committed already has the new lengths and commit id
  // of the successful stripes.
  ec_state_holder_.ReflectTruncate(commit_id, stripe_sizes, successful);
  {
    TraceScope commit_trace("CodedSegment::CommitEcState::begin", "CodedSegment::CommitEcState::end");
    MutexLock segment(&segment_mutex_);
    CommitEcStateUnmutexed(/*repair_overwrite=*/false, /*all_objects_restored=*/false);
  }
  // The size is the one asked for, also where the stripes were cut to 0 (an empty segment
  // grown reads zeros).
  SetSegmentFileSizeAndNotify(new_segment_size, truncate_epoch);
  {
    MutexLock segment(&segment_mutex_);
    UpdateFileSizeUpdaterAfterCommit();
  }
  if (blocked) KLOG_WARNING << "Truncate of " << file_name_ << " finished successfully";
}

// Finds where the new end falls and prepares the affected rows. Called on each pass of Truncate's
// loop, before the stripe truncates, with the lengths the stripes are going to have.
void CodedSegment::RewriteParitiesForTruncate(int64_t current_size, int64_t new_size,
                                              bool encrypted, int64_t commit_id,
                                              int64_t truncate_arg,
                                              const std::vector<int64_t>& stripe_sizes,
                                              std::vector<EcIOResponse>* responses) {
  const int64_t unit = chunk_size_;
  // With 3 data blocks and a chunk_size_ of 4096, a new size of 10000 has its last byte in chunk
  // 9999 / 4096 = 2, thus on stripe 2.
  const int32_t eof_stripe =
      new_size == 0 ? 0 : static_cast<int32_t>(((new_size - 1) / unit) % data_blocks_);
  const int64_t eof_stripe_size = stripe_sizes.at(static_cast<size_t>(eof_stripe));
  // An end exactly on an object border belongs to the object before it. With objects of 131072
  // bytes, a stripe of 262144 ends in row 1 with 131072 bytes used, and one of 140000 ends in row
  // 1 with 8928.
  const bool ends_on_object = eof_stripe_size > 0 && eof_stripe_size % object_size_ == 0;
  const int64_t eof_row = eof_stripe_size / object_size_ - (ends_on_object ? 1 : 0);
  const int64_t bytes_on_eof_stripe = ends_on_object ? object_size_ : eof_stripe_size % object_size_;
  const std::string owner = lease_holder_.GetLockOwnerId();

  // Data stripes after the eof stripe now end in the row before: that row's objects of the
  // other stripes move to the truncate's commit id as well, so that the row agrees.
  auto last_row = [this](int64_t size) { return size == 0 ? 0 : (size - 1) / object_size_; };
  // In row 0 there is no row before, and if the end lies on the last data stripe, no data stripe
  // comes after it.
  if (eof_row > 0 && eof_stripe < data_blocks_ - 1) {
    const int64_t parity_row = last_row(stripe_sizes.at(static_cast<size_t>(data_blocks_)));
    bool differs = false;
    // The parity stripe's last row is the yardstick; a stripe that ends in another row shows that
    // the rows would disagree.
    for (int64_t size : stripe_sizes) differs |= last_row(size) != parity_row;
    if (differs) {
      std::unordered_set<int32_t> stripes;
      for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) {
        // Takes the stripes that reach past that row. The data stripes after the end are left out,
        // as their own truncate ends there.
        if ((s <= eof_stripe || s >= data_blocks_) && ec_state_holder_.IsStripeHealthyOrUnused(s)) {
          stripes.insert(s);
        }
      }
      CodingRowHolder row = coding_row_manager_.GetOrCreateLockedCodingRow(
          eof_row - 1, /*limit_to_file_size=*/false, /*exclusive=*/false, AccessPattern::kRandom,
          std::nullopt, owner);
      row->WriteBackObjectCommitIds(stripes, commit_id);
      row.Release();
    }
  }
  // Plain parity stays valid if nothing is cut off or the end falls on a full row of chunks, such
  // as 24576 with 3 chunks of 4096. Encrypted files go on regardless, because Truncate leaves
  // their parity stripes to the rewrite.
  if (!encrypted &&
      (new_size >= current_size || new_size % (static_cast<int64_t>(data_blocks_) * unit) == 0)) {
    return;
  }
  if (IsBlockLevelStriping()) {
    RewriteParitiesForBlockLevelTruncate(eof_stripe, eof_row, bytes_on_eof_stripe, commit_id,
                                         encrypted, truncate_arg, responses);
  } else {
    RewriteObjectLevelParitiesForTruncate(new_size, current_size, eof_stripe, eof_row,
                                          bytes_on_eof_stripe, commit_id);
  }
}

// Keeps the row locked through the tries, so no other writer gets between the rewrite and the
// write-back. For an encrypted file the rewrite also fills the parity stripes' entries in
// responses.
void CodedSegment::RewriteParitiesForBlockLevelTruncate(int32_t eof_stripe, int64_t row,
                                                        int64_t bytes_on_eof_stripe,
                                                        int64_t commit_id, bool encrypted,
                                                        int64_t truncate_arg,
                                                        std::vector<EcIOResponse>* responses) {
  const std::string owner = lease_holder_.GetLockOwnerId();
  CodingRowHolder holder = coding_row_manager_.GetOrCreateLockedCodingRow(
      row, /*limit_to_file_size=*/false, /*exclusive=*/false, AccessPattern::kRandom,
      std::nullopt, owner);
  EcGenericOperation rewrite("Rewrite for truncate", [&] {
    const bool done =
        encrypted ? holder->RewriteParitiesForBlockLevelTruncate(
                        eof_stripe, bytes_on_eof_stripe, truncate_arg, commit_id,
                        /*flag=*/false, owner, responses)
                  : holder->RewriteParitiesForBlockLevelTruncate(eof_stripe, bytes_on_eof_stripe);
    if (done) return true;
    // A failed try may mean that stripes have changed state, so the next one starts from fresh
    // states.
    UpdateEcStateHoldingRow();
    return false;
  });
  EcRetryLoop(file_name_).Run(rewrite);
  // Nothing else writes a coded stripe's cache back: the plain parities go now.
  if (!encrypted) holder->WriteBackParitiesForTruncate(commit_id);
  holder.Release();
}

void CodedSegment::RewriteObjectLevelParitiesForTruncate(int64_t new_size, int64_t current_size,
                                                         int32_t eof_stripe, int64_t row,
                                                         int64_t bytes_on_eof_stripe,
                                                         int64_t commit_id) {
  CodingRowHolder holder = coding_row_manager_.GetOrCreateLockedCodingRow(
      row, /*limit_to_file_size=*/false, /*exclusive=*/false, AccessPattern::kRandom,
      std::nullopt, lease_holder_.GetLockOwnerId());
  // Parity is computed from the row's data, which must be in the cache first. The range is within
  // one object: a new size of 50000 loads 50000 bytes, a size beyond object_size_ loads the whole
  // object length.
  holder->LoadBlockRowsIfRequired(current_size, Range(0, std::min(new_size, object_size_)));
  holder->RewriteParitiesForObjectLevelTruncate(eof_stripe, bytes_on_eof_stripe);
  // Must follow the rewrite, and precede Release, which lets others at the row.
  holder->WriteBackParitiesForTruncate(commit_id);
  holder.Release();
}

// Reads the full block row in front of the one that the new end cuts and writes it back through
// the normal write path. Plain files, ends on a row border and ends within the first row need
// nothing.
void CodedSegment::RewriteBlockRowBeforeTruncate(int64_t new_size) {
  if (!IsFileEncrypted()) return;
  const int64_t block_row_bytes = static_cast<int64_t>(data_blocks_) * block_size_;
  if (new_size == 0 || new_size % block_row_bytes == 0) return;
  // With block rows of 12288 bytes, a new size of 30000 ends in row 2, so row 1 is chosen. It
  // starts at byte 12288, which is offset 12288 in object 0 if objects have 131072 bytes.
  const int64_t block_row = (new_size - 1) / block_row_bytes - 1;
  if (block_row < 0) return;
  const int64_t object_no = block_row * block_row_bytes / object_size_;
  const int64_t offset = block_row * block_row_bytes % object_size_;
  BufferView buffer = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(block_row_bytes);
  ReadResultCollector collector(block_row_bytes, buffer.data());
  const int64_t read = Read(object_no, Range(offset, block_row_bytes), collector.GetView(),
                            /*odirect=*/false, IoCallback(), AccessPattern::kSequential, nullptr);
  // After a short read the rest of the buffer holds no file data and is zeroed: if 4096 of 12288
  // bytes came back, the last 8192 are cleared.
  if (read < block_row_bytes) {
    buffer.ZeroRange(Range(std::max<int64_t>(0, read), block_row_bytes - std::max<int64_t>(0, read)));
  }
  // Not synced here; on Truncate's first call the flush that follows takes care of it.
  Write(object_no, Range(offset, block_row_bytes), reinterpret_cast<const char*>(buffer.data()),
        /*sync=*/false, /*odirect=*/false, IoCallback(), /*deallocate=*/false, std::nullopt,
        AccessPattern::kSequential);
}

}  // namespace kelvane
