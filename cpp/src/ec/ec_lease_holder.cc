/*
 * Takes, renews and gives back a segment's lease, which consists of one lock per stripe and needs
 * at least `num_data_stripes_` of them. AcquireLease negotiates in rounds, while
 * TryAcquireFastLease makes one attempt; both ask the stripes in parallel, wait on a Round and
 * give back what they got when it is not enough. A grant starts a timer whose renewals end in
 * HandleRenewResult, which also tells the state holder about stripes that dropped out. Users keep
 * the lease through counted EcLeaseReferences. Stripe states are guarded by `state_mutex_`; the
 * lock order is `acquire_mutex_`, `state_mutex_`, then `timer_mutex_` or the state holder's mutex.
 */
#include "ec/ec_lease_holder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <random>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "base/string_util.h"
#include "cache/cache_configuration.h"
#include "ec/ec_back_off.h"
#include "ec/ec_options.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "rpc/async_call.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/timer_executor.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {

namespace {

// Renewals use this fixed priority, whereas acquisitions use the priority of the stripe.
constexpr int kLeaseRenewalPriority = 4;

int64_t LeaseGlobalNowMs() { return TimeSync::GetInstance()->GetGlobalTimeMs(); }
int64_t LeaseSteadyNs() { return Clock::Get()->SteadyCoarseNow(); }
int64_t LeaseSteadyMs() { return Clock::Get()->GetSteadyCoarseMillis(); }

// 64 bits from the system's entropy, so that no other client can predict a lease's owner.
uint64_t LeaseOwnerRandom() {
  std::random_device device;
  // The cast comes before the shift because shifting a 32-bit value by 32 bits is undefined.
  return (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
}

// Acquisition, renewal and unlock all build their lock here, so they name the same owner and
// range. SameLeaseLock finds a grant in an answer by exactly these fields.
osd::Lock LeaseLock(const std::string& owner) {
  osd::Lock lock;
  lock.set_owner_id(owner);
  lock.set_length(-1);
  lock.set_offset(0);
  lock.set_lock_namespace(osd::Lock::EC_LEASE);
  return lock;
}

// Whether the lock is exclusive is not compared, so a grant is recognised in either mode.
bool SameLeaseLock(const osd::Lock& a, const osd::Lock& b) {
  return a.lock_namespace() == b.lock_namespace() && a.owner_id() == b.owner_id() &&
         a.length() == b.length() && a.offset() == b.offset();
}

}  // namespace

// The counters of one acquisition round (or of one unlock): outstanding answers, the time of
// the first granted lock and the waiter's condition. Owned by the acquiring call, which does
// not return before every answer that refers to it has arrived.
struct EcLeaseHolder::Round {
  // Guarded by `state_mutex_`, like the other fields. A callback lowers it as its last use of the
  // round; at 0 the waiter may let the round go out of scope.
  int outstanding = 0;
  // In global time, 0 until a lock is granted. It may only be compared with LeaseGlobalNowMs, not
  // with the steady clock.
  int64_t first_lock_time_ms = 0;
  ConditionVariable changed;
};

// ---- References ----

EcLeaseReference::EcLeaseReference(EcLeaseHolder* holder) : lease_holder_(holder) {
  KCHECK(lease_holder_ != nullptr);
  lease_holder_->AddReference();
}

EcLeaseReference::EcLeaseReference(const EcLeaseReference& other)
    : lease_holder_(other.lease_holder_), unlock_on_release_(other.unlock_on_release_) {
  // A copy counts as a reference of its own and takes over the unlock flag. The flag of whichever
  // reference is released last decides whether the lease is unlocked.
  if (lease_holder_ != nullptr) lease_holder_->AddReference();
}

EcLeaseReference& EcLeaseReference::operator=(const EcLeaseReference& other) {
  // Only an empty reference may be assigned to: overwriting a filled one would lose its count, and
  // the lease could then never become unreferenced.
  KCHECK(this->lease_holder_ == nullptr);
  lease_holder_ = other.lease_holder_;
  unlock_on_release_ = other.unlock_on_release_;
  if (lease_holder_ != nullptr) lease_holder_->AddReference();
  return *this;
}

EcLeaseReference::~EcLeaseReference() {
  if (lease_holder_ != nullptr) lease_holder_->ReleaseReference(unlock_on_release_);
}

// ---- Holder ----

EcLeaseHolder::EcLeaseHolder(EcStateHolder* state_holder, std::vector<EcLeaseStripe> stripes,
                             int num_data_stripes, std::string file_name, int segment_no,
                             const std::string& client_identity,
                             std::shared_ptr<OpenFileInfo> open_file_info)
    : state_holder_(state_holder),
      stripes_(std::move(stripes)),
      num_data_stripes_(num_data_stripes),
      file_name_(std::move(file_name)),
      lock_owner_id_(client_identity + "/" + std::to_string(getpid()) + ":" +
                     std::to_string(LeaseOwnerRandom())),
      segment_no_(segment_no),
      open_file_info_(std::move(open_file_info)),
      lock_states_(stripes_.size(), StripeLeaseState::NONE),
      renewal_in_flight_(stripes_.size(), false),
      lease_timeouts_ms_(stripes_.size(), 0),
      last_renew_ns_(stripes_.size(), 0) {
  MutexLock lock(&state_mutex_);
  PublishUnmutexed();
}

// Waits for answers but sends no unlock itself, so locks that are still held are not given back
// here.
EcLeaseHolder::~EcLeaseHolder() {
  CancelTimer();
  {
    // Renewal callbacks capture `this` and take `state_mutex_`, so the members must outlive them.
    MutexLock lock(&state_mutex_);
    while (renewals_in_flight_ > 0) renewals_done_.Wait(&lock);
  }
  MutexLock destruction(&destruction_mutex_);
  MutexLock lock(&state_mutex_);
  while (unlock_in_flight_ > 0) unlocks_done_.Wait(&lock);
}

std::vector<EcLeaseStripe> EcLeaseHolder::StripesOf(
    const std::vector<std::unique_ptr<FileStripe>>& stripes) {
  std::vector<EcLeaseStripe> out;
  for (const std::unique_ptr<FileStripe>& stripe : stripes) {
    BaseFile* base_file = stripe->GetBaseFile();
    KCHECK(base_file != nullptr);
    out.push_back(EcLeaseStripe{base_file->GetOsdClient(),
                                base_file->config() != nullptr ? base_file->config()->GetIoPriority() : 0});
  }
  return out;
}

const char* EcLeaseHolder::StateLetter(StripeLeaseState state) {
  switch (state) {
    case StripeLeaseState::NONE:
      return "_";
    case StripeLeaseState::LOCKED:
      return "L";
    case StripeLeaseState::WAITING:
      return "W";
    case StripeLeaseState::UNAVAILABLE:
      return "U";
    case StripeLeaseState::CANCELLED:
      return "C";
    case StripeLeaseState::CANCELLING:
      return "c";
    case StripeLeaseState::LOST_LOCK:
      return "X";
    case StripeLeaseState::STRIPE_LOST:
      return "S";
    case StripeLeaseState::FILE_DELETED:
      return "D";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  KLOG_FATAL << "Unexpected state " << static_cast<int32_t>(state);
  return "";
}

// For example "0:L 1:L 2:U " for two locked stripes and one unavailable one. The caller must hold
// `state_mutex_`.
std::string EcLeaseHolder::DebugStringUnmutexed() const {
  std::string out;
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    out += std::to_string(i) + ":" + StateLetter(lock_states_[i]) + " ";
  }
  return out;
}

std::string EcLeaseHolder::DebugString() {
  MutexLock lock(&state_mutex_);
  return DebugStringUnmutexed();
}

// Must be called with `state_mutex_` held, after a change of `lock_states_`, so that the open
// file's information shows the current letters.
void EcLeaseHolder::PublishUnmutexed() {
  if (open_file_info_ != nullptr) open_file_info_->SetEcLease(segment_no_, DebugStringUnmutexed());
}

int EcLeaseHolder::CountStatesUnmutexed(StripeLeaseState state) const {
  return static_cast<int>(std::count(lock_states_.begin(), lock_states_.end(), state));
}

// A stripe not asked, refused or being cancelled rules the lease out, however many locks are held;
// waiting, unavailable and lost stripes merely do not count. With three data stripes of five, "L L
// L W U" is enough, but "L L L L C" is not, because the conflict shows that another client may
// hold a competing lock.
bool EcLeaseHolder::EnoughStripesLockedUnmutexed() const {
  for (StripeLeaseState s : lock_states_) {
    if (s == StripeLeaseState::NONE || s == StripeLeaseState::CANCELLED ||
        s == StripeLeaseState::CANCELLING) {
      return false;
    }
  }
  return CountStatesUnmutexed(StripeLeaseState::LOCKED) >= num_data_stripes_;
}

// Without lost locks the flag set at acquisition decides, so stripes that are unavailable for a
// while do not end the lease. Once a lock is lost, the locks still held are counted afresh.
bool EcLeaseHolder::LeaseHeldUnmutexed() const {
  if (CountStatesUnmutexed(StripeLeaseState::LOST_LOCK) == 0) return has_lease_;
  return EnoughStripesLockedUnmutexed();
}

bool EcLeaseHolder::HasLease() {
  MutexLock lock(&state_mutex_);
  return LeaseHeldUnmutexed();
}

std::vector<bool> EcLeaseHolder::GetLockedStripes() {
  MutexLock lock(&state_mutex_);
  std::vector<bool> locked(lock_states_.size());
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    locked[i] = lock_states_[i] == StripeLeaseState::LOCKED;
  }
  return locked;
}

