// The probes of the RPC call trace points, part of the preloadable probe library.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "rpc/retry_context_tracepoints.h"
