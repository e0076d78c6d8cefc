// The file-size bookkeeping of a segment: stripe records on their way up, the per-device
// totals of allocated space, the local listener, and the check at open that finds stripes that
// missed a truncate.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/secret_replace_printer.h"
#include "cache/file_size_holder.h"
#include "io/base_segment.h"
#include "io/segment_options.h"
#include "metadata/GlobalTypes.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// A record on one line, without the trailing blank of the text format.
std::string OneLine(const google::protobuf::Message& message) {
  std::string text = rpc::MessageToMaskedText(message, true);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Sums for one device class: `allocated` counts data stripes only, `physical` counts data and
// coding stripes times the replication factor. `has_allocated` stays false for a class that holds
// coding stripes alone, and its record then leaves the allocated field unset.
struct DeviceClassTotals {
  bool has_allocated = false;
  int64_t allocated = 0;
  int64_t physical = 0;
};

}  // namespace

// Works in two passes: all stripes are read in parallel and merged into the segment's record, then
// each stripe's epoch is compared with the one the segment expects. `wrong_size_found` is set for
// a mismatch even when the stripe was repaired here, and `second_flag` is cleared in every case.
void BaseSegment::InitializeFileSize(int64_t expected_segment_size,
                                     int64_t expected_truncate_epoch, bool fix,
                                     bool* wrong_size_found, bool* second_flag) {
  TraceScope trace("BaseSegment::InitializeFileSize::begin", "BaseSegment::InitializeFileSize::end");
  KCHECK(!stripes_.empty());
  const size_t stripe_count = stripes_.size();
  // Sized up front so that each task writes only its own element and needs no lock.
  std::vector<SegmentFileSizeRecord> stripe_records(stripe_count);
  {
    TaskGroupWithException group(StripesExecutor(), GetCurrentOperationContext());
    for (size_t i = 0; i < stripe_count; ++i) {
      group.Add("StripedSegment::InitializeFileSizeFromStorage",
                [this, i, expected_segment_size, &stripe_records] {
                  TraceScope stripe_trace("BaseSegment::InitializeFileSizeFromStorage::begin",
                                          "BaseSegment::InitializeFileSizeFromStorage::end");
                  const auto stripe_no = static_cast<int32_t>(i);
                  stripe_records[i] = StripeCache(stripe_no)->RefreshFileSizeFromStorage(
                      stripes_[i]->GetStripeSize(expected_segment_size));
                  // Merges the stripe into `file_size_record_` under `mutex_`, so after the join
                  // the record reflects the newest of the data stripes.
                  HandleStripeFileSizeFromStorage(stripe_no, stripe_records[i]);
                });
    }
    group.Join();
  }

  *second_flag = false;
  *wrong_size_found = false;
  // Lives outside the loop: once one round has decided to adopt the metadata epoch, later stripes
  // with a wrong epoch are repaired too, even without `fix`.
  bool adopt = false;
  for (size_t l = 0; l < stripe_count; ++l) {
    // Read afresh for each stripe, since the record can change between rounds, for instance while
    // an earlier stripe is being truncated.
    const SegmentFileSizeRecord segment_record = GetFileSizeRecord();
    const int64_t expected_stripe_size =
        stripes_[l]->GetStripeSize(segment_record.logical_size_in_bytes());
    const int64_t recorded_epoch = segment_record.truncate_epoch();
    int64_t expected_epoch = recorded_epoch;
    // The segment holds the expected size but under an older epoch: the truncate that set the
    // epoch on the metadata service did not reach the stripes, so they take its epoch.
    if (segment_record.logical_size_in_bytes() == expected_segment_size &&
        recorded_epoch < expected_truncate_epoch) {
      // Example: the expected size matches and the metadata epoch is 3 while the record says 2.
      // Stripes are then held to epoch 3, so one still at 2 is truncated to its present share of
      // the size under epoch 3. Had the sizes differed, epoch 2 would remain the yardstick.
      adopt = true;
      expected_epoch = expected_truncate_epoch;
    }
    const SegmentFileSizeRecord& stripe_record = stripe_records[l];
    // Only the epoch decides whether a stripe is wrong. Its size merely selects which metric
    // counts the repair.
    if (stripe_record.truncate_epoch() == expected_epoch) continue;

    KLOG_ERROR << "File " << file_name_ << " stripe " << l << " has wrong size.";
    for (size_t i = 0; i < stripe_count; ++i) {
      pbrpc::OSDWriteResponse expected;
      expected.set_size_in_bytes(
          stripes_[i]->GetStripeSize(segment_record.logical_size_in_bytes()));
      expected.set_truncate_epoch(recorded_epoch);
      KLOG_ERROR << "Stripe " << i << " expected: " << OneLine(expected)
                 << " got: " << OneLine(stripe_records[i]);
    }

    if (adopt || fix) {
      SegmentMetrics& metrics = GetSegmentMetrics();
      // A stripe is truncated only on a writeable segment. Otherwise the mismatch is just counted
      // and reported to the caller.
      if (is_writeable()) {
        if (stripe_record.logical_size_in_bytes() == expected_stripe_size) {
          metrics.truncate_epoch_fixes.Increment();
        } else {
          metrics.stripe_size_fixes.Increment();
        }
        StripeCache(static_cast<int32_t>(l))->Truncate(expected_stripe_size, expected_epoch);
        KLOG_ERROR << "Fixed wrong stripe file size for file " << file_name_;
      } else {
        metrics.stripe_size_unfixed.Increment();
      }
    }
    *wrong_size_found = true;
  }
}

