/*
 * Presents one segment of a file in file coordinates on top of a BaseSegment that works in segment
 * coordinates and object numbers. Reads and writes are checked against the segment's range,
 * shifted by its start and cut into pieces, one per object; a collector joins the per-object
 * callbacks into a single answer for the caller. File sizes are clipped to the segment on the way
 * down and get the segment's start added on the way up, where they go to the file size sink or the
 * local updater. The remaining calls are mostly plain forwards.
 */
#include "io/file_segment.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/read_result.h"
#include "io/wait_on_callbacks.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr int64_t kOpenEndedLength = std::numeric_limits<int64_t>::max();

// `range` lies within the segment [begin, begin + length). Written without forming
// begin + length: the open-ended segment's length is INT64_MAX.
bool SegmentContains(int64_t begin, int64_t length, const Range& range) {
  // With begin 100 and length 50, ten bytes at 140 fit (40 <= 40) and ten at 141 do not (41 <=
  // 40). A range longer than the segment makes the right side negative and fails. An empty range
  // exactly at the end, 150, is accepted.
  return range.size() >= 0 && range.Begin() >= begin &&
         range.Begin() - begin <= length - range.size();
}

// The collector of one asynchronous operation: the caller's callback gets the joined answer
// once the last per-object callback (and every copy of it) is gone.
std::shared_ptr<WaitOnCallbacks<int64_t>> CreateCollector(IoCallback callback) {
  return WaitOnCallbacks<int64_t>::Create(
      [callback = std::move(callback)](std::vector<int64_t> values) {
        // The joined answer is the sum of the values or an error among them; with no values it is
        // 0.
        callback(CombineIoResults(values));
      });
}

IoCallback PerObjectCallback(const std::shared_ptr<WaitOnCallbacks<int64_t>>& collector) {
  // The shared pointer is captured by value, so whoever keeps a copy of this callback after
  // calling it also holds back the caller's answer.
  return [collector](int64_t value) { collector->Add(value); };
}


// Runs `issue`; when it throws, the collector (if any) takes the error first, so the caller's
// callback carries it instead of the byte count of the objects issued before.
template <typename Issue>
void IssueObjects(const std::shared_ptr<WaitOnCallbacks<int64_t>>& collector, Issue&& issue) {
  try {
    issue();
  } catch (...) {
    // This must come before the rethrow: unwinding drops the issuing method's reference, and the
    // join could then finish without the error. The caller thus gets the failure twice, as an
    // exception and as a negative value in its callback.
    if (collector != nullptr) collector->Add(ErrorValueOf(std::current_exception()));
    throw;
  }
}

// Calls `step`(object number, range in the object, offset of the piece in `rel`) for every
// segment object that `rel` (segment coordinates) touches, in increasing order.
template <typename Step>
void ForEachObject(const Range& rel, int64_t object_size, Step&& step) {
  // Without this, an empty range at 0 would still visit object 0, because -1 / object_size
  // truncates to 0 for object sizes above 1.
  if (rel.size() <= 0) return;
  const int64_t first = rel.Begin() / object_size;
  const int64_t last = (rel.End() - 1) / object_size;
  for (int64_t i = first; i <= last; ++i) {
    const int64_t start = i * object_size;
    const int64_t op_begin = std::max(rel.Begin(), start);
    // min(rel end, start + object size), without forming the sum near INT64_MAX.
    const int64_t in_object_end = std::min(rel.End() - start, object_size);
    // With object size 100 and `rel` covering 150 to 320, the steps are object 1 with 50 bytes
    // from 50 at offset 0, object 2 with 100 bytes from 0 at offset 50, and object 3 with 20 bytes
    // from 0 at offset 150. The pieces leave no gap and add up to 170.
    step(i, Range(op_begin - start, in_object_end - (op_begin - start)),
         op_begin - rel.Begin());
  }
}

// The segment-level `record` as a file-level record in `*file_record`; false when it is to be
// dropped.
bool ToFileRecord(const std::string& file_name, const Range& segment_range,
                  const SegmentFileSizeRecord& record, SegmentFileSizeRecord* file_record) {
  // An empty segment further in the file says nothing about the file's size.
  if (record.logical_size_in_bytes() <= 0 && segment_range.Begin() != 0) return false;
  // A segment starting at 1000 that holds 50 bytes makes a file size of 1050. A size of 0 does get
  // here for the first segment, where it stands for an empty file.
  int64_t file_size = 0;
  if (__builtin_add_overflow(record.logical_size_in_bytes(), segment_range.Begin(),
                             &file_size)) {
    KLOG_ERROR << file_name << " segment " << segment_range
               << " reported a size beyond the largest file size, dropped: "
               << record.ShortDebugString();
    return false;
  }
  *file_record = record;
  // Only the size is converted; the other fields stay as copied. When the function returns false,
  // `*file_record` has not been touched.
  file_record->set_logical_size_in_bytes(file_size);
  return true;
}

}  // namespace

