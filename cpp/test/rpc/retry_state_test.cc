/*
 * Pins down the retry policy of RetryState: how a failed call's error type, retry mode, attempt
 * limit and endpoint count decide whether it is sent again and after what delay. Each state is
 * first given its options through Initialize, then fed errors one by one through
 * AbsorbErrorResponse, and its answers are read between the errors. The counters and the delay
 * build up inside the state, so the order of errors matters and every scenario starts with a fresh
 * one. Tables cover the modes and the error classes, and death tests cover wrong use of
 * Initialize.
 */
#include "rpc/retry_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/feature_flag.h"
#include "testing/scoped_feature_flags.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::rpc {
namespace retry_state_test {

pbrpc::RPCHeader::ErrorResponse Error(pbrpc::ErrorType type) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message("error");
  return error;
}

// Each call builds its own options object, so no two states share settings. The three integers are
// easy to swap: mode, attempt limit, then first delay in seconds. The tests pass -2 where the mode
// alone should set the limit.
std::shared_ptr<RPCOptions> Options(int32_t retry_mode, int32_t max_attempts,
                                    int32_t retry_delay_s) {
  auto options = std::make_shared<RPCOptions>();
  options->retry_mode = retry_mode;
  options->max_attempts = max_attempts;
  options->retry_delay_s = retry_delay_s;
  return options;
}

// Each repeat multiplies the delay by 1.5 and drops the fraction: 10, 15, 22 (from 22.5), 33, 49
// (from 49.5). The next step would be 73, which is cut to the cap of 6 * 10 = 60 and stays there.
TEST(RetryStateTest, RepeatedServerErrorsBackOffByHalfUpToSixTimesTheFirstDelay) {
  RetryState state;
  state.Initialize(Options(kRetryForever, -2, 10));
  std::vector<int32_t> delays;
  for (int i = 0; i < 8; ++i) {
    // Three endpoints are passed, yet the very first error already delays: INTERNAL_SERVER_ERROR
    // is not a switch error, so no round over the endpoints is tried first.
    state.AbsorbErrorResponse(Error(pbrpc::INTERNAL_SERVER_ERROR), 3);
    ASSERT_TRUE(state.ShouldRetry());
    ASSERT_TRUE(state.ShouldDelay());
    delays.push_back(state.retry_delay_secs());
  }
  EXPECT_EQ(delays, (std::vector<int32_t>{10, 15, 22, 33, 49, 60, 60, 60}));
  // The count starts at 1 for the first send, so eight absorbed errors give 9.
  EXPECT_EQ(state.attempts(), 9);
}

// An error of a new type sets the delay afresh, while a repeated type grows it. A new state
// already holds QUEUE_FULL as its last type, so that error counts as a repeat and gives 10 * 1.5 =
// 15. REPLICA_SET_OUTDATED gets one second whatever the configured delay.
TEST(RetryStateTest, TheFirstErrorSetsTheFirstDelay) {
  struct Case {
    pbrpc::ErrorType first_error;
    int32_t delay_s;
  };
  const Case cases[] = {
      // The initial last error type: the delay keeps growing from the configured one.
      {pbrpc::QUEUE_FULL, 15},
      {pbrpc::REPLICA_SET_OUTDATED, 1},
      {pbrpc::INTERNAL_SERVER_ERROR, 10},
      {pbrpc::STORAGE_ERROR, 10},
      {pbrpc::IO_ERROR, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.first_error));
    RetryState state;
    state.Initialize(Options(kRetryForever, -2, 10));
    state.AbsorbErrorResponse(Error(c.first_error), 1);
    EXPECT_TRUE(state.ShouldRetry());
    EXPECT_TRUE(state.ShouldDelay());
    EXPECT_EQ(state.retry_delay_secs(), c.delay_s);
  }
}

// With a first delay of INT32_MAX, both the growth by half and the cap of six times the delay
// exceed 32 bits. The result has to stop at INT32_MAX, since a wrapped value could become a
// negative wait.
TEST(RetryStateTest, ADelayOfAHugeConfiguredValueNeitherWrapsNorTurnsNegative) {
  RetryState state;
  state.Initialize(Options(kRetryForever, -2, INT32_MAX));
  for (int i = 0; i < 4; ++i) {
    state.AbsorbErrorResponse(Error(pbrpc::INTERNAL_SERVER_ERROR), 1);
    EXPECT_GE(state.retry_delay_secs(), 0);
  }
  EXPECT_EQ(state.retry_delay_secs(), INT32_MAX);
}

