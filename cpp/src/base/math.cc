#include "base/math.h"

#include <algorithm>

#include "util/logging.h"

namespace kelvane {

int32_t GetMedian(const std::vector<int32_t>& vec) {
  KCHECK(!vec.empty());
  KCHECK(std::is_sorted(vec.begin(), vec.end()));
  const size_t middle = vec.size() / 2;
  if (vec.size() % 2 == 1) return vec[middle];
  const int64_t a = vec[middle - 1];
  const int64_t b = vec[middle];
  // In 64 bits the sum cannot overflow; the mean lies between a and b and fits again. The
  // halving rounds down also for negative sums, so the mean is always rounded up.
  const int64_t sum = a + b + 1;
  return static_cast<int32_t>(sum >= 0 ? sum / 2 : -((-sum + 1) / 2));
}

}  // namespace kelvane
