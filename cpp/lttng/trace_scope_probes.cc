// The probes of the trace-scope trace points, built as a shared library of their own. A
// tracing user preloads it (LD_PRELOAD) into a process of the library; it links lttng-ust,
// whose threads then start in that process only.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "threads/trace_scope_tracepoints.h"
