// The lttng-ust trace points of the trace scopes (provider "kelvane"). Read twice by the
// lttng-ust macros, so it has no include guard of its own kind. The library defines the
// trace points with dynamic linkage (trace_scope.cc); the probes live in a separate shared
// library that a tracing user preloads. Stateless.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER kelvane

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "threads/trace_scope_tracepoints.h"

#if !defined(KELVANE_THREADS_TRACE_SCOPE_TRACEPOINTS_H) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define KELVANE_THREADS_TRACE_SCOPE_TRACEPOINTS_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(kelvane, scope_begin, LTTNG_UST_TP_ARGS(const char*, label),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_string(label, label)))
LTTNG_UST_TRACEPOINT_EVENT(kelvane, scope_end, LTTNG_UST_TP_ARGS(const char*, label),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_string(label, label)))
LTTNG_UST_TRACEPOINT_EVENT(kelvane, checkpoint, LTTNG_UST_TP_ARGS(const char*, label),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_string(label, label)))

#endif

#include <lttng/tracepoint-event.h>