// For a segment at 100 of length 50, a file size of 90 gives 0, 120 gives 20 and 400 gives 50. The
// result stays between 0 and `length`, provided `length` is not negative.
int64_t ClipToSegment(int64_t file_size, int64_t start, int64_t length) {
  if (file_size <= start) return 0;
  // file_size > start, so the difference is positive; it may exceed INT64_MAX only when start
  // is negative, which no segment is.
  const uint64_t beyond_start = static_cast<uint64_t>(file_size) - static_cast<uint64_t>(start);
  return static_cast<int64_t>(std::min(beyond_start, static_cast<uint64_t>(length)));
}

// Byte counts are summed until the first negative value in vector order, which is returned alone:
// 4, -5, -2 gives -5. The bytes counted before it are discarded.
int64_t CombineIoResults(const std::vector<int64_t>& values) {
  int64_t sum = 0;
  for (int64_t value : values) {
    if (value < 0) return value;
    sum += value;
  }
  return sum;
}

// Turns an exception into the negative errno that callbacks carry. Rethrowing is the way to learn
// the type behind an exception_ptr: a PosixErrorException with EINTR becomes -EINTR, and an
// exception of any other type than the two named here becomes -EIO.
int64_t ErrorValueOf(std::exception_ptr failure) {
  int32_t posix_errno = 0;
  try {
    std::rethrow_exception(failure);
  } catch (const PosixErrorException& e) {
    posix_errno = e.posix_errno();
  } catch (const ErrorResponseException& e) {
    posix_errno = e.posix_errno();
  } catch (...) {
  }
  // An errno of zero or below would be negated into a value that reads as a successful byte count,
  // so it is replaced, as is the marker for a response without an errno.
  if (posix_errno <= 0 || posix_errno == ErrorResponseException::kNoErrno) posix_errno = EIO;
  return -int64_t{posix_errno};
}

FileSegment::FileSegment(std::string file_name, int64_t segment_offset, int64_t segment_length,
                         int64_t object_size, int32_t block_size,
                         std::unique_ptr<BaseSegment> base_segment,
                         FileSizeSinkWithSource* file_size_sink,
                         LocalFileSizeUpdater local_filesize_updater)
    : file_name_(std::move(file_name)),
      segment_range_(segment_offset, segment_length),
      object_size_(object_size),
      block_size_(block_size),
      base_segment_(std::move(base_segment)),
      file_size_sink_(file_size_sink),
      local_filesize_updater_(std::move(local_filesize_updater)) {
  // Checked once here, because HandleSegmentFileSizeRecord calls the updater without testing it.
  KCHECK_AS(local_filesize_updater_, "local_filesize_updater_") << file_name_;
}

FileSegment::~FileSegment() = default;

// The offset is tested as a range of one byte, so the position just past the segment's last byte
// is not contained.
bool FileSegment::ContainsOffset(int64_t offset) const {
  return SegmentContains(segment_range_.Begin(), segment_range_.size(), Range(offset, 1));
}

bool FileSegment::MatchesLayoutSegment(const pbrpc::Segment& segment) const {
  if (segment.start_offset() != segment_range_.Begin()) return false;
  // A layout segment without a length matches only a segment built with the open-ended length; one
  // with a length must match it exactly.
  if (segment.has_length()) return segment.length() == segment_range_.size();
  return segment_range_.size() == kOpenEndedLength;
}

int64_t FileSegment::FileSizeToSegmentSize(int64_t file_size) const {
  return ClipToSegment(file_size, segment_range_.Begin(), segment_range_.size());
}

