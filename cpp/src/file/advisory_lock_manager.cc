/*
 * Keeps a table of the locks this client holds on one file, grouped by local owner, and keeps it
 * in step with the storage service. A lock request is checked against the table first; then it is
 * either settled locally, in local-only mode, or sent to the service, whose reply replaces the
 * owner's entry. Releases go the same way and wake the waiters. mutex_ guards the table and is
 * dropped around remote calls, except in TransferLocks. Unlocks and renewals count themselves so
 * that they stay out of each other's way. SetClient must supply a client before remote calls.
 */
#include "file/advisory_lock_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/kelvane_exception.h"
#include "base/process_util.h"
#include "base/secret_replace_printer.h"
#include "base/string_util.h"
#include "file/file_options.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace {

constexpr int kLockCallPriority = 4;
constexpr int64_t kLockRetryPauseMs = 1000;
// Local waiters sleep in slices this short because an interruption is noticed only between two
// slices.
constexpr int64_t kLocalLockWaitSliceMs = 250;
constexpr int64_t kUnlockWaitSliceMs = 120000;
// Used when a grant carries no timeout.
constexpr int64_t kDefaultLockLifetimeMs = 30000;

// Raises a gauge by one for a scope.
class GaugeRaise {
 public:
  // Tying the decrement to the destructor keeps the gauge balanced when a lock call leaves by an
  // exception.
  explicit GaugeRaise(GaugeMetric* gauge) : gauge_(gauge) { gauge_->IncrementBy(1); }
  ~GaugeRaise() { gauge_->DecrementBy(1); }
  GaugeRaise(const GaugeRaise&) = delete;
  GaugeRaise& operator=(const GaugeRaise&) = delete;

 private:
  GaugeMetric* gauge_;
};

// A length of 0 asks for the rest of the file.
int64_t NormalizedLength(int64_t length) { return length == 0 ? -1 : length; }

osd::Lock BuildLock(const std::string& global_owner_id, int64_t offset, int64_t length,
                    bool exclusive, osd::Lock::LockNamespace lock_namespace) {
  osd::Lock lock;
  lock.set_owner_id(global_owner_id);
  lock.set_offset(offset);
  // Stores an open end as -1, the form that RebuildLockIndexUnmutexed tests for; a 0 would give
  // such a lock an end at its own start.
  lock.set_length(NormalizedLength(length));
  lock.set_exclusive(exclusive);
  lock.set_lock_namespace(lock_namespace);
  return lock;
}

[[noreturn]] void ThrowRequestCancelled() {
  throw PosixErrorException(EINTR, "request cancelled");
}

[[noreturn]] void ThrowLocalLockConflict() {
  throw PosixErrorException(EAGAIN, "local lock conflict");
}

int64_t SteadyCoarseSeconds() { return Clock::Get()->GetSteadyCoarseSeconds(); }

// The text after the last ":"; empty when there is none.
std::string LocalPartOf(const std::string& global_owner_id) {
  // Searching from the back allows colons in the earlier parts: "a:b:17" gives "17", while "a:"
  // and "a" both give an empty text.
  const size_t delimiter = global_owner_id.rfind(':');
  if (delimiter == std::string::npos) return {};
  return global_owner_id.substr(delimiter + 1);
}

}  // namespace

// An owner id without a local part is refused here, so the result can serve as a key of the lock
// table without ever being empty.
std::string GetLocalOwnerIdAsString(const std::string& global_owner_id,
                                    const std::string& file_name) {
  std::string local_owner_id = LocalPartOf(global_owner_id);
  if (local_owner_id.empty()) {
    KLOG(kLogAlert) << "Invalid global owner id: " << global_owner_id << " file: " << file_name;
    throw KelvaneException("Invalid global owner id: " + global_owner_id);
  }
  return local_owner_id;
}

// Accepts a local part only if it is a decimal number in full: "17" gives 17, while "17x" and "-1"
// throw. A number beyond 64 bits throws std::out_of_range instead of KelvaneException.
uint64_t GetLocalOwnerId(const std::string& global_owner_id, const std::string& file_name) {
  const std::string text = GetLocalOwnerIdAsString(global_owner_id, file_name);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Must be tested before the general error check below, which would also match an overflow and
  // hide it behind the parse error.
  if (error == std::errc::result_out_of_range) {
    throw std::out_of_range("Lock owner out of range: " + global_owner_id);
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    KLOG_ERROR << "Cannot parse lock owner: " << global_owner_id << " for file " << file_name;
    throw KelvaneException("Invalid lock owner " + global_owner_id);
  }
  return value;
}

AdvisoryLockManager::AdvisoryLockManager(std::string client_uuid, std::string file_name)
    : client_uuid_(std::move(client_uuid)), file_name_(std::move(file_name)) {}

