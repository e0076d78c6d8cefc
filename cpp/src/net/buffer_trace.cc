#include "net/buffer_trace.h"

#ifdef KELVANE_LTTNG
// Defines the trace points here; without lttng-ust or a preloaded probe library they stay
// disabled and cost one predictable branch.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "net/buffer_pool_tracepoints.h"

namespace kelvane::internal {

void TraceBufferCopyIn(int64_t begin, int64_t length) {
  lttng_ust_tracepoint(buffer_pool, copy_in, begin, length);
}
void TraceBufferCopyOut(int64_t begin, int64_t length) {
  lttng_ust_tracepoint(buffer_pool, copy_out, begin, length);
}
void TraceBufferFillRange(int64_t begin, int64_t length, uint8_t byte) {
  lttng_ust_tracepoint(buffer_pool, fill_range, begin, length, byte);
}

}  // namespace kelvane::internal
#endif
