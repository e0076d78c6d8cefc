// The probes of the metadata cache entry trace points, part of the preloadable probe library.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "volume/metadata_cache_tracepoints.h"
