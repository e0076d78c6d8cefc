// Placeholder bodies until the real ones land.
#include "io/delete_file_limiter.h"
#include <cstdlib>

namespace kelvane {

#define KELVANE_PLACEHOLDER std::abort()

DeleteFileLimiter::DeleteFileLimiter() { KELVANE_PLACEHOLDER; }
DeleteFileLimiter::~DeleteFileLimiter() { KELVANE_PLACEHOLDER; }
void DeleteFileLimiter::EnqueueDelete(std::unique_ptr<osd::StorageService>, std::unique_ptr<osd::StorageServiceRequest>, int32_t) { KELVANE_PLACEHOLDER; }
void DeleteFileLimiter::SendQueuedDeletes() { KELVANE_PLACEHOLDER; }
void DeleteFileLimiter::DeleteCompleted(InFlight*) { KELVANE_PLACEHOLDER; }
void DeleteFileLimiter::ReleasePending() { KELVANE_PLACEHOLDER; }

}  // namespace kelvane
