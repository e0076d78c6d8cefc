// The process-wide "prefetch" pool on which the stripe caches run their prefetch-queue
// handlers: `threads.prefetch` threads (at least one), created on first use and never
// destroyed, since handlers may still run while the process exits. Thread-safe.
#pragma once

namespace kelvane {

class Executor;

Executor* PrefetchExecutor();

}  // namespace kelvane
