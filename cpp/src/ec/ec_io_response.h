// `EcIOResponse`: the outcome of one erasure-coding I/O on one stripe, shared by the object
// cache's loads and the stripe operations.
#pragma once

#include <cstdint>

namespace kelvane {

enum class EcIOResponse : int32_t {
  NONE = 0,
  FAILED = 1,  // retry
  SUCCESS = 2,
  STRIPE_OUTDATED = 3,  // failed, treat the stripe as outdated
  OUT_OF_QUOTA = 5,
  COMMIT_ID_MISMATCH = 6,
  STRIPE_LOST = 7,
  FILE_DELETED = 8,  // not found
};

}  // namespace kelvane
