/*
 * Turns the outcomes of many per-stripe tasks into one answer for the whole segment. Run adds a
 * task for each stripe that IsStripeRetryable lets through, the tasks leave their outcome in
 * last_result_ through MarkStripeSuccessful or RecordStripeError, and Run counts the map once they
 * have been joined. With enough successes the sorted stripe lists go to the state holder;
 * otherwise the attempt returns false or throws. The map outlives an attempt, so a later one only
 * has to fill the gaps.
 */
#include "ec/ec_operation.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "pbrpc/RPC.pb.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_state_holder.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Allocated once and never deleted, so an operation built while the process exits still finds a
// live counter. The atomic fetch_add in the constructor gives concurrent builders different ids.
std::atomic<int32_t>& EcOperationIds() {
  static std::atomic<int32_t>* ids = new std::atomic<int32_t>(0);
  return *ids;
}

std::string EcJoinStripes(const std::vector<int32_t>& stripes) {
  std::string out;
  for (size_t i = 0; i < stripes.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(stripes[i]);
  }
  return out;
}

}  // namespace

EcOperation::EcOperation(const char* name, std::string description, int32_t nr_stripes,
                         Executor* executor, EcStateHolder* ec_state_holder,
                         EcLeaseHolder* lease_holder)
    : description_(std::move(description)),
      id_(EcOperationIds().fetch_add(1)),
      name_(name),
      nr_stripes_(nr_stripes),
      executor_(executor),
      ec_state_holder_(ec_state_holder),
      lease_holder_(lease_holder) {}

EcOperation::~EcOperation() = default;

// The type alone decides, except for ERRNO, where only ENOENT is final: a stripe failing with EIO
// is tried again. Types not listed fall into the default and are retried, so a new final error
// type must be added here.
bool EcOperation::IsRetryableError(const ErrorResponseException& error) {
  switch (error.error_type()) {
    case pbrpc::ENTITY_NOT_FOUND:
    case pbrpc::CONCURRENT_MODIFICATION:
    case pbrpc::LOST_LOCK:
    case pbrpc::UNGRACEFULLY_CLOSED:
    case pbrpc::MAJORITY_INACCESSIBLE:
      return false;
    case pbrpc::ERRNO:
      return error.posix_errno() != pbrpc::POSIX_ERROR_ENOENT;
    default:
      return true;
  }
}

// The failure has to be stored before the last line runs, because MarkFailedStripeUnmutexed reads
// it back from the map. A caller holding the stripe state's mutex would break the lock order, as
// that mutex is taken inside mutex_.
void EcOperation::RecordStripeError(int32_t stripe, const ErrorResponseException& error) {
  MutexLock lock(&mutex_);
  StripeResult& result = last_result_[stripe];
  result.success = false;
  result.error = std::make_unique<ErrorResponseException>(error);
  if (error.error_type() == pbrpc::LOCK_EXPECTED && lease_holder_ != nullptr) {
    lease_holder_->RenewLeaseForStripeIfNotUnlocking(stripe);
  }
  // A retryable failure stays in the map alone. It reaches the stripe state only if a Run gathers
  // enough successes while this stripe is still failed, and is then reported there as outdated.
  if (!IsRetryableError(error)) MarkFailedStripeUnmutexed(stripe);
}

void EcOperation::RecordStripeOutdated(int32_t stripe) {
  RecordStripeError(stripe, ErrorResponseException(pbrpc::IO_ERROR,
                                                   ErrorResponseException::kNoErrno,
                                                   "Stripe is outdated"));
}

ErrorResponseException EcOperation::ToErrorResponse(const PosixErrorException& error) {
  return ErrorResponseException(pbrpc::ERRNO, error.posix_errno(), error.what());
}

// Overwrites a failure from an earlier attempt; clearing the error keeps the rule that it is set
// exactly when success is false.
void EcOperation::MarkStripeSuccessful(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeResult& result = last_result_[stripe];
  result.success = true;
  result.error.reset();
}

// The checks pin down the precondition: the caller has just stored a failure with its error. An
// ERRNO failure with ENOENT also takes the outdated branch, since only the type is compared.
void EcOperation::MarkFailedStripeUnmutexed(int32_t stripe) {
  auto it = last_result_.find(stripe);
  KCHECK_AS(it != last_result_.end(), "it != last_result_.end()") << stripe;
  KCHECK_AS(!it->second.success, "!it->second.success") << stripe;
  KCHECK_AS(it->second.error != nullptr, "it->second.error") << stripe;
  if (ec_state_holder_ == nullptr) return;
  MutexLock state_lock(ec_state_holder_->mutex());
  if (it->second.error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
    ec_state_holder_->MarkLostUnmutexed(stripe);
  } else {
    ec_state_holder_->MarkOutdatedUnmutexed(stripe);
  }
}

// A stripe without an entry has not finished a step yet and is due; a successful one is not sent
// again.
bool EcOperation::IsStripeRetryable(int32_t stripe) {
  MutexLock lock(&mutex_);
  auto it = last_result_.find(stripe);
  if (it == last_result_.end()) return true;
  if (it->second.success) return false;
  KCHECK_AS(it->second.error != nullptr, "it->second.error") << stripe;
  return IsRetryableError(*it->second.error);
}

std::set<int32_t> EcOperation::GetSuccessfulStripes() {
  MutexLock lock(&mutex_);
  std::set<int32_t> stripes;
  for (const auto& [stripe, result] : last_result_) {
    if (result.success) stripes.insert(stripe);
  }
  return stripes;
}

