// The process-wide call-id counter: every attempt of every call of every channel takes the
// next value. Starts at 1 and wraps at 2^32. Thread-safe.
#pragma once

#include <cstdint>

namespace kelvane::rpc {

// The value before the increment.
uint32_t NextCallId();

}  // namespace kelvane::rpc