EcLeaseReference EcLeaseHolder::GetLeaseReference() {
  MutexLock lock(&state_mutex_);
  // Checking and counting happen under one hold of `state_mutex_`, so an unlock cannot slip in
  // between: it takes the same mutex and then sees the reference.
  if (!LeaseHeldUnmutexed()) throw KelvaneException("No lease " + DebugStringUnmutexed());
  return EcLeaseReference(this);
}

void EcLeaseHolder::VerifyReference() { KCHECK(lease_references_.load() > 0); }

// The last release may call Unlock, which takes `acquire_mutex_` and `state_mutex_` and waits for
// answers. It must therefore not happen on a thread that holds either of them.
void EcLeaseHolder::ReleaseReference(bool unlock_when_last) {
  KCHECK(lease_references_.load() > 0);
  // Stored before the count falls, so that GetUnusedTimeMs, on seeing no references, does not
  // measure from an older release.
  last_release_time_ms_.exchange(LeaseSteadyMs());
  // A new reference may be taken between the decrement and Unlock; UnlockNoWaitForTimer checks the
  // count again and then leaves the lease alone.
  if (lease_references_.fetch_sub(1) == 1 && unlock_when_last) Unlock();
}

int64_t EcLeaseHolder::GetUnusedTimeMs() {
  if (lease_references_.load() > 0) return 0;
  return LeaseSteadyMs() - last_release_time_ms_.load();
}

int64_t EcLeaseHolder::GetLeaseAcquiredTimeMs() {
  MutexLock lock(&state_mutex_);
  return lease_acquired_time_ms_;
}

// ---- Renewal ----

void EcLeaseHolder::CancelTimer() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    // This also empties `renewal_timer_`, so a renewal running at this moment finds null and does
    // not reschedule itself.
    timer = std::move(renewal_timer_);
  }
  // Cancel waits for a running renewal, which takes timer_mutex_ itself.
  if (timer != nullptr) timer->Cancel();
}

void EcLeaseHolder::StopRenewalTimer() { CancelTimer(); }

// Called with `state_mutex_` held, after a grant and after each renewal answer. It records the new
// expiry and makes sure that the timer runs.
void EcLeaseHolder::ScheduleRenewalUnmutexed(int stripe, int64_t timeout) {
  MutexLock lock(&timer_mutex_);
  const int64_t interval = kEcLeaseRenewalIntervalMs.Get();
  // An answer that lands while the locks are given back starts no new timer.
  if (unlock_in_flight_ > 0) return;
  // A failed renewal passes 0 and leaves the previous expiry in place, which keeps later requests
  // for this stripe renewals instead of first acquisitions.
  if (timeout > 0) {
    lease_timeouts_ms_[stripe] = timeout;
    // The expiry is a timestamp in global time. With 5000 ms left and an interval of 15000 ms, the
    // lock would run out before the next regular renewal, hence the warning.
    const int64_t left = timeout - LeaseGlobalNowMs();
    if (left < interval) {
      KLOG_WARNING << "Lease for stripe " << stripe << " of " << file_name_ << " times out in "
                   << left << " ms";
    }
  }
  // One timer serves all stripes, so the first grant starts it and later ones find it running.
  if (renewal_timer_ != nullptr) return;
  renewal_timer_ = std::make_shared<RegisteredTimer>(
      "EcLeaseHolder::ExecutePeriodicRenewal", [this] { ExecutePeriodicRenewal(); },
      /*non_blocking=*/true);
  GetDefaultTimer()->Schedule(renewal_timer_, interval);
}

