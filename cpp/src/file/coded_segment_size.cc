// CodedSegment: the segment size derived from the stripes, fetched from the metadata service
// and repaired on the stripes.
#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/file_size_holder.h"
#include "file/coded_segment.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Keeps the segment's size record and the stripes' cached sizes in step. A size comes from the
// stripes' answers or, when a data stripe is unusable, from the metadata service; it is clipped to
// the segment and given to ApplyLatestFileSize, which spreads it over the stripe caches if the
// record accepts it. The truncate epoch travels with the size, and a healthy stripe that answers
// with an older epoch is demoted rather than believed. For a restore, the stripes are cut on the
// devices in parallel, and the record is set after the cuts have succeeded.
SegmentFileSizeRecord RecordFromWriteResponse(const pbrpc::OSDWriteResponse& response) {
  SegmentFileSizeRecord record;
  record.set_logical_size_in_bytes(response.size_in_bytes());
  record.set_truncate_epoch(response.truncate_epoch());
  // Without this field the record has no allocated entry, which is how GetLatestFileSize notices
  // that it must keep its own.
  if (response.has_allocated_size_in_bytes()) {
    auto* allocated = record.add_allocated_size_record();
    allocated->set_allocated_size_in_bytes(response.allocated_size_in_bytes());
    allocated->set_device_class(response.device_class());
  }
  return record;
}

// Shapes a computed stripe length like a device's answer, so the caches take it through the same
// call. No allocated size is set.
pbrpc::OSDWriteResponse StripeSizeResponse(int64_t stripe_length, int64_t epoch) {
  pbrpc::OSDWriteResponse response;
  response.set_size_in_bytes(stripe_length);
  response.set_truncate_epoch(epoch);
  return response;
}

}  // namespace

// Turns a file size into the part that falls in this segment. With an offset of 1000 and a maximum
// length of 500, a file of 1200 gives 200, one of 2000 gives 500, and one of 700 gives 0 instead
// of -300.
int64_t CodedSegment::ClipFileSize(int64_t file_size) const {
  // The length is limited to what fits above the offset, since offset plus maximum length could
  // overflow int64 for an open-ended last segment.
  const int64_t end = segment_offset_ + std::min(segment_max_length_,
                                                 std::numeric_limits<int64_t>::max() -
                                                     segment_offset_);
  return std::max<int64_t>(0, std::min(file_size, end) - segment_offset_);
}

// Works on a copy and lowers the size alone; the epoch and allocated bytes stay as the device sent
// them.
pbrpc::OSDWriteResponse CodedSegment::ClipStripeAnswer(int32_t stripe,
                                                       const pbrpc::OSDWriteResponse& answer) const {
  // A device may report more than the segment holds: the excess is not the segment's.
  pbrpc::OSDWriteResponse clipped = answer;
  const int64_t longest = stripes_[static_cast<size_t>(stripe)]->GetStripeSize(segment_max_length_);
  if (clipped.size_in_bytes() > longest) clipped.set_size_in_bytes(longest);
  return clipped;
}

// Changes the state holder, not the stripe's cached size. In ApplyFileSizeUpdates the later loop
// over unhealthy stripes deals with the cache.
void CodedSegment::DemoteStripeWithOutdatedTruncateEpoch(int32_t stripe, int64_t epoch,
                                                         int64_t expected) {
  KLOG_ERROR << "Stripe " << stripe << " of file " << file_name_
             << " has outdated truncate epoch " << epoch << " (expected: " << expected << "). "
             << "Marked as empty and outdated. Scrub/Catchup required.";
  ec_state_holder_.MarkResetForRebuild(stripe);
}

// Sets a size the caller already knows, without asking a device or the metadata service. Takes
// segment_mutex_ itself.
void CodedSegment::InitializeFileSize(int64_t segment_size, int64_t truncate_epoch, bool,
                                      bool* wrong_size_found, bool* second_flag) {
  TraceScope trace("CodedSegment::InitializeFileSize::begin",
                   "CodedSegment::InitializeFileSize::end");
  MutexLock lock(&segment_mutex_);
  const int64_t size = std::clamp<int64_t>(segment_size, 0, segment_max_length_);
  // The caches are fed here directly because ApplyLatestFileSize returns early, without touching
  // them, when the record does not accept the new values.
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    stripe->GetObjectCacheIO()->AbsorbWriteResponse(
        StripeSizeResponse(stripe->GetStripeSize(size), truncate_epoch));
  }
  SegmentFileSizeRecord record = GetFileSizeRecord();
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(truncate_epoch);
  ApplyLatestFileSize(record);
  NotifyLocalFileSizeListener();
  if (wrong_size_found != nullptr) *wrong_size_found = false;
  if (second_flag != nullptr) *second_flag = false;
}