// Issues one write per touched object. Without a callback there is no collector, and each object's
// write receives an empty IoCallback.
void FileSegment::Write(const Range& range, const char* data, bool sync, bool odirect,
                        IoCallback callback, bool deallocate,
                        std::optional<int64_t> expected_truncate_epoch, AccessPattern pattern) {
  KCHECK_AS(SegmentContains(segment_range_.Begin(), segment_range_.size(), range),
            "segment_range_.contains(range)")
      << file_name_ << " write range " << range << " not in " << segment_range_;
  // This local reference lives until the method ends, so the caller's callback cannot come while
  // objects are still being issued, even if the first ones complete at once.
  std::shared_ptr<WaitOnCallbacks<int64_t>> collector;
  if (callback) collector = CreateCollector(std::move(callback));
  const Range rel(range.Begin() - segment_range_.Begin(), range.size());
  IssueObjects(collector, [&] {
    ForEachObject(rel, object_size_, [&](int64_t object_no, const Range& in_object,
                                         int64_t offset) {
      // `data` points at the first byte of `range`, not of the segment, so the piece is found with
      // the offset within the range.
      base_segment_->Write(object_no, in_object, data + offset, sync, odirect,
                           collector ? PerObjectCallback(collector) : IoCallback(), deallocate,
                           expected_truncate_epoch, pattern);
    });
  });
}

// Results travel on two paths: what each object's read returns directly is combined into the
// return value, while values passed to the per-object callbacks are joined separately for
// `callback`.
int64_t FileSegment::Read(const Range& range, const ReadResultView& result, bool odirect,
                          IoCallback callback, AccessPattern pattern, BlockMarkerView* markers) {
  KCHECK_AS(SegmentContains(segment_range_.Begin(), segment_range_.size(), range),
            "segment_range_.contains(range)")
      << file_name_ << " read range " << range << " not in " << segment_range_;
  std::shared_ptr<WaitOnCallbacks<int64_t>> collector;
  if (callback) collector = CreateCollector(std::move(callback));
  std::vector<int64_t> results;
  const Range rel(range.Begin() - segment_range_.Begin(), range.size());
  IssueObjects(collector, [&] {
    ForEachObject(rel, object_size_, [&](int64_t object_no, const Range& in_object,
                                         int64_t offset) {
      // A window into the caller's result, placed relative to the start of `range`; each object
      // fills its own part.
      ReadResultView piece(result, offset, in_object.size());
      std::optional<BlockMarkerView> piece_markers;
      if (markers != nullptr) {
        piece_markers = markers->CreateView(Range(offset, in_object.size()));
      }
      // `piece` and `piece_markers` are locals of this step, so the pointers handed over are valid
      // only during the call. A null marker pointer is passed on as null.
      results.push_back(base_segment_->Read(
          object_no, in_object, &piece, odirect,
          collector ? PerObjectCallback(collector) : IoCallback(), pattern,
          piece_markers ? &*piece_markers : nullptr));
    });
  });
  return CombineIoResults(results);
}

// Takes no callback; the answer is the combined return values. A negative result from one object
// does not stop the loop: the later objects are still visited with the same `discard`, and the
// first error is returned at the end.
int64_t FileSegment::ReadDirtyAndDiscard(const Range& range, const ReadResultView& result,
                                         BlockMarkerView* markers, bool discard) {
  KCHECK_AS(SegmentContains(segment_range_.Begin(), segment_range_.size(), range),
            "segment_range_.contains(range)")
      << file_name_ << " read range " << range << " not in " << segment_range_;
  std::vector<int64_t> results;
  const Range rel(range.Begin() - segment_range_.Begin(), range.size());
  ForEachObject(rel, object_size_, [&](int64_t object_no, const Range& in_object,
                                       int64_t offset) {
    ReadResultView piece(result, offset, in_object.size());
    std::optional<BlockMarkerView> piece_markers;
    if (markers != nullptr) piece_markers = markers->CreateView(Range(offset, in_object.size()));
    results.push_back(base_segment_->ReadDirtyAndDiscard(
        object_no, in_object, &piece, piece_markers ? &*piece_markers : nullptr, discard));
  });
  return CombineIoResults(results);
}

int64_t FileSegment::Prefetch(const Range& range, IoCallback io_callback) {
  KCHECK_AS(io_callback, "io_callback") << file_name_;
  KCHECK_AS(SegmentContains(segment_range_.Begin(), segment_range_.size(), range),
            "segment_range_.contains(prefetch_range)")
      << file_name_ << " prefetch range " << range << " not in " << segment_range_;
  // Created before the test for an empty range, so that such a call also answers its callback:
  // returning drops the only reference.
  std::shared_ptr<WaitOnCallbacks<int64_t>> collector = CreateCollector(std::move(io_callback));
  if (range.size() <= 0) return 0;
  const int64_t rel_begin = range.Begin() - segment_range_.Begin();
  // One past the last touched object. With object size 100, 170 bytes from 150 end at byte 319, so
  // this is 4 and the loop covers objects 1 to 3.
  const int64_t end_object = (rel_begin + range.size() - 1) / object_size_ + 1;
  int64_t total = 0;
  IssueObjects(collector, [&] {
    for (int64_t i = rel_begin / object_size_; i < end_object;) {
      // One call may cover several objects, and its return value tells how far to advance. It gets
      // a single callback, whatever the number of objects.
      const int32_t prefetched = base_segment_->Prefetch(i, PerObjectCallback(collector));
      // A count of zero would leave `i` where it is and loop forever.
      KCHECK_AS(prefetched > 0, "nr_objects_prefetched > 0")
          << prefetched << " prefetch range: " << range;
      // Whole objects are counted, so the total can exceed the requested size: three objects of
      // 100 bytes give 300 for a range of 170.
      total += object_size_ * prefetched;
      i += prefetched;
    }
  });
  return total;
}