std::string EcOperation::ResultToString() {
  MutexLock lock(&mutex_);
  return ResultToStringUnmutexed();
}

// Split from ResultToString because Run needs the text while it already holds mutex_. The map is
// ordered, so both lists come out ascending.
std::string EcOperation::ResultToStringUnmutexed() {
  std::vector<int32_t> successful;
  std::vector<int32_t> failed;
  for (const auto& [stripe, result] : last_result_) {
    (result.success ? successful : failed).push_back(stripe);
  }
  std::string out = std::to_string(successful.size()) + " out of " +
                    std::to_string(GetNumRequiredSuccessfulStripes()) +
                    " required stripes were successful [" + EcJoinStripes(successful) + "]";
  if (!failed.empty()) out += ", failed stripes: [" + EcJoinStripes(failed) + "]";
  return out;
}

void EcOperation::RunOnStripeGuarded(int32_t stripe) {
  try {
    RunOnStripe(stripe);
  } catch (const KelvaneException&) {
    // Rethrown with its dynamic type intact, so that handlers for a derived exception still match
    // further up.
    throw;
  } catch (...) {
    // Nothing but the system's exceptions may cross the task group towards the adapters.
    throw KelvaneException("EC operation " + std::string(GetName()) + " (id: " +
                           std::to_string(id_) + ") on stripe " + std::to_string(stripe) +
                           " of " + description_ + " failed: " + CurrentExceptionText());
  }
}

bool EcOperation::Run() {
  if (ShouldVerifyLeaseReference() && lease_holder_ != nullptr) lease_holder_->VerifyReference();

  // Tells an attempt that had work to do from one where no stripe was eligible; the two end
  // differently below.
  bool started = false;
  {
    // The tasks lock mutex_ to store their results, so Run must not hold it before Join returns.
    // The group ends with this block, before the results are judged.
    TaskGroupWithException group(executor_, GetCurrentOperationContext());
    for (int32_t stripe = 0; stripe < nr_stripes_; ++stripe) {
      if (!IsStripeRetryable(stripe)) continue;
      group.Add("EcOperation::RunOnStripe", [this, stripe] { RunOnStripeGuarded(stripe); });
      started = true;
    }
    group.Join();
  }

  MutexLock lock(&mutex_);
  int32_t successes = 0;
  for (const auto& [stripe, result] : last_result_) successes += result.success ? 1 : 0;
  // Successes add up over attempts. With 3 required, stripes 0 and 2 succeeding in the first
  // attempt and stripe 1 in the second make the operation complete.
  if (successes >= GetNumRequiredSuccessfulStripes()) {
    std::vector<int32_t> successful;
    std::vector<int32_t> lost;
    std::vector<int32_t> outdated;
    for (const auto& [stripe, result] : last_result_) {
      if (result.success) {
        successful.push_back(stripe);
      } else if (result.error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
        lost.push_back(stripe);
      } else {
        outdated.push_back(stripe);
      }
    }
    // Without a stripe state the count alone decides; with one, its answer becomes the result of
    // the attempt.
    if (ec_state_holder_ == nullptr) return true;
    return ec_state_holder_->ReflectOperationResult(successful, outdated, lost,
                                                    GetNumRequiredSuccessfulStripes(),
                                                    IsRepairOverwrite());
  }

  bool deleted = false;
  for (const auto& [stripe, result] : last_result_) {
    if (result.success) continue;
    const ErrorResponseException& error = *result.error;
    KLOG_INFO << "EC operation " << GetName() << " (id: " << id_ << ") on stripe " << stripe
              << " of " << description_
              << " failed with: " << ErrorTypeName(error.error_type()) << ": " << error.what();
    // One stripe reporting ENOENT is enough to treat the file as deleted, whatever the others
    // returned. This is looked at only when successes are too few.
    deleted |= error.error_type() == pbrpc::ERRNO &&
               error.posix_errno() == pbrpc::POSIX_ERROR_ENOENT;
  }
  const std::string line = std::string("EC operation ") + GetName() + " (id: " +
                           std::to_string(id_) + ") failed on " + description_ +
                           (started ? " will" : " cannot") + " retry. " +
                           ResultToStringUnmutexed();
  if (started) {
    KLOG_INFO << line;
  } else {
    KLOG_ERROR << line;
  }
  if (deleted) throw PosixErrorException(ENOENT, "File " + description_ + " has been deleted");
  // Nothing was started and successes are still too few, so another attempt would end the same
  // way. With 3 of 3 required and stripe 1 failing with ENTITY_NOT_FOUND, the first attempt
  // returns false and the second one throws here.
  if (!started) {
    throw KelvaneException(
        "Unable to proceed with EC operation " + std::string(GetName()) +
        " as there are too many unretriable errors. Total number of results is " +
        std::to_string(last_result_.size()));
  }
  return false;
}

// Zero stripes and null pointers are enough because the overriding Run calls only the function and
// never reaches the base class's task group.
EcGenericOperation::EcGenericOperation(const char* name, std::function<bool()> function)
    : EcOperation(name, "", 0, nullptr, nullptr, nullptr), function_(std::move(function)) {}

void EcGenericOperation::RunOnStripe(int32_t /*stripe*/) {
  KCHECK_AS(false, "false") << "Unreachable code";
}

}  // namespace kelvane
