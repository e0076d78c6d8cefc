#include "cache/object_cache_io.h"
#include "util/logging.h"

namespace kelvane {

void ObjectCacheIO::TruncateWithPersistentBlockLength(int64_t, int64_t,
                                                      const osd::TruncateEcOptions*,
                                                      EcStateHolder*, const std::string*) {
  KCHECK(false) << "not built";
}

void ObjectCacheIO::RewriteBlockUnmutexed(int64_t, int32_t, int32_t, int32_t, int64_t, int64_t,
                                          int64_t, const osd::TruncateEcOptions*,
                                          const std::string*) {
  KCHECK(false) << "not built";
}

void ObjectCacheIO::RewriteBlockUnmutexedPiggybacked(int64_t, int32_t, int32_t, int32_t,
                                                     int64_t, int64_t, int64_t,
                                                     const osd::TruncateEcOptions*,
                                                     const std::string*) {
  KCHECK(false) << "not built";
}

pbrpc::OSDWriteResponse ObjectCacheIO::WriteTruncateDirectlyToDataService(
    int64_t, int32_t, int32_t, const BufferView&, int64_t, int64_t, int64_t,
    const osd::TruncateEcOptions*, const std::string*) {
  KCHECK(false) << "not built";
  return {};
}

}  // namespace kelvane
