// Placeholder bodies until the real ones land.
#include <cstdlib>
#include "io/base_segment.h"
#include "io/delete_file_limiter.h"
#include "threads/executor.h"

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()
void BaseSegment::InitializeFileSize(int64_t, int64_t, bool, bool*, bool*) { KELVANE_PLACEHOLDER; }
void BaseSegment::SetFileSize(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void BaseSegment::MarkFileSizeKnown() { KELVANE_PLACEHOLDER; }
void BaseSegment::UpdateFileSizeFromStorage() { KELVANE_PLACEHOLDER; }
void BaseSegment::SetFileHasJustBeenCreated() { KELVANE_PLACEHOLDER; }
SegmentFileSizeRecord BaseSegment::GetFileSizeRecord() { KELVANE_PLACEHOLDER; }
int64_t BaseSegment::GetMinimumTruncateEpochForSanityCheck() { KELVANE_PLACEHOLDER; }
void BaseSegment::SetFileSizeRecord(const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
bool BaseSegment::MarkFileSizeDirty() { KELVANE_PLACEHOLDER; }
void BaseSegment::HandleNewDataStripeFileSizeRecord(int64_t, const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void BaseSegment::HandleNewCodingStripeFileSizeRecord(int64_t, const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void BaseSegment::file_size_sink(FileSizeSink*) { KELVANE_PLACEHOLDER; }
void BaseSegment::HandleStripeFileSizeFromStorage(int32_t, const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
bool BaseSegment::AbsorbStripeAllocatedBytes(int32_t, const SegmentFileSizeRecord&, SegmentFileSizeRecord*) { KELVANE_PLACEHOLDER; }
void BaseSegment::SetLocalFileSizeListener(LocalFileSizeListener) { KELVANE_PLACEHOLDER; }
bool BaseSegment::HasLocalFileSizeListener() { KELVANE_PLACEHOLDER; }
void BaseSegment::NotifyLocalFileSizeListenerUnmutexed() { KELVANE_PLACEHOLDER; }
bool BaseSegment::MaybeSetFileSizeRecord(const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void BaseSegment::NotifyLocalFileSizeListener() { KELVANE_PLACEHOLDER; }
void BaseSegment::ApplyAllocatedBytesLocked(int32_t, const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
}  // namespace kelvane
