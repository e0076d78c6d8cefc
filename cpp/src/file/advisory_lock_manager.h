// `AdvisoryLockManager`: the advisory locks that processes on this client hold on one open
// file (POSIX byte-range locks of local owners, the client's implicit lock, share-mode locks).
// The storage service that owns the file's locks is the authority: locks are set, checked and
// released with `StorageService::setLock`, `checkLock` and `unlock`; the manager keeps a local
// table of this client's granted locks so that conflicts between local owners are found
// without a call, a lock already held costs nothing, and the locks can be renewed (all of
// them in one request shortly before the earliest lock timeout) and replayed.
//
// Lock owner ids are client UUID "/" process id ":" local owner id (older ids: client UUID ":"
// local owner id). Ranges are half-open [offset, offset + length) with length -1 for "to the
// end of the file"; every range test is written as offset - start < length, so open-ended
// ranges and ranges near INT64_MAX behave like finite ones.
//
// Renewal: a granted lock plans the renewal 20 s before its timeout (global ms of the time
// synchronisation); each answer plans the next; a conflicting or failed renewal is retried
// 1 s later, the delay doubling up to the time left before the earliest timeout; LOST_LOCK
// ends renewing for good and WaitUntilLocksValid reports it to the I/O path. Unlocks and
// renewals exclude each other through two reference counts.
//
// Thread-safe. The mutex guards the table and is not held across storage calls (except in
// TransferLocks); the timer mutex guards the renewal timer and is never taken with the mutex
// held. Outside data (answers, owner ids of other clients) never ends the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {

class OpenFileInfo;
class RegisteredTimer;
class RpcControl;

// The local owner id of the client's implicit lock.
inline constexpr char kImplicitLockOwner[] = "IMPLICIT";
// A renewal is due this long before a lock timeout.
inline constexpr int64_t kRenewIfLockIsInvalidInTimeMs = 20000;

// ---- Owner ids and conflict rules (pure functions) ----

// client_uuid + "/" + pid + ":" + local owner id.
std::string MakeGlobalOwnerId(const std::string& client_uuid, int32_t pid,
                              const std::string& local_owner_id);
// The text before the first "/", or before the first ":" when there is no "/"; empty when
// neither lies after the first character and inside the text (not an id of any client).
std::string GetClientUuidFromGlobalOwnerId(const std::string& global_owner_id);
// The local owner id of a global owner id (the text after the last ":"): as a string, and as
// a decimal number. An empty one is logged at Alert ("Invalid global owner id: ") and raised as
// KelvaneException; one that is no number is KelvaneException "Invalid lock owner " + id (an
// Error line), one too large std::out_of_range. `file_name` names the file in the log lines.
std::string GetLocalOwnerIdAsString(const std::string& global_owner_id,
                                    const std::string& file_name);
uint64_t GetLocalOwnerId(const std::string& global_owner_id, const std::string& file_name);
// Same namespace, owner id, offset, length and exclusive.
bool IsSameLock(const osd::Lock& a, const osd::Lock& b);
// Half-open ranges, length -1 without end; no overflow for any offsets.
bool LockRangesOverlap(const osd::Lock& a, const osd::Lock& b);
// Same namespace, different owners, not both shared, overlapping ranges.
bool LocksConflict(const osd::Lock& a, const osd::Lock& b);

class AdvisoryLockManager {
 public:
  AdvisoryLockManager(std::string client_uuid, std::string file_name);
  // The client identity text of the lock owner ids.
  const std::string& client_uuid() const { return client_uuid_; }
  // Waits until no renewal is in flight and cancels the renewal timer.
  virtual ~AdvisoryLockManager();
  AdvisoryLockManager(const AdvisoryLockManager&) = delete;
  AdvisoryLockManager& operator=(const AdvisoryLockManager&) = delete;

  // ---- Owner ids of this client ----
  std::string MakeGlobalOwnerId(const std::string& local_owner_id) const;
  std::string MakeGlobalOwnerId(uint64_t local_owner_id) const;
  // The free functions above, naming this manager's file.
  std::string GetLocalOwnerIdAsString(const std::string& global_owner_id) const;
  uint64_t GetLocalOwnerId(const std::string& global_owner_id) const;

