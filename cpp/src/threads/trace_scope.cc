#include "threads/trace_scope.h"

#ifdef KELVANE_LTTNG
// Defines the trace points here; lttng-ust is looked up with dlopen at load, so without it (or
// without a preloaded probe library) the trace points stay disabled and start no thread.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "threads/trace_scope_tracepoints.h"

namespace kelvane::internal {

void TraceScopeBegin(const char* label) { lttng_ust_tracepoint(kelvane, scope_begin, label); }
void TraceScopeEnd(const char* label) { lttng_ust_tracepoint(kelvane, scope_end, label); }
void TraceScopeCheckpoint(const char* label) {
  lttng_ust_tracepoint(kelvane, checkpoint, label);
}

}  // namespace kelvane::internal
#endif
