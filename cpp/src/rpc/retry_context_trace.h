// Trace points of RPC calls (provider "retry_context": "send_rpc", "finish_rpc",
// "finish_error_rpc", "response_parsed", "response_invalid"; times are steady-clock
// nanoseconds). Built with lttng-ust (KELVANE_LTTNG) each records only while a tracing
// session enables it, and the callers build the message texts only then; otherwise the calls
// compile to nothing. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::rpc::internal {

enum class RetryContextEvent {
  kSendRpc,
  kFinishRpc,
  kFinishErrorRpc,
  kResponseParsed,
  kResponseInvalid
};

#ifdef KELVANE_LTTNG
// Whether a tracing session records the event now.
bool RetryContextTraceEnabled(RetryContextEvent event);
void TraceSendRpc(uint32_t initial_call_id, const char* method_name, uint32_t call_id,
                  const std::string& endpoint, const std::string& request,
                  const std::string& header);
void TraceFinishRpc(uint32_t initial_call_id, const char* method_name, int64_t start_time_ns,
                    int64_t end_time_ns);
void TraceFinishErrorRpc(uint32_t initial_call_id, const char* method_name,
                         const std::string& error, int64_t start_time_ns, int64_t end_time_ns);
void TraceResponseParsed(uint32_t call_id, bool interim, const std::string& message);
// `size` is saturated to 32 bits.
void TraceResponseInvalid(uint32_t call_id, bool interim, uint64_t size);
#else
inline bool RetryContextTraceEnabled(RetryContextEvent) { return false; }
inline void TraceSendRpc(uint32_t, const char*, uint32_t, const std::string&, const std::string&,
                         const std::string&) {}
inline void TraceFinishRpc(uint32_t, const char*, int64_t, int64_t) {}
inline void TraceFinishErrorRpc(uint32_t, const char*, const std::string&, int64_t, int64_t) {}
inline void TraceResponseParsed(uint32_t, bool, const std::string&) {}
inline void TraceResponseInvalid(uint32_t, bool, uint64_t) {}
#endif

}  // namespace kelvane::rpc::internal
