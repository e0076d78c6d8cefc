// Allocated bytes, file-size records, flush, size validation and changed objects.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/kelvane_exception.h"
#include "file/file_size_updater.h"
#include "file/plain_file.h"
#include "io/file_segment.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace kelvane {
namespace {

constexpr char kChangedObjectsAttribute[] = "kelvane.changed_objects";

}  // namespace

// Replaces whatever was stored for this segment rather than adding to it, so a segment that
// reports twice is still counted once. The map is keyed by segment start and the entry must
// already exist; a start without one fails the check. HandleNewFileSizeRecord holds
// allocated_bytes_lock_ exclusively around the call.
void PlainFile::AbsorbSegmentAllocatedBytes(int64_t segment_start, const FileSizeRecord& record) {
  auto it = file_allocated_bytes_.find(segment_start);
  KCHECK_AS(it != file_allocated_bytes_.end(), "it != file_allocated_bytes_.end()")
      << global_file_id_ << " segment " << segment_start;
  it->second.assign(record.allocated_size_record().begin(), record.allocated_size_record().end());
}

// Sums the stored records of all segments by device class and swaps the result in for the list in
// `file_size`. If one segment holds 100 bytes of class 1 and another 50 of class 1 and 30 of class
// 2, the record ends with 150 for class 1 and 30 for class 2. With nothing stored the list ends up
// empty.
void PlainFile::MaybeUpdateFileSizeWithAllocatedBytes(FileSizeRecord* file_size) {
  KCHECK_AS(file_size != nullptr, "file_size != nullptr");
  struct Totals {
    int64_t allocated = 0;
    int64_t physical = 0;
  };
  // Ordered by device class, so the record lists the classes in ascending order.
  std::map<int32_t, Totals> totals;
  for (const auto& [start, records] : file_allocated_bytes_) {
    for (const pbrpc::AllocatedSizeRecord& entry : records) {
      Totals& sum = totals[entry.device_class()];
      sum.allocated += entry.allocated_size_in_bytes();
      sum.physical += entry.physical_size_in_bytes();
    }
  }
  file_size->clear_allocated_size_record();
  for (const auto& [device_class, sum] : totals) {
    pbrpc::AllocatedSizeRecord* entry = file_size->add_allocated_size_record();
    entry->set_device_class(static_cast<pbrpc::DeviceClass>(device_class));
    entry->set_allocated_size_in_bytes(sum.allocated);
    entry->set_physical_size_in_bytes(sum.physical);
  }
}

void PlainFile::HandleNewFileSizeRecord(int64_t segment_start, const FileSizeRecord& record) {
  FileSizeRecord file_record = record;
  // The incoming list covers one segment only, so it must not travel on as the file's total. A
  // record without such a list leaves the stored figures alone and is passed on with none.
  file_record.clear_allocated_size_record();
  if (record.allocated_size_record_size() > 0) {
    // One exclusive hold spans both the store and the sum, so the totals include this segment's
    // new figures and no half-replaced list is ever summed.
    WriterLock allocated_lock(&allocated_bytes_lock_);
    AbsorbSegmentAllocatedBytes(segment_start, record);
    MaybeUpdateFileSizeWithAllocatedBytes(&file_record);
  }
  AbsorbFileSizeRecord(file_record);
  if (file_size_updater_ != nullptr) {
    file_size_updater_->SetFileSizeRecord(file_record, modification_time_ns_.load());
  }
}

