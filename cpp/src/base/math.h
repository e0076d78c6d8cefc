// Small arithmetic helpers over collected values. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvane {

// The median of a sorted, non-empty vector: the middle element, or for an even count the
// mean of the two middle elements rounded up. Computed in 64 bits, so large values do not
// overflow. Fatal when the vector is empty or unsorted (a caller's invariant).
int32_t GetMedian(const std::vector<int32_t>& vec);

}  // namespace kelvane
