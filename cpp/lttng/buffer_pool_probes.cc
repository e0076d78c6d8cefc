// The probes of the buffer range trace points, part of the preloadable probe library.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "net/buffer_pool_tracepoints.h"