// Feeds each stripe's cache a made-up write response with its share of the size, and does not
// touch `file_size_record_` itself. Size 0 gives every stripe 0 without asking for its share.
void BaseSegment::SetFileSize(int64_t segment_size, int64_t truncate_epoch) {
  for (size_t i = 0; i < stripes_.size(); ++i) {
    pbrpc::OSDWriteResponse response;
    response.set_size_in_bytes(segment_size == 0 ? 0 : stripes_[i]->GetStripeSize(segment_size));
    response.set_truncate_epoch(truncate_epoch);
    StripeCache(static_cast<int32_t>(i))->AbsorbWriteResponse(response);
  }
}

// The responses are empty, with neither size nor epoch set, so no new size is stated to the
// caches.
void BaseSegment::MarkFileSizeKnown() {
  for (size_t i = 0; i < stripes_.size(); ++i) {
    StripeCache(static_cast<int32_t>(i))->AbsorbWriteResponse(pbrpc::OSDWriteResponse());
  }
}

void BaseSegment::UpdateFileSizeFromStorage() {
  // A single stripe is refreshed on the calling thread, without the cost of a task group.
  if (stripes_.size() == 1) {
    StripeCache(0)->UpdateCurrentFileSizeFromStorage(false);
    return;
  }
  TaskGroupWithException group(StripesExecutor(), GetCurrentOperationContext());
  for (size_t i = 0; i < stripes_.size(); ++i) {
    group.Add("BaseFile::UpdateCurrentFileSizeFromStorage", [this, i] {
      StripeCache(static_cast<int32_t>(i))->UpdateCurrentFileSizeFromStorage(false);
    });
  }
  group.Join();
}

void BaseSegment::SetFileHasJustBeenCreated() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    BaseFile* base_file = stripe->GetBaseFile();
    KCHECK(base_file != nullptr);
    base_file->SetFileHasJustBeenCreated();
  }
}

// Returns a copy, so the caller can read it without the lock, though the segment's record may move
// on meanwhile.
SegmentFileSizeRecord BaseSegment::GetFileSizeRecord() {
  MutexLock lock(&mutex_);
  return file_size_record_;
}

int64_t BaseSegment::GetLogicalSizeInBytes() {
  MutexLock lock(&mutex_);
  return file_size_record_.logical_size_in_bytes();
}

// Asks the stripes' caches rather than the segment's record, because one stripe that lags behind
// must pull the result down. Coding stripes count as well.
int64_t BaseSegment::GetMinimumTruncateEpochForSanityCheck() {
  int64_t minimum = std::numeric_limits<int64_t>::max();
  for (size_t i = 0; i < stripes_.size(); ++i) {
    minimum = std::min(
        minimum, StripeCache(static_cast<int32_t>(i))->GetCurrentLocalFileSize().truncate_epoch());
  }
  return minimum;
}

// Replaces the record without comparing, so it can also go back to an older one, unlike
// `MaybeSetFileSizeRecord`. The allocated entries are dropped from the stored copy, but the
// listener sees `record` as it was passed in.
void BaseSegment::SetFileSizeRecord(const SegmentFileSizeRecord& record) {
  MutexLock lock(&mutex_);
  file_size_record_ = record;
  file_size_record_.clear_allocated_size_record();
  if (local_file_size_listener_) local_file_size_listener_(record);
}

bool BaseSegment::MarkFileSizeDirty() {
  if (file_size_sink_ == nullptr) return false;
  return file_size_sink_->MarkFileSizeDirty();
}