void EcLeaseHolder::ExecutePeriodicRenewal() {
  // Unlocks cancel this timer (waiting for a running renewal) while holding state_mutex_,
  // so the renewal never waits for it: when it is busy, the renewal comes back shortly.
  std::optional<MutexLock> lock;
  try {
    lock.emplace(&state_mutex_, /*try_lock=*/true);
  } catch (const MutexNotAcquiredException&) {
    MutexLock timer_lock(&timer_mutex_);
    if (renewal_timer_ != nullptr) {
      // The retry comes after 10 ms, or after the interval if that is shorter. Waiting a full
      // interval could let locks expire merely because the mutex was busy.
      renewal_timer_->Reschedule(std::min<int64_t>(kEcLeaseRenewalIntervalMs.Get(), 10));
    }
    return;
  }
  // Returns without rescheduling, since the unlock gives the locks back and cancels the timer.
  if (unlock_in_flight_ > 0) return;
  // A new batch starts only when every answer of the previous one has arrived; otherwise this run
  // just reschedules the timer.
  if (renewals_in_flight_ == 0) {
    const int64_t now = LeaseGlobalNowMs();
    const int64_t interval = kEcLeaseRenewalIntervalMs.Get();
    for (size_t i = 0; i < lock_states_.size(); ++i) {
      // Unavailable stripes are asked again as well, so one that was unreachable for a while can
      // rejoin the lease. Lost, deleted or refused stripes are left out.
      if (lock_states_[i] != StripeLeaseState::LOCKED &&
          lock_states_[i] != StripeLeaseState::UNAVAILABLE) {
        continue;
      }
      const int64_t t = lease_timeouts_ms_[i];
      // No expiry is known yet, so the request built for this stripe is a first acquisition.
      if (t <= 0) {
        RenewLeaseForStripeUnmutexed(static_cast<int>(i), false);
        continue;
      }
      // Counts renewals that start with less than one interval left. At time 100000 with an
      // interval of 15000, an expiry of 110000 is late and one of 120000 is not.
      if (t < now + interval) GetEcMetrics().late_renewal.Increment();
      if (!renewal_in_flight_[i]) {
        RenewLeaseForStripeUnmutexed(static_cast<int>(i), false);
      } else if (t <= now) {
        GetEcMetrics().timed_out_lease_renewals.Increment();
      }
    }
  }
  MutexLock timer_lock(&timer_mutex_);
  // The timer fires once per schedule, so each run has to arrange the next. It may have been
  // cancelled meanwhile, hence the null test.
  if (renewal_timer_ != nullptr) renewal_timer_->Reschedule(kEcLeaseRenewalIntervalMs.Get());
}

void EcLeaseHolder::RenewLeaseForStripeIfNotUnlocking(int stripe) {
  MutexLock lock(&state_mutex_);
  if (stripe < 0 || stripe >= static_cast<int>(stripes_.size())) {
    throw PosixErrorException(EINVAL, "Stripe " + std::to_string(stripe) + " of " + file_name_ +
                                          " is out of range for " +
                                          std::to_string(stripes_.size()) + " stripes (k + m)");
  }
  // While an unlock is in progress the request is dropped silently, because a renewal then could
  // take back a lock that is being released.
  if (unlock_in_flight_ == 0) RenewLeaseForStripeUnmutexed(stripe, false);
}

// Needs `state_mutex_` and no unlock in progress. It only sends; the answer arrives in the
// callback and updates the state through HandleRenewResult. `reacquire` asks for the lock anew
// after it was lost.
void EcLeaseHolder::RenewLeaseForStripeUnmutexed(int stripe, bool reacquire) {
  renewal_in_flight_[stripe] = true;
  ++renewals_in_flight_;
  KCHECK_AS(unlock_in_flight_ == 0, "!unlock_in_flight_.HasReferences()") << DebugStringUnmutexed();
  auto request = std::make_unique<osd::StorageServiceRequest>();
  osd::SetLockRequest* set = request->mutable_set_lock_request();
  *set->add_lock() = LeaseLock(lock_owner_id_);
  // A stripe that never had an expiry cannot renew anything, so it asks for a new lock and is
  // willing to wait for it. This test comes first and therefore also covers a reacquisition.
  if (lease_timeouts_ms_[stripe] == 0) {
    set->set_is_lock_renew(false);
    set->set_wait_for_lock(true);
  } else if (reacquire) {
    // The service no longer knows the lock, so a renewal would fail again. Not waiting means that
    // a lock taken by another client shows up at once.
    set->set_is_lock_renew(false);
    set->set_wait_for_lock(false);
  } else {
    set->set_is_lock_renew(true);
  }
  auto response = std::make_unique<osd::StorageServiceResponse>();
  auto control = std::make_unique<RpcControl>();
  control->SetPriority(kLeaseRenewalPriority);
  // Other failures are not repeated by the RPC layer; the next run of the timer is the retry.
  control->SetRetryMode(kRetryOnlyRedirect);
  osd::StorageServiceRequest* req = request.get();
  osd::StorageServiceResponse* resp = response.get();
  RpcControl* ctl = control.get();
  const std::string owner = lock_owner_id_;
  // The callback takes ownership of the three objects through raw pointers. The unique_ptrs
  // outside still own them until the call has gone out, so a call that throws frees them there.
  control->SetCallback(
      [this, stripe, reacquire, req, resp, ctl, owner] {
        std::unique_ptr<osd::StorageServiceRequest> request_owned(req);
        std::unique_ptr<osd::StorageServiceResponse> response_owned(resp);
        std::unique_ptr<RpcControl> control_owned(ctl);
        // The default outcome. It also stands when the service answers successfully without
        // listing this client's lock, so success of the call alone does not mean that the lock is
        // held.
        StripeLeaseState state = StripeLeaseState::UNAVAILABLE;
        int64_t timeout = 0;
        if (control_owned->ParseResponse(response_owned.get())) {
          const osd::Lock wanted = LeaseLock(owner);
          for (const osd::Lock& held : response_owned->set_lock_response().locks()) {
            if (SameLeaseLock(held, wanted)) {
              state = StripeLeaseState::LOCKED;
              timeout = response_owned->set_lock_response().lock_timeout_timestamp_ms();
              break;
            }
          }
        } else {
          const pbrpc::RPCHeader::ErrorResponse error = control_owned->error();
          KLOG_WARNING << "Could not "
                       << (request_owned->set_lock_request().is_lock_renew() ? "renew" : "acquire")
                       << " EC lease for " << file_name_ << " (stripe: " << stripe
                       << "): " << error.ShortDebugString();
          // The errno is tested before the error type, so an error that carries ENOENT is treated
          // as a deleted file whatever its type.
          if (error.posix_errno() == pbrpc::POSIX_ERROR_ENOENT) {
            KLOG_INFO << "File " << file_name_ << " has been deleted. Aborting lease renewal.";
            state = StripeLeaseState::FILE_DELETED;
          } else if (error.error_type() == pbrpc::ENTITY_NOT_FOUND ||
                     error.error_type() == pbrpc::MAJORITY_INACCESSIBLE) {
            state = StripeLeaseState::STRIPE_LOST;
          } else if (error.error_type() == pbrpc::LOST_LOCK) {
            state = StripeLeaseState::LOST_LOCK;
          }
        }
        HandleRenewResult(stripe, reacquire, state, timeout);
      },
      "EcLeaseHolder::FinishRenewLease");
  try {
    stripes_[stripe].client->setLock(ctl, req, resp);
  } catch (const std::exception& e) {
    // Nothing went out and no answer will come: the stripe could not be asked.
    KLOG_WARNING << "Could not send EC lease renewal for " << file_name_ << " (stripe: " << stripe
                 << "): " << e.what();
    // Undoes the bookkeeping done at the start, since HandleRenewResult will not run. Without the
    // decrement an unlock would wait for this renewal forever.
    renewal_in_flight_[stripe] = false;
    if (--renewals_in_flight_ == 0) renewals_done_.NotifyAll();
    return;
  }
  // Ownership has passed to the callback. Giving up the pointers does not touch the objects, which
  // the callback may already have freed.
  request.release();
  response.release();
  control.release();
}

