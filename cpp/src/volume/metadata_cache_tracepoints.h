// The lttng-ust trace points of metadata cache entries (provider "metadata_cache"). Read twice
// by the lttng-ust macros, so it has no include guard of its own kind. The library defines
// them with dynamic linkage (metadata_cache_trace.cc); the probes live in the preloadable
// probe library. Stateless.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
// Has to equal the first argument of the events below, and is undefined first because another
// provider's header may have set it.
#define LTTNG_UST_TRACEPOINT_PROVIDER metadata_cache

#undef LTTNG_UST_TRACEPOINT_INCLUDE
// The path by which lttng-ust includes this header again, so it must resolve on the include path
// and change if the header moves. The guard below lets that second read through when
// LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ is defined.
#define LTTNG_UST_TRACEPOINT_INCLUDE "volume/metadata_cache_tracepoints.h"

#if !defined(KELVANE_VOLUME_METADATA_CACHE_TRACEPOINTS_H) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define KELVANE_VOLUME_METADATA_CACHE_TRACEPOINTS_H

#include <stdint.h>

#include <lttng/tracepoint.h>

// Arguments are listed as type and name in turn; a field takes its type, its recorded name and the
// expression to record, and fields follow one another without commas. The argument order has to
// match the lttng_ust_tracepoint calls in metadata_cache_trace.cc: update_stat, for example, takes
// file_id, last_known_ctime, new_ctime. As all are int64_t, swapped times would still compile and
// be recorded under the wrong names.
LTTNG_UST_TRACEPOINT_EVENT(metadata_cache, update_ctime,
                           LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, new_ctime),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                                                   lttng_ust_field_integer(int64_t, new_ctime,
                                                                           new_ctime)))
LTTNG_UST_TRACEPOINT_EVENT(metadata_cache, update_stat_and_set_known_ctime,
                           LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, new_known_ctime),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                                                   lttng_ust_field_integer(int64_t,
                                                                           new_known_ctime,
                                                                           new_known_ctime)))
LTTNG_UST_TRACEPOINT_EVENT(
    metadata_cache, update_stat,
    LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, last_known_ctime, int64_t, new_ctime),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                            lttng_ust_field_integer(int64_t, last_known_ctime, last_known_ctime)
                                lttng_ust_field_integer(int64_t, new_ctime, new_ctime)))
LTTNG_UST_TRACEPOINT_EVENT(
    metadata_cache, ctime_changed_remotely,
    LTTNG_UST_TP_ARGS(int64_t, file_id, int64_t, last_known_ctime, int64_t, new_ctime),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int64_t, file_id, file_id)
                            lttng_ust_field_integer(int64_t, last_known_ctime, last_known_ctime)
                                lttng_ust_field_integer(int64_t, new_ctime, new_ctime)))

#endif

#include <lttng/tracepoint-event.h>
