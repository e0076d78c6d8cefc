// Feeds arbitrary bytes as a storage service's answer to lock calls: the owner ids of its locks
// are taken apart, the answer's lock lists are adopted by a file's lock manager (as a grant and
// as an unlock answer), and the adopted table is walked by the conflict rules and the
// partial-block check, offsets and lengths anywhere in int64 included. Nothing may end the
// process; an owner id that does not parse is a KelvaneException or std::out_of_range.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "fuzz_support.h"

namespace {

using kelvane::AdvisoryLockManager;
using kelvane::KelvaneException;

constexpr char kClientUuid[] = "c";

void TakeOwnerIdsApart(const AdvisoryLockManager& manager, const osd::Lock& lock) {
  kelvane::GetClientUuidFromGlobalOwnerId(lock.owner_id());
  try {
    manager.GetLocalOwnerIdAsString(lock.owner_id());
    manager.GetLocalOwnerId(lock.owner_id());
  } catch (const KelvaneException&) {
  } catch (const std::out_of_range&) {
  }
}

// The partial-block rule walked lock by lock: a lock counts when it starts strictly inside the
// write's first block, or when its finite end lies strictly inside the last one.
bool PartiallyLockedByWalk(const std::vector<osd::Lock>& locks, int64_t offset, int64_t length,
                           int64_t block_size) {
  if (offset % block_size == 0 && length % block_size == 0) return false;
  const auto block = static_cast<uint64_t>(block_size);
  const uint64_t first = static_cast<uint64_t>(offset) / block;
  const uint64_t last = (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) - 1) / block;
  for (const osd::Lock& lock : locks) {
    const auto start = static_cast<uint64_t>(lock.offset());
    if (start / block == first && start % block != 0) return true;
    if (lock.length() == -1) continue;
    const uint64_t end = start + static_cast<uint64_t>(lock.length());
    if (end % block != 0 && (end - 1) / block == last) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  osd::StorageServiceResponse answer;
  if (!answer.ParseFromArray(data, static_cast<int>(size))) return 0;
  AdvisoryLockManager manager(kClientUuid, "fuzzed file");
  for (const osd::Lock& lock : answer.set_lock_response().locks()) TakeOwnerIdsApart(manager, lock);
  for (const osd::Lock& lock : answer.unlock_response().locks()) TakeOwnerIdsApart(manager, lock);

  // The locks of owner "7" of this client are adopted; the renewal stays planned far ahead
  // or at once, and the manager cancels it when it goes.
  manager.UpdateLocalLockList("7", answer.set_lock_response());
  const std::vector<osd::Lock> adopted = manager.GetLocalLocksOfOwner("7");
  for (const osd::Lock& lock : adopted) {
    kelvane::fuzz::Require(kelvane::GetClientUuidFromGlobalOwnerId(lock.owner_id()) == kClientUuid,
                           "only this client's locks are adopted");
  }
  for (size_t i = 0; i < adopted.size() && i < 8; ++i) {
    for (size_t j = 0; j < adopted.size() && j < 8; ++j) {
      kelvane::LocksConflict(adopted[i], adopted[j]);
      kelvane::LockRangesOverlap(adopted[i], adopted[j]);
    }
    const int64_t offset = adopted[i].offset();
    const int64_t length = adopted[i].length();
    if (offset >= 0 && length > 0 && length <= std::numeric_limits<int64_t>::max() - offset) {
      kelvane::fuzz::Require(manager.CheckIfBlockIsPartiallyLocked(offset, length, 4096) ==
                                 PartiallyLockedByWalk(adopted, offset, length, 4096),
                             "the partial-block check agrees with a walk of the table");
    }
  }
  kelvane::fuzz::Require(manager.CheckIfBlockIsPartiallyLocked(100, 100, 4096) ==
                             PartiallyLockedByWalk(adopted, 100, 100, 4096),
                         "the partial-block check agrees with a walk of the table");
  manager.UpdateLocalLockList("7", answer.unlock_response());
  return 0;
}
