// Placeholder bodies until the real ones land.
#include <cstdlib>
#include "io/base_segment.h"
#include "io/delete_file_limiter.h"
#include "threads/executor.h"

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()
BaseSegment::BaseSegment(const BaseFileFactory&, std::string, int64_t, int64_t l, int64_t o, int32_t b, int32_t r, const pbrpc::DistributionSchema& s, bool w, SegmentObjectCallback, SegmentPagecacheCallback, StorageRequestCallback) : segment_start_offset_(0), segment_length_(l), object_size_(o), block_size_(b), distribution_schema_(s), data_blocks_(0), coding_blocks_(0), chunk_size_(o), replication_factor_(r), writeable_(w), prefetch_tasks_(nullptr, nullptr) { KELVANE_PLACEHOLDER; }
BaseSegment::~BaseSegment() { KELVANE_PLACEHOLDER; }
osd::StorageService* BaseSegment::GetLockingOsdClientForStripe(int32_t) { KELVANE_PLACEHOLDER; }
bool BaseSegment::EnableWrites() { KELVANE_PLACEHOLDER; }
void BaseSegment::CatchUp(const std::vector<int32_t>&) { KELVANE_PLACEHOLDER; }
void BaseSegment::GetRebuildState(google::protobuf::Message*) { KELVANE_PLACEHOLDER; }
void BaseSegment::RebuildObject(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void BaseSegment::RebuildStripes(int64_t) { KELVANE_PLACEHOLDER; }
int64_t BaseSegment::ConvertEcEncryption() { KELVANE_PLACEHOLDER; }
void BaseSegment::CheckConsistencyAndRepair(int64_t, const std::vector<int64_t>&) { KELVANE_PLACEHOLDER; }
void BaseSegment::ResetEcStateForEmergencyReading() { KELVANE_PLACEHOLDER; }
nlohmann::json BaseSegment::GetHealth() { KELVANE_PLACEHOLDER; }
Range BaseSegment::GetBlockAlignedRange(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void BaseSegment::CalculateOperationParameters(int64_t, const Range&, int64_t, int32_t*, Range*, int64_t) const { KELVANE_PLACEHOLDER; }
ObjectCacheIO* BaseSegment::StripeCache(int32_t) const { KELVANE_PLACEHOLDER; }
bool BaseSegment::IsBlockLevelStriping() const { KELVANE_PLACEHOLDER; }
}  // namespace kelvane
