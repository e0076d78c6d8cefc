// Trace points of the range operations of buffer views (provider "buffer_pool": "copy_in",
// "copy_out", "fill_range"). Built with lttng-ust (KELVANE_LTTNG) each records only while a
// tracing session enables it; otherwise the calls compile to nothing. Thread-safe.
#pragma once

#include <cstdint>

namespace kelvane::internal {

#ifdef KELVANE_LTTNG
void TraceBufferCopyIn(int64_t begin, int64_t length);
void TraceBufferCopyOut(int64_t begin, int64_t length);
void TraceBufferFillRange(int64_t begin, int64_t length, uint8_t byte);
#else
inline void TraceBufferCopyIn(int64_t, int64_t) {}
inline void TraceBufferCopyOut(int64_t, int64_t) {}
inline void TraceBufferFillRange(int64_t, int64_t, uint8_t) {}
#endif

}  // namespace kelvane::internal
