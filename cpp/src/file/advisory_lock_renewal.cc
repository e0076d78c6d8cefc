// Placeholder until lock renewal lands: granted locks plan nothing yet.
#include <cstdlib>

#include "file/advisory_lock_manager.h"

namespace kelvane {

void AdvisoryLockManager::MaybeRescheduleRenewTimer(int64_t) {}
void AdvisoryLockManager::RenewalCatchUp() {}
void AdvisoryLockManager::ExecutePeriodicRenewal() { std::abort(); }
bool AdvisoryLockManager::WaitUntilLocksValid() { std::abort(); }
bool AdvisoryLockManager::HasTimedOutLocks() { std::abort(); }
void AdvisoryLockManager::RescheduleRenewTimerUnmutexed(int64_t) { std::abort(); }
void AdvisoryLockManager::PerformPeriodicResponseHandler(
    int64_t, std::unique_ptr<osd::StorageServiceResponse>,
    std::unique_ptr<osd::StorageServiceRequest>, std::unique_ptr<RpcControl>) {
  std::abort();
}
bool AdvisoryLockManager::ScanForTimedOutLocksUnmutexed() { std::abort(); }

}  // namespace kelvane
