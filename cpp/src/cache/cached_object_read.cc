// Reading a cached object: serving present blocks, reading missing ones from the storage
// service with CRC checks and retries, and delivering views into the caller's result.
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "util/logging.h"

namespace kelvane {

int64_t CachedObject::Read(const Range&, ReadResultView*, bool, BlockMarkerView*) {
  KCHECK_AS(false, "unbuilt") << "Read";
  return 0;
}
void CachedObject::ReadDirtyAndDiscard(const Range&, ReadResultView*, BlockMarkerView*) {
  KCHECK_AS(false, "unbuilt") << "ReadDirtyAndDiscard";
}
int64_t CachedFullObject::ReadUnmutexed(int64_t, int64_t, ReadResultView*, bool, bool*,
                                        BlockMarkerView*) {
  KCHECK_AS(false, "unbuilt");
  return 0;
}
int64_t CachedBlockedObject::ReadUnmutexed(int64_t, int64_t, ReadResultView*, bool, bool*,
                                           BlockMarkerView*) {
  KCHECK_AS(false, "unbuilt");
  return 0;
}
int64_t CachedFullObject::AbsorbReadResponse(
    const std::vector<int32_t>&, RpcControl&,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&) {
  KCHECK_AS(false, "unbuilt");
  return 0;
}
int64_t CachedBlockedObject::AbsorbReadResponse(
    const std::vector<int32_t>&, RpcControl&,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&) {
  KCHECK_AS(false, "unbuilt");
  return 0;
}
BufferView CachedFullObject::GetBlockDataForRead(int32_t, int64_t*) {
  KCHECK_AS(false, "unbuilt");
  return BufferView();
}
BufferView CachedBlockedObject::GetBlockDataForRead(int32_t, int64_t*) {
  KCHECK_AS(false, "unbuilt");
  return BufferView();
}

}  // namespace kelvane
