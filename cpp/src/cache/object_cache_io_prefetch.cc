#include "cache/object_cache_io.h"
#include "util/logging.h"

namespace kelvane {

void ObjectCacheIO::AnalyseAndMaybeStartHandlePrefetchQueue() {
  MutexLock lock(&prefetch_queue_mutex_);
  if (prefetch_queue_.empty()) return;
  KCHECK(false) << "the prefetch queue is not built";
}

}  // namespace kelvane
