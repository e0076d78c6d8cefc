/*
 * Hands out call ids; relaxed atomic increments suffice, as no other data is ordered by them.
 */
#include "rpc/call_id.h"

#include <atomic>

namespace kelvane::rpc {

namespace {
std::atomic<uint32_t> next_call_id{1};
}  // namespace

uint32_t NextCallId() { return next_call_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace kelvane::rpc