// Writes back the segments' dirty data, then reports the size. needs_flush_ is cleared only as the
// last step, so an exception on the way, even from the final report, leaves it set and the next
// call tries again.
void PlainFile::Flush(bool report) {
  if (!needs_flush_.load()) {
    if (report && file_size_updater_ != nullptr) file_size_updater_->Flush(true);
    return;
  }
  WriterLock io_lock(&io_lock_);
  // Runs outside the try block: an exception from here reaches the caller directly, without the
  // size report or the discard below.
  EnforceLostLockPolicy();

  // The size is reported also after a failed write-back: what did reach storage counts. A
  // failing report must not hide the write-back's own failure.
  auto report_after_failure = [this, report] {
    if (file_size_updater_ == nullptr) return;
    try {
      file_size_updater_->Flush(report);
    } catch (const KelvaneException& e) {
      KLOG_WARNING << "Reporting the size of " << global_file_id_
                   << " after a failed flush failed: " << e.what();
    }
  };
  // Without the lock the dirty data can never be written back as it stands: the segments
  // drop it, and the loss reaches the caller as the failure.
  auto tell_segments_lock_lost = [this] {
    // Can be taken again here because the hold from the try block ended during unwinding, before
    // the handler ran.
    ReaderLock layout_lock(&layout_lock_);
    for (const std::unique_ptr<FileSegment>& segment : segments_) {
      // Caught per segment, so that one failure does not keep the remaining segments from dropping
      // their data.
      try {
        segment->DiscardUnwrittenData();
      } catch (const KelvaneException& e) {
        KLOG_ERROR << "Dropping the unwritten data of " << global_file_id_
                   << " after a lost lock failed: " << e.what();
      }
    }
  };
  try {
    ReaderLock layout_lock(&layout_lock_);
    if (segments_.size() == 1) {
      // One segment flushes on this thread: a task group would only hand it around.
      segments_.front()->Flush();
    } else {
      TaskGroupWithException tasks(GetSegmentsExecutor(), GetCurrentOperationContext());
      for (const std::unique_ptr<FileSegment>& segment : segments_) {
        // The task copies a plain pointer, which relies on the layout lock being held until Join
        // has returned.
        FileSegment* target = segment.get();
        tasks.Add("FileSegment::Flush", [target] { target->Flush(); });
      }
      tasks.Join();
    }
  } catch (const ErrorResponseException& e) {
    // A frozen file is handled above us (the caller switches overlays and repeats).
    if (e.error_type() == pbrpc::FILE_IS_FROZEN || e.error_type() == pbrpc::FILE_IS_NOT_FROZEN) {
      // Leaves without a report or a discard, so the segments are not told to drop anything before
      // the repeat, and needs_flush_ stays set.
      throw;
    }
    if (e.error_type() == pbrpc::LOST_LOCK) tell_segments_lock_lost();
    report_after_failure();
    throw;
  } catch (const PosixErrorException&) {
    report_after_failure();
    throw;
  } catch (const KelvaneException& e) {
    // Here the lost lock is recognised by the message text alone, so rewording that message where
    // it is thrown would silently skip the discard.
    if (std::string_view(e.what()).find("Lost lock") != std::string_view::npos) {
      tell_segments_lock_lost();
    }
    report_after_failure();
    throw;
  }
  if (file_size_updater_ != nullptr) file_size_updater_->Flush(report);
  needs_flush_.store(false);
}

// Lets the segments validate first and flushes the updater afterwards, so a size handed to it in
// between is part of the record returned. Without an updater the answer is the logical size known
// locally.
int64_t PlainFile::ValidateFileSize() {
  WriterLock io_lock(&io_lock_);
  {
    ReaderLock layout_lock(&layout_lock_);
    for (const std::unique_ptr<FileSegment>& segment : segments_) segment->ValidateFileSize();
  }
  if (file_size_updater_ == nullptr) return LogicalSize();
  file_size_updater_->Flush(true);
  return file_size_updater_->GetFileSizeRecord().logical_size_in_bytes();
}