void EcLeaseHolder::HandleRenewResult(int stripe, bool reacquire, StripeLeaseState state,
                                      int64_t timeout) {
  MutexLock lock(&state_mutex_);
  // Stored before the switch, so that the count made for a lost lock no longer includes this
  // stripe.
  lock_states_[stripe] = state;
  switch (state) {
    case StripeLeaseState::LOCKED:
      last_renew_ns_[stripe] = LeaseSteadyNs();
      renewal_in_flight_[stripe] = false;
      break;
    case StripeLeaseState::LOST_LOCK: {
      const std::string last =
          last_renew_ns_[stripe] == 0
              ? std::string("never")
              : FormatDuration(LeaseSteadyNs() - last_renew_ns_[stripe]) + " ago";
      // One immediate attempt to get the lock back, if the other stripes still carry the lease.
      // With three data stripes of five, "L L X L U" qualifies and "L L X U U" does not. A
      // reacquisition that also loses the lock goes to the other branch, which prevents an endless
      // loop.
      if (EnoughStripesLockedUnmutexed() && !reacquire && unlock_in_flight_ == 0) {
        KLOG_INFO << "Reacquire lease for stripe " << stripe
                  << " as segment lease is still valid. Last successful renew: " << last;
        RenewLeaseForStripeUnmutexed(stripe, true);
      } else {
        KLOG_WARNING << "Lease for stripe " << stripe << " of file " << file_name_
                     << " is considered lost. If too many stripes are lost, the file will "
                        "become inaccessible and must be reopened. Last successful renew: "
                     << last;
        // Until an acquisition has handed its states to the holder there is nothing to correct.
        // Marking the stripe outdated keeps later operations from relying on data that others may
        // have changed since.
        if (state_holder_updated_) {
          MutexLock state_lock(state_holder_->mutex());
          state_holder_->MarkOutdatedUnmutexed(stripe);
        }
        renewal_in_flight_[stripe] = false;
      }
      break;
    }
    case StripeLeaseState::STRIPE_LOST:
      if (state_holder_updated_) {
        MutexLock state_lock(state_holder_->mutex());
        state_holder_->MarkLostUnmutexed(stripe);
      }
      break;
    case StripeLeaseState::FILE_DELETED:
      if (state_holder_updated_) {
        MutexLock state_lock(state_holder_->mutex());
        state_holder_->MarkOutdatedUnmutexed(stripe);
      }
      break;
    default:
      renewal_in_flight_[stripe] = false;
      break;
  }
  ScheduleRenewalUnmutexed(stripe, timeout);
  // Lowered only after a reacquisition above has raised it, so a waiter does not see 0 between the
  // lost renewal and its successor.
  if (--renewals_in_flight_ == 0) renewals_done_.NotifyAll();
  PublishUnmutexed();
}

// ---- Unlock ----

void EcLeaseHolder::WaitForRenewalsUnmutexed(MutexLock* lock) {
  while (renewals_in_flight_ > 0) renewals_done_.Wait(lock);
}