// A call whose every attempt fails with `error`: how many attempts are made before the policy
// stops retrying.
int SendsUntilGivenUp(int32_t retry_mode, int32_t max_attempts, pbrpc::ErrorType error) {
  RetryState state;
  state.Initialize(Options(retry_mode, max_attempts, 10));
  // The first send happens before any error, hence the start at 1. The bound of 100 ends the loop
  // for policies that never give up, so a result of 100 means no limit was met.
  int sends = 1;
  for (; sends < 100; ++sends) {
    // One endpoint and the same error each time keep endpoint rotation and changes of type out of
    // the result.
    state.AbsorbErrorResponse(Error(error), 1);
    if (!state.ShouldRetry()) break;
  }
  return sends;
}

TEST(RetryStateTest, RetryModesLimitTheAttempts) {
  // Must equal the loop bound in SendsUntilGivenUp, which returns that number when the policy
  // never stops.
  constexpr int kUnlimited = 100;
  struct Case {
    int32_t retry_mode;
    int32_t max_attempts;
    pbrpc::ErrorType error;
    int sends;
  };
  // In the forever modes -2 and 0 mean no limit, and a positive maximum is the total number of
  // sends, the first included: 5 gives 5 and 1 gives no retry at all. Interactive mode takes the
  // smaller of 3 and the maximum, so 10 gives 3 and 2 gives 2. Mode values outside the known ones,
  // here 7 and -1, behave like kRetryNever.
  const Case cases[] = {
      {kRetryUndefined, -2, pbrpc::INTERNAL_SERVER_ERROR, kUnlimited},
      {kRetryForever, 0, pbrpc::INTERNAL_SERVER_ERROR, kUnlimited},
      {kRetryForever, 5, pbrpc::INTERNAL_SERVER_ERROR, 5},
      {kRetryForever, 1, pbrpc::INTERNAL_SERVER_ERROR, 1},
      {kRetryForever, -2, pbrpc::DEVICE_FULL, kUnlimited},
      {kRetryForever, -2, pbrpc::OUT_OF_QUOTA, kUnlimited},
      {kRetryForeverUnlessFull, -2, pbrpc::INTERNAL_SERVER_ERROR, kUnlimited},
      {kRetryForeverUnlessFull, 4, pbrpc::INTERNAL_SERVER_ERROR, 4},
      {kRetryForeverUnlessFull, -2, pbrpc::DEVICE_FULL, 1},
      {kRetryForeverUnlessFull, -2, pbrpc::OUT_OF_QUOTA, 1},
      {kRetryInteractive, -2, pbrpc::INTERNAL_SERVER_ERROR, 3},
      {kRetryInteractive, 10, pbrpc::INTERNAL_SERVER_ERROR, 3},
      {kRetryInteractive, 2, pbrpc::INTERNAL_SERVER_ERROR, 2},
      {kRetryInteractive, -2, pbrpc::DEVICE_FULL, 3},
      {kRetryInteractive, -2, pbrpc::OUT_OF_QUOTA, 1},
      {kRetryOnlyRedirect, -2, pbrpc::INTERNAL_SERVER_ERROR, 1},
      {kRetryNever, -2, pbrpc::INTERNAL_SERVER_ERROR, 1},
      {kRetryNever, -2, pbrpc::REDIRECT, 1},
      {kRetryMaintenance, -2, pbrpc::INTERNAL_SERVER_ERROR, 3},
      {kRetryMaintenance, -2, pbrpc::MAJORITY_INACCESSIBLE, 1},
      {kRetryInteractive, -2, pbrpc::MAJORITY_INACCESSIBLE, 3},
      {7, -2, pbrpc::INTERNAL_SERVER_ERROR, 1},
      {-1, -2, pbrpc::INTERNAL_SERVER_ERROR, 1},
      // Final errors are never retried, whatever the mode.
      {kRetryForever, -2, pbrpc::ENTITY_NOT_FOUND, 1},
      {kRetryForever, -2, pbrpc::CANCELLED, 1},
      {kRetryForever, -2, pbrpc::INVALID_ARGUMENTS, 1},
      {kRetryInteractive, -2, pbrpc::ACCESS_DENIED, 1},
      {kRetryMaintenance, -2, pbrpc::ERRNO, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.retry_mode << " max " << c.max_attempts << " "
                                      << pbrpc::ErrorType_Name(c.error));
    EXPECT_EQ(SendsUntilGivenUp(c.retry_mode, c.max_attempts, c.error), c.sends);
  }
}

