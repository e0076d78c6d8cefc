/*
 * Hands the events of an RPC call to lttng-ust; without KELVANE_LTTNG it compiles to nothing and
 * the header's empty inline functions take its place. A caller asks RetryContextTraceEnabled first
 * and then calls the matching Trace function, whose macro tests the enabled state once more. A
 * session that ends in between therefore costs only the texts already built.
 */
#include "rpc/retry_context_trace.h"

#ifdef KELVANE_LTTNG
// Defines the trace points here; without lttng-ust or a preloaded probe library they stay
// disabled and cost one predictable branch.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "rpc/retry_context_tracepoints.h"

namespace kelvane::rpc::internal {

bool RetryContextTraceEnabled(RetryContextEvent event) {
  // The macro pastes provider and event into identifiers, so each event has to be spelled out as a
  // literal token; the name cannot come from a variable or a table.
  switch (event) {
    case RetryContextEvent::kSendRpc:
      return lttng_ust_tracepoint_enabled(retry_context, send_rpc);
    case RetryContextEvent::kFinishRpc:
      return lttng_ust_tracepoint_enabled(retry_context, finish_rpc);
    case RetryContextEvent::kFinishErrorRpc:
      return lttng_ust_tracepoint_enabled(retry_context, finish_error_rpc);
    case RetryContextEvent::kResponseParsed:
      return lttng_ust_tracepoint_enabled(retry_context, response_parsed);
    case RetryContextEvent::kResponseInvalid:
      return lttng_ust_tracepoint_enabled(retry_context, response_invalid);
  }
  return false;
}

void TraceSendRpc(uint32_t initial_call_id, const char* method_name, uint32_t call_id,
                  const std::string& endpoint, const std::string& request,
                  const std::string& header) {
  // A null method name is recorded as an empty string. The std::string texts are recorded only up
  // to their first NUL, because the fields take C strings.
  lttng_ust_tracepoint(retry_context, send_rpc, initial_call_id,
                       method_name != nullptr ? method_name : "", call_id, endpoint.c_str(),
                       request.c_str(), header.c_str());
}

void TraceFinishRpc(uint32_t initial_call_id, const char* method_name, int64_t start_time_ns,
                    int64_t end_time_ns) {
  // The duration is derived here: start 1000 and end 4500 record 3500.
  lttng_ust_tracepoint(retry_context, finish_rpc, initial_call_id,
                       method_name != nullptr ? method_name : "", start_time_ns, end_time_ns,
                       end_time_ns - start_time_ns);
}

void TraceFinishErrorRpc(uint32_t initial_call_id, const char* method_name,
                         const std::string& error, int64_t start_time_ns, int64_t end_time_ns) {
  lttng_ust_tracepoint(retry_context, finish_error_rpc, initial_call_id,
                       method_name != nullptr ? method_name : "", error.c_str(), start_time_ns,
                       end_time_ns, end_time_ns - start_time_ns);
}

void TraceResponseParsed(uint32_t call_id, bool interim, const std::string& message) {
  lttng_ust_tracepoint(retry_context, response_parsed, call_id, interim ? 1 : 0, message.c_str());
}

void TraceResponseInvalid(uint32_t call_id, bool interim, uint64_t size) {
  // Clamps instead of truncating: a size of 4294967297 is recorded as 4294967295, where a plain
  // cast would record 1.
  const uint32_t saturated = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  lttng_ust_tracepoint(retry_context, response_invalid, call_id, interim ? 1 : 0, saturated);
}

}  // namespace kelvane::rpc::internal
#endif
