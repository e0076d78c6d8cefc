#include "cache/prefetch_executor.h"

#include <algorithm>

#include "cache/object_cache_options.h"
#include "threads/thread_pool_executor.h"

namespace kelvane {

Executor* PrefetchExecutor() {
  // The option comes from the user: a count the pool would refuse still gives one thread.
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("prefetch", std::max(1, kThreadsPrefetch.Get()));
  return pool;
}

}  // namespace kelvane
