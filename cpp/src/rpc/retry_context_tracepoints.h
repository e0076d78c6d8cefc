// The lttng-ust trace points of RPC calls (provider "retry_context"): attempts sent, calls
// finished or failed, responses parsed or refused. Read twice by the lttng-ust macros, so it
// has no include guard of its own kind. The library defines them with dynamic linkage
// (retry_context_trace.cc); the probes live in the preloadable probe library. Stateless.
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER retry_context

#undef LTTNG_UST_TRACEPOINT_INCLUDE
// tracepoint-event.h includes this header again under the name given here, so the path must be
// found from the include directories and has to change when the file moves. The #undef lines clear
// the values that another provider's header may have left behind in the same source.
#define LTTNG_UST_TRACEPOINT_INCLUDE "rpc/retry_context_tracepoints.h"

#if !defined(KELVANE_RPC_RETRY_CONTEXT_TRACEPOINTS_H) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define KELVANE_RPC_RETRY_CONTEXT_TRACEPOINTS_H

#include <stdint.h>

#include <lttng/tracepoint.h>

// The arguments are pairs of type and name, and their order must match the call in the Trace
// function. A field macro takes type, recorded name and expression; the fields follow each other
// without commas, because each expands to a complete piece of code. A change to the arguments or
// fields must reach the library and the probe library together, since both are compiled from these
// declarations.
LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, send_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, initial_call_id, const char*, method_name, uint32_t, call_id,
                      const char*, endpoint, const char*, request, const char*, header),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, initial_call_id, initial_call_id)
                            lttng_ust_field_string(method_name, method_name)
                                lttng_ust_field_integer(uint32_t, call_id, call_id)
                                    lttng_ust_field_string(endpoint, endpoint)
                                        lttng_ust_field_string(request, request)
                                            lttng_ust_field_string(header, header)))
LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, finish_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, initial_call_id, const char*, method_name, int64_t, start_time_ns,
                      int64_t, end_time_ns, int64_t, duration_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, initial_call_id, initial_call_id)
                            lttng_ust_field_string(method_name, method_name)
                                lttng_ust_field_integer(int64_t, start_time_ns, start_time_ns)
                                    lttng_ust_field_integer(int64_t, end_time_ns, end_time_ns)
                                        lttng_ust_field_integer(int64_t, duration_ns, duration_ns)))
LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, finish_error_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, initial_call_id, const char*, method_name, const char*, error,
                      int64_t, start_time_ns, int64_t, end_time_ns, int64_t, duration_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, initial_call_id, initial_call_id)
                            lttng_ust_field_string(method_name,
                                                   method_name) lttng_ust_field_string(error, error)
                                lttng_ust_field_integer(int64_t, start_time_ns, start_time_ns)
                                    lttng_ust_field_integer(int64_t, end_time_ns, end_time_ns)
                                        lttng_ust_field_integer(int64_t, duration_ns, duration_ns)))
LTTNG_UST_TRACEPOINT_EVENT(retry_context, response_parsed,
                           LTTNG_UST_TP_ARGS(uint32_t, call_id, int, interim, const char*, message),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                                                   lttng_ust_field_integer(int, interim, interim)
                                                       lttng_ust_field_string(message, message)))
LTTNG_UST_TRACEPOINT_EVENT(retry_context, response_invalid,
                           LTTNG_UST_TP_ARGS(uint32_t, call_id, int, interim, uint32_t, size),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                                                   lttng_ust_field_integer(int, interim, interim)
                                                       lttng_ust_field_integer(uint32_t, size,
                                                                               size)))

#endif

#include <lttng/tracepoint-event.h>
