// Erasure-coding maintenance of one segment: each operation finds the segment holding an
// offset (fetched from the metadata service when the table lacks it, never created) and
// forwards to it. The coded segment does the work and serialises it; a striped segment refuses
// with "Calling <operation> on a file that does not support it:" + its name.
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/plain_file.h"
#include "file/plain_file_maintenance.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Maintenance must not allocate a segment for an offset nobody wrote.
FileSegment* FindWithoutCreating(PlainFile* file, int64_t offset) {
  return file
      ->GetAndFetchSegment(offset, /*allocate_segment=*/false, /*adopt_truncate_epoch=*/false,
                           /*cache_absent_segments=*/false)
      .second;
}

}  // namespace

void PlainFile::CatchUp(int64_t offset, std::vector<int32_t>* report) {
  KCHECK_AS(!no_data_access_, "!no_data_access_") << global_file_id_;
  KCHECK(report != nullptr) << global_file_id_;
  FileSegment* segment = FindWithoutCreating(this, offset);
  if (segment == nullptr) return;
  segment->CatchUp(*report);
}

void PlainFile::GetRebuildState(int64_t segment_start_offset, google::protobuf::Message* state) {
  FileSegment* segment = FindWithoutCreating(this, segment_start_offset);
  if (segment == nullptr) {
    throw KelvaneException("GetRebuildState: Reqested segment_start_offset" +
                           std::to_string(segment_start_offset) + " does not exist on file " +
                           global_file_id_);
  }
  segment->GetRebuildState(state);
}

void PlainFile::RebuildObject(int64_t offset, int64_t first, int64_t second) {
  KCHECK_AS(!no_data_access_, "!no_data_access_") << global_file_id_;
  FileSegment* segment = FindWithoutCreating(this, offset);
  if (segment == nullptr) return;
  segment->RebuildObject(first, second);
}

void PlainFile::RebuildStripes(int64_t offset, int64_t stripes) {
  KCHECK_AS(!no_data_access_, "!no_data_access_") << global_file_id_;
  FileSegment* segment = FindWithoutCreating(this, offset);
  if (segment == nullptr) return;
  segment->RebuildStripes(stripes);
}

int64_t PlainFile::ConvertEcEncryption(int64_t offset) {
  KCHECK_AS(!no_data_access_, "!no_data_access_") << global_file_id_;
  FileSegment* segment = FindWithoutCreating(this, offset);
  if (segment == nullptr) return 0;
  return segment->ConvertEcEncryption();
}

void PlainFile::CheckConsistencyAndRepair(int64_t segment_start_offset) {
  KCHECK_AS(!no_data_access_, "!no_data_access_") << global_file_id_;
  FileSegment* segment = FindWithoutCreating(this, segment_start_offset);
  if (segment == nullptr) return;
  pbrpc::FileAccessCapability capability;
  pbrpc::FileLayout layout;
  credentials_holder_->GetCapabilityAndLayout(&capability, &layout);
  segment->CheckConsistencyAndRepair(
      open_ctime_s_.load(),
      plain_file_maintenance::CollectStripeVersions(layout, segment_start_offset));
}

}  // namespace kelvane