// Unlike the overload above, this one hands the range over as it is, with neither a bounds check
// nor a shift to segment coordinates.
void FileSegment::Prefetch(PrefetchOperation::Range prefetch_range) {
  base_segment_->Prefetch(std::move(prefetch_range));
}

// Takes the size of the whole file, so the same value suits any segment. For one at 1000 of length
// 500, a new size of 800 gives 0, 1200 gives 200 and 5000 keeps the full 500.
void FileSegment::Truncate(int64_t new_file_size, int64_t truncate_epoch) {
  const int64_t new_segment_size = FileSizeToSegmentSize(new_file_size);
  KCHECK(new_segment_size >= 0 && new_segment_size <= segment_range_.size())
      << file_name_ << " new file size " << new_file_size << " -> " << new_segment_size
      << " not in segment " << segment_range_;
  base_segment_->Truncate(new_segment_size, truncate_epoch);
}

void FileSegment::InitializeFileSize(int64_t file_size, int64_t truncate_epoch, bool fix,
                                     bool* wrong_size_found, bool* second_flag) {
  TraceScope trace("FileSegment::InitializeFileSize::begin", "FileSegment::InitializeFileSize::end");
  base_segment_->InitializeFileSize(FileSizeToSegmentSize(file_size), truncate_epoch, fix,
                                    wrong_size_found, second_flag);
}

void FileSegment::SetFileSize(int64_t file_size, int64_t truncate_epoch) {
  base_segment_->SetFileSize(FileSizeToSegmentSize(file_size), truncate_epoch);
}

// Clipping loses information: for a segment at 1000 of length 500, a file size of 5000 is stored
// as 500, which GetFileSizeRecord would turn into 1500. The caller's record is not changed.
void FileSegment::SetFileSizeRecord(const SegmentFileSizeRecord& record) {
  SegmentFileSizeRecord segment_record = record;
  segment_record.set_logical_size_in_bytes(FileSizeToSegmentSize(record.logical_size_in_bytes()));
  base_segment_->SetFileSizeRecord(segment_record);
}

// The size in this record counts from the segment's start; GetFileSizeRecord gives the same record
// in file coordinates.
SegmentFileSizeRecord FileSegment::GetSegmentFileSizeRecord() {
  return base_segment_->GetFileSizeRecord();
}

// An empty segment is not dropped here as it is in ToFileRecord: one starting at 1000 reports a
// file size of 1000, its own start, even if the file is shorter.
SegmentFileSizeRecord FileSegment::GetFileSizeRecord() {
  SegmentFileSizeRecord record = base_segment_->GetFileSizeRecord();
  int64_t file_size = 0;
  // A file ends at INT64_MAX at the latest.
  if (__builtin_add_overflow(record.logical_size_in_bytes(), segment_range_.Begin(), &file_size)) {
    file_size = kOpenEndedLength;
  }
  record.set_logical_size_in_bytes(file_size);
  return record;
}

// Goes up to the sink, which keeps the size for the file, and not down to base_segment_.
bool FileSegment::MarkFileSizeDirty() { return file_size_sink_->MarkFileSizeDirty(); }

void FileSegment::HandleNewFileSizeRecord(const SegmentFileSizeRecord& update) {
  // The record is the stripes' answer: one that does not fit the segment is dropped, never
  // passed on as the file's size.
  if (update.logical_size_in_bytes() > segment_range_.size() ||
      (update.logical_size_in_bytes() < 0 && segment_range_.Begin() == 0)) {
    KLOG_ERROR << file_name_ << " segment " << segment_range_
               << " grew above its configured size " << update.ShortDebugString();
    return;
  }
  SegmentFileSizeRecord file_record;
  // In a segment that is not the first, a negative size passes the check above and is dropped here
  // without a log line, just like an empty one.
  if (!ToFileRecord(file_name_, segment_range_, update, &file_record)) return;
  file_size_sink_->HandleNewDataStripeFileSizeRecord(segment_range_.Begin(), file_record);
}

