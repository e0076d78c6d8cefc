// The lttng-ust trace points of the access-pattern detector and its sequential windows
// (provider "pattern_detector"). Read twice by the lttng-ust macros, so it has no include
// guard of its own kind. The library defines them with dynamic linkage
// (pattern_detector_trace.cc); the probes live in the preloadable probe library. Stateless.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
// The macros build their symbol names from provider and event name, so this token has to equal the
// first argument of the events below and of the lttng_ust_tracepoint calls in
// pattern_detector_trace.cc. It is a bare token, not a string. The #undef before it lets one
// source file include the headers of several providers in turn, each setting its own name.
#define LTTNG_UST_TRACEPOINT_PROVIDER pattern_detector

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "file/pattern_detector_tracepoints.h"

#if !defined(KELVANE_FILE_PATTERN_DETECTOR_TRACEPOINTS_H) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define KELVANE_FILE_PATTERN_DETECTOR_TRACEPOINTS_H

#include <stdint.h>

#include <lttng/tracepoint.h>

// An event has two lists: the arguments as alternating type and name, and the recorded fields as
// type, field name and the expression that fills it, written without commas between fields.
// Strings are copied into the trace, so the caller's pointer need not outlive the call. A changed
// argument needs the same change in the matching function of pattern_detector_trace.cc, and a new
// event also needs a declaration and an empty inline version in pattern_detector_trace.h. The
// macro takes at most ten arguments; window_prefetch_horizon_changed already uses eight.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, trigger_prefetch,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int32_t, objects_triggered),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, object, object)
                                lttng_ust_field_integer(int32_t, objects_triggered,
                                                        objects_triggered)))
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, finished_prefetch,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int64_t, duration_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, object, object)
                                lttng_ust_field_integer(int64_t, duration_ns, duration_ns)))
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_access,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int64_t, access_ns, int64_t,
                      prefetch_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, object, object)
                                lttng_ust_field_integer(int64_t, access_ns, access_ns)
                                    lttng_ust_field_integer(int64_t, prefetch_ns, prefetch_ns)))
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_moved,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, start, int64_t, end, int64_t, delta),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, start, start)
                                lttng_ust_field_integer(int64_t, end, end)
                                    lttng_ust_field_integer(int64_t, delta, delta)))
LTTNG_UST_TRACEPOINT_EVENT(pattern_detector, window_reset,
                           LTTNG_UST_TP_ARGS(const char*, window_id),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)))
LTTNG_UST_TRACEPOINT_EVENT(pattern_detector, window_scheduled_metrics_reset,
                           LTTNG_UST_TP_ARGS(const char*, window_id),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)))
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_prefetch_horizon_changed,
    LTTNG_UST_TP_ARGS(const char*, window_id, int32_t, old_prefetch_horizon, int32_t,
                      new_prefetch_horizon, int64_t, wished_prefetch_horizon, int64_t,
                      average_fetch_late_ns, int32_t, congestion, double, objects_per_s_trend,
                      const char*, reason),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_string(window_id, window_id)
            lttng_ust_field_integer(int32_t, old_prefetch_horizon, old_prefetch_horizon)
                lttng_ust_field_integer(int32_t, new_prefetch_horizon, new_prefetch_horizon)
                    lttng_ust_field_integer(int64_t, wished_prefetch_horizon,
                                            wished_prefetch_horizon)
                        lttng_ust_field_integer(int64_t, average_fetch_late_ns,
                                                average_fetch_late_ns)
                            lttng_ust_field_integer(int32_t, congestion, congestion)
                                lttng_ust_field_float(double, objects_per_s_trend,
                                                      objects_per_s_trend)
                                    lttng_ust_field_string(reason, reason)))
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, detected_pattern,
    LTTNG_UST_TP_ARGS(const char*, pattern_detector_id, int64_t, start, int64_t, length,
                      const char*, pattern),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(pattern_detector_id, pattern_detector_id)
                            lttng_ust_field_integer(int64_t, start, start)
                                lttng_ust_field_integer(int64_t, length, length)
                                    lttng_ust_field_string(pattern, pattern)))

#endif

#include <lttng/tracepoint-event.h>
