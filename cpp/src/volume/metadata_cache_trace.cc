#include "volume/metadata_cache_trace.h"

#ifdef KELVANE_LTTNG
// Defines the trace points here; without lttng-ust or a preloaded probe library they stay
// disabled and cost one predictable branch.
#define LTTNG_UST_TRACEPOINT_DEFINE
#define LTTNG_UST_TRACEPOINT_PROBE_DYNAMIC_LINKAGE
#include "volume/metadata_cache_tracepoints.h"

namespace kelvane::internal {

void TraceMetadataCacheUpdateCtime(int64_t file_id, int64_t new_ctime) {
  lttng_ust_tracepoint(metadata_cache, update_ctime, file_id, new_ctime);
}
void TraceMetadataCacheUpdateStatAndSetKnownCtime(int64_t file_id, int64_t new_known_ctime) {
  lttng_ust_tracepoint(metadata_cache, update_stat_and_set_known_ctime, file_id, new_known_ctime);
}
void TraceMetadataCacheUpdateStat(int64_t file_id, int64_t last_known_ctime, int64_t new_ctime) {
  lttng_ust_tracepoint(metadata_cache, update_stat, file_id, last_known_ctime, new_ctime);
}
void TraceMetadataCacheCtimeChangedRemotely(int64_t file_id, int64_t last_known_ctime,
                                            int64_t new_ctime) {
  lttng_ust_tracepoint(metadata_cache, ctime_changed_remotely, file_id, last_known_ctime,
                       new_ctime);
}

}  // namespace kelvane::internal
#endif
