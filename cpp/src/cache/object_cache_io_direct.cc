// Direct (uncached) reads and writes of a stripe: one storage round trip each, synchronous
// or with a completion callback.
#include "cache/object_cache_io.h"
#include "util/logging.h"

namespace kelvane {

void ObjectCacheIO::WriteDirectlyToDataService(int64_t, int64_t, int64_t, const char*, bool,
                                               IoCallback, bool) {
  KCHECK_AS(false, "unbuilt");
}

}  // namespace kelvane
