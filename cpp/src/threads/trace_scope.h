// Trace scopes: the main operations open a `TraceScope` named by a begin and an end label
// ("Class::Method::begin", "Class::Method::end") and mark progress inside it with
// `Checkpoint`. Built with lttng-ust (KELVANE_LTTNG), each is a user-space trace point that
// records only while a tracing session enables it; otherwise all of it compiles to nothing.
// A scope belongs to the thread that opened it; labels are static texts, never owned.
#pragma once

#include <cstdint>

namespace kelvane {

namespace internal {
// The trace points of the scopes; defined only with KELVANE_LTTNG.
void TraceScopeBegin(const char* label);
void TraceScopeEnd(const char* label);
void TraceScopeCheckpoint(const char* label);
}  // namespace internal

class TraceScope {
 public:
  TraceScope(const char* begin_label, const char* end_label) : end_label_(end_label) {
#ifdef KELVANE_LTTNG
    internal::TraceScopeBegin(begin_label);
#else
    static_cast<void>(begin_label);
#endif
  }
  ~TraceScope() {
#ifdef KELVANE_LTTNG
    internal::TraceScopeEnd(end_label_);
#endif
  }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  void Checkpoint(const char* label) {
#ifdef KELVANE_LTTNG
    internal::TraceScopeCheckpoint(label);
#else
    static_cast<void>(label);
#endif
  }

 private:
  const char* const end_label_;
  [[maybe_unused]] uint64_t word_ = 0;  // room for a start time; nothing reads it
};

}  // namespace kelvane
