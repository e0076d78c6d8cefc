// The lttng-ust trace points of buffer range operations (provider "buffer_pool"). Read twice
// by the lttng-ust macros, so it has no include guard of its own kind. The library defines
// them with dynamic linkage (buffer_trace.cc); the probes live in the preloadable probe
// library. Stateless.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER buffer_pool

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "net/buffer_pool_tracepoints.h"

#if !defined(KELVANE_NET_BUFFER_POOL_TRACEPOINTS_H) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define KELVANE_NET_BUFFER_POOL_TRACEPOINTS_H

#include <stdint.h>

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(buffer_pool, copy_in, LTTNG_UST_TP_ARGS(int64_t, begin, int64_t, length),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, begin, begin)
                                                   lttng_ust_field_integer(int64_t, length, length)))
LTTNG_UST_TRACEPOINT_EVENT(buffer_pool, copy_out,
                           LTTNG_UST_TP_ARGS(int64_t, begin, int64_t, length),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, begin, begin)
                                                   lttng_ust_field_integer(int64_t, length, length)))
LTTNG_UST_TRACEPOINT_EVENT(buffer_pool, fill_range,
                           LTTNG_UST_TP_ARGS(int64_t, begin, int64_t, length, uint8_t, byte),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, begin, begin)
                                                   lttng_ust_field_integer(int64_t, length, length)
                                                       lttng_ust_field_integer(uint8_t, byte, byte)))

#endif

#include <lttng/tracepoint-event.h>