// Expects `acquire_mutex_` and `state_mutex_` held and all renewals finished; `lock` is released
// while waiting. Answers count on `round`, which a failed negotiation shares with its own lock
// requests. Returns whether any unlock request went out.
bool EcLeaseHolder::UnlockNoWaitForTimer(MutexLock* lock, Round* round, bool failed_acquisition) {
  // A failed acquisition gives back what it got even while a reference of an earlier lease
  // lives (its locks were lost), and must wait for its round's answers before the round ends.
  if (lease_references_.load() > 0 && !failed_acquisition) return false;
  // Raised before the timer is cancelled, so that answers arriving from now on neither start a new
  // timer nor send renewals.
  ++unlock_in_flight_;
  CancelTimer();
  bool sent = false;
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    // Waiting stripes are unlocked too, because their request may still be queued at the service
    // and could be granted later.
    if (lock_states_[i] != StripeLeaseState::LOCKED && lock_states_[i] != StripeLeaseState::WAITING) {
      continue;
    }
    // Marks the pending lock request as unwanted: its answer, even a grant, turns this into
    // CANCELLED instead of LOCKED.
    if (lock_states_[i] == StripeLeaseState::WAITING) lock_states_[i] = StripeLeaseState::CANCELLING;
    auto request = std::make_unique<osd::StorageServiceRequest>();
    *request->mutable_unlock_request()->mutable_lock() = LeaseLock(lock_owner_id_);
    const int stripe = static_cast<int>(i);
    ++round->outstanding;
    std::string error;
    auto done = [this, stripe, round](std::unique_ptr<osd::StorageServiceRequest>,
                                      std::unique_ptr<osd::StorageServiceResponse> response,
                                      std::unique_ptr<RpcControl> control) {
      // Taking the outcome also frees the answer's bytes before the control goes.
      if (!control->ParseResponse(response.get())) {
        KLOG_WARNING << "Could not release EC lease for " << file_name_ << " (stripe: " << stripe
                     << "): " << control->error().ShortDebugString();
      }
      MutexLock answer_lock(&state_mutex_);
      // While the lock request is still unanswered, the state stays CANCELLING so that the late
      // answer is recognised. If that answer came first, the stripe is CANCELLED by now and
      // becomes NONE here.
      if (lock_states_[stripe] != StripeLeaseState::CANCELLING) {
        lock_states_[stripe] = StripeLeaseState::NONE;
        last_renew_ns_[stripe] = 0;
      }
      if (--round->outstanding == 0) round->changed.NotifyAll();
    };
    const bool ok = SendAsyncCall(stripes_[i].client, &osd::StorageService::unlock,
                                  std::move(request), kRetryInteractive,
                                  "EcLeaseHolder::FinishReleaseLease", done, &error);
    if (ok) {
      sent = true;
    } else {
      // No callback will run for a request that could not be sent, so its count is taken back
      // here. A cancelling stripe keeps its state until its lock request is answered.
      --round->outstanding;
      if (lock_states_[i] != StripeLeaseState::CANCELLING) lock_states_[i] = StripeLeaseState::NONE;
    }
  }
  while (round->outstanding > 0) round->changed.Wait(lock);
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    const StripeLeaseState s = lock_states_[i];
    // With every answer in, no stripe can still be locked, waiting or cancelling. A failure here
    // means that something changed a state during the unlock.
    KCHECK_AS(s == StripeLeaseState::NONE || s == StripeLeaseState::UNAVAILABLE ||
                  s == StripeLeaseState::CANCELLED || s == StripeLeaseState::LOST_LOCK ||
                  s == StripeLeaseState::STRIPE_LOST || s == StripeLeaseState::FILE_DELETED,
              "lock_states_[i] == StripeLeaseState::NONE || lock_states_[i] == "
              "StripeLeaseState::UNAVAILABLE || lock_states_[i] == StripeLeaseState::CANCELLED "
              "|| lock_states_[i] == StripeLeaseState::LOST_LOCK || lock_states_[i] == "
              "StripeLeaseState::STRIPE_LOST || lock_states_[i] == StripeLeaseState::FILE_DELETED")
        << "Unexpected state for stripe " << i << ": " << DebugStringUnmutexed() << " "
        << lock_owner_id_ << " " << file_name_;
    // Everything else starts afresh in the next round. A lost lock stays marked, so AcquireLease
    // does not ask that stripe again and can refuse once too many are lost.
    if (s != StripeLeaseState::LOST_LOCK) lock_states_[i] = StripeLeaseState::NONE;
  }
  PublishUnmutexed();
  if (--unlock_in_flight_ == 0) unlocks_done_.NotifyAll();
  // The gauge counts held leases: it falls with the lease, whether or not a lock was left to
  // give back (all of them may have been lost).
  if (has_lease_) GetEcMetrics().current_active_segment_leases.DecrementBy(1);
  has_lease_ = false;
  return sent;
}

void EcLeaseHolder::Unlock() {
  MutexLock acquire(&acquire_mutex_);
  MutexLock lock(&state_mutex_);
  // A renewal answer arriving during the unlock could set a stripe back to LOCKED and trip the
  // state check at its end.
  WaitForRenewalsUnmutexed(&lock);
  Round round;
  UnlockNoWaitForTimer(&lock, &round, /*failed_acquisition=*/false);
}

// ---- Acquisition ----

int64_t EcLeaseHolder::GetNegotiationWaitMs(const std::vector<StripeLeaseState>& states) {
  // X x (W + 2M / (2^n - 1)) in floating point: n reaches 128 stripes, where integer shifts
  // would be undefined.
  const double x = kEcEstimatedRoundTripTimeMs.Get();
  const int n = static_cast<int>(states.size());
  double w = 0;
  double m = 0;
  for (int i = 0; i < n; ++i) {
    if (states[i] != StripeLeaseState::LOCKED) continue;
    w += 1;
    // Each stripe adds its own power of two, so two clients holding equally many but different
    // stripes wait for different times and do not give up in step. With x = 10 and three stripes,
    // holding 0 and 1 gives 10 x (2 + 6/7) = 28 ms, while holding 0 and 2 gives 10 x (2 + 10/7) =
    // 34 ms.
    m += std::ldexp(1.0, i);
  }
  if (n == 0) return 0;
  const double all = std::ldexp(1.0, n) - 1;
  return static_cast<int64_t>(x * (w + 2 * m / all));
}