AdvisoryLockManager::~AdvisoryLockManager() {
  // The timer goes first: one firing between the wait and the cancel would start a renewal
  // that outlives the manager. A completion still in flight plans nothing more.
  no_reschedule_.store(true);
  CancelRenewalTimer();
  renewals_in_flight_.WaitForNoReferences();
  // The last completion counts itself out under the mutex; let it go before the mutex does.
  { MutexLock lock(&mutex_); }
  // Catches a timer that a renewal completion planned after the first cancel, having passed the
  // no_reschedule_ check just before the flag was set.
  CancelRenewalTimer();
}

// Can be called repeatedly, since the pointer is null after the first cancel. The timer has a
// mutex of its own, so mutex_ is not needed here.
void AdvisoryLockManager::CancelRenewalTimer() {
  MutexLock lock(&timer_mutex_);
  if (renewal_timer_ != nullptr) {
    renewal_timer_->Cancel();
    renewal_timer_.reset();
  }
}

// ---- Owner ids ----

std::string AdvisoryLockManager::MakeGlobalOwnerId(const std::string& local_owner_id) const {
  // The namespace prefix is needed to reach the free function; the plain name would find the
  // member overloads first. The process id keeps equal owner numbers of two processes apart.
  return kelvane::MakeGlobalOwnerId(client_uuid_, static_cast<int32_t>(GetCachedPid()),
                                    local_owner_id);
}

std::string AdvisoryLockManager::MakeGlobalOwnerId(uint64_t local_owner_id) const {
  return MakeGlobalOwnerId(std::to_string(local_owner_id));
}

std::string AdvisoryLockManager::GetLocalOwnerIdAsString(const std::string& global_owner_id) const {
  // Adds the file name for the error text; as above, the prefix selects the free function.
  return kelvane::GetLocalOwnerIdAsString(global_owner_id, file_name_);
}

uint64_t AdvisoryLockManager::GetLocalOwnerId(const std::string& global_owner_id) const {
  return kelvane::GetLocalOwnerId(global_owner_id, file_name_);
}

// ---- Acquisition ----

void AdvisoryLockManager::CheckLockInternal(const osd::Lock& lock, osd::Lock* conflicting_lock,
                                            bool* lock_is_cached, bool* conflict_found) {
  // The caller must hold mutex_, as the walk reads active_locks_. Results come back only through
  // the three pointers, hence none may be null.
  KCHECK(conflicting_lock);
  KCHECK(lock_is_cached);
  KCHECK(conflict_found);
  // Owner ids start with the client's uuid, so a match anywhere but at position 0 means that the
  // lock belongs to someone else.
  KCHECK(lock.owner_id().find(client_uuid_) == 0) << lock.owner_id() << " file " << file_name_;
  *lock_is_cached = false;
  *conflict_found = false;
  for (const auto& [owner, owner_locks] : active_locks_) {
    for (const osd::Lock& held : owner_locks.locks) {
      if (IsSameLock(held, lock)) {
        *lock_is_cached = true;
      } else if (LocksConflict(held, lock)) {
        *conflict_found = true;
        *conflicting_lock = held;
        // Ends the walk over this owner's locks only. The scan goes on with the next owner, so
        // with several conflicting owners the last one found is reported. A lock can thus come out
        // as both cached and in conflict.
        break;
      }
    }
  }
}