// Uses the same conversion as HandleNewFileSizeRecord, but hands the result to the local updater
// and leaves the sink out.
void FileSegment::HandleSegmentFileSizeRecord(const SegmentFileSizeRecord& record) {
  SegmentFileSizeRecord file_record;
  if (!ToFileRecord(file_name_, segment_range_, record, &file_record)) return;
  local_filesize_updater_(file_record);
}

// From here to IsErasureCoded the calls reach base_segment_ with their arguments unchanged. Of the
// two methods after that, GetChangedObjects adds an argument and GetBlockAlignedRange converts
// coordinates both ways.
void FileSegment::MarkFileSizeKnown() { base_segment_->MarkFileSizeKnown(); }

void FileSegment::UpdateFileSizeFromStorage() { base_segment_->UpdateFileSizeFromStorage(); }

void FileSegment::SetFileHasJustBeenCreated() { base_segment_->SetFileHasJustBeenCreated(); }

int64_t FileSegment::GetMinimumTruncateEpochForSanityCheck() {
  return base_segment_->GetMinimumTruncateEpochForSanityCheck();
}

void FileSegment::Close() { base_segment_->Close(); }

void FileSegment::DeleteOnStorage(OsdClientFactory* client_factory,
                                  DeleteFileLimiter* delete_limiter) {
  base_segment_->DeleteOnStorage(client_factory, delete_limiter);
}

osd::StorageService* FileSegment::GetLockingOsdClientForStripe(int32_t index) {
  return base_segment_->GetLockingOsdClientForStripe(index);
}

void FileSegment::Sync() { base_segment_->Sync(); }

void FileSegment::Flush() { base_segment_->Flush(); }

void FileSegment::Freeze() { base_segment_->Freeze(); }

bool FileSegment::EnableWrites() { return base_segment_->EnableWrites(); }

void FileSegment::CatchUp(const std::vector<int32_t>& stripes) { base_segment_->CatchUp(stripes); }

void FileSegment::GetRebuildState(google::protobuf::Message* state) {
  base_segment_->GetRebuildState(state);
}

void FileSegment::RebuildObject(int64_t first, int64_t second) {
  base_segment_->RebuildObject(first, second);
}

void FileSegment::RebuildStripes(int64_t stripes) { base_segment_->RebuildStripes(stripes); }

int64_t FileSegment::ConvertEcEncryption() { return base_segment_->ConvertEcEncryption(); }

void FileSegment::CheckConsistencyAndRepair(int64_t modification_time,
                                            const std::vector<int64_t>& replica_set_versions) {
  base_segment_->CheckConsistencyAndRepair(modification_time, replica_set_versions);
}

void FileSegment::UpdateEcState() { base_segment_->UpdateEcState(); }

void FileSegment::ResetEcStateForEmergencyReading() {
  base_segment_->ResetEcStateForEmergencyReading();
}

void FileSegment::ValidateFileSize() { base_segment_->ValidateFileSize(); }

void FileSegment::DiscardUnwrittenData() { base_segment_->DiscardUnwrittenData(); }

void FileSegment::DropCachedObjects() { base_segment_->DropCachedObjects(); }

std::string FileSegment::GetEcStateString() { return base_segment_->GetEcStateString(); }

nlohmann::json FileSegment::GetHealth() { return base_segment_->GetHealth(); }

int64_t FileSegment::GetNumberOfStripes() { return base_segment_->GetNumberOfStripes(); }

bool FileSegment::IsErasureCoded() { return base_segment_->IsErasureCoded(); }

void FileSegment::GetChangedObjects(const int64_t* minimal_versions, int64_t* max_versions,
                                    uint8_t* bitmap, int64_t bitmap_size) {
  // The first argument is the file-wide number of the segment's first object: 10 for a start of
  // 1000 and object size 100. The version arrays and the bitmap are passed without being shifted
  // to that position.
  base_segment_->GetChangedObjects(segment_range_.Begin() / object_size_, minimal_versions,
                                   max_versions, bitmap, bitmap_size);
}

// Alignment is worked out from the segment's start. For a segment at 1000, offset 1130 is asked
// for as 130; if the answer begins at 100, the caller gets 1100 with the size unchanged.
Range FileSegment::GetBlockAlignedRange(int64_t file_offset, int64_t size) {
  const Range aligned =
      base_segment_->GetBlockAlignedRange(file_offset - segment_range_.Begin(), size);
  return Range(aligned.Begin() + segment_range_.Begin(), aligned.size());
}

}  // namespace kelvane