// Asks for the lock and for the file size with its erasure-coding state in one request, so the
// state is read together with the grant. `write_response` and `stripe_state` are filled in by the
// answer and must live until `callback` has run, which happens with `state_mutex_` held.
void EcLeaseHolder::AcquireLeaseForStripe(int stripe, bool wait_for_lock, bool exclusive,
                                          std::optional<pbrpc::OSDWriteResponse>* write_response,
                                          StripeState* stripe_state, StateCallback callback) {
  auto request = std::make_unique<osd::StorageServiceRequest>();
  request->mutable_get_file_size_request();
  osd::SetLockRequest* set = request->mutable_set_lock_request();
  set->set_wait_for_lock(wait_for_lock);
  osd::Lock* lock = set->add_lock();
  *lock = LeaseLock(lock_owner_id_);
  lock->set_exclusive(exclusive);
  auto response = std::make_unique<osd::StorageServiceResponse>();
  auto control = std::make_unique<RpcControl>();
  control->SetPriority(stripes_[stripe].priority);
  control->SetRetryMode(kRetryOnlyRedirect);
  osd::StorageServiceRequest* req = request.get();
  osd::StorageServiceResponse* resp = response.get();
  RpcControl* ctl = control.get();
  control->SetCallback(
      [this, stripe, write_response, stripe_state, callback, req, resp, ctl] {
        FinishGetFileSizeAndEcStateAndLeaseForStripe(
            stripe, write_response, stripe_state, callback,
            std::unique_ptr<osd::StorageServiceRequest>(req),
            std::unique_ptr<osd::StorageServiceResponse>(resp), std::unique_ptr<RpcControl>(ctl));
      },
      "EcLeaseHolder::FinishGetFileSizeAndEcStateAndLeaseForStripe");
  try {
    // If this throws, the unique_ptrs still own the messages and free them; after a normal return
    // the callback owns them.
    stripes_[stripe].client->getFileSize(ctl, req, resp);
  } catch (const std::exception& e) {
    KLOG_WARNING << "Could not ask stripe " << stripe << " of " << file_name_
                 << " for its EC lease: " << e.what();
    // The caller holds state_mutex_; the answer is given as the pool would give it.
    stripe_state->health = StripeHealth::UNKNOWN;
    callback(StripeLeaseState::UNAVAILABLE, 0);
    return;
  }
  request.release();
  response.release();
  control.release();
}

void EcLeaseHolder::FinishGetFileSizeAndEcStateAndLeaseForStripe(
    [[maybe_unused]] int stripe, std::optional<pbrpc::OSDWriteResponse>* write_response, StripeState* stripe_state,
    const StateCallback& callback, std::unique_ptr<osd::StorageServiceRequest> request,
    std::unique_ptr<osd::StorageServiceResponse> response, std::unique_ptr<RpcControl> control) {
  KCHECK(callback);
  // Held through every callback below, so the round and the stripe states change together.
  MutexLock lock(&state_mutex_);
  if (control->ParseResponse(response.get())) {
    *write_response = response->file_size_update();
    // A stripe without a stored state gets one derived from its size: commit id 0, and dirty if
    // anything was written. Size 4096 gives a dirty, healthy stripe; size 0 with truncate epoch 0
    // gives an unused one. Size 0 with a higher epoch still counts as written, because the stripe
    // was truncated.
    if (response->has_get_file_size_response() &&
        response->get_file_size_response().has_ec_state()) {
      stripe_state->ec_state = response->get_file_size_response().ec_state();
      stripe_state->health = StripeHealth::HEALTHY;
    } else {
      const pbrpc::OSDWriteResponse& size = response->file_size_update();
      stripe_state->ec_state.set_commit_id(0);
      const bool written = size.size_in_bytes() != 0 || size.truncate_epoch() != 0;
      stripe_state->ec_state.set_dirty(written);
      stripe_state->health = written ? StripeHealth::HEALTHY : StripeHealth::UNUSED;
    }
    // An answer without a lock part cannot be a conflict, so the stripe counts as unavailable and
    // not as locked by another client.
    if (!response->has_set_lock_response()) {
      KLOG_ERROR << " Client cannot create ec lease for file " << file_name_
                 << " due to a protocol error. Most likely, "
                 << "the data services require an update to at "
                 << "least the client's version.";
      callback(StripeLeaseState::UNAVAILABLE, 0);
      return;
    }
    const osd::Lock& wanted = request->set_lock_request().lock(0);
    for (const osd::Lock& held : response->set_lock_response().locks()) {
      if (SameLeaseLock(held, wanted)) {
        callback(StripeLeaseState::LOCKED,
                 response->set_lock_response().lock_timeout_timestamp_ms());
        return;
      }
    }
    // The service answered but did not list this client's lock, so another client is in the way.
    // EAGAIN below is treated alike.
    callback(StripeLeaseState::CANCELLED, 0);
    return;
  }
  const pbrpc::RPCHeader::ErrorResponse error = control->error();
  if (error.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN) {
    callback(StripeLeaseState::CANCELLED, 0);
  } else if (error.posix_errno() == pbrpc::POSIX_ERROR_ENOENT) {
    KLOG_INFO << "File " << file_name_ << " has been deleted. Aborting lease acquisition.";
    // A deleted file also counts as a lost stripe, which is why callers that tell the two apart
    // must look at the deleted ones first.
    stripe_state->health = StripeHealth::LOST;
    callback(StripeLeaseState::FILE_DELETED, 0);
  } else if (error.error_type() == pbrpc::MAJORITY_INACCESSIBLE ||
             error.error_type() == pbrpc::ENTITY_NOT_FOUND) {
    stripe_state->health = StripeHealth::LOST;
    callback(StripeLeaseState::STRIPE_LOST, 0);
  } else {
    stripe_state->health = StripeHealth::UNKNOWN;
    callback(StripeLeaseState::UNAVAILABLE, 0);
  }
}

void EcLeaseHolder::MarkLeaseAcquiredUnmutexed(std::unique_ptr<StripeStates> states) {
  // Once per held lease: an acquisition over a lease whose locks were lost takes its place.
  if (!has_lease_) GetEcMetrics().current_active_segment_leases.IncrementBy(1);
  lease_acquired_time_ms_ = LeaseSteadyMs();
  has_lease_ = true;
  for (size_t i = 0; i < lock_states_.size(); ++i) {
    // What a stripe without a lock reported may change at any time, so its health is reduced to
    // unknown. A lost stripe stays lost, as that does not depend on the lock.
    if (lock_states_[i] != StripeLeaseState::LOCKED && (*states)[i].health != StripeHealth::LOST) {
      (*states)[i].health = StripeHealth::UNKNOWN;
    }
  }
  state_holder_->Update(&states);
  // From now on HandleRenewResult may mark stripes in the holder.
  state_holder_updated_ = true;
}

