// Placeholder bodies until the real ones land.
#include <cstdlib>
#include "io/striped_segment.h"

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

StripedSegment::StripedSegment(const BaseFileFactory& f, std::string n, int64_t s, int64_t l, int64_t o, int32_t b, int32_t r, const pbrpc::DistributionSchema& d, bool w, std::function<void(int64_t)>, std::function<void(int64_t, const uint8_t*, const Range&)>) : BaseSegment(f, n, s, l, o, b, r, d, w, nullptr, nullptr, nullptr) { KELVANE_PLACEHOLDER; }
StripedSegment::~StripedSegment() { KELVANE_PLACEHOLDER; }
int64_t StripedSegment::Read(int64_t, const Range&, ReadResultView*, bool, IoCallback, AccessPattern, BlockMarkerView*) { KELVANE_PLACEHOLDER; }
int64_t StripedSegment::ReadDirtyAndDiscard(int64_t, const Range&, ReadResultView*, BlockMarkerView*) { KELVANE_PLACEHOLDER; }
int32_t StripedSegment::Prefetch(int64_t, IoCallback) { KELVANE_PLACEHOLDER; }
void StripedSegment::Write(int64_t, const Range&, const char*, bool, bool, IoCallback, bool, std::optional<int64_t>, AccessPattern) { KELVANE_PLACEHOLDER; }
void StripedSegment::Sync() { KELVANE_PLACEHOLDER; }
void StripedSegment::Flush() { KELVANE_PLACEHOLDER; }
void StripedSegment::Freeze() { KELVANE_PLACEHOLDER; }
void StripedSegment::Truncate(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void StripedSegment::Close() { KELVANE_PLACEHOLDER; }
void StripedSegment::DiscardUnwrittenData() { KELVANE_PLACEHOLDER; }

}  // namespace kelvane
