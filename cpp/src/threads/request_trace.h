// Request traces: RPC calls and storage reads ask for the current request trace, mark it and
// finish it; transports keep lists of trace events. No request trace is ever current and
// nothing is recorded, so every operation does nothing and allocates nothing. Stateless and
// thread-safe; a trace event list is owned by the object that made it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace kelvane {

// Never instantiated; callers test the current trace for null before marking it.
class RequestTrace;

using TraceEventList = std::vector<const char*>;

inline RequestTrace* GetCurrentRequestTrace() { return nullptr; }
inline void MarkRequestTrace(RequestTrace* /*trace*/) {}
// A labelled point on the way of a call.
inline void MarkRequestTrace(RequestTrace* /*trace*/, const char* /*label*/) {}
// Appends the entries a response carried (pairs of 64-bit values).
inline void MergeRequestTrace(RequestTrace* /*trace*/,
                              const std::vector<std::pair<int64_t, int64_t>>& /*entries*/) {}
inline void FinishRequestTrace(RequestTrace* /*trace*/) {}
inline void AddTraceEvent(TraceEventList* /*events*/, const char* /*message*/) {}

}  // namespace kelvane