// Checks the local table, asks the service, and takes over the lock list in its reply. With wait
// set, EAGAIN is retried until the lock is granted, the operation is interrupted or another error
// comes up.
std::unique_ptr<osd::Lock> AdvisoryLockManager::SetRemoteLock(
    const std::string& global_owner_id, int64_t offset, int64_t length, bool exclusive,
    bool shared_access, bool prevent_deletion, bool request_write, bool wait,
    osd::Lock::LockNamespace lock_namespace) {
  LockMetrics& metrics = GetLockMetrics();
  osd::Lock lock = BuildLock(global_owner_id, offset, length, exclusive, lock_namespace);
  lock.set_shared_access(shared_access);
  lock.set_prevent_deletion(prevent_deletion);
  lock.set_request_write(request_write);
  // Done before anything is sent, so that a malformed owner id fails while no lock exists on the
  // service yet.
  const std::string local_owner_id = GetLocalOwnerIdAsString(global_owner_id);

  osd::StorageService* client;
  {
    MutexLock guard(&mutex_);
    osd::Lock conflicting;
    bool cached = false;
    bool conflict = false;
    CheckLockInternal(lock, &conflicting, &cached, &conflict);
    if (conflict && !wait) {
      metrics.local_lock_conflicts.Increment();
      ThrowLocalLockConflict();
    }
    // With wait a local conflict goes on to the storage service, which waits.
    if (cached) return std::make_unique<osd::Lock>(lock);
    // Copied under the mutex and used after its release, because setLock may wait for a long time
    // and must not block other users of the table.
    client = client_;
  }
  KCHECK(client != nullptr) << "no storage client for the locks of " << file_name_;

  osd::StorageServiceRequest request;
  osd::SetLockRequest* set_lock = request.mutable_set_lock_request();
  *set_lock->add_lock() = lock;
  set_lock->set_wait_for_lock(wait);
  GaugeRaise waiting(&metrics.waiting_for_lock);
  const int64_t start_s = SteadyCoarseSeconds();
  int64_t retries = 0;
  for (;;) {
    // A fresh control and response serve each attempt, while the request is built once and sent
    // again unchanged.
    RpcControl control;
    control.SetPriority(kLockCallPriority);
    osd::StorageServiceResponse response;
    try {
      client->setLock(&control, &request, &response);
      control.Wait();
    } catch (const PosixErrorException& error) {
      if (error.posix_errno() == EINTR) {
        // The service may have granted the lock before the cancel arrived.
        osd::StorageServiceRequest unlock_request;
        *unlock_request.mutable_unlock_request()->mutable_lock() = lock;
        RpcControl unlock_control;
        unlock_control.SetPriority(kLockCallPriority);
        // The caller has already been cancelled, so the clean-up must not start a long series of
        // retries. Its failure is only logged, and the caller sees the interruption either way.
        unlock_control.SetRetryMode(kRetryOnlyRedirect);
        osd::StorageServiceResponse unlock_response;
        try {
          client->unlock(&unlock_control, &unlock_request, &unlock_response);
          unlock_control.Wait();
        } catch (const KelvaneException& unlock_error) {
          KLOG_WARNING << "Cannot release the interrupted lock request on file " << file_name_
                       << ": " << unlock_error.what();
        }
        DelLockLocal(lock);
        metrics.lock_interrupts.Increment();
        ThrowRequestCancelled();
      }
      // An interruption may also show up behind another errno, such as EAGAIN. Without this test a
      // cancelled caller with wait set would sleep and try again.
      if (IsCurrentOperationInterrupted()) {
        DelLockLocal(lock);
        metrics.lock_interrupts.Increment();
        ThrowRequestCancelled();
      }
      if (error.posix_errno() == EAGAIN && wait) {
        metrics.nr_of_lock_retries.Increment();
        // One line per ten retries, so with a pause of one second between attempts roughly every
        // ten seconds plus the time of the calls.
        if (++retries % 10 == 0) {
          KLOG_INFO << "Cannot set lock on file " << file_name_ << " due to a lock "
                    << "conflict. Trying for "
                    << FormatDurationSeconds(SteadyCoarseSeconds() - start_s);
        }
        SleepMillis(kLockRetryPauseMs);
        continue;
      }
      // The request failed for good, so an equal lock must not stay in the table and be taken for
      // a held one by the cached check above.
      DelLockLocal(lock);
      metrics.lock_conflicts.Increment();
      throw;
    }
    // The table takes over the owner's list from the reply instead of adding the requested lock,
    // so it mirrors what the service holds.
    UpdateLocalLockList(local_owner_id, response.set_lock_response());
    return std::make_unique<osd::Lock>(lock);
  }
}

