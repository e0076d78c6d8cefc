// Trace points of the access-pattern detector and its sequential windows (provider
// "pattern_detector"). Built with lttng-ust (KELVANE_LTTNG) each records only while a tracing
// session enables it; otherwise the calls compile to nothing. The only way the detector and
// the windows reach lttng-ust, so that no other file includes its headers. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::internal {

#ifdef KELVANE_LTTNG
void TracePatternDetectorTriggerPrefetch(const std::string& window_id, int64_t object,
                                         int32_t objects_triggered);
void TracePatternDetectorFinishedPrefetch(const std::string& window_id, int64_t object,
                                          int64_t duration_ns);
void TracePatternDetectorWindowAccess(const std::string& window_id, int64_t object,
                                      int64_t access_ns, int64_t prefetch_ns);
void TracePatternDetectorWindowMoved(const std::string& window_id, int64_t start, int64_t end,
                                     int64_t delta);
void TracePatternDetectorWindowReset(const std::string& window_id);
void TracePatternDetectorWindowScheduledMetricsReset(const std::string& window_id);
// `objects_per_s_trend` is NaN when the trend was not computed.
void TracePatternDetectorWindowPrefetchHorizonChanged(
    const std::string& window_id, int32_t old_prefetch_horizon, int32_t new_prefetch_horizon,
    int64_t wished_prefetch_horizon, int64_t average_fetch_late_ns, bool congestion,
    double objects_per_s_trend, const char* reason);
void TracePatternDetectorDetectedPattern(const std::string& pattern_detector_id, int64_t start,
                                         int64_t length, const char* pattern);
#else
inline void TracePatternDetectorTriggerPrefetch(const std::string&, int64_t, int32_t) {}
inline void TracePatternDetectorFinishedPrefetch(const std::string&, int64_t, int64_t) {}
inline void TracePatternDetectorWindowAccess(const std::string&, int64_t, int64_t, int64_t) {}
inline void TracePatternDetectorWindowMoved(const std::string&, int64_t, int64_t, int64_t) {}
inline void TracePatternDetectorWindowReset(const std::string&) {}
inline void TracePatternDetectorWindowScheduledMetricsReset(const std::string&) {}
inline void TracePatternDetectorWindowPrefetchHorizonChanged(const std::string&, int32_t, int32_t,
                                                             int64_t, int64_t, bool, double,
                                                             const char*) {}
inline void TracePatternDetectorDetectedPattern(const std::string&, int64_t, int64_t, const char*) {
}
#endif

}  // namespace kelvane::internal