  // ---- Acquisition (PosixErrorException: EAGAIN "local lock conflict", EINTR "request
  // cancelled", or the storage service's error) ----
  std::unique_ptr<osd::Lock> SetRemoteLock(const std::string& global_owner_id, int64_t offset,
                                           int64_t length, bool exclusive, bool shared_access,
                                           bool prevent_deletion, bool request_write, bool wait,
                                           osd::Lock::LockNamespace lock_namespace);
  std::unique_ptr<osd::Lock> SetLock(uint64_t local_owner, int64_t offset, int64_t length,
                                     bool exclusive, bool wait);
  virtual std::unique_ptr<osd::Lock> SetImplicitLock(int64_t offset, int64_t length,
                                                     bool exclusive, bool wait);
  std::unique_ptr<osd::Lock> SetShareModeLock(uint64_t local_owner, bool shared,
                                              bool shared_access, bool allow_deletion,
                                              bool request_write);
  // An implicit whole-file exclusive lock (the copy is dropped).
  void SetImplicitWholeFileLock(bool wait);

  // ---- Checking ----
  // The conflicting local lock, else the request itself when held, else the storage
  // service's answer (an empty Lock when it has none).
  osd::Lock CheckLock(uint64_t local_owner, int64_t offset, int64_t length, bool exclusive,
                      bool shared_access, bool prevent_deletion, bool request_deletion,
                      osd::Lock::LockNamespace lock_namespace);
  // Whether a shared request of `local_owner` to delete the file conflicts with another
  // owner's share mode: the conflicting lock, or the request itself when none. In local-only
  // mode a lock with only the owner id and prevent_deletion false (no conflict).
  osd::Lock CheckShareModeLock(uint64_t local_owner);
  // Whether a lock starts or ends inside the first or last block of the write (any
  // namespace); false at once for block-aligned writes. `block_size` > 0 and `length` > 0.
  bool CheckIfBlockIsPartiallyLocked(int64_t offset, int64_t length, int64_t block_size);

  // ---- Release ----
  // Nothing when the owner holds no local lock; a failed unlock still leaves the table.
  virtual void Unlock(const osd::Lock& lock);
  void ReleaseLock(uint64_t local_owner, int64_t offset, int64_t length, bool exclusive);
  // Tries every lock of the owner; the last KelvaneException is raised after all.
  void ReleaseLocksOfOwner(uint64_t local_owner);
  // Drops the renewal timer, waits for a renewal in flight, unlocks every lock (under
  // `retry_mode`).
  void ReleaseAllLocks(int retry_mode);
  // At close: forgets the implicit owner, logs every other remaining lock at error level.
  void LogRemainingLocks();

  // ---- Other calls ----
  // Switches to a new storage client and re-sets every lock there (waits).
  void TransferLocks(osd::StorageService* new_client);
  // The locks the storage service reports for the file.
  std::vector<osd::Lock> GetLocksFromStorage();
  void UpdateLocalLockList(const std::string& local_owner_id,
                           const osd::SetLockResponse& response);
  void UpdateLocalLockList(const std::string& local_owner_id,
                           const osd::UnlockResponse& response);
  void DelLockLocal(const osd::Lock& lock);

