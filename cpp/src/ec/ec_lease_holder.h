// `EcLeaseHolder`: the lease of one coded segment: one `EC_LEASE` lock on every stripe file,
// owned by "<identity>/<pid>:<64 random bits>". It takes the locks (fast: one non-waiting
// attempt; negotiated: rounds of waiting requests with back-off), keeps them alive by
// periodic renewal, notices lost locks (one non-waiting reacquisition while the segment lease
// still stands, else the stripe is outdated), tells the stripe state what it learnt, and
// gives the locks back. `EcLeaseReference`s keep the lease: while one lives nothing is
// unlocked. After every change the per-stripe lease text ("0:L 1:W 2:_ ") goes to the
// open-file record under the segment's number.
//
// Threads: acquisitions, unlocks and queries run on callers' threads; answers on the RPC
// callback pool; renewals on the timer. Lock order: acquire_mutex_, then state_mutex_, then
// timer_mutex_, then the stripe state's mutex, then the open-file table's lock.
// destruction_mutex_ is taken alone. No lock is held while a throttled round sleeps except
// acquire_mutex_. Unlocks cancel the renewal timer (waiting for a running renewal) under
// state_mutex_, so the renewal only tries state_mutex_ and comes back shortly when it is busy;
// the timer is never cancelled under timer_mutex_.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_state_holder.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/mutex.h"

namespace kelvane {

class FileStripe;
class OpenFileInfo;
class RegisteredTimer;
class RpcControl;

enum class StripeLeaseState : int32_t {
  NONE = 0,
  LOCKED = 1,
  WAITING = 2,
  UNAVAILABLE = 3,
  CANCELLED = 4,
  CANCELLING = 5,
  LOST_LOCK = 6,
  STRIPE_LOST = 7,
  FILE_DELETED = 8,
};

// How the holder reaches one stripe: its storage-service client (not owned) and the request
// priority of its cache configuration.
struct EcLeaseStripe {
  osd::StorageService* client = nullptr;
  int priority = 0;
};

using WriteResponses = std::vector<std::optional<pbrpc::OSDWriteResponse>>;

class EcLeaseHolder;

// A counted handle on a holder's lease.
class EcLeaseReference {
 public:
  EcLeaseReference() = default;
  explicit EcLeaseReference(EcLeaseHolder* holder);  // fatal on null
  EcLeaseReference(const EcLeaseReference& other);
  EcLeaseReference& operator=(const EcLeaseReference& other);  // only into an empty one
  ~EcLeaseReference();
  void set_unlock_on_release(bool unlock) { unlock_on_release_ = unlock; }
  EcLeaseHolder* holder() const { return lease_holder_; }

 private:
  EcLeaseHolder* lease_holder_ = nullptr;
  bool unlock_on_release_ = false;
};

class EcLeaseHolder {
 public:
  // `state_holder` and the clients must outlive the holder. `stripes` has N = k + m entries.
  EcLeaseHolder(EcStateHolder* state_holder, std::vector<EcLeaseStripe> stripes,
                int num_data_stripes, std::string file_name, int segment_no,
                const std::string& client_identity, std::shared_ptr<OpenFileInfo> open_file_info);
  // Cancels the renewal timer and waits for outstanding renewals and unlocks; sends nothing.
  virtual ~EcLeaseHolder();
  EcLeaseHolder(const EcLeaseHolder&) = delete;
  EcLeaseHolder& operator=(const EcLeaseHolder&) = delete;

  // The stripes of a segment as the holder reaches them.
  static std::vector<EcLeaseStripe> StripesOf(const std::vector<std::unique_ptr<FileStripe>>& stripes);