// A single attempt that does not queue behind other clients. It throws EAGAIN if the lease is
// already held, and otherwise returns a reference or gives every lock back and throws the reason.
EcLeaseReference EcLeaseHolder::TryAcquireFastLease(bool exclusive,
                                                    WriteResponses* write_responses) {
  const size_t n = stripes_.size();
  KCHECK(write_responses->size() == n);
  MutexLock acquire(&acquire_mutex_);
  MutexLock lock(&state_mutex_);
  if (LeaseHeldUnmutexed()) {
    throw PosixErrorException(EAGAIN, "Lease already held for " + file_name_);
  }
  EcMetrics& metrics = GetEcMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.lease_negotiation_time);
  auto states = std::make_unique<StripeStates>(n);
  Round round;
  for (size_t i = 0; i < n; ++i) {
    // Every stripe is asked, whatever state an earlier lease left it in, unlike in AcquireLease.
    lock_states_[i] = StripeLeaseState::WAITING;
    ++round.outstanding;
    const int stripe = static_cast<int>(i);
    AcquireLeaseForStripe(stripe, false, exclusive, &(*write_responses)[i], &(*states)[i],
                          [this, stripe, &round](StripeLeaseState state, int64_t timeout) {
                            lock_states_[stripe] = state;
                            // Unlike a negotiated grant, not a renewal: a lock lost
                            // before its first renewal was never renewed.
                            if (state == StripeLeaseState::LOCKED) {
                              ScheduleRenewalUnmutexed(stripe, timeout);
                            }
                            PublishUnmutexed();
                            // Runs for every outcome, including a request that could not be sent,
                            // so the wait below ends. The callbacks refer to `round` on this
                            // stack, hence no early exit from that wait.
                            if (--round.outstanding == 0) round.changed.NotifyAll();
                          });
  }
  while (round.outstanding > 0) round.changed.Wait(&lock);
  KCHECK_AS(round.outstanding == 0, "outstanding_responses == 0")
      << file_name_ << " " << DebugStringUnmutexed();
  if (EnoughStripesLockedUnmutexed()) {
    metrics.fast_leases_acquired.Increment();
    MarkLeaseAcquiredUnmutexed(std::move(states));
    fast_lease_ = true;
    exclusive_ = exclusive;
    return EcLeaseReference(this);
  }
  timer.Cancel();
  metrics.fast_leases_failed.Increment();
  // Counted before the unlock, which resets these states to NONE.
  const int conflicts = CountStatesUnmutexed(StripeLeaseState::CANCELLED);
  const int deleted = CountStatesUnmutexed(StripeLeaseState::FILE_DELETED);
  const int lost = static_cast<int>(std::count_if(
      states->begin(), states->end(), [](const StripeState& s) { return s.health == StripeHealth::LOST; }));
  WaitForRenewalsUnmutexed(&lock);
  Round unlock_round;
  UnlockNoWaitForTimer(&lock, &unlock_round, /*failed_acquisition=*/true);
  // Tested first because deleted stripes are included in `lost` and would otherwise be reported as
  // too many lost stripes.
  if (deleted > 0) throw PosixErrorException(ENOENT, "File " + file_name_ + " has been deleted");
  // With three data stripes of five, two may be missing: a third lost stripe makes the lease
  // impossible, so this error comes before those that suggest a retry.
  if (lost > static_cast<int>(n) - num_data_stripes_) {
    throw EcErrorException(1, EcErrorException::TOO_MANY_STRIPES_LOST,
                           "Cannot acquire lease for file " + file_name_ +
                               " as there are too many stripes lost.");
  }
  if (conflicts > 0) {
    throw EcErrorException(EAGAIN, EcErrorException::LEASE_LOCKED,
                           "Cannot acquire lease for file " + file_name_ +
                               " as it is currently in use.");
  }
  throw EcErrorException(EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                         "Cannot acquire lease for file " + file_name_ + ". Retry later");
}