// Swaps the stripe's own allocated entry for totals over the whole segment before the record goes
// up. The logical size is taken as it comes, whereas `HandleStripeFileSizeFromStorage` converts it
// from stripe units.
void BaseSegment::HandleNewDataStripeFileSizeRecord(int64_t stripe_no,
                                                    const SegmentFileSizeRecord& record) {
  SegmentFileSizeRecord reported = record;
  reported.clear_allocated_size_record();
  {
    MutexLock lock(&mutex_);
    AbsorbStripeAllocatedBytes(static_cast<int32_t>(stripe_no), record, &reported);
    // A result of 1 means the first record is the newer one, so equal or older records leave the
    // segment's record as it is.
    if (CompareFileSizeRecords(&record, &file_size_record_) == 1) file_size_record_ = reported;
  }
  // Older records go up as well: the file orders what it receives.
  if (file_size_sink_ != nullptr) file_size_sink_->HandleNewFileSizeRecord(reported);
}

// Takes only the allocated bytes from the stripe's record. What goes up is the segment's own size
// and epoch with fresh totals, and `file_size_record_` itself stays unchanged.
void BaseSegment::HandleNewCodingStripeFileSizeRecord(int64_t stripe_no,
                                                      const SegmentFileSizeRecord& record) {
  KCHECK(stripe_no >= data_blocks_);
  SegmentFileSizeRecord reported;
  {
    MutexLock lock(&mutex_);
    reported = file_size_record_;
    AbsorbStripeAllocatedBytes(static_cast<int32_t>(stripe_no), record, &reported);
  }
  if (file_size_sink_ != nullptr) file_size_sink_->HandleNewFileSizeRecord(reported);
}

// The pointer is written and read without `mutex_`, so it must be set before other threads can
// report sizes through this segment.
void BaseSegment::file_size_sink(FileSizeSink* sink) {
  KCHECK(file_size_sink_ == nullptr);
  file_size_sink_ = sink;
}

void BaseSegment::HandleStripeFileSizeFromStorage(int32_t stripe_no,
                                                  const SegmentFileSizeRecord& record) {
  KCHECK(stripe_no >= 0 && static_cast<size_t>(stripe_no) < stripes_.size());
  const FileStripe& stripe = *stripes_[stripe_no];
  // A coding stripe's record is dropped here entirely, its allocated bytes included.
  if (stripe.is_coding_stripe()) return;

  MutexLock lock(&mutex_);
  SegmentFileSizeRecord from_storage;
  from_storage.set_logical_size_in_bytes(stripe.GetSegmentSize(record.logical_size_in_bytes()));
  from_storage.set_truncate_epoch(record.truncate_epoch());
  // True whenever some stripe has reported bytes, even if the totals come out the same as before.
  const bool totals_changed = AbsorbStripeAllocatedBytes(stripe_no, record, &from_storage);
  // A newer record replaces everything. An older or equal one may still carry new allocated bytes,
  // so then only the totals are taken over.
  if (CompareFileSizeRecords(&from_storage, &file_size_record_) == 1) {
    file_size_record_ = from_storage;
  } else if (totals_changed) {
    *file_size_record_.mutable_allocated_size_record() = from_storage.allocated_size_record();
  }
  NotifyLocalFileSizeListenerUnmutexed();
}