// Returns the newer of the metadata service's record and the segment's own, and stores neither:
// callers apply the result. On a tie the own record wins.
SegmentFileSizeRecord CodedSegment::GetLatestFileSize() {
  KCHECK_AS(static_cast<bool>(file_size_retriever_), "file_size_retriever_") << file_name_;
  pbrpc::OSDWriteResponse response;
  try {
    file_size_retriever_(&response);
  } catch (const PosixErrorException& e) {
    GetErasureCodingMetrics().error_on_getfile_size.Increment();
    KLOG_ERROR << "Cannot retrieve file size of " << file_name_
               << " from metadata service: " << e.what();
    throw;
  } catch (const KelvaneException& e) {
    // EAGAIN marks the failure as worth another try, and EnsureRepairableLocked lets it through
    // unchanged.
    throw PosixErrorException(EAGAIN, "Cannot get file size of " + file_name_ +
                                          " due to transient error: " + e.what());
  }
  // The service knows the file's size, while the records here are relative to the segment.
  response.set_size_in_bytes(ClipFileSize(response.size_in_bytes()));
  SegmentFileSizeRecord latest = RecordFromWriteResponse(response);
  const SegmentFileSizeRecord own = GetFileSizeRecord();
  if (CompareFileSizeRecords(&latest, &own) != 1) return own;
  // The service may leave out allocated sizes; the known ones must not be lost just because its
  // size is newer.
  if (latest.allocated_size_record_size() == 0) {
    *latest.mutable_allocated_size_record() = own.allocated_size_record();
  }
  return latest;
}

// Does nothing if the record refuses the values, so an older size cannot reach the stripe caches
// by this way. Otherwise each cache gets its stripe's share of the size.
void CodedSegment::ApplyLatestFileSize(const SegmentFileSizeRecord& record) {
  if (!MaybeSetFileSizeRecord(record)) return;
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    stripe->GetObjectCacheIO()->AbsorbWriteResponse(StripeSizeResponse(
        stripe->GetStripeSize(record.logical_size_in_bytes()), record.truncate_epoch()));
  }
}

// Expects one slot per stripe, empty where no answer came, and an initialized state holder.
// Truncate and EnsureRepairableLocked reach it with segment_mutex_ held.
void CodedSegment::ApplyFileSizeUpdates(const WriteResponses& responses) {
  KCHECK_AS(responses.size() == stripes_.size(), "file_size_updates.size() == stripes_.size()")
      << file_name_;
  KCHECK_AS(ec_state_holder_.IsInitialized(), "ec_state_holder_.IsInitialized()") << file_name_;
  const int32_t stripe_count = static_cast<int32_t>(stripes_.size());

  for (int32_t s = 0; s < stripe_count; ++s) {
    if (!responses[s].has_value() || !ec_state_holder_.IsStripeHealthyOrUnused(s)) continue;
    ApplyAllocatedBytesLocked(s, RecordFromWriteResponse(*responses[s]));
  }

  if (ec_state_holder_.HasUnusableDataStripe()) {
    // The data stripes cannot tell the size: ask the metadata service, once per lease.
    const int64_t acquired = lease_holder_.GetLeaseAcquiredTimeMs();
    // The lease's acquire time serves as its identity: a second call under the same lease finds
    // the same time and skips the request. A stored 0 means that there is no lease to compare with
    // yet.
    if (size_lease_acquired_time_ms_ == 0 || size_lease_acquired_time_ms_ != acquired) {
      size_lease_acquired_time_ms_ = acquired;
      ApplyLatestFileSize(GetLatestFileSize());
    }
  } else {
    // Collected before the loops below, because demoting a stripe changes the health they would
    // otherwise be reading.
    std::vector<int32_t> healthy;
    for (int32_t s = 0; s < stripe_count; ++s) {
      if (ec_state_holder_.GetStripeHealth(s) == StripeHealth::HEALTHY) healthy.push_back(s);
    }
    int64_t epoch = 0;
    // Parity stripes count for the epoch too, although the size below comes from data stripes.
    // With epochs 7, 7 and 6 the result is 7, the third stripe is left out of the size and is then
    // demoted.
    for (int32_t s : healthy) {
      if (responses[s].has_value()) epoch = std::max(epoch, responses[s]->truncate_epoch());
    }
    // Only stripes at the newest epoch tell the size: a lagging one shows an old size.
    int64_t size = 0;
    for (int32_t s : healthy) {
      if (s >= data_blocks_ || !responses[s].has_value() ||
          responses[s]->truncate_epoch() != epoch) {
        continue;
      }
      // Each data stripe's length implies a segment size; the stripe that holds the end of the
      // data gives the largest.
      size = std::max(size, stripes_[s]->GetSegmentSize(ClipStripeAnswer(s, *responses[s])
                                                             .size_in_bytes()));
    }
    for (int32_t s : healthy) {
      if (!responses[s].has_value()) continue;
      if (responses[s]->truncate_epoch() == epoch) {
        StripeCache(s)->AbsorbWriteResponse(ClipStripeAnswer(s, *responses[s]));
        ApplyAllocatedBytesLocked(s, RecordFromWriteResponse(*responses[s]));
      } else {
        DemoteStripeWithOutdatedTruncateEpoch(s, responses[s]->truncate_epoch(), epoch);
      }
    }
    // Includes the stripes demoted just above. They are handed an empty answer, with size and
    // epoch 0, in place of the one they sent.
    for (int32_t s = 0; s < stripe_count; ++s) {
      if (ec_state_holder_.GetStripeHealth(s) != StripeHealth::HEALTHY) {
        StripeCache(s)->AbsorbWriteResponse(pbrpc::OSDWriteResponse());
      }
    }
    // Starts from the current record so that its other fields survive.
    SegmentFileSizeRecord record = GetFileSizeRecord();
    record.set_logical_size_in_bytes(size);
    record.set_truncate_epoch(epoch);
    ApplyLatestFileSize(record);
  }
  NotifyLocalFileSizeListener();
}