// Fills the version arrays with one slot per stripe, each segment writing its own stretch, and
// returns the number of objects the logical size spans.
int32_t PlainFile::GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                                     int32_t versions_length, uint8_t* bitmap,
                                     int32_t bitmap_length) {
  ReaderLock layout_lock(&layout_lock_);
  if (mixed_layout_.load()) {
    KLOG_ERROR << global_file_id_ << ": " << kChangedObjectsAttribute
               << " attribute is not supported for mixed file layouts";
    throw KelvaneException("Not supported");
  }
  // The arrays come from the caller: a short one is refused, never written past.
  if (versions_length < 0 || bitmap_length < 0 ||
      (versions_length > 0 && (file_versions == nullptr || base_versions == nullptr)) ||
      (bitmap_length > 0 && bitmap == nullptr)) {
    throw PosixErrorException(EINVAL, "Invalid changed-objects arrays for " + global_file_id_);
  }
  // Cleared ahead of the layout checks, so a call refused further down has already wiped the
  // bitmap and base_versions. file_versions is not cleared here.
  if (bitmap_length > 0) std::memset(bitmap, 0, static_cast<size_t>(bitmap_length));
  if (versions_length > 0) std::fill(base_versions, base_versions + versions_length, 0);
  KCHECK_AS(!segments_.empty(), "segments_.size() > 0") << global_file_id_;

  const int64_t stripes_per_segment = segments_.front()->GetNumberOfStripes();
  const int64_t first_length = segments_.front()->GetSegmentRange().size();
  const int64_t object_size = file_storage_descriptor_->on_disk_format().object_size_bytes();
  if (first_length <= 0 || object_size <= 0) {
    throw PosixErrorException(EIO, "Invalid layout of " + global_file_id_);
  }
  // Every segment is checked before the first task starts, so no task writes beyond the arrays.
  // With a first segment of 1000 bytes and 4 stripes, a segment at offset 2000 starts at entry
  // 2000 / 1000 * 4 = 8 and needs at least 12 entries.
  for (const std::unique_ptr<FileSegment>& segment : segments_) {
    const int64_t first_entry = segment->GetSegmentOffset() / first_length * stripes_per_segment;
    if (first_entry + segment->GetNumberOfStripes() > versions_length) {
      throw PosixErrorException(EINVAL, "Changed-objects arrays of " +
                                            std::to_string(versions_length) +
                                            " entries are too short for " + global_file_id_);
    }
  }

  TaskGroupWithException tasks(GetSegmentsExecutor(), GetCurrentOperationContext());
  for (const std::unique_ptr<FileSegment>& segment : segments_) {
    FileSegment* target = segment.get();
    const int64_t first_entry = target->GetSegmentOffset() / first_length * stripes_per_segment;
    tasks.Add("FileSegment::GetChangedObjects",
              [target, file_versions, base_versions, first_entry, bitmap, bitmap_length] {
                target->GetChangedObjects(file_versions + first_entry, base_versions + first_entry,
                                          bitmap, bitmap_length);
              });
  }
  tasks.Join();
  // Rounds up: with objects of 100 bytes, a size of 200 gives 2 and 201 gives 3.
  return static_cast<int32_t>((LogicalSize() - 1) / object_size + 1);
}

// Counts stripes up to the last segment, including gaps where no segment exists: segments at 0 and
// 2000, each 1000 long with 4 stripes, give (2 + 1) * 4 = 12. That matches the slots
// GetChangedObjects needs when all segments have equally many stripes.
int32_t PlainFile::GetNumberOfStripes() {
  ReaderLock layout_lock(&layout_lock_);
  if (mixed_layout_.load()) {
    KLOG_ERROR << global_file_id_ << ": " << kChangedObjectsAttribute
               << " attribute is not supported for mixed file layouts";
    throw KelvaneException("Not supported");
  }
  if (segments_.empty()) return 0;
  const int64_t first_length = segments_.front()->GetSegmentRange().size();
  if (first_length <= 0) throw PosixErrorException(EIO, "Invalid layout of " + global_file_id_);
  FileSegment* last = segments_.back().get();
  return static_cast<int32_t>((last->GetSegmentOffset() / first_length + 1) *
                              last->GetNumberOfStripes());
}

}  // namespace kelvane