// Stores the stripe's report in the table, then recomputes all totals from the table. Example with
// two data stripes, one coding stripe and replication 1: stripe 0 reports 100 bytes on class 1,
// stripe 1 reports 300 on class 2, the coding stripe nothing. The estimate is 400 / 2 = 200 and
// goes to class 1 as physical only, giving class 1 100 allocated and 300 physical, class 2 300 and
// 300.
bool BaseSegment::AbsorbStripeAllocatedBytes(int32_t stripe_no,
                                             const SegmentFileSizeRecord& update,
                                             SegmentFileSizeRecord* segment_size_to_update) {
  KCHECK(stripe_no >= 0 && static_cast<size_t>(stripe_no) < stripe_allocated_bytes_.size());
  if (update.allocated_size_record_size() > 0) {
    // A stripe is one file on one device class; a report naming several classes comes from
    // a peer we do not understand, so only its first entry counts.
    if (update.allocated_size_record_size() != 1) {
      KLOG_ERROR << "File " << file_name_ << " stripe " << stripe_no << " reported "
                 << update.allocated_size_record_size()
                 << " allocated size entries, using the first: "
                 << OneLine(update);
    }
    const auto& entry = update.allocated_size_record(0);
    if (entry.allocated_size_in_bytes() < 0) {
      KLOG_ERROR << "File " << file_name_ << " stripe " << stripe_no
                 << " reported a negative allocated size, ignored: "
                 << OneLine(update);
    } else {
      stripe_allocated_bytes_[stripe_no] = {static_cast<int32_t>(entry.device_class()),
                                            entry.allocated_size_in_bytes()};
    }
  }

  std::map<int32_t, DeviceClassTotals> totals;
  int64_t total_bytes = 0;
  int64_t stripes_reported = 0;
  for (size_t i = 0; i < stripe_allocated_bytes_.size(); ++i) {
    const auto [device_class, bytes] = stripe_allocated_bytes_[i];
    if (bytes == 0) continue;  // not reported yet
    ++stripes_reported;
    // Saturating sums keep huge reported values from overflowing a signed integer, which would be
    // undefined behaviour.
    total_bytes = SaturatingAdd(total_bytes, bytes);
    DeviceClassTotals& entry = totals[device_class];
    if (static_cast<int64_t>(i) < data_blocks_) {
      entry.has_allocated = true;
      entry.allocated = SaturatingAdd(entry.allocated, bytes);
    }
    entry.physical = SaturatingAdd(entry.physical, SaturatingMultiply(replication_factor_, bytes));
  }
  // Leaves the target record untouched. It also guards the code below, which divides by
  // `stripes_reported` and takes the first entry of `totals`.
  if (stripes_reported == 0) return false;

  // Stripes that have not reported yet are taken to hold the average, on the cheapest class.
  const int64_t estimate = total_bytes / stripes_reported;
  // The map is ordered by class number, so the first entry is the lowest-numbered class among
  // those reported.
  DeviceClassTotals& cheapest = totals.begin()->second;
  for (size_t u = 0; u < stripe_allocated_bytes_.size(); ++u) {
    if (stripe_allocated_bytes_[u].second != 0) continue;
    if (static_cast<int64_t>(u) < data_blocks_) {
      cheapest.has_allocated = true;
      cheapest.allocated = SaturatingAdd(cheapest.allocated, estimate);
    }
    cheapest.physical = SaturatingAdd(cheapest.physical, SaturatingMultiply(replication_factor_, estimate));
  }

  KCHECK(segment_size_to_update != nullptr);
  // The target may hold totals from an earlier call, and adding without clearing would leave a
  // class listed twice.
  segment_size_to_update->clear_allocated_size_record();
  for (const auto& [device_class, entry] : totals) {
    auto* record = segment_size_to_update->add_allocated_size_record();
    record->set_device_class(static_cast<pbrpc::DeviceClass>(device_class));
    if (entry.has_allocated) record->set_allocated_size_in_bytes(entry.allocated);
    record->set_physical_size_in_bytes(entry.physical);
  }
  return true;
}

void BaseSegment::SetLocalFileSizeListener(LocalFileSizeListener listener) {
  // Declared outside the locked block so that the old listener, with whatever it captured, is
  // destroyed after `mutex_` is released.
  LocalFileSizeListener previous;
  {
    MutexLock lock(&mutex_);
    previous = std::exchange(local_file_size_listener_, std::move(listener));
  }
}

bool BaseSegment::HasLocalFileSizeListener() {
  MutexLock lock(&mutex_);
  return static_cast<bool>(local_file_size_listener_);
}

void BaseSegment::NotifyLocalFileSizeListenerUnmutexed() {
  if (local_file_size_listener_) local_file_size_listener_(file_size_record_);
}

// Returns true only if `record` was newer and has been stored. It tells neither the listener nor
// the sink, which is left to the caller.
bool BaseSegment::MaybeSetFileSizeRecord(const SegmentFileSizeRecord& record) {
  MutexLock lock(&mutex_);
  if (CompareFileSizeRecords(&record, &file_size_record_) != 1) return false;
  file_size_record_ = record;
  return true;
}

void BaseSegment::NotifyLocalFileSizeListener() {
  MutexLock lock(&mutex_);
  NotifyLocalFileSizeListenerUnmutexed();
}

// Takes `mutex_` itself, so it is called without it, unlike `AbsorbStripeAllocatedBytes`. Only the
// allocated totals of the segment's record change, not its size or epoch, and no one is notified.
void BaseSegment::ApplyAllocatedBytesLocked(int32_t stripe_no,
                                            const SegmentFileSizeRecord& record) {
  MutexLock lock(&mutex_);
  AbsorbStripeAllocatedBytes(stripe_no, record, &file_size_record_);
}

}  // namespace kelvane
