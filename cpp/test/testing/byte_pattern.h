// Test data that shows misplaced bytes: a byte sequence of `size` bytes that starts at
// `seed` and repeats every 29 bytes, so that data shifted by a block or a few bytes differ.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::testing {

std::string Pattern(char seed, int64_t size);

}  // namespace kelvane::testing
