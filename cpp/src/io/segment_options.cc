// Placeholder bodies until the real ones land.
#include "io/segment_options.h"
#include <cstdlib>

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

SegmentMetrics& GetSegmentMetrics() { KELVANE_PLACEHOLDER; }
Executor* StripesExecutor() { KELVANE_PLACEHOLDER; }

}  // namespace kelvane
