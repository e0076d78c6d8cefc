// Placeholder bodies until the real ones land.
#include <cstdlib>
#include "io/base_segment.h"
#include "io/delete_file_limiter.h"
#include "threads/executor.h"

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

BaseSegment::BaseSegment(const BaseFileFactory&, std::string, int64_t, int64_t l, int64_t o, int32_t b, int32_t r, const pbrpc::DistributionSchema& s, bool w, SegmentObjectCallback, SegmentPagecacheCallback, StorageRequestCallback) : segment_start_offset_(0), segment_length_(l), object_size_(o), block_size_(b), distribution_schema_(s), data_blocks_(0), coding_blocks_(0), chunk_size_(o), replication_factor_(r), writeable_(w), prefetch_tasks_(nullptr, nullptr) { KELVANE_PLACEHOLDER; }
BaseSegment::~BaseSegment() { KELVANE_PLACEHOLDER; }
void BaseSegment::InitializeFileSize(int64_t, int64_t, bool, bool*, bool*) { KELVANE_PLACEHOLDER; }
void BaseSegment::SetFileSize(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void BaseSegment::MarkFileSizeKnown() { KELVANE_PLACEHOLDER; }
void BaseSegment::UpdateFileSizeFromStorage() { KELVANE_PLACEHOLDER; }
void BaseSegment::SetFileHasJustBeenCreated() { KELVANE_PLACEHOLDER; }
SegmentFileSizeRecord BaseSegment::GetFileSizeRecord() { KELVANE_PLACEHOLDER; }
int64_t BaseSegment::GetMinimumTruncateEpochForSanityCheck() { KELVANE_PLACEHOLDER; }
void BaseSegment::SetFileSizeRecord(const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void BaseSegment::DeleteOnStorage(OsdClientFactory*, DeleteFileLimiter*) { KELVANE_PLACEHOLDER; }
osd::StorageService* BaseSegment::GetLockingOsdClientForStripe(int32_t) { KELVANE_PLACEHOLDER; }
void BaseSegment::Prefetch(PrefetchOperation::Range) { KELVANE_PLACEHOLDER; }
bool BaseSegment::EnableWrites() { KELVANE_PLACEHOLDER; }
void BaseSegment::CatchUp(const std::vector<int32_t>&) { KELVANE_PLACEHOLDER; }
void BaseSegment::GetRebuildState(google::protobuf::Message*) { KELVANE_PLACEHOLDER; }
void BaseSegment::RebuildObject(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void BaseSegment::RebuildStripes(int64_t) { KELVANE_PLACEHOLDER; }
int64_t BaseSegment::ConvertEcEncryption() { KELVANE_PLACEHOLDER; }
void BaseSegment::CheckConsistencyAndRepair(int64_t, const std::vector<int64_t>&) { KELVANE_PLACEHOLDER; }
void BaseSegment::ResetEcStateForEmergencyReading() { KELVANE_PLACEHOLDER; }
void BaseSegment::DropCachedObjects() { KELVANE_PLACEHOLDER; }
nlohmann::json BaseSegment::GetHealth() { KELVANE_PLACEHOLDER; }
Range BaseSegment::GetBlockAlignedRange(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void BaseSegment::GetChangedObjects(int64_t, const int64_t*, int64_t*, uint8_t*, int64_t) { KELVANE_PLACEHOLDER; }
bool BaseSegment::MarkFileSizeDirty() { KELVANE_PLACEHOLDER; }
void BaseSegment::HandleNewDataStripeFileSizeRecord(int64_t, const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void BaseSegment::HandleNewCodingStripeFileSizeRecord(int64_t, const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void BaseSegment::file_size_sink(FileSizeSink*) { KELVANE_PLACEHOLDER; }
void BaseSegment::HandleStripeFileSizeFromStorage(int32_t, const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void BaseSegment::QueueAsyncPrefetch(int32_t, int64_t, IoCallback) { KELVANE_PLACEHOLDER; }
void BaseSegment::AsyncPrefetch(int32_t, int64_t, IoCallback) { KELVANE_PLACEHOLDER; }
void BaseSegment::CalculateOperationParameters(int64_t, const Range&, int64_t, int32_t*, Range*, int64_t) const { KELVANE_PLACEHOLDER; }
int64_t BaseSegment::GetBytesAvailable(int64_t, int64_t, int64_t) { KELVANE_PLACEHOLDER; }
bool BaseSegment::AbsorbStripeAllocatedBytes(int32_t, const SegmentFileSizeRecord&, SegmentFileSizeRecord*) { KELVANE_PLACEHOLDER; }
void BaseSegment::SetLocalFileSizeListener(LocalFileSizeListener) { KELVANE_PLACEHOLDER; }
bool BaseSegment::HasLocalFileSizeListener() { KELVANE_PLACEHOLDER; }
void BaseSegment::NotifyLocalFileSizeListenerUnmutexed() { KELVANE_PLACEHOLDER; }
bool BaseSegment::MaybeSetFileSizeRecord(const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void BaseSegment::NotifyLocalFileSizeListener() { KELVANE_PLACEHOLDER; }
void BaseSegment::ApplyAllocatedBytesLocked(int32_t, const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
ObjectCacheIO* BaseSegment::StripeCache(int32_t) const { KELVANE_PLACEHOLDER; }
bool BaseSegment::IsBlockLevelStriping() const { KELVANE_PLACEHOLDER; }

}  // namespace kelvane
