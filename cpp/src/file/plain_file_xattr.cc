// Client-computed extended attributes of a file: documents built from the segment table under
// the shared layout lock, the lock list from the storage service, and three maintenance
// commands that run when their attribute is read. Everything runs on the caller's thread.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/kelvane_exception.h"
#include "file/advisory_lock_manager.h"
#include "file/plain_file.h"
#include "file/plain_file_maintenance.h"
#include "io/file_segment.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace kelvane {
namespace {

namespace maintenance = plain_file_maintenance;

// Answers reads of the kelvane.* attributes by comparing the name with these constants, some as
// whole names and some as prefixes. The branches follow one contract: true means the name was
// handled and the value holds the answer, false means the name is unknown. The maintenance
// branches turn failures of their work into text in the value, whereas a refused caller or an
// unsupported request surfaces as an exception. Segment data is gathered under layout_lock_, and
// the longer operations start after that lock is released.
constexpr char kEcState[] = "kelvane.ec_state";
constexpr char kHealth[] = "kelvane.health";
constexpr char kChangedObjects[] = "kelvane.changed_objects";
constexpr char kLocks[] = "kelvane.locks";
constexpr char kEcCatchUp[] = "kelvane.ec_catchup";
constexpr char kEcGetRebuildState[] = "kelvane.ec_get_rebuild_state";
constexpr char kEcCheckConsistency[] = "kelvane.ec_check_consistency";

// The count of objects and the bitmap length travel as int32 values.
constexpr int64_t kMaxChangedObjects = INT32_MAX;

}  // namespace

