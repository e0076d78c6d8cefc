// Lock owner ids and the conflict rules of advisory locks: pure functions, shared by the lock
// manager's table walk and by anyone who compares locks a storage service reports.
#include <cstdint>
#include <string>

#include "file/advisory_lock_manager.h"

namespace kelvane {
namespace {

// Whether `position` lies in [start, start + length); a length of -1 (or any negative one)
// has no end. Written as position - start < length on unsigned values, so ranges that reach
// INT64_MAX, and open-ended ones, need no end offset and cannot overflow.
bool RangeContains(int64_t start, int64_t length, int64_t position) {
  if (position < start) return false;
  if (length < 0) return true;
  return static_cast<uint64_t>(position) - static_cast<uint64_t>(start) <
         static_cast<uint64_t>(length);
}

}  // namespace

std::string MakeGlobalOwnerId(const std::string& client_uuid, int32_t pid,
                              const std::string& local_owner_id) {
  return client_uuid + "/" + std::to_string(pid) + ":" + local_owner_id;
}

std::string GetClientUuidFromGlobalOwnerId(const std::string& global_owner_id) {
  size_t delimiter = global_owner_id.find('/');
  if (delimiter == std::string::npos) delimiter = global_owner_id.find(':');
  if (delimiter == std::string::npos || delimiter == 0) return {};
  return global_owner_id.substr(0, delimiter);
}

bool IsSameLock(const osd::Lock& a, const osd::Lock& b) {
  return a.lock_namespace() == b.lock_namespace() && a.owner_id() == b.owner_id() &&
         a.offset() == b.offset() && a.length() == b.length() && a.exclusive() == b.exclusive();
}

bool LockRangesOverlap(const osd::Lock& a, const osd::Lock& b) {
  // Empty ranges hold no byte.
  if (a.length() == 0 || b.length() == 0) return false;
  return RangeContains(a.offset(), a.length(), b.offset()) ||
         RangeContains(b.offset(), b.length(), a.offset());
}

bool LocksConflict(const osd::Lock& a, const osd::Lock& b) {
  return a.lock_namespace() == b.lock_namespace() && a.owner_id() != b.owner_id() &&
         (a.exclusive() || b.exclusive()) && LockRangesOverlap(a, b);
}

}  // namespace kelvane