  bool HasLocalOwner(const std::string& local_owner_id);
  int64_t CountLocalLocks();
  std::vector<osd::Lock> GetLocalLocksOfOwner(const std::string& local_owner_id);
  std::vector<osd::Lock> GetAllLocalLocks();
  void RemoveLocalOwner(const std::string& global_owner_id);

  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info);
  // Sets the storage client (not owned) and the local-only mode; clears the no-reschedule
  // flag. In local-only mode locks are whole-file locks in the table only.
  void SetClient(osd::StorageService* client, bool local_only);

  // ---- Renewal ----
  // Plans the renewal kRenewIfLockIsInvalidInTimeMs before `timeout_global_ms` (at once when
  // that is past); an earlier planned renewal is kept.
  void MaybeRescheduleRenewTimer(int64_t timeout_global_ms);
  // The timer's callback: sends every lock in one renewal, unless an unlock is in flight
  // (then the unlock's end catches it up) or the table is empty.
  void ExecutePeriodicRenewal();
  // Waits while expired locks are being renewed; true when the locks were lost.
  bool WaitUntilLocksValid();
  bool HasTimedOutLocks();
  bool IsLocksLost() const { return locks_lost_.load(); }
  // Keeps renewal answers from planning further renewals (release and close).
  void StopRenewalRescheduling() { no_reschedule_.store(true); }

 private:
  struct OwnerLocks {
    std::vector<osd::Lock> locks;
    int64_t timeout_ms = 0;  // global ms; 0: unknown
  };

  void CancelRenewalTimer();
  // Caller holds mutex_.
  void RebuildLockIndexUnmutexed();
  // Caller holds mutex_. Sets the flags and copies the (last found) conflicting lock.
  void CheckLockInternal(const osd::Lock& lock, osd::Lock* conflicting_lock,
                         bool* lock_is_cached, bool* conflict_found);
  std::unique_ptr<osd::Lock> PutLockLocal(const osd::Lock& lock, bool wait);
  // SetLock and SetImplicitLock: a whole-file lock of the table in local-only mode, else the
  // storage service's.
  std::unique_ptr<osd::Lock> SetOwnLock(const std::string& global_owner_id, int64_t offset,
                                        int64_t length, bool exclusive, bool wait,
                                        osd::Lock::LockNamespace lock_namespace);
  // Runs when Unlock ends: plans a skipped renewal at once.
  void RenewalCatchUp();
  // Caller holds timer_mutex_.
  void RescheduleRenewTimerUnmutexed(int64_t timeout_global_ms);
  // Completion of a renewal call.
  void PerformPeriodicResponseHandler(int64_t start_ns,
                                      std::unique_ptr<osd::StorageServiceResponse> response,
                                      std::unique_ptr<osd::StorageServiceRequest> request,
                                      std::unique_ptr<RpcControl> control);
  // Caller holds mutex_: scans for expired owners, refreshing the earliest timeout.
  bool ScanForTimedOutLocksUnmutexed();

  const std::string client_uuid_;
  const std::string file_name_;
  osd::StorageService* client_ = nullptr;
  std::shared_ptr<OpenFileInfo> open_file_info_;

  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> renewal_timer_;  // guarded by timer_mutex_

  Mutex mutex_;
  ConditionVariable released_;
  ConditionVariable renewal_done_;
  std::unordered_map<std::string, OwnerLocks> active_locks_;  // guarded by mutex_
  // The starts and the finite ends of every lock of the table, sorted: the partial-block
  // check runs on every write and must not walk the table. Every change of the table marks
  // them stale; the next check rebuilds them.
  std::vector<uint64_t> lock_starts_;                         // guarded by mutex_
  std::vector<uint64_t> lock_ends_;                           // guarded by mutex_
  bool lock_index_stale_ = false;                             // guarded by mutex_
  std::atomic<bool> no_reschedule_{false};
  bool local_only_ = false;                                   // guarded by mutex_
  std::atomic<bool> locks_lost_{false};
  // Global ms of the earliest lock timeout; none while no lock is held, so that the I/O path
  // checks with one clock read and no lock.
  std::atomic<int64_t> earliest_timeout_ms_{std::numeric_limits<int64_t>::max()};
  ReferenceCount renewals_in_flight_;
  ReferenceCount unlocks_in_flight_;
  std::atomic<bool> renewal_skipped_{false};
  std::unique_ptr<pbrpc::RPCHeader::ErrorResponse> last_renewal_error_;  // completion only
  int64_t last_successful_renewal_ns_ = 0;                    // guarded by mutex_
  // Retry delay after a failed renewal: 1 s, doubling up to the time left before the
  // earliest timeout; back to 0 after a success.
  int64_t renewal_retry_delay_ms_ = 0;                        // guarded by mutex_
};

}  // namespace kelvane
