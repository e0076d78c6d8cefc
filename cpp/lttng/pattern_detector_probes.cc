// The probes of the access-pattern detector trace points, part of the preloadable probe
// library.
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#include "file/pattern_detector_tracepoints.h"
