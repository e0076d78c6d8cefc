// The names of the calling process's threads as the kernel shows them, for tests that check
// which threads a component starts and ends.
#pragma once

#include <set>
#include <string>

namespace kelvane::testing {

// One entry per thread of the process (names may repeat).
std::multiset<std::string> ThreadNames();

}  // namespace kelvane::testing