// Clearing first matters beyond tidiness: an unknown name leaves the value empty, and the
// consistency branch uses emptiness to tell its first line from later ones.
bool PlainFile::GetClientXattr(const std::string& name, std::string* value) {
  value->clear();

  // Repairs rewrite stripes: only the file's owner or a privileged caller starts them.
  auto check_maintenance_caller = [this, &name] {
    // Copied so that file_size_mutex_ is free again before the permission check runs.
    std::string owner;
    {
      MutexLock lock(&file_size_mutex_);
      owner = file_owner_;
    }
    if (!maintenance::MayRunMaintenance(GetCurrentOperationContext(), owner)) {
      throw PosixErrorException(EACCES, name + " may only be run by the owner of " +
                                            global_file_id_ + " or by root");
    }
  };

  if (name == kEcState) {
    ReaderLock layout_lock(&layout_lock_);
    if (!IsErasureCoded()) {
      *value = maintenance::kNoEcState;
      return true;
    }
    // An erasure-coded file must have at least one segment here; a file without erasure coding has
    // already returned.
    KCHECK_AS(!segments_.empty(), "!segments_.empty()") << global_file_id_;
    std::vector<std::pair<int64_t, std::string>> states;
    states.reserve(segments_.size());
    for (const std::unique_ptr<FileSegment>& segment : segments_) {
      states.emplace_back(segment->GetSegmentOffset(), segment->GetEcStateString());
    }
    *value = maintenance::FormatEcStateDocument(global_file_id_, *file_storage_descriptor_, states);
    return true;
  }

  if (name == kHealth) {
    ReaderLock layout_lock(&layout_lock_);
    std::vector<nlohmann::json> healths;
    // An empty segment table is accepted here and passes an empty list to the formatter.
    healths.reserve(segments_.size());
    for (const std::unique_ptr<FileSegment>& segment : segments_) {
      healths.push_back(segment->GetHealth());
    }
    *value = maintenance::FormatHealthDocument(
        global_file_id_, GetFileSizeRecord().logical_size_in_bytes(),
        maintenance::RedundancyName(mixed_layout_.load(), IsErasureCoded()), healths);
    return true;
  }

  // A prefix match: whatever follows the name is accepted and not read in this branch.
  if (name.starts_with(kChangedObjects)) {
    int64_t number_of_objects = 0;
    {
      // Covers the descriptor and the segment table while the object count is worked out. It is
      // released before GetChangedObjects, so the buffers below are sized from a count that is a
      // snapshot.
      ReaderLock layout_lock(&layout_lock_);
      if (mixed_layout_.load()) {
        KLOG_ERROR << global_file_id_ << ": " << kChangedObjects
                   << " attribute is not supported for mixed file layouts";
        throw KelvaneException("Not supported");
      }
      // The descriptor comes from the metadata service: a format without an object size
      // falls back to the segments' own.
      int64_t object_size = file_storage_descriptor_->on_disk_format().object_size_bytes();
      if (object_size <= 0 && !segments_.empty()) object_size = segments_.front()->GetObjectSize();
      if (object_size <= 0) {
        throw PosixErrorException(EIO, "No object size known for " + global_file_id_);
      }
      number_of_objects =
          maintenance::CountObjects(GetFileSizeRecord().logical_size_in_bytes(), object_size);
    }
    // Checked before allocating, as the bitmap length is narrowed to int32 below. At the limit the
    // bitmap has 2147483647 / 8 + 1 = 268435456 bytes, which still fits.
    if (number_of_objects > kMaxChangedObjects) {
      throw PosixErrorException(EFBIG, "Too many objects in " + global_file_id_ + " for " +
                                           kChangedObjects);
    }
    // One bit per object, with the division rounded down plus one byte: 0 objects give 1 byte, 7
    // give 1, 8 give 2. The buffer is therefore never empty.
    std::vector<uint8_t> bitmap(static_cast<size_t>(number_of_objects / 8 + 1), 0);
    // A negative count becomes 0; cast to size_t it would ask for a huge vector.
    const int32_t stripes = std::max(0, GetNumberOfStripes());
    std::vector<int64_t> file_versions(static_cast<size_t>(stripes), 0);
    std::vector<int64_t> base_versions(static_cast<size_t>(stripes), 0);
    // The stripe count and the bitmap length tell the callee how much room the buffers have; the
    // returned number goes to the formatter with them.
    const int32_t reported =
        GetChangedObjects(file_versions.data(), base_versions.data(), stripes, bitmap.data(),
                          static_cast<int32_t>(bitmap.size()));
    *value = maintenance::FormatChangedObjectsDocument(file_versions, base_versions, reported,
                                                       bitmap);
    return true;
  }

  // Without a lock manager the result is the document of an empty list, not an error.
  if (name.starts_with(kLocks)) {
    *value = maintenance::FormatLockList(lock_manager_ == nullptr
                                             ? std::vector<osd::Lock>()
                                             : lock_manager_->GetLocksFromStorage());
    return true;
  }

  if (name == kEcCatchUp) {
    // Outside the try block, so a refusal reaches the caller as EACCES instead of a FAILED text.
    check_maintenance_caller();
    try {
      // Stops at the first segment that throws, so after a FAILED answer earlier segments may
      // already have been caught up.
      CatchUpAll();
      *value = "SUCCESS";
    } catch (const std::exception& e) {
      *value = std::string("FAILED: ") + e.what();
    }
    return true;
  }

  if (name.starts_with(kEcGetRebuildState)) {
    const std::expected<int64_t, std::string> offset =
        maintenance::ParseRebuildStateOffset(name);
    // A name whose offset cannot be parsed still counts as handled: the parser's message becomes
    // the value.
    if (!offset.has_value()) {
      *value = offset.error();
      return true;
    }
    try {
      jni::EcRebuildState state;
      GetRebuildState(*offset, &state);
      // The state holds stripe numbers and counts only, nothing to mask.
      *value = state.ShortDebugString();
    } catch (const std::exception& e) {
      *value = maintenance::DescribeRebuildStateFailure(e);
    }
    return true;
  }

  if (name == kEcCheckConsistency) {
    check_maintenance_caller();
    // Only the offsets are kept, not segment pointers, since the checks run after layout_lock_ is
    // released. With no erasure-coded segment the value stays empty and the call still returns
    // true.
    std::vector<int64_t> offsets;
    {
      ReaderLock layout_lock(&layout_lock_);
      for (const std::unique_ptr<FileSegment>& segment : segments_) {
        if (segment->IsErasureCoded()) offsets.push_back(segment->GetSegmentOffset());
      }
    }
    for (int64_t offset : offsets) {
      if (!value->empty()) *value += "\n";
      *value += "Segment at offset " + std::to_string(offset) + ": ";
      // Caught per segment, so one failure is written on that segment's line and the next offset
      // is still checked.
      try {
        CheckConsistencyAndRepair(offset);
      } catch (const EcErrorException& e) {
        *value += maintenance::DescribeConsistencyOutcome(e);
      } catch (const std::exception& e) {
        *value += std::string("an error occurred: ") + e.what();
      }
    }
    return true;
  }

  return false;
}

}  // namespace kelvane
