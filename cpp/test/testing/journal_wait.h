// Waits for entries to become readable in the real journal. For tests only; thread-compatible.
#pragma once

#include <cstddef>
#include <string>

namespace kelvane::testing {

// Polls (bounded, about 10 s) until the journal shows `wanted` entries for `match`: the
// daemon makes entries readable a moment after they were sent.
bool WaitForJournalEntries(const std::string& match, size_t wanted);

}  // namespace kelvane::testing