// Grants a lock from the table alone. The check and the insertion happen under one hold of mutex_,
// so two threads cannot both find the range free and take it.
std::unique_ptr<osd::Lock> AdvisoryLockManager::PutLockLocal(const osd::Lock& lock, bool wait) {
  const std::string local_owner_id = GetLocalOwnerIdAsString(lock.owner_id());
  MutexLock guard(&mutex_);
  GaugeRaise waiting(&GetLockMetrics().waiting_for_local_lock);
  const int64_t start_s = SteadyCoarseSeconds();
  int64_t passes = 0;
  for (;;) {
    osd::Lock conflicting;
    bool cached = false;
    bool conflict = false;
    CheckLockInternal(lock, &conflicting, &cached, &conflict);
    if (!conflict) {
      // An equal lock already held is not added again; a single release is then enough to remove
      // it.
      if (!cached) {
        active_locks_[local_owner_id].locks.push_back(lock);
        lock_index_stale_ = true;
      }
      return std::make_unique<osd::Lock>(lock);
    }
    if (!wait) break;
    // Gives up the mutex while sleeping, so that a release can get in. The table may have changed
    // by the time it returns, hence the full check at the top of the loop.
    released_.WaitForMilliseconds(&guard, kLocalLockWaitSliceMs);
    if (IsCurrentOperationInterrupted()) {
      // Our wake-up may have been meant for another waiter.
      released_.NotifyOne();
      // Nothing has been added to the table at this point, so there is nothing to undo.
      ThrowRequestCancelled();
    }
    // Ten slices of 250 ms put about 2.5 seconds between two log lines, or less when wake-ups
    // arrive early.
    if (++passes % 10 == 0) {
      KLOG_INFO << "Cannot set lock on file " << file_name_ << " due to a local "
                << "lock conflict. Trying for "
                << FormatDurationSeconds(SteadyCoarseSeconds() - start_s);
    }
  }
  ThrowLocalLockConflict();
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetLock(uint64_t local_owner, int64_t offset,
                                                        int64_t length, bool exclusive,
                                                        bool wait) {
  return SetOwnLock(MakeGlobalOwnerId(local_owner), offset, length, exclusive, wait,
                    osd::Lock::POSIX);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetImplicitLock(int64_t offset, int64_t length,
                                                                bool exclusive, bool wait) {
  // Implicit locks share one fixed owner name instead of a caller's number, so LogRemainingLocks
  // can drop them as a group.
  return SetOwnLock(MakeGlobalOwnerId(std::string(kImplicitLockOwner)), offset, length,
                    exclusive, wait, osd::Lock::IMPLICIT);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetOwnLock(
    const std::string& global_owner_id, int64_t offset, int64_t length, bool exclusive,
    bool wait, osd::Lock::LockNamespace lock_namespace) {
  LatencyHistogramMetric::ScopeTimer timer(&GetLockMetrics().setlock_latency);
  bool local_only;
  {
    MutexLock guard(&mutex_);
    // Read under the mutex but acted on after its release, since both paths below take mutex_
    // themselves.
    local_only = local_only_;
  }
  if (local_only) {
    // Local locks cover the whole file, whatever range was asked for. Requests for bytes 0 to 9
    // and 100 to 109 therefore meet as if they overlapped.
    return PutLockLocal(BuildLock(global_owner_id, 0, -1, exclusive, lock_namespace), wait);
  }
  return SetRemoteLock(global_owner_id, offset, length, exclusive, /*shared_access=*/false,
                       /*prevent_deletion=*/false, /*request_write=*/false, wait,
                       lock_namespace);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetShareModeLock(uint64_t local_owner,
                                                                 bool shared, bool shared_access,
                                                                 bool allow_deletion,
                                                                 bool request_write) {
  LatencyHistogramMetric::ScopeTimer timer(&GetLockMetrics().setlock_latency);
  const std::string global_owner_id = MakeGlobalOwnerId(local_owner);
  bool local_only;
  {
    MutexLock guard(&mutex_);
    local_only = local_only_;
  }
  if (local_only) {
    // In local-only mode the lock is built and returned without entering the table. It is checked
    // against nothing and needs no release there.
    auto lock = std::make_unique<osd::Lock>(
        BuildLock(global_owner_id, 0, -1, !shared, osd::Lock::SHARE_MODE));
    lock->set_shared_access(shared_access);
    // The caller says what it allows, the lock says what it prevents, hence the negation here and
    // in the remote call below.
    lock->set_prevent_deletion(!allow_deletion);
    lock->set_request_write(request_write);
    return lock;
  }
  // Does not wait: a conflicting share mode is reported to the caller at once.
  return SetRemoteLock(global_owner_id, 0, -1, !shared, shared_access, !allow_deletion,
                       request_write, /*wait=*/false, osd::Lock::SHARE_MODE);
}

void AdvisoryLockManager::SetImplicitWholeFileLock(bool wait) {
  // The length 0 becomes -1 in BuildLock and so covers the file to its end. The returned lock is
  // dropped; a failure reaches the caller as an exception.
  SetImplicitLock(0, 0, /*exclusive=*/true, wait);
}

// ---- Checking ----

osd::Lock AdvisoryLockManager::CheckLock(uint64_t local_owner, int64_t offset, int64_t length,
                                         bool exclusive, bool shared_access,
                                         bool prevent_deletion, bool request_deletion,
                                         osd::Lock::LockNamespace lock_namespace) {
  // The lock is built only as a probe. Neither the table nor the service records it.
  osd::Lock lock =
      BuildLock(MakeGlobalOwnerId(local_owner), offset, length, exclusive, lock_namespace);
  lock.set_shared_access(shared_access);
  lock.set_prevent_deletion(prevent_deletion);
  lock.set_request_deletion(request_deletion);
  osd::StorageService* client;
  {
    MutexLock guard(&mutex_);
    KCHECK_AS(client_ != nullptr, "client_");
    osd::Lock conflicting;
    bool cached = false;
    bool conflict = false;
    CheckLockInternal(lock, &conflicting, &cached, &conflict);
    // The table answers first: a conflict yields the lock that is in the way, and an equal held
    // lock yields the probe itself. Only if both are absent is the service asked.
    if (conflict) return conflicting;
    if (cached) return lock;
    client = client_;
  }
  osd::StorageServiceRequest request;
  *request.mutable_check_lock_request()->mutable_lock() = lock;
  RpcControl control;
  control.SetPriority(kLockCallPriority);
  osd::StorageServiceResponse response;
  client->checkLock(&control, &request, &response);
  control.Wait();
  return response.check_lock_response().lock();
}

osd::Lock AdvisoryLockManager::CheckShareModeLock(uint64_t local_owner) {
  bool local_only;
  {
    MutexLock guard(&mutex_);
    local_only = local_only_;
  }
  if (local_only) {
    // Share modes of other clients are unknown here; nothing conflicts.
    osd::Lock lock;
    lock.set_owner_id(MakeGlobalOwnerId(local_owner));
    lock.set_prevent_deletion(false);
    return lock;
  }
  // Probes the whole file as a shared user that wants to delete it, so that locks preventing
  // deletion can show up in the answer.
  return CheckLock(local_owner, 0, -1, /*exclusive=*/false, /*shared_access=*/true,
                   /*prevent_deletion=*/false, /*request_deletion=*/true, osd::Lock::SHARE_MODE);
}

bool AdvisoryLockManager::CheckIfBlockIsPartiallyLocked(int64_t offset, int64_t length,
                                                        int64_t block_size) {
  KCHECK(block_size > 0);
  // A write made of whole blocks needs no look at the table. An aligned offset with length 0 also
  // ends here, before the check that demands a positive length.
  if (offset % block_size == 0 && length % block_size == 0) return false;
  KCHECK_AS(length > 0, "!range.empty() && range.size() > 0")
      << "Range{" << offset << "," << length << "}";
  // A lock counts when it starts strictly inside the first block of the write, or when its
  // (finite) end lies strictly inside the last block. Unsigned offsets from the blocks' starts
  // keep the walk free of divisions and of overflow near INT64_MAX.
  const auto block = static_cast<uint64_t>(block_size);
  // With blocks of 4096, a write of 6000 bytes at offset 5000 ends at byte 10999, so its first
  // block starts at 4096 and its last at 8192.
  const uint64_t first_block_start = static_cast<uint64_t>(offset) / block * block;
  const uint64_t last_block_start =
      (static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) - 1) / block * block;
  // Whether a sorted position lies in [block_start + 1, block_start + block - 1].
  auto any_strictly_inside = [block](const std::vector<uint64_t>& sorted, uint64_t block_start) {
    // Finds the smallest position behind the block's start. If that one lies beyond the block, so
    // do the later ones, and a single comparison settles the question.
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), block_start + 1);
    // For a block at 4096 of size 4096, position 8191 gives 4094 < 4095 and counts, while 8192
    // gives 4095 and does not, being the start of the next block.
    return it != sorted.end() && *it - block_start - 1 < block - 1;
  };

  MutexLock guard(&mutex_);
  // Changes to the table only set the stale flag. The sorting is paid here, once for many checks
  // between two changes.
  if (lock_index_stale_) RebuildLockIndexUnmutexed();
  return any_strictly_inside(lock_starts_, first_block_start) ||
         any_strictly_inside(lock_ends_, last_block_start);
}

// The caller must hold mutex_, which guards the table as well as the two sorted lists.
void AdvisoryLockManager::RebuildLockIndexUnmutexed() {
  lock_starts_.clear();
  lock_ends_.clear();
  for (const auto& [owner, owner_locks] : active_locks_) {
    for (const osd::Lock& lock : owner_locks.locks) {
      const auto start = static_cast<uint64_t>(lock.offset());
      lock_starts_.push_back(start);
      // The end is exclusive: a lock of 4096 bytes at offset 0 ends at 4096, which is a block
      // boundary and not inside a block. Open-ended locks have no end to record.
      if (lock.length() != -1) lock_ends_.push_back(start + static_cast<uint64_t>(lock.length()));
    }
  }
  std::sort(lock_starts_.begin(), lock_starts_.end());
  std::sort(lock_ends_.begin(), lock_ends_.end());
  lock_index_stale_ = false;
}

// ---- Release ----

void AdvisoryLockManager::Unlock(const osd::Lock& lock) {
  LatencyHistogramMetric::ScopeTimer timer(&GetLockMetrics().unlock_latency);
  const std::string local_owner_id = GetLocalOwnerIdAsString(lock.owner_id());
  osd::StorageService* client;
  {
    MutexLock guard(&mutex_);
    // An owner without an entry holds nothing, so no request is sent. This relies on empty entries
    // being removed from the table.
    if (active_locks_.find(local_owner_id) == active_locks_.end()) return;
    if (local_only_) {
      // Nothing of the table lives on the storage service.
      guard.unlock();
      // DelLockLocal takes mutex_ itself, so the guard had to be released first.
      DelLockLocal(lock);
      return;
    }
    // A renewal under way must finish before the unlock is sent. The slice only bounds a single
    // sleep; the loop goes on until no renewal is left.
    while (renewals_in_flight_.HasReferences()) {
      renewal_done_.WaitForMilliseconds(&guard, kUnlockWaitSliceMs);
    }
    // Counted under the same hold of the mutex that saw no renewal in flight. A renewal that comes
    // up from here on sees the count and skips.
    unlocks_in_flight_.Increase();
    client = client_;
  }
  // Every way out lets a renewal skipped meanwhile run, then counts the unlock out.
  struct UnlockEnd {
    AdvisoryLockManager* manager;
    ~UnlockEnd() {
      // Counted out first: a renewal firing in between must not see this unlock and skip
      // again with nothing left to catch it up.
      manager->unlocks_in_flight_.Decrease();
      manager->RenewalCatchUp();
    }
  } unlock_end{this};
  KCHECK(client != nullptr) << "no storage client for the locks of " << file_name_;

  osd::StorageServiceRequest request;
  *request.mutable_unlock_request()->mutable_lock() = lock;
  RpcControl control;
  control.SetPriority(kLockCallPriority);
  osd::StorageServiceResponse response;
  try {
    client->unlock(&control, &request, &response);
    control.Wait();
  } catch (...) {
    // The entry goes even if the call failed, since the caller has given the lock up and local
    // waiters must not hang on it. The error still reaches the caller.
    DelLockLocal(lock);
    throw;
  }
  // The service may keep parts of the owner's locks after a partial unlock, so its list replaces
  // the entry instead of a simple removal.
  UpdateLocalLockList(local_owner_id, response.unlock_response());
}

void AdvisoryLockManager::ReleaseLock(uint64_t local_owner, int64_t offset, int64_t length,
                                      bool exclusive) {
  {
    MutexLock guard(&mutex_);
    if (local_only_) {
      // Local locks span the whole file, so the range is ignored and the owner's entire entry
      // goes.
      active_locks_.erase(std::to_string(local_owner));
      lock_index_stale_ = true;
      released_.NotifyOne();
      return;
    }
  }
  // Only the POSIX namespace is released this way; BuildLock must yield the same range that
  // SetLock sent.
  Unlock(BuildLock(MakeGlobalOwnerId(local_owner), offset, length, exclusive, osd::Lock::POSIX));
}

void AdvisoryLockManager::ReleaseLocksOfOwner(uint64_t local_owner) {
  const std::string local_owner_id = std::to_string(local_owner);
  std::vector<osd::Lock> locks;
  {
    MutexLock guard(&mutex_);
    if (local_only_) {
      active_locks_.erase(local_owner_id);
      lock_index_stale_ = true;
      released_.NotifyAll();
      renewal_done_.NotifyAll();
      return;
    }
    auto owner = active_locks_.find(local_owner_id);
    // Works on a copy, because Unlock changes the very list that the loop below would be walking.
    if (owner != active_locks_.end()) locks = owner->second.locks;
  }
  std::exception_ptr last_error;
  for (const osd::Lock& lock : locks) {
    try {
      Unlock(lock);
    } catch (const KelvaneException&) {
      // One failure must not keep the remaining locks from being released. The loop goes on, and
      // the last error is thrown at the end.
      last_error = std::current_exception();
    }
  }
  {
    MutexLock guard(&mutex_);
    released_.NotifyAll();
    renewal_done_.NotifyAll();
  }
  if (last_error) std::rethrow_exception(last_error);
}

void AdvisoryLockManager::ReleaseAllLocks(int retry_mode) {
  // The order matters: stopping the timer first keeps new renewals from starting while the wait
  // lets running ones finish. Only then is the list of locks stable enough to copy.
  CancelRenewalTimer();
  renewals_in_flight_.WaitForNoReferences();
  const std::vector<osd::Lock> locks = GetAllLocalLocks();
  // Applies to the unlock calls below and ends with this method, so the caller's own retry mode
  // comes back.
  ScopedRpcRetryMode scoped_retry_mode(static_cast<RpcRetryMode>(retry_mode));
  std::exception_ptr last_error;
  for (const osd::Lock& lock : locks) {
    try {
      Unlock(lock);
    } catch (const KelvaneException& error) {
      KLOG_WARNING << "Cannot release lock " << rpc::MessageToMaskedText(lock, true)
                   << " of file " << file_name_ << ": " << error.what();
      last_error = std::current_exception();
    }
  }
  if (last_error) std::rethrow_exception(last_error);
}

void AdvisoryLockManager::LogRemainingLocks() {
  MutexLock guard(&mutex_);
  // Implicit locks may be left over without that being an error, so they are dropped before the
  // report. The other entries are logged but stay in the table.
  active_locks_.erase(kImplicitLockOwner);
  lock_index_stale_ = true;
  for (const auto& [owner, owner_locks] : active_locks_) {
    KLOG_ERROR << "Found " << owner_locks.locks.size() << " remaining lock" << " of owner "
               << owner << " with timeout " << owner_locks.timeout_ms;
    for (const osd::Lock& lock : owner_locks.locks) {
      KLOG_ERROR << owner << " " << rpc::MessageToMaskedText(lock, true);
    }
  }
  released_.NotifyAll();
  renewal_done_.NotifyAll();
}

// ---- Other calls ----

void AdvisoryLockManager::TransferLocks(osd::StorageService* new_client) {
  MutexLock guard(&mutex_);
  // Set before the early return, so that a file without locks, or in local-only mode, moves to the
  // new client too.
  client_ = new_client;
  if (local_only_ || active_locks_.empty()) return;
  KCHECK(client_ != nullptr) << "no storage client for the locks of " << file_name_;
  osd::StorageServiceRequest request;
  osd::SetLockRequest* set_lock = request.mutable_set_lock_request();
  for (const auto& [owner, owner_locks] : active_locks_) {
    // Puts the locks of every owner into one request, so they are moved with a single call.
    for (const osd::Lock& lock : owner_locks.locks) *set_lock->add_lock() = lock;
  }
  set_lock->set_is_lock_renew(false);
  set_lock->set_wait_for_lock(false);
  RpcControl control;
  control.SetPriority(kLockCallPriority);
  osd::StorageServiceResponse response;
  try {
    // Sent while mutex_ is held, so no lock can be added or dropped between building the request
    // and the answer. Other users of the table wait that long. After a failure client_ still
    // points to the new client.
    client_->setLock(&control, &request, &response);
    control.Wait();
  } catch (const KelvaneException& error) {
    KLOG_ERROR << "Cannot transfer locks due to error: " << error.what();
    throw;
  }
}

std::vector<osd::Lock> AdvisoryLockManager::GetLocksFromStorage() {
  osd::StorageService* client;
  {
    MutexLock guard(&mutex_);
    client = client_;
  }
  KCHECK(client != nullptr) << "no storage client for the locks of " << file_name_;
  osd::StorageServiceRequest request;
  // A request without any lock sets nothing and serves to read the list in the reply. The list is
  // returned unfiltered, and the local table is left as it is.
  request.mutable_set_lock_request();
  RpcControl control;
  control.SetPriority(kLockCallPriority);
  osd::StorageServiceResponse response;
  client->setLock(&control, &request, &response);
  control.Wait();
  const auto& locks = response.set_lock_response().locks();
  return std::vector<osd::Lock>(locks.begin(), locks.end());
}

namespace {

// Copies into `owned` the locks of `response_locks` that belong to the local owner of this
// client, skipping leases and (with a log line) owner ids no client could have written.
void CollectOwnLocks(const google::protobuf::RepeatedPtrField<osd::Lock>& response_locks,
                     const std::string& client_uuid, const std::string& local_owner_id,
                     const std::string& file_name, std::vector<osd::Lock>* owned) {
  for (const osd::Lock& lock : response_locks) {
    const std::string uuid = GetClientUuidFromGlobalOwnerId(lock.owner_id());
    if (uuid.empty()) {
      KLOG_ERROR << "Skipping a lock with an unreadable owner id on file " << file_name << ": "
                 << rpc::MessageToMaskedText(lock, true);
      continue;
    }
    // The reply can also name locks of other clients, which must not enter this table. Leases
    // share the message type but are not advisory locks.
    if (uuid != client_uuid || lock.lock_namespace() == osd::Lock::EC_LEASE) continue;
    if (LocalPartOf(lock.owner_id()) != local_owner_id) continue;
    owned->push_back(lock);
  }
}

}  // namespace

void AdvisoryLockManager::UpdateLocalLockList(const std::string& local_owner_id,
                                              const osd::SetLockResponse& response) {
  std::shared_ptr<OpenFileInfo> open_file_info;
  {
    MutexLock guard(&mutex_);
    // Copying the shared pointer keeps the object alive while it is updated without mutex_.
    open_file_info = open_file_info_;
  }
  if (open_file_info != nullptr) {
    open_file_info->SetLocks(response.locks(), response.lock_timeout_timestamp_ms());
  }

  MutexLock guard(&mutex_);
  lock_index_stale_ = true;
  // Creates the entry if the owner is new, which is why the erase below can insist on finding
  // exactly one.
  OwnerLocks& owner = active_locks_[local_owner_id];
  owner.locks.clear();
  CollectOwnLocks(response.locks(), client_uuid_, local_owner_id, file_name_, &owner.locks);
  if (owner.locks.empty()) {
    KCHECK_AS(active_locks_.erase(local_owner_id) == 1, "active_locks_.erase(owner_id) == 1");
    // Without locks there is nothing to renew, so no timer is planned.
    return;
  }
  const int64_t timeout = response.has_lock_timeout_timestamp_ms()
                              ? response.lock_timeout_timestamp_ms()
                              : TimeSync::GetInstance()->GetGlobalTimeMs() + kDefaultLockLifetimeMs;
  // Keeps the earliest deadline, with 0 meaning none yet. If 5000 is recorded and 9000 arrives,
  // 5000 stays, since the owner's locks must be renewed in time for the first of them.
  if (owner.timeout_ms == 0 || owner.timeout_ms > timeout) {
    owner.timeout_ms = timeout;
    int64_t earliest = earliest_timeout_ms_.load();
    // Lowers the shared minimum without a lock. A failed exchange reloads the current value, so
    // the loop ends once this deadline is stored or another thread has stored one at least as
    // early.
    while (timeout < earliest && !earliest_timeout_ms_.compare_exchange_weak(earliest, timeout)) {
    }
  }
  // Released first, so that the timer is planned without holding mutex_.
  guard.unlock();
  MaybeRescheduleRenewTimer(timeout);
}

void AdvisoryLockManager::UpdateLocalLockList(const std::string& local_owner_id,
                                              const osd::UnlockResponse& response) {
  MutexLock guard(&mutex_);
  lock_index_stale_ = true;
  // If locks remain after a partial unlock, the entry keeps its recorded timeout and no timer is
  // planned anew here.
  OwnerLocks& owner = active_locks_[local_owner_id];
  owner.locks.clear();
  CollectOwnLocks(response.locks(), client_uuid_, local_owner_id, file_name_, &owner.locks);
  if (owner.locks.empty()) {
    KCHECK_AS(active_locks_.erase(local_owner_id) == 1, "active_locks_.erase(owner_id) == 1");
  }
  // Even a partial unlock may have freed the range someone waits for, so the waiters are woken to
  // check again.
  released_.NotifyAll();
  renewal_done_.NotifyAll();
  if (open_file_info_ != nullptr) open_file_info_->SetLocks(response.locks(), 0);
}

// Removes one lock from the table without a call to the service. It takes mutex_, so callers must
// not hold it. A lock or owner that is not there is no error.
void AdvisoryLockManager::DelLockLocal(const osd::Lock& lock) {
  KCHECK(lock.owner_id().find(client_uuid_) == 0) << lock.owner_id() << " file " << file_name_;
  const std::string local_owner_id = LocalPartOf(lock.owner_id());
  MutexLock guard(&mutex_);
  lock_index_stale_ = true;
  auto owner = active_locks_.find(local_owner_id);
  if (owner != active_locks_.end()) {
    std::vector<osd::Lock>& locks = owner->second.locks;
    for (auto held = locks.begin(); held != locks.end(); ++held) {
      if (IsSameLock(*held, lock)) {
        locks.erase(held);
        // Has to leave the loop, as the erase has made the iterator invalid. The owner's other
        // locks stay.
        break;
      }
    }
    // Empty entries must not stay behind: Unlock and HasLocalOwner take the mere presence of an
    // owner as holding locks.
    if (locks.empty()) active_locks_.erase(owner);
  }
  released_.NotifyAll();
  renewal_done_.NotifyAll();
}

bool AdvisoryLockManager::HasLocalOwner(const std::string& local_owner_id) {
  MutexLock guard(&mutex_);
  return active_locks_.find(local_owner_id) != active_locks_.end();
}

int64_t AdvisoryLockManager::CountLocalLocks() {
  MutexLock guard(&mutex_);
  int64_t count = 0;
  for (const auto& [owner, owner_locks] : active_locks_) {
    // Counts locks, not owners: one owner with three ranges adds 3.
    count += static_cast<int64_t>(owner_locks.locks.size());
  }
  return count;
}

std::vector<osd::Lock> AdvisoryLockManager::GetLocalLocksOfOwner(
    const std::string& local_owner_id) {
  MutexLock guard(&mutex_);
  auto owner = active_locks_.find(local_owner_id);
  // An unknown owner gives an empty list. The copy stays valid after the mutex is released, though
  // the table may move on.
  return owner == active_locks_.end() ? std::vector<osd::Lock>() : owner->second.locks;
}

// Returns a snapshot, which lets ReleaseAllLocks unlock one by one while the table shrinks
// underneath.
std::vector<osd::Lock> AdvisoryLockManager::GetAllLocalLocks() {
  MutexLock guard(&mutex_);
  std::vector<osd::Lock> locks;
  for (const auto& [owner, owner_locks] : active_locks_) {
    locks.insert(locks.end(), owner_locks.locks.begin(), owner_locks.locks.end());
  }
  return locks;
}

// Forgets an owner without telling the storage service. An absent owner changes nothing, but a
// malformed id throws before the table is touched.
void AdvisoryLockManager::RemoveLocalOwner(const std::string& global_owner_id) {
  const std::string local_owner_id = GetLocalOwnerIdAsString(global_owner_id);
  MutexLock guard(&mutex_);
  active_locks_.erase(local_owner_id);
  lock_index_stale_ = true;
  released_.NotifyAll();
  renewal_done_.NotifyAll();
}

void AdvisoryLockManager::SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info) {
  MutexLock guard(&mutex_);
  open_file_info_ = std::move(open_file_info);
}

// Switches client and mode together under the mutex, so no reader sees one without the other.
// Entries already in the table are kept. Clearing the flag lets renewals be planned again.
void AdvisoryLockManager::SetClient(osd::StorageService* client, bool local_only) {
  MutexLock guard(&mutex_);
  client_ = client;
  local_only_ = local_only;
  no_reschedule_.store(false);
}

}  // namespace kelvane