// Cuts or extends each answered stripe to its length for size, at the given epoch. A single stripe
// that fails ends the restore with an exception before the size record is touched.
void CodedSegment::TruncateStripesForRestore(int64_t size, int64_t epoch, int64_t commit_id,
                                             const WriteResponses& responses) {
  CacheConfiguration* config = stripes_.at(0)->GetBaseFile()->config();
  if (config != nullptr && config->has_file_key()) {
    throw PosixErrorException(EPERM, "Restore of encrypted EC files not fully supported yet");
  }
  const int32_t stripe_count = static_cast<int32_t>(stripes_.size());
  KCHECK(responses.size() == stripes_.size()) << file_name_;
  // A stripe that did not answer stays at NONE, which the check after the join accepts.
  std::vector<EcIOResponse> results(stripes_.size(), EcIOResponse::NONE);
  {
    ScopedRpcRetryMode retry_mode(kRetryInteractive);
    TaskGroup group(EcStripesExecutor(), GetCurrentOperationContext());
    for (int32_t s = 0; s < stripe_count; ++s) {
      if (!responses[s].has_value()) continue;
      const int64_t length = stripes_[s]->GetStripeSize(size);
      // Both must match. A stripe of the right length at an older epoch is still sent the
      // truncate, as it would otherwise be demoted later.
      if (responses[s]->size_in_bytes() == length && responses[s]->truncate_epoch() == epoch) {
        results[s] = EcIOResponse::SUCCESS;
        continue;
      }
      // The task writes through a pointer into results and uses this frame's slot for its stripe
      // alone, so the frame must outlive the join.
      group.Add("CodedSegment::TruncateOnStorage", [this, s, length, epoch, commit_id,
                                                    result = &results[s]] {
        TruncateStripeOnStorage(s, length, epoch, commit_id, true, result);
        // Only a truncate that happened changes the stripe's state: a failed one must not
        // make a lost stripe healthy.
        // The caller holds segment_mutex_: the state holder's own lock is enough here.
        if (*result != EcIOResponse::SUCCESS) return;
        // ReflectTruncate takes a length for each stripe; the zeros are placeholders, and the list
        // {s} names the one stripe meant.
        std::vector<int64_t> lengths(stripes_.size(), 0);
        lengths[static_cast<size_t>(s)] = length;
        ec_state_holder_.ReflectTruncate(commit_id, lengths, {s});
      });
    }
    group.Join();
  }
  for (int32_t s = 0; s < stripe_count; ++s) {
    if (results[s] == EcIOResponse::NONE || results[s] == EcIOResponse::SUCCESS) continue;
    const std::string condition =
        "responses[stripe_no] == EcIOResponse::NONE || responses[stripe_no] == "
        "EcIOResponse::SUCCESS";
    const std::string message = "Cannot truncate stripe " + std::to_string(s) + " on file " +
                                file_name_ + " which was detected and expected to be available: " +
                                ec_state_holder_.ShortDebugString();
    KLOG_ERROR << "Throwing as " << condition << " has failed: " << message;
    // Not a POSIX error, so EnsureRepairable reports it as an incomplete repair.
    throw KelvaneException(condition + " has failed: " + message);
  }
  // Set outright rather than offered through ApplyLatestFileSize: the stripes have been cut to
  // this size, also where it is below the recorded one.
  SegmentFileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  SetFileSizeRecord(record);
}

