/*
 * Drives an operation on the calling thread until its Run returns true or a give-up rule applies.
 * Each failed attempt is counted, checked first against the operation's own rule and then against
 * the interactive limit, and followed by a wait in BackOff, which also returns the next delay.
 * Exceptions from the operation or the wait leave the loop at once.
 */
#include "ec/ec_retry_loop.h"

#include <cerrno>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "ec/ec_back_off.h"
#include "ec/ec_operation.h"
#include "ec/ec_options.h"
#include "ec/ec_state_holder.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr int32_t kEcInteractiveAttempts = 3;

// Locks the stripe state itself, so the caller must not hold that mutex. Yields empty text for
// generic operations and before any states exist.
std::string EcShortState(EcOperation& operation) {
  EcStateHolder* state = operation.ec_state_holder();
  if (state == nullptr) return "";
  MutexLock lock(state->mutex());
  if (!state->HasStatesUnmutexed()) return "";
  return state->ShortDebugStringUnmutexed();
}

}  // namespace

// The comparison is strict: the third failure still returns 9999 and the fourth returns EIO, so an
// interactive caller gets up to four runs.
int32_t GetRetryLimitError(int32_t attempts) {
  if (GetCurrentRpcRetryMode() == kRetryInteractive && attempts > kEcInteractiveAttempts) {
    return EIO;
  }
  return kEcNoErrorToGiveUp;
}

EcRetryLoop::EcRetryLoop(std::string description) : description_(std::move(description)) {}

void EcRetryLoop::Run(EcOperation& operation) {
  // Read once per Run; a changed setting affects the next loop, not one already waiting.
  float delay = kEcInitialRetryDelay.Get();
  const int64_t start = Clock::Get()->GetRealtimeCoarseMillis();
  operation.BeforeAttempt();
  while (true) {
    if (operation.Run()) {
      if (attempts_ > 0) {
        KLOG_WARNING << "Operation " << operation.GetName() << " on " << description_
                     << " finished successfully after " << attempts_ << " attempts and "
                     << FormatDurationMillis(Clock::Get()->GetRealtimeCoarseMillis() - start)
                     << " " << EcShortState(operation);
      }
      return;
    }
    // The count is a member that Run does not reset, so a loop object used twice would carry its
    // old failures into the limit.
    ++attempts_;
    int32_t error = operation.GetErrorToGiveUp();
    if (error == kEcNoErrorToGiveUp) error = GetRetryLimitError(attempts_);
    if (error != kEcNoErrorToGiveUp) {
      // The caller's errno stays; the text says what gave up and in which state.
      throw PosixErrorException(
          error, std::string(operation.GetName()) + " on " + description_ + " gave up after " +
                     std::to_string(attempts_) + " attempts: " +
                     std::error_code(error, std::generic_category()).message() + " " +
                     EcShortState(operation));
    }
    std::ostringstream next;
    next << delay;
    KLOG_WARNING << operation.GetName() << " on " << description_ << " is blocked. "
                 << "Next attempt in " << next.str() << "s";
    // The wait comes before BeforeAttempt, so whatever that prepares is fresh when Run starts.
    delay = BackOff("", delay);
    operation.BeforeAttempt();
  }
}

}  // namespace kelvane
