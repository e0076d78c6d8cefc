/*
 * With KELVANE_LTTNG set, turns the detector's and the windows' trace calls into lttng-ust events;
 * without it nothing is left here and the header's inline bodies serve instead. Each function
 * forwards its arguments to the event of the same meaning and keeps no state, so calls may come in
 * any order. The two defines must stand before the trace point header, which reads them while it
 * is included, and only one source file of a linked library may define the trace points.
 */
#include "file/pattern_detector_trace.h"

#ifdef KELVANE_LTTNG
// Defines the trace points here; without lttng-ust or a preloaded probe library they stay
// disabled and cost one predictable branch.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "file/pattern_detector_tracepoints.h"

namespace kelvane::internal {

void TracePatternDetectorTriggerPrefetch(const std::string& window_id, int64_t object,
                                         int32_t objects_triggered) {
  // The order must follow the event's argument list, not the names.
  lttng_ust_tracepoint(pattern_detector, trigger_prefetch, window_id.c_str(), object,
                       objects_triggered);
}
void TracePatternDetectorFinishedPrefetch(const std::string& window_id, int64_t object,
                                          int64_t duration_ns) {
  lttng_ust_tracepoint(pattern_detector, finished_prefetch, window_id.c_str(), object, duration_ns);
}
void TracePatternDetectorWindowAccess(const std::string& window_id, int64_t object,
                                      int64_t access_ns, int64_t prefetch_ns) {
  // access_ns and prefetch_ns share one type, so swapping them would compile and record wrong
  // values.
  lttng_ust_tracepoint(pattern_detector, window_access, window_id.c_str(), object, access_ns,
                       prefetch_ns);
}
void TracePatternDetectorWindowMoved(const std::string& window_id, int64_t start, int64_t end,
                                     int64_t delta) {
  lttng_ust_tracepoint(pattern_detector, window_moved, window_id.c_str(), start, end, delta);
}
void TracePatternDetectorWindowReset(const std::string& window_id) {
  lttng_ust_tracepoint(pattern_detector, window_reset, window_id.c_str());
}
void TracePatternDetectorWindowScheduledMetricsReset(const std::string& window_id) {
  lttng_ust_tracepoint(pattern_detector, window_scheduled_metrics_reset, window_id.c_str());
}
void TracePatternDetectorWindowPrefetchHorizonChanged(
    const std::string& window_id, int32_t old_prefetch_horizon, int32_t new_prefetch_horizon,
    int64_t wished_prefetch_horizon, int64_t average_fetch_late_ns, bool congestion,
    double objects_per_s_trend, const char* reason) {
  // The event declares congestion as int32_t, so true is recorded as 1 and false as 0. `reason` is
  // stored as text and must end with a NUL.
  lttng_ust_tracepoint(pattern_detector, window_prefetch_horizon_changed, window_id.c_str(),
                       old_prefetch_horizon, new_prefetch_horizon, wished_prefetch_horizon,
                       average_fetch_late_ns, congestion ? 1 : 0, objects_per_s_trend, reason);
}
void TracePatternDetectorDetectedPattern(const std::string& pattern_detector_id, int64_t start,
                                         int64_t length, const char* pattern) {
  lttng_ust_tracepoint(pattern_detector, detected_pattern, pattern_detector_id.c_str(), start,
                       length, pattern);
}

}  // namespace kelvane::internal
#endif