// Negotiates until the lease is held, the retry mode ends the attempts, too many stripes are lost
// or the operation is interrupted. The flag returned is true for a newly acquired lease; for one
// that was already held it is false and `write_responses` stays untouched.
std::pair<EcLeaseReference, bool> EcLeaseHolder::AcquireLease(bool exclusive,
                                                              WriteResponses* write_responses) {
  const size_t n = stripes_.size();
  KCHECK(write_responses->size() == n);
  MutexLock acquire(&acquire_mutex_);
  // Released only while a throttled round sleeps.
  std::optional<MutexLock> lock(std::in_place, &state_mutex_);
  if (LeaseHeldUnmutexed()) return {EcLeaseReference(this), false};
  EcMetrics& metrics = GetEcMetrics();
  metrics.current_waiting_segment_lease.IncrementBy(1);
  ScopedCleanup lower_waiting([&metrics] { metrics.current_waiting_segment_lease.DecrementBy(1); });
  LatencyHistogramMetric::ScopeTimer timer(&metrics.lease_negotiation_time);
  auto states = std::make_unique<StripeStates>(n);
  // Stripes with lost locks are not asked again, so they are missing from every round. With three
  // data stripes of five, three lost locks leave only two candidates.
  if (CountStatesUnmutexed(StripeLeaseState::LOST_LOCK) > static_cast<int>(n) - num_data_stripes_) {
    throw KelvaneException("Cannot acquire lease for " + file_name_ +
                           " as there are too many stripes with lost locks. Failing file with IO "
                           "error. Please reopen the file.");
  }
  const RpcRetryMode mode = GetCurrentRpcRetryMode();
  float delay = kEcInitialRetryDelay.Get();
  bool waited = false;
  const int64_t start_ms = LeaseSteadyMs();
  for (int round_no = 0;; ++round_no) {
    Round round;
    for (size_t i = 0; i < n; ++i) {
      // The unlock at the end of a failed round returns the stripes to NONE, so each round asks
      // them all again except those with a lost lock.
      if (lock_states_[i] != StripeLeaseState::NONE) continue;
      lock_states_[i] = StripeLeaseState::WAITING;
      ++round.outstanding;
      const int stripe = static_cast<int>(i);
      AcquireLeaseForStripe(
          stripe, true, exclusive, &(*write_responses)[i], &(*states)[i],
          [this, stripe, &round](StripeLeaseState state, int64_t timeout) {
            KCHECK_AS(state == StripeLeaseState::LOCKED || state == StripeLeaseState::UNAVAILABLE ||
                          state == StripeLeaseState::CANCELLED ||
                          state == StripeLeaseState::LOST_LOCK ||
                          state == StripeLeaseState::STRIPE_LOST ||
                          state == StripeLeaseState::FILE_DELETED,
                      "lock_state_result == StripeLeaseState::LOCKED || lock_state_result == "
                      "StripeLeaseState::UNAVAILABLE || lock_state_result == "
                      "StripeLeaseState::CANCELLED || lock_state_result == "
                      "StripeLeaseState::LOST_LOCK || lock_state_result == "
                      "StripeLeaseState::STRIPE_LOST || lock_state_result == "
                      "StripeLeaseState::FILE_DELETED");
            // The round gave up before this answer came. Even a grant is not used, since an unlock
            // for it has already been attempted.
            if (lock_states_[stripe] == StripeLeaseState::CANCELLING) {
              lock_states_[stripe] = StripeLeaseState::CANCELLED;
            } else {
              lock_states_[stripe] = state;
              if (state == StripeLeaseState::LOCKED) {
                last_renew_ns_[stripe] = LeaseSteadyNs();
                ScheduleRenewalUnmutexed(stripe, timeout);
                // Wakes the waiter at the first grant, because from then on it keeps others out
                // and must switch to the shorter negotiation deadline.
                if (round.first_lock_time_ms == 0) {
                  round.first_lock_time_ms = LeaseGlobalNowMs();
                  round.changed.NotifyAll();
                }
              }
            }
            PublishUnmutexed();
            if (--round.outstanding == 0) round.changed.NotifyAll();
          });
    }
    int64_t wait = kEcMaxCancelTimeoutMs.Get();
    if (round.outstanding > 0 && wait > 0) {
      do {
        if (IsCurrentOperationInterrupted() || EnoughStripesLockedUnmutexed()) break;
        round.changed.WaitForMilliseconds(&*lock, wait);
        // The deadline is recomputed at each wake-up and moves back as more locks arrive, so the
        // client that holds more waits longer and the other gives way. With the first lock at 1000
        // and a negotiation wait of 34 ms, 24 ms are left at 1010. Without any lock the full
        // timeout starts again, as nothing is being withheld from others.
        wait = round.first_lock_time_ms != 0
                   ? round.first_lock_time_ms + GetNegotiationWaitMs(lock_states_) - LeaseGlobalNowMs()
                   : kEcMaxCancelTimeoutMs.Get();
      } while (round.outstanding > 0 && wait > 0);
    }
    const bool interrupted = IsCurrentOperationInterrupted();
    // Enough locks may be held while some stripes are still waiting. Their answers are awaited
    // before returning, as they write into this round and into `states`.
    if (EnoughStripesLockedUnmutexed() && !interrupted) {
      while (round.outstanding > 0) round.changed.Wait(&*lock);
      if (waited) {
        KLOG_WARNING << "Successfully acquired lease for file " << file_name_
                     << " after waiting for available devices " << DebugStringUnmutexed();
      }
      metrics.lease_negotiation_rounds.Add(round_no, 1);
      MarkLeaseAcquiredUnmutexed(std::move(states));
      exclusive_ = exclusive;
      return {EcLeaseReference(this), true};
    }
    const int ok = CountStatesUnmutexed(StripeLeaseState::LOCKED);
    const int conflicts = CountStatesUnmutexed(StripeLeaseState::CANCELLED);
    const int unavailable = CountStatesUnmutexed(StripeLeaseState::UNAVAILABLE);
    const int lost = static_cast<int>(std::count_if(
        states->begin(), states->end(), [](const StripeState& s) { return s.health == StripeHealth::LOST; }));
    const int64_t elapsed = LeaseSteadyMs() - start_ms;
    if (conflicts > 0 && elapsed > 60000) {
      OperationContext* context = GetCurrentOperationContext();
      CountBlockedWaitingForLease(context != nullptr ? context->GetStoredUsername() : std::string());
    }
    metrics.acquire_timeout_unlock_all.Increment();
    // Taken before the unlock, which would leave hardly anything but "_" in the text.
    const std::string failed_states = DebugStringUnmutexed();
    WaitForRenewalsUnmutexed(&*lock);
    // Passing the same round makes the unlock wait for the pending lock answers as well, so
    // nothing refers to it when the next iteration replaces it.
    UnlockNoWaitForTimer(&*lock, &round, /*failed_acquisition=*/true);
    // Asked again because the operation may have been interrupted during the unlock. All locks of
    // the round have been dealt with before any of the exceptions below.
    if (interrupted || IsCurrentOperationInterrupted()) {
      timer.Cancel();
      throw PosixErrorException(EINTR, "Acquire Lease operation interrupted ");
    }
    // Modes without real retries end after one round; the interactive mode ends once its time is
    // used up. Other modes go on until the lease is held or another check throws.
    if (mode == kRetryOnlyRedirect || mode == kRetryNever ||
        (mode == kRetryInteractive && elapsed > int64_t{kEcInteractiveTimeToWaitS.Get()} * 1000)) {
      KLOG_ERROR << "Could not acquire lease for " << file_name_ << ": " << failed_states;
      timer.Cancel();
      throw PosixErrorException(EAGAIN, "Could not acquire lease");
    }
    if (lost > static_cast<int>(n) - num_data_stripes_) {
      throw KelvaneException("Cannot acquire lease for file " + file_name_ +
                             " because too many stripes are lost");
    }
    // Early rounds follow each other without a pause. With a setting of 3, rounds 0 to 3 retry at
    // once and round 4 is the first to sleep.
    if (round_no > kEcThrottleAfterNumAttempts.Get()) {
      KLOG_WARNING << "Cannot acquire lease for file " << file_name_ << " (" << ok << " OK, "
                   << conflicts << " lock conflicts, " << unavailable << " unavailable, " << lost
                   << " lost)."
                   << (conflicts > 0 ? " Use replication for files that are written to "
                                       "concurrently by applications on several clients."
                                     : "")
                   << " Next retry in " << static_cast<int64_t>(delay) << " seconds.";
      // The sleep keeps acquire_mutex_ only: queries and renewal answers go on meanwhile.
      // No answer refers to this round any more (the unlock waited for them all).
      lock.reset();
      // Returns the next delay, so the pauses grow from round to round. An interruption throws
      // from here while `state_mutex_` is not held.
      delay = BackOff(file_name_, delay);
      lock.emplace(&state_mutex_);
      waited = true;
    }
  }
}

}  // namespace kelvane

namespace kelvane {

// Repeats the mode of the last successful acquisition. A lease taken by the fast path is not
// negotiated again: if it is no longer held, GetLeaseReference throws.
EcLeaseReference EcLeaseHolder::GetOrAcquireLeaseReference() {
  bool fast = false;
  bool exclusive = false;
  {
    MutexLock lock(&state_mutex_);
    fast = fast_lease_;
    exclusive = exclusive_;
  }
  if (fast) return GetLeaseReference();
  WriteResponses responses(stripes_.size());
  return AcquireLease(exclusive, &responses).first;
}

}  // namespace kelvane
