// Cached objects for coding rows (raw, parity and volatile blocks, snapshots, preloading)
// and page-cache injection of fully read objects.
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "util/logging.h"

namespace kelvane {

BufferView CachedObject::ReadRaw(const Range&, int64_t*, bool*) {
  KCHECK_AS(false, "unbuilt");
  return BufferView();
}
void CachedFullObject::WriteRaw(int32_t, const char*, int64_t, bool, bool) {
  KCHECK_AS(false, "unbuilt");
}
void CachedBlockedObject::WriteRaw(int32_t, const char*, int64_t, bool, bool) {
  KCHECK_AS(false, "unbuilt");
}
char* CachedFullObject::PrepareParityBlock(int32_t) {
  KCHECK_AS(false, "unbuilt");
  return nullptr;
}
char* CachedBlockedObject::PrepareParityBlock(int32_t) {
  KCHECK_AS(false, "unbuilt");
  return nullptr;
}
void CachedFullObject::PrepareVolatileBlock(int32_t) { KCHECK_AS(false, "unbuilt"); }
void CachedBlockedObject::PrepareVolatileBlock(int32_t) { KCHECK_AS(false, "unbuilt"); }
void CachedFullObject::TriggerPagecacheInjection(const Range&) { KCHECK_AS(false, "unbuilt"); }

}  // namespace kelvane