// Turns the outcome of one stripe's truncate into *result, and leaves marking the stripe to the
// caller. FAILED means that another try may help, which Truncate's loop gives it; a restore treats
// it as final.
void CodedSegment::TruncateStripeOnStorage(int32_t stripe, int64_t stripe_length, int64_t epoch,
                                           int64_t commit_id, bool repair_overwrite,
                                           EcIOResponse* result) {
  // Only redirects are followed here, since waiting for a device is the job of the caller's
  // back-off.
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
  auto retried = [&](const std::string& text) {
    KLOG_INFO << "TruncateOnStorage for " << file_name_ << " failed. Stripe_no: " << stripe
              << ": " << text << " --> Stripe is retried.";
    *result = EcIOResponse::FAILED;
  };
  try {
    lease_holder_.VerifyReference();
    StripeCache(stripe)->Truncate(stripe_length, epoch, commit_id, repair_overwrite,
                                  &ec_state_holder_, lease_holder_.GetLockOwnerId());
    *result = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& e) {
    switch (e.error_type()) {
      case pbrpc::COMMIT_ID_MISMATCH:
        // The device holds another version than the truncate expects, so repeating the call would
        // not help.
        KLOG_INFO << "TruncateOnStorage for " << file_name_ << " failed. Stripe_no: " << stripe
                  << ": " << e.what() << " --> Consider stripe as lost.";
        *result = EcIOResponse::STRIPE_OUTDATED;
        return;
      case pbrpc::ENTITY_NOT_FOUND:
        KLOG_INFO << "Truncate failed on lost stripe " << stripe << ", " << file_name_ << " "
                  << ec_state_holder_.ShortDebugString();
        *result = EcIOResponse::STRIPE_LOST;
        return;
      case pbrpc::LOCK_EXPECTED:
        // The lock on this stripe was gone; renewing the lease first gives the next attempt a
        // chance.
        lease_holder_.RenewLeaseForStripeIfNotUnlocking(stripe);
        retried(e.what());
        return;
      default:
        retried(e.what());
        return;
    }
  } catch (const KelvaneException& e) {
    retried(e.what());
  }
}

// Lists up-to-date stripes, flagged by NeedsRegenerateTruncateZero, whose object count or cached
// length does not fit the size.
std::vector<int32_t> CodedSegment::GetIncompleteStripes(int64_t size) {
  std::vector<int32_t> incomplete;
  for (int32_t s = 0; s < static_cast<int32_t>(stripes_.size()); ++s) {
    if (!ec_state_holder_.IsStripeUpToDate(s) || !ec_state_holder_.NeedsRegenerateTruncateZero(s)) {
      continue;
    }
    const int64_t length = stripes_[s]->GetStripeSize(size);
    // Rounds up, so a partial last object counts: with objects of 131072 bytes, a length of 300000
    // gives 3, and 262144 gives exactly 2.
    const int64_t objects = length / object_size_ + (length % object_size_ != 0 ? 1 : 0);
    if (ec_state_holder_.GetNumObjectCommitIdsForStripe(s) != objects ||
        StripeCache(s)->GetCurrentLocalFileSize().logical_size_in_bytes() != length) {
      incomplete.push_back(s);
    }
  }
  return incomplete;
}

// The EC version is read from the state holder at this moment. Truncate therefore calls this after
// its commit.
void CodedSegment::SetSegmentFileSizeAndNotify(int64_t size, int64_t epoch) {
  SegmentFileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  HandleNewDataStripeFileSizeRecord(0, record);
  if (file_size_updater_ != nullptr) {
    file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  }
}

// Does nothing without a sink. RestoreUnmutexed calls it after the commit, so a restore that threw
// earlier has not passed its size on here.
void CodedSegment::PropagateFileSizeRecord() {
  const SegmentFileSizeRecord record = GetFileSizeRecord();
  if (file_size_sink_ != nullptr) file_size_sink_->HandleNewFileSizeRecord(record);
}

}  // namespace kelvane
