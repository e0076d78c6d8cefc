// Segment lookup and allocation, and the range of an implicit lock.
#include "file/plain_file.h"

#include <string>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "base/range.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "rpc/rpc_control.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

PlainFile::SegmentLookup PlainFile::GetAndFetchSegment(int64_t offset, bool allocate_segment,
                                                      bool adopt_truncate_epoch,
                                                      bool cache_absent_segments) {
  TraceScope trace("PlainFile::GetAndFetchSegment::begin", "PlainFile::GetAndFetchSegment::end");
  KCHECK_AS(!(allocate_segment && cache_absent_segments),
            "!(allocate_segment && cache_absent_segments)");
  {
    ReaderLock layout_lock(&layout_lock_);
    const SegmentLookup found = FindSegment(offset);
    if (found.second != nullptr) return found;
    // A layout received within the TTL is trusted to say that nothing covers the offset.
    if (cache_absent_segments && layout_received_.load() &&
        Clock::Get()->GetSteadyCoarseMillis() <
            layout_received_ms_.load() + kFileCachedLayoutTtlMs.Get()) {
      return found;
    }
  }

  WriterLock layout_lock(&layout_lock_);
  // Another thread may have fetched the segment meanwhile.
  SegmentLookup found = FindSegment(offset);
  if (found.second != nullptr) return found;

  pbrpc::GetOrCreateSegmentRequest request;
  if (allocate_segment) request.set_offset(offset);
  credentials_holder_->GetFileAccessCapability(request.mutable_access_capability());
  pbrpc::GetOrCreateSegmentResponse response;
  RpcControl control;
  // Every attempt, a retry too, carries the capability as it is then.
  control.SetPerRequestCallback([this](google::protobuf::Message* message,
                                       const std::string& /*target*/,
                                       pbrpc::RPCHeader::ErrorResponse* /*error*/) {
    auto* rq = dynamic_cast<pbrpc::GetOrCreateSegmentRequest*>(message);
    KCHECK_AS(rq != nullptr, "rq != nullptr");
    credentials_holder_->GetFileAccessCapability(rq->mutable_access_capability());
  });
  KCHECK_AS(mrc_service_client_ != nullptr, "mrc_service_client_ != nullptr");
  mrc_service_client_->get_or_create_segment(&control, &request, &response);
  control.Wait();

  if (!response.has_file_layout()) {
    const std::string message = "response.has_file_layout() has failed: " +
                                rpc::MessageToMaskedText(request, /*single_line=*/true);
    KLOG_ERROR << global_file_id_ << ": " << message;
    throw KelvaneException(message);
  }
  credentials_holder_->UpdateFromSegmentResponse(response);
  Reconfigure(response.file_layout());

  found = FindSegment(offset);
  if (allocate_segment && found.second == nullptr) {
    // The service was asked to create the segment and did not: its answer is wrong.
    const std::string message =
        global_file_id_ + ": no segment covers offset " + std::to_string(offset) +
        " after the metadata service created it, request: " +
        rpc::MessageToMaskedText(request, /*single_line=*/true) +
        ", response: " + rpc::MessageToMaskedText(response, /*single_line=*/true);
    KLOG_ERROR << message;
    throw PosixErrorException(EIO, message);
  }

  if (adopt_truncate_epoch && allocate_segment && found.second != nullptr &&
      !segments_.empty()) {
    const SegmentFileSizeRecord first_record = segments_.front()->GetFileSizeRecord();
    if (first_record.truncate_epoch() > 0) {
      // Only an empty segment takes the file's epoch: one another client already filled
      // would lose its data. The segment is new (it was missing under the exclusive lock), so
      // nobody else uses it yet; its stripes' records come from storage, nothing is repaired.
      bool wrong_size_found = false;
      bool unused = false;
      found.second->InitializeFileSize(found.second->GetSegmentOffset(), /*truncate_epoch=*/0,
                                       /*fix=*/false, &wrong_size_found, &unused);
      if (found.second->GetSegmentFileSizeRecord().logical_size_in_bytes() == 0) {
        found.second->Truncate(0, first_record.truncate_epoch());
      }
    }
  }
  return found;
}

Range PlainFile::GetLockRange(int64_t offset, int64_t length) {
  FileSegment* segment = GetAndFetchSegment(offset, /*allocate_segment=*/true,
                                            /*adopt_truncate_epoch=*/true,
                                            /*cache_absent_segments=*/false)
                             .second;
  const Range first = segment->GetBlockAlignedRange(offset, length);
  if (first.End() >= offset + length) return first;
  FileSegment* last = GetAndFetchSegment(offset + length, /*allocate_segment=*/true,
                                         /*adopt_truncate_epoch=*/true,
                                         /*cache_absent_segments=*/false)
                          .second;
  const int64_t last_start = last->GetSegmentOffset();
  const Range tail = last->GetBlockAlignedRange(last_start, offset + length - last_start);
  return Range(first.Begin(), tail.End() - first.Begin());
}

bool PlainFile::CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range& range) {
  FileSegment* first = GetAndFetchSegment(range.Begin(), /*allocate_segment=*/true,
                                          /*adopt_truncate_epoch=*/true,
                                          /*cache_absent_segments=*/false)
                           .second;
  FileSegment* last = GetAndFetchSegment(range.last(), /*allocate_segment=*/true,
                                         /*adopt_truncate_epoch=*/true,
                                         /*cache_absent_segments=*/false)
                          .second;
  if (lock_manager_ == nullptr) return false;
  if (first == last) {
    return lock_manager_->CheckIfBlockIsPartiallyLocked(range.Begin(), range.size(),
                                                        first->GetBlockSize());
  }
  const Range& first_range = first->GetSegmentRange();
  if (lock_manager_->CheckIfBlockIsPartiallyLocked(
          range.Begin(), first_range.End() - range.Begin(), first->GetBlockSize())) {
    return true;
  }
  const int64_t last_start = last->GetSegmentOffset();
  return lock_manager_->CheckIfBlockIsPartiallyLocked(last_start, range.End() - last_start,
                                                      last->GetBlockSize());
}

}  // namespace kelvane
