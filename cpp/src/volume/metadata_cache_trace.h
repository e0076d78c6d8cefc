// Trace points of metadata cache entries (provider "metadata_cache": "update_ctime",
// "update_stat_and_set_known_ctime", "update_stat", "ctime_changed_remotely"; times in
// milliseconds). Built with lttng-ust (KELVANE_LTTNG) each records only while a tracing
// session enables it; otherwise the calls compile to nothing. Thread-safe.
#pragma once

#include <cstdint>

namespace kelvane::internal {

#ifdef KELVANE_LTTNG
void TraceMetadataCacheUpdateCtime(int64_t file_id, int64_t new_ctime);
void TraceMetadataCacheUpdateStatAndSetKnownCtime(int64_t file_id, int64_t new_known_ctime);
void TraceMetadataCacheUpdateStat(int64_t file_id, int64_t last_known_ctime, int64_t new_ctime);
void TraceMetadataCacheCtimeChangedRemotely(int64_t file_id, int64_t last_known_ctime,
                                            int64_t new_ctime);
#else
inline void TraceMetadataCacheUpdateCtime(int64_t, int64_t) {}
inline void TraceMetadataCacheUpdateStatAndSetKnownCtime(int64_t, int64_t) {}
inline void TraceMetadataCacheUpdateStat(int64_t, int64_t, int64_t) {}
inline void TraceMetadataCacheCtimeChangedRemotely(int64_t, int64_t, int64_t) {}
#endif

}  // namespace kelvane::internal