// The table above expects 3 sends in maintenance mode without setting the flag, so it relies on
// the flag being on. Turned off, the limit of 3 disappears but an explicit maximum still holds,
// and MAJORITY_INACCESSIBLE stops the call after one send either way.
TEST(RetryStateTest, MaintenanceModeRetriesLikeForeverWhenItsInteractiveFlagIsOff) {
  testing::ScopedFeatureFlags flags;
  ASSERT_TRUE(SetFeatureByName("nomaintenanceInteractive"));
  EXPECT_EQ(SendsUntilGivenUp(kRetryMaintenance, -2, pbrpc::INTERNAL_SERVER_ERROR), 100);
  EXPECT_EQ(SendsUntilGivenUp(kRetryMaintenance, 5, pbrpc::INTERNAL_SERVER_ERROR), 5);
  EXPECT_EQ(SendsUntilGivenUp(kRetryMaintenance, -2, pbrpc::MAJORITY_INACCESSIBLE), 1);
  ASSERT_TRUE(SetFeatureByName("maintenanceInteractive"));
  EXPECT_EQ(SendsUntilGivenUp(kRetryMaintenance, -2, pbrpc::INTERNAL_SERVER_ERROR), 3);
}

TEST(RetryStateTest, SwitchErrorsGoRoundTheEndpointsAtOnceThenWaitOneSecond) {
  RetryState state;
  state.Initialize(Options(kRetryForever, -2, 10));
  // Three endpoints: the switch errors are retried at once until a full round has failed.
  for (int i = 1; i <= 3; ++i) {
    state.AbsorbErrorResponse(Error(pbrpc::NETWORK_ERROR), 3);
    EXPECT_EQ(state.consecutive_switch_errors(), i);
    EXPECT_TRUE(state.ShouldRetry());
    EXPECT_FALSE(state.ShouldDelay()) << "failure " << i;
  }
  // The fourth failure in a row exceeds the three endpoints, so every one has been tried and
  // waiting starts. The wait is one second, not the configured 10.
  state.AbsorbErrorResponse(Error(pbrpc::NETWORK_ERROR), 3);
  EXPECT_TRUE(state.ShouldDelay());
  EXPECT_EQ(state.retry_delay_secs(), 1);
  // Network errors count as attempts in every round.
  EXPECT_EQ(state.attempts(), 5);

  // A non-switch error ends the run and waits again.
  state.AbsorbErrorResponse(Error(pbrpc::INTERNAL_SERVER_ERROR), 3);
  // The run of switch errors goes back to zero, and the new error type brings back the configured
  // 10 seconds in place of the short delay.
  EXPECT_EQ(state.consecutive_switch_errors(), 0);
  EXPECT_TRUE(state.ShouldDelay());
  EXPECT_EQ(state.retry_delay_secs(), 10);
}

// Being sent elsewhere is not charged as a failed attempt until the endpoints have had their
// chance. kRetryOnlyRedirect allows a single counted attempt, so the call survives three such
// errors with two endpoints and ends when the fourth raises the count from 1 to 2.
TEST(RetryStateTest, RedirectLikeErrorsCountAsAttemptsOnlyAfterAFullRound) {
  for (pbrpc::ErrorType type :
       {pbrpc::REDIRECT, pbrpc::RETRY_OTHER_IMMEDIATELY, pbrpc::UNKNOWN_RPC_TARGET}) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(type));
    RetryState state;
    state.Initialize(Options(kRetryOnlyRedirect, -2, 10));
    // Two endpoints: endpoints plus one is 3, the round completes at the fourth error.
    for (int i = 1; i <= 3; ++i) {
      state.AbsorbErrorResponse(Error(type), 2);
      EXPECT_EQ(state.attempts(), 1);
      EXPECT_TRUE(state.ShouldRetry()) << "error " << i;
    }
    state.AbsorbErrorResponse(Error(type), 2);
    EXPECT_EQ(state.attempts(), 2);
    EXPECT_FALSE(state.ShouldRetry());
    // Only RETRY_OTHER_IMMEDIATELY feeds this counter; the other two types share the round logic
    // but leave it at zero.
    EXPECT_EQ(state.consecutive_other_immediately(),
              type == pbrpc::RETRY_OTHER_IMMEDIATELY ? 4 : 0);
  }
}

// The second server error has already grown the delay from 10 to 15, so the 10 expected at the end
// shows that the restart sets it back. Only the delay and the count of RETRY_OTHER_IMMEDIATELY
// errors start over; the count of switch errors keeps its 2.
TEST(RetryStateTest, RestartAfterInvalidationStartsANewRoundOfOtherImmediately) {
  RetryState state;
  state.Initialize(Options(kRetryForever, -2, 10));
  state.AbsorbErrorResponse(Error(pbrpc::INTERNAL_SERVER_ERROR), 1);
  state.AbsorbErrorResponse(Error(pbrpc::INTERNAL_SERVER_ERROR), 1);
  state.AbsorbErrorResponse(Error(pbrpc::RETRY_OTHER_IMMEDIATELY), 1);
  state.AbsorbErrorResponse(Error(pbrpc::RETRY_OTHER_IMMEDIATELY), 1);
  EXPECT_EQ(state.consecutive_other_immediately(), 2);
  state.ForceShortDelay();
  state.RestartAfterInvalidation();
  EXPECT_EQ(state.consecutive_other_immediately(), 0);
  EXPECT_EQ(state.retry_delay_secs(), 10);
  // The switch run itself goes on.
  EXPECT_EQ(state.consecutive_switch_errors(), 2);
}

