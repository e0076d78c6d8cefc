// `EcOperation`: one storage request run on all stripes of a coded segment at once, judged by
// how many stripes must succeed. Each attempt (`Run`) starts the per-stripe step of every
// stripe that has not succeeded and may still do so; results are kept across attempts, and
// lasting failures are written into the segment's stripe state. The EC retry loop repeats
// `Run` with back-off. `EcGenericOperation` wraps a caller's step in the same frame.
//
// Built by the coded segment for one action and run by one thread at a time. The per-stripe
// steps run concurrently on the executor; each touches only its stripe's result, under
// mutex_. Lock order: mutex_, then the lease holder's mutexes, then the stripe state's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/kelvane_exception.h"
#include "threads/mutex.h"

namespace kelvane {

class EcLeaseHolder;
class EcStateHolder;
class Executor;

// 9999: the retry loop goes on.
inline constexpr int32_t kEcNoErrorToGiveUp = 9999;

class EcOperation {
 public:
  // None of the pointers is owned; the stripe state and lease holder may be null (generic
  // operations) and must otherwise outlive the operation.
  EcOperation(const char* name, std::string description, int32_t nr_stripes, Executor* executor,
              EcStateHolder* ec_state_holder, EcLeaseHolder* lease_holder);
  virtual ~EcOperation();
  EcOperation(const EcOperation&) = delete;
  EcOperation& operator=(const EcOperation&) = delete;

  // One attempt: true when complete, false when another attempt may succeed. Throws
  // PosixErrorException ENOENT when the file was deleted, KelvaneException when no stripe is
  // left to retry, EcErrorException EIO when too many stripes are lost, and KelvaneException
  // naming the operation and stripe when a step fails with anything but the system's
  // exceptions.
  virtual bool Run();
  virtual int32_t GetNumRequiredSuccessfulStripes() = 0;
  virtual bool IsRepairOverwrite() { return false; }
  // A POSIXErrno value with which the retry loop gives up now, or kEcNoErrorToGiveUp.
  virtual int32_t GetErrorToGiveUp() { return kEcNoErrorToGiveUp; }
  // The step of one stripe. Stores its outcome with MarkStripeSuccessful or
  // RecordStripeError; RPC and POSIX failures never leave it.
  virtual void RunOnStripe(int32_t stripe) = 0;
  // Whether Run must (re)run the stripe. Takes mutex_.
  virtual bool IsStripeRetryable(int32_t stripe);
  virtual const char* GetName() { return name_; }
  // Called by the retry loop before every attempt.
  virtual void BeforeAttempt() {}
  virtual bool ShouldVerifyLeaseReference() { return true; }

  // Stores a failure; LOCK_EXPECTED renews the stripe's lease, an error that no retry can
  // heal degrades the stripe in the state at once. Takes mutex_.
  void RecordStripeError(int32_t stripe, const ErrorResponseException& error);
  void MarkStripeSuccessful(int32_t stripe);
  // Stripes whose latest result is a success. Takes mutex_.
  std::set<int32_t> GetSuccessfulStripes();
  // "2 out of 3 required stripes were successful [0,2], failed stripes: [1]". Takes mutex_.
  std::string ResultToString();

  const std::string& description() const { return description_; }
  int32_t id() const { return id_; }
  EcStateHolder* ec_state_holder() const { return ec_state_holder_; }

  // Whether a stripe failing with this error may succeed on a later attempt.
  static bool IsRetryableError(const ErrorResponseException& error);

 protected:
  // The step's refusal of a stripe the state does not trust: IO_ERROR "Stripe is outdated"
  // (retryable), stored without a request. Call without the stripe state's mutex.
  void RecordStripeOutdated(int32_t stripe);
  // A POSIX failure of a stripe call as the RPC error it stands for: ERRNO with its errno.
  static ErrorResponseException ToErrorResponse(const PosixErrorException& error);

  EcLeaseHolder* lease_holder() const { return lease_holder_; }
  Executor* executor() const { return executor_; }
  int32_t nr_stripes() const { return nr_stripes_; }

 private:
  struct StripeResult {
    bool success = false;
    std::unique_ptr<ErrorResponseException> error;  // set exactly when !success
  };

  // Writes the stored failure of `stripe` into the stripe state: ENTITY_NOT_FOUND is LOST,
  // anything else OUTDATED. Expects mutex_.
  void MarkFailedStripeUnmutexed(int32_t stripe);
  std::string ResultToStringUnmutexed();
  // Runs one stripe's step; a failure that is not one of the system's exceptions becomes a
  // KelvaneException naming the operation and stripe.
  void RunOnStripeGuarded(int32_t stripe);

  const std::string description_;
  const int32_t id_;
  const char* const name_;
  const int32_t nr_stripes_;
  Executor* const executor_;
  EcStateHolder* const ec_state_holder_;
  EcLeaseHolder* const lease_holder_;
  Mutex mutex_;
  std::map<int32_t, StripeResult> last_result_;  // guarded by mutex_
};

// A caller's step in the retry loop's frame: `Run` returns the step's answer, and what the
// step throws ends the loop.
class EcGenericOperation : public EcOperation {
 public:
  EcGenericOperation(const char* name, std::function<bool()> function);

  bool Run() override { return function_(); }
  int32_t GetNumRequiredSuccessfulStripes() override { return 0; }
  // Fatal: a generic operation has no stripes.
  void RunOnStripe(int32_t stripe) override;

 private:
  const std::function<bool()> function_;
};

}  // namespace kelvane
