// Placeholder bodies until the real ones land.
#include <cstdlib>
#include "io/file_segment.h"
#include "io/wait_on_callbacks.h"

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

int64_t ClipToSegment(int64_t, int64_t, int64_t) { KELVANE_PLACEHOLDER; }
int64_t CombineIoResults(const std::vector<int64_t>&) { KELVANE_PLACEHOLDER; }
FileSegment::FileSegment(std::string, int64_t, int64_t, int64_t o, int32_t b, std::unique_ptr<BaseSegment>, FileSizeSinkWithSource* s, LocalFileSizeUpdater) : object_size_(o), block_size_(b), file_size_sink_(s) { KELVANE_PLACEHOLDER; }
FileSegment::~FileSegment() { KELVANE_PLACEHOLDER; }
bool FileSegment::ContainsOffset(int64_t) const { KELVANE_PLACEHOLDER; }
bool FileSegment::MatchesLayoutSegment(const pbrpc::Segment&) const { KELVANE_PLACEHOLDER; }
int64_t FileSegment::FileSizeToSegmentSize(int64_t) const { KELVANE_PLACEHOLDER; }
void FileSegment::Write(const Range&, const char*, bool, bool, IoCallback, bool, std::optional<int64_t>, AccessPattern) { KELVANE_PLACEHOLDER; }
int64_t FileSegment::Read(const Range&, const ReadResultView&, bool, IoCallback, AccessPattern, BlockMarkerView*) { KELVANE_PLACEHOLDER; }
int64_t FileSegment::ReadDirtyAndDiscard(const Range&, const ReadResultView&, BlockMarkerView*) { KELVANE_PLACEHOLDER; }
int64_t FileSegment::Prefetch(const Range&, IoCallback) { KELVANE_PLACEHOLDER; }
void FileSegment::Prefetch(PrefetchOperation::Range) { KELVANE_PLACEHOLDER; }
void FileSegment::Truncate(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void FileSegment::InitializeFileSize(int64_t, int64_t, bool, bool*, bool*) { KELVANE_PLACEHOLDER; }
void FileSegment::SetFileSize(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void FileSegment::SetFileSizeRecord(const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
SegmentFileSizeRecord FileSegment::GetSegmentFileSizeRecord() { KELVANE_PLACEHOLDER; }
SegmentFileSizeRecord FileSegment::GetFileSizeRecord() { KELVANE_PLACEHOLDER; }
bool FileSegment::MarkFileSizeDirty() { KELVANE_PLACEHOLDER; }
void FileSegment::HandleNewFileSizeRecord(const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void FileSegment::HandleSegmentFileSizeRecord(const SegmentFileSizeRecord&) { KELVANE_PLACEHOLDER; }
void FileSegment::MarkFileSizeKnown() { KELVANE_PLACEHOLDER; }
void FileSegment::UpdateFileSizeFromStorage() { KELVANE_PLACEHOLDER; }
void FileSegment::SetFileHasJustBeenCreated() { KELVANE_PLACEHOLDER; }
int64_t FileSegment::GetMinimumTruncateEpochForSanityCheck() { KELVANE_PLACEHOLDER; }
void FileSegment::Close() { KELVANE_PLACEHOLDER; }
void FileSegment::DeleteOnStorage(OsdClientFactory*, DeleteFileLimiter*) { KELVANE_PLACEHOLDER; }
osd::StorageService* FileSegment::GetLockingOsdClientForStripe(int32_t) { KELVANE_PLACEHOLDER; }
void FileSegment::Sync() { KELVANE_PLACEHOLDER; }
void FileSegment::Flush() { KELVANE_PLACEHOLDER; }
void FileSegment::Freeze() { KELVANE_PLACEHOLDER; }
bool FileSegment::EnableWrites() { KELVANE_PLACEHOLDER; }
void FileSegment::CatchUp(const std::vector<int32_t>&) { KELVANE_PLACEHOLDER; }
void FileSegment::GetRebuildState(google::protobuf::Message*) { KELVANE_PLACEHOLDER; }
void FileSegment::RebuildObject(int64_t, int64_t) { KELVANE_PLACEHOLDER; }
void FileSegment::RebuildStripes(int64_t) { KELVANE_PLACEHOLDER; }
int64_t FileSegment::ConvertEcEncryption() { KELVANE_PLACEHOLDER; }
void FileSegment::CheckConsistencyAndRepair(int64_t, const std::vector<int64_t>&) { KELVANE_PLACEHOLDER; }
void FileSegment::UpdateEcState() { KELVANE_PLACEHOLDER; }
void FileSegment::ResetEcStateForEmergencyReading() { KELVANE_PLACEHOLDER; }
void FileSegment::ValidateFileSize() { KELVANE_PLACEHOLDER; }
void FileSegment::DiscardUnwrittenData() { KELVANE_PLACEHOLDER; }
void FileSegment::DropCachedObjects() { KELVANE_PLACEHOLDER; }
std::string FileSegment::GetEcStateString() { KELVANE_PLACEHOLDER; }
nlohmann::json FileSegment::GetHealth() { KELVANE_PLACEHOLDER; }
int64_t FileSegment::GetNumberOfStripes() { KELVANE_PLACEHOLDER; }
bool FileSegment::IsErasureCoded() { KELVANE_PLACEHOLDER; }
void FileSegment::GetChangedObjects(const int64_t*, int64_t*, uint8_t*, int64_t) { KELVANE_PLACEHOLDER; }
Range FileSegment::GetBlockAlignedRange(int64_t, int64_t) { KELVANE_PLACEHOLDER; }

}  // namespace kelvane