TEST(RetryStateTest, AFinalErrorGrowsTheDelayOnlyOnceARoundIsComplete) {
  RetryState state;
  state.Initialize(Options(kRetryForever, -2, 10));
  state.AbsorbErrorResponse(Error(pbrpc::QUEUE_FULL), 1);
  EXPECT_EQ(state.retry_delay_secs(), 15);
  state.AbsorbErrorResponse(Error(pbrpc::ENTITY_NOT_FOUND), 1);
  // Only QUEUE_FULL raised the count, from 1 to 2. A final error adds no attempt, because no
  // further send follows it, although it still updates the delay.
  EXPECT_EQ(state.attempts(), 2);
  EXPECT_FALSE(state.ShouldRetry());
  EXPECT_EQ(state.retry_delay_secs(), 10);  // a new type restarts the delay
  state.AbsorbErrorResponse(Error(pbrpc::ENTITY_NOT_FOUND), 1);
  EXPECT_EQ(state.retry_delay_secs(), 15);
  EXPECT_EQ(state.attempts(), 2);
}

// The classes overlap but none can be derived from another: REDIRECT and RPC_CHECKSUM_ERROR are
// switch errors without failover, INTERNAL_SERVER_ERROR is the reverse, and RETRY is quiet without
// being redirect-like. The last three rows are final errors, which belong to no class.
TEST(RetryStateTest, ErrorClasses) {
  struct Case {
    pbrpc::ErrorType type;
    bool retriable, failover, switch_class, quiet, redirect_like;
  };
  const Case cases[] = {
      {pbrpc::INTERNAL_SERVER_ERROR, true, true, false, false, false},
      {pbrpc::REDIRECT, true, false, true, true, true},
      {pbrpc::NETWORK_ERROR, true, true, true, false, false},
      {pbrpc::QUEUE_FULL, true, false, false, false, false},
      {pbrpc::RETRY, true, false, false, true, false},
      {pbrpc::TIMEOUT, true, true, true, false, false},
      {pbrpc::NOT_ENOUGH_RESOURCES, true, false, false, false, false},
      {pbrpc::RETRY_OTHER_IMMEDIATELY, true, true, true, true, true},
      {pbrpc::UNKNOWN_RPC_TARGET, true, true, true, true, true},
      {pbrpc::OUT_OF_QUOTA, true, false, false, false, false},
      {pbrpc::RPC_CHECKSUM_ERROR, true, false, true, false, false},
      {pbrpc::LOCK_EXPECTED, true, false, false, false, false},
      {pbrpc::SERVER_TIMEOUT, true, true, true, false, false},
      {pbrpc::UNKNOWN_FUTURE_ERROR_30, true, true, false, false, false},
      {pbrpc::IO_ERROR, true, true, false, false, false},
      {pbrpc::ENTITY_NOT_FOUND, false, false, false, false, false},
      {pbrpc::CANCELLED, false, false, false, false, false},
      {pbrpc::LOST_LOCK, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.type));
    EXPECT_EQ(IsRetriableError(c.type), c.retriable);
    EXPECT_EQ(IsFailoverError(c.type), c.failover);
    EXPECT_EQ(IsSwitchError(c.type), c.switch_class);
    EXPECT_EQ(IsQuietError(c.type), c.quiet);
    EXPECT_EQ(IsRedirectLikeError(c.type), c.redirect_like);
  }
}

// Each state is created inside the death statement, so the fatal assertion ends the child process
// that gtest starts and not the test itself. The expected text is a regular expression matched
// against the child's stderr, which is why the parentheses are escaped. Options must be set
// exactly once: the first two cases need them present, the last needs them absent.
TEST(RetryStateDeathTest, UseBeforeInitializeAndASecondInitializeAreFatal) {
  EXPECT_DEATH(
      {
        RetryState state;
        state.AbsorbErrorResponse(Error(pbrpc::IO_ERROR), 1);
      },
      "Assertion has failed options_.get\\(\\) != nullptr");
  EXPECT_DEATH(
      {
        RetryState state;
        state.ForceShortDelay();
      },
      "Assertion has failed options_.get\\(\\) != nullptr");
  EXPECT_DEATH(
      {
        RetryState state;
        state.Initialize(Options(kRetryForever, -2, 10));
        state.Initialize(Options(kRetryForever, -2, 10));
      },
      "Assertion has failed options_.get\\(\\) == nullptr");
}

}  // namespace retry_state_test
}  // namespace kelvane::rpc
