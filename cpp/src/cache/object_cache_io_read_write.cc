#include "cache/object_cache_io.h"
#include "util/logging.h"

namespace kelvane {

bool ObjectCacheIO::ShouldWriteDirectly(AccessPattern, bool, bool, bool, int64_t) {
  KCHECK(false) << "not built";
  return false;
}

}  // namespace kelvane