  // One non-waiting attempt on every stripe; throws on failure (see the header of the
  // failure texts in the implementation). `write_responses` has N slots.
  EcLeaseReference TryAcquireFastLease(bool exclusive, WriteResponses* write_responses);
  // Negotiates in rounds until the lease is held, the operation is interrupted or the retry
  // mode gives up. The flag is false when the lease was already held.
  std::pair<EcLeaseReference, bool> AcquireLease(bool exclusive, WriteResponses* write_responses);
  EcLeaseReference GetOrAcquireLeaseReference();
  // Throws KelvaneException "No lease " + lease text without the lease.
  EcLeaseReference GetLeaseReference();
  bool HasLease();
  // The stripes whose lock this client holds now (one flag per stripe). Takes state_mutex_.
  std::vector<bool> GetLockedStripes();
  void VerifyReference();
  void ReleaseReference(bool unlock_when_last);
  // Gives every stripe lock back unless a reference lives.
  void Unlock();
  void RenewLeaseForStripeIfNotUnlocking(int stripe);
  int64_t GetUnusedTimeMs();
  int64_t GetLeaseAcquiredTimeMs();
  std::string GetLockOwnerId() const { return lock_owner_id_; }
  std::string DebugString();
  std::string DebugStringUnmutexed() const;
  // X x (W + 2M / (2^n - 1)) ms, truncated; see the implementation.
  virtual int64_t GetNegotiationWaitMs(const std::vector<StripeLeaseState>& states);
  void StopRenewalTimer();

  static const char* StateLetter(StripeLeaseState state);

 private:
  friend class EcLeaseReference;
  struct Round;
  using StateCallback = std::function<void(StripeLeaseState, int64_t)>;

  void AddReference() { lease_references_.fetch_add(1); }
  bool LeaseHeldUnmutexed() const;
  bool EnoughStripesLockedUnmutexed() const;
  void PublishUnmutexed();
  void ScheduleRenewalUnmutexed(int stripe, int64_t timeout);
  void ExecutePeriodicRenewal();
  void RenewLeaseForStripeUnmutexed(int stripe, bool reacquire);
  void HandleRenewResult(int stripe, bool reacquire, StripeLeaseState state, int64_t timeout);
  // Sends one stripe's acquisition request; `stripe_state` and the slot belong to the caller.
  void AcquireLeaseForStripe(int stripe, bool wait_for_lock, bool exclusive,
                             std::optional<pbrpc::OSDWriteResponse>* write_response,
                             StripeState* stripe_state, StateCallback callback);
  void FinishGetFileSizeAndEcStateAndLeaseForStripe(
      int stripe, std::optional<pbrpc::OSDWriteResponse>* write_response,
      StripeState* stripe_state, const StateCallback& callback,
      std::unique_ptr<osd::StorageServiceRequest> request,
      std::unique_ptr<osd::StorageServiceResponse> response, std::unique_ptr<RpcControl> control);
  // Expects state_mutex_ held through `lock`; `round` counts the outstanding answers and
  // unlocks. Refuses while a reference lives, except after a failed acquisition. True when
  // an unlock was sent.
  bool UnlockNoWaitForTimer(MutexLock* lock, Round* round, bool failed_acquisition);
  void WaitForRenewalsUnmutexed(MutexLock* lock);
  void MarkLeaseAcquiredUnmutexed(std::unique_ptr<StripeStates> states);
  void CancelTimer();
  int CountStatesUnmutexed(StripeLeaseState state) const;

  EcStateHolder* const state_holder_;
  const std::vector<EcLeaseStripe> stripes_;
  const int num_data_stripes_;
  const std::string file_name_;
  const std::string lock_owner_id_;
  const int segment_no_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;

  Mutex acquire_mutex_;
  std::atomic<int32_t> lease_references_{0};
  std::atomic<int64_t> last_release_time_ms_{0};
  Mutex state_mutex_;
  bool has_lease_ = false;                    // guarded by state_mutex_
  bool state_holder_updated_ = false;         // guarded by state_mutex_
  bool fast_lease_ = false;                   // guarded by state_mutex_
  bool exclusive_ = false;                    // guarded by state_mutex_
  std::vector<StripeLeaseState> lock_states_;  // guarded by state_mutex_
  std::vector<bool> renewal_in_flight_;       // guarded by state_mutex_
  int unlock_in_flight_ = 0;                  // guarded by state_mutex_
  int64_t lease_acquired_time_ms_ = 0;        // guarded by state_mutex_
  int renewals_in_flight_ = 0;                // guarded by state_mutex_
  ConditionVariable renewals_done_;
  ConditionVariable unlocks_done_;
  Mutex destruction_mutex_;
  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> renewal_timer_;  // guarded by timer_mutex_
  std::vector<int64_t> lease_timeouts_ms_;    // guarded by state_mutex_
  std::vector<int64_t> last_renew_ns_;        // guarded by state_mutex_
};

}  // namespace kelvane
