// Multi-stripe operations and the retry loop that repeats them: per-stripe results kept
// across attempts, lasting failures written into the stripe state, give-up rules, back-off
// texts and the waiting gauge.
#include "ec/ec_operation.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "ec/ec_options.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "pbrpc/RPC.pb.h"
#include "testing/log_capture.h"
#include "testing/scoped_option.h"
#include "testing/test_operation_context.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"

namespace kelvane {
namespace ec_operation_test {

// One scripted answer of a stripe: success (type 0), an RPC error, or a foreign exception.
struct Outcome {
  // Zero stands for success, so a default-built Outcome lets the stripe succeed.
  int32_t error_type = 0;
  int32_t posix_errno = ErrorResponseException::kNoErrno;
  // Takes precedence over both fields above: the step throws std::out_of_range and reports neither
  // a success nor an error for its stripe.
  bool foreign = false;
};
const Outcome kOk{};
const Outcome kNetwork{pbrpc::NETWORK_ERROR};
const Outcome kNotFound{pbrpc::ENTITY_NOT_FOUND};
const Outcome kDeleted{pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT};

// Answers each stripe's steps from its script, repeating the script's last answer.
class ScriptedOperation : public EcOperation {
 public:
  // `scripts` maps a stripe number to its answers, one per run. A stripe without an entry
  // succeeds, so a test lists just the stripes that are to fail.
  ScriptedOperation(Executor* executor, EcStateHolder* state, int32_t required,
                    std::map<int32_t, std::vector<Outcome>> scripts)
      : EcOperation("scripted", "op_file", 6, executor, state, nullptr),
        required_(required),
        scripts_(std::move(scripts)) {}

  int32_t GetNumRequiredSuccessfulStripes() override { return required_; }
  bool ShouldVerifyLeaseReference() override { return false; }
  // Reads the field at each call, so a test can still set give_up_ after building the operation,
  // provided it does so before the loop starts.
  int32_t GetErrorToGiveUp() override { return give_up_; }
  void BeforeAttempt() override { ++before_attempts_; }

  // Picks the answer by how often this stripe has run before, then throws, marks the stripe
  // successful or records an error. With the script {kNetwork, kOk}, n = 0 gives kNetwork, n = 1
  // gives kOk, and n = 2 gives index min(2, 1) = 1, so kOk again.
  void RunOnStripe(int32_t stripe) override {
    Outcome outcome;
    {
      // The lock covers the script lookup as well as the counter, because operator[] inserts an
      // empty script for an unlisted stripe and so changes the map. The answer is copied out and
      // reported after the lock is released.
      MutexLock lock(&runs_mutex_);
      const std::vector<Outcome>& script = scripts_[stripe];
      const size_t n = runs_[stripe]++;
      // The test for an empty script is needed: size() - 1 would wrap around to the largest size_t
      // and the index would run past the vector. Without a script the outcome keeps its default,
      // success.
      if (!script.empty()) outcome = script[std::min(n, script.size() - 1)];
    }
    // Must come before the test for success, since the foreign outcome used below carries
    // error_type 0.
    if (outcome.foreign) throw std::out_of_range("vector index");
    if (outcome.error_type == 0) {
      MarkStripeSuccessful(stripe);
    } else {
      RecordStripeError(stripe, ErrorResponseException(outcome.error_type, outcome.posix_errno,
                                                       "scripted failure"));
    }
  }

  // A stripe that has not run reads as 0, because operator[] inserts a zero entry. That insertion
  // is why even this read needs the lock.
  int32_t Runs(int32_t stripe) {
    MutexLock lock(&runs_mutex_);
    return runs_[stripe];
  }

  int32_t give_up_ = kEcNoErrorToGiveUp;
  // Counts the successful attempt too, so it ends one higher than loop.attempts() when the loop
  // succeeds after failures.
  std::atomic<int32_t> before_attempts_{0};

 private:
  const int32_t required_;
  Mutex runs_mutex_;
  std::map<int32_t, std::vector<Outcome>> scripts_;  // guarded by runs_mutex_
  std::map<int32_t, int32_t> runs_;                  // guarded by runs_mutex_
};

class EcOperationTest : public ::testing::Test {
 protected:
  // Operations write failures into the stripe state, so each test needs a state of its own.
  void SetUp() override { state_ = MakeState(); }

  // A 4+2 state whose stripes are all HEALTHY at commit id 3.
  static std::unique_ptr<EcStateHolder> MakeState() {
    // The segment size is 4 data stripes times 4096-byte objects times 10 rows, 163840 bytes.
    auto holder = std::make_unique<EcStateHolder>("op_file", 0, 4 * 4096 * 10, 4, 2, 1024, 4096,
                                                  1, 10, false, 3, nullptr);
    // Six entries, the 4 data stripes first and the 2 parity stripes after them. All get the same
    // commit id, as a stripe at a differing one would become OUTDATED in Update.
    auto states = std::make_unique<StripeStates>(6);
    for (StripeState& s : *states) {
      s.health = StripeHealth::HEALTHY;
      s.ec_state.set_commit_id(3);
    }
    holder->Update(&states);
    return holder;
  }

  // Operations get plain pointers to the executor and the state. Both must outlive them, which
  // holds for an operation local to a test body.
  ThreadPoolExecutor executor_{"ec_operation_test", 3};
  std::unique_ptr<EcStateHolder> state_;
};

// Stripe 2 fails, but the other five exceed the required 4, so the first Run succeeds. The failed
// stripe is not retried; its failure is settled by writing OUTDATED into the state.
TEST_F(EcOperationTest, EnoughSuccessesCompleteAndMarkTheFailedStripeOutdated) {
  ScriptedOperation op(&executor_, state_.get(), 4, {{2, {kNetwork}}});
  EXPECT_TRUE(op.Run());
  EXPECT_EQ(state_->GetStripeHealth(2), StripeHealth::OUTDATED);
  EXPECT_EQ(op.GetSuccessfulStripes(), (std::set<int32_t>{0, 1, 3, 4, 5}));
}

// The first attempt gets 3 successes where 4 are needed. The second runs stripes 3, 4 and 5 again,
// of which 3 and 4 succeed, and adds them to the 3 kept results, giving 5.
TEST_F(EcOperationTest, TooFewSuccessesRetryOnlyTheFailedStripes) {
  ScriptedOperation op(&executor_, state_.get(), 4,
                       {{3, {kNetwork, kOk}}, {4, {kNetwork, kOk}}, {5, {kNetwork, kNetwork}}});
  kelvane::testing::LogCapture log;
  EXPECT_FALSE(op.Run());
  EXPECT_EQ(log.Count("failed on op_file will retry. 3 out of 4 required stripes were "
                      "successful [0,1,2], failed stripes: [3,4,5]"),
            1);
  // Has to be counted before the second Run, in which stripe 5 fails once more with the same
  // error.
  EXPECT_EQ(log.Count("on stripe 5 of op_file failed with: NETWORK_ERROR: scripted failure"), 1);
  EXPECT_TRUE(op.Run());
  // Stripes 0 to 2 keep their success from the first attempt, so their step must not run twice.
  const int32_t expected_runs[] = {1, 1, 1, 2, 2, 2};
  for (int32_t stripe = 0; stripe < 6; ++stripe) {
    EXPECT_EQ(op.Runs(stripe), expected_runs[stripe]) << stripe;
  }
  EXPECT_EQ(op.ResultToString(),
            "5 out of 4 required stripes were successful [0,1,2,3,4], failed stripes: [5]");
  EXPECT_EQ(state_->GetStripeHealth(5), StripeHealth::OUTDATED);
}

// Each case fails three of the six stripes for good. The 3 successes left can't reach the required
// 4, so repeating is pointless and the operation has to throw.
TEST_F(EcOperationTest, UnretriableFailuresDegradeAtOnceAndEndTheOperation) {
  struct Case {
    std::string name;
    std::map<int32_t, std::vector<Outcome>> scripts;
    int32_t posix_errno;  // 0: KelvaneException
    std::string what;
  };
  const std::vector<Case> cases = {
      {"file deleted",
       {{0, {kDeleted}}, {1, {kDeleted}}, {2, {kDeleted}}},
       ENOENT,
       "File op_file has been deleted"},
      {"nothing left to retry",
       {{0, {kNotFound}}, {1, {kNotFound}}, {2, {kNotFound}}},
       0,
       "Unable to proceed with EC operation scripted as there are too many unretriable errors. "
       "Total number of results is 6"},
  };
  for (const Case& c : cases) {
    // The failures of the previous case are in the old state. Replacing it here is fine because
    // the operation that pointed to it ended with the previous pass of the loop.
    state_ = MakeState();
    ScriptedOperation op(&executor_, state_.get(), 4, c.scripts);
    try {
      // The first attempt may only return false; no attempt may succeed.
      for (int i = 0; i < 2; ++i) EXPECT_FALSE(op.Run()) << c.name;
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const PosixErrorException& e) {
      // A case with posix_errno 0 that ends up in this handler fails here, so the handlers also
      // tell the two kinds of exception apart.
      EXPECT_EQ(e.posix_errno(), c.posix_errno) << c.name;
      EXPECT_EQ(std::string(e.what()), c.what) << c.name;
    } catch (const KelvaneException& e) {
      EXPECT_EQ(c.posix_errno, 0) << c.name;
      EXPECT_EQ(std::string(e.what()), c.what) << c.name;
    }
    EXPECT_EQ(op.Runs(0), 1) << c.name << ": an unretriable stripe ran again";
  }
}

// Four stripes succeed, which is just enough. ENTITY_NOT_FOUND makes stripe 1 LOST and rules out a
// retry, while the network error makes stripe 2 OUTDATED and leaves it retryable. Stripe 0 is not
// retryable either, because it has already succeeded.
TEST_F(EcOperationTest, LostStripeIsMarkedLostWithoutRetry) {
  ScriptedOperation op(&executor_, state_.get(), 4, {{1, {kNotFound}}, {2, {kNetwork, kNetwork}}});
  EXPECT_EQ(op.Run(), true);
  EXPECT_EQ(state_->GetStripeHealth(1), StripeHealth::LOST);
  EXPECT_EQ(state_->GetStripeHealth(2), StripeHealth::OUTDATED);
  EXPECT_FALSE(op.IsStripeRetryable(1));
  EXPECT_TRUE(op.IsStripeRetryable(2));
  EXPECT_FALSE(op.IsStripeRetryable(0));
}

TEST_F(EcOperationTest, ForeignExceptionOfAStepBecomesTheSystemsException) {
  ScriptedOperation op(&executor_, state_.get(), 4, {{4, {Outcome{0, 0, true}}}});
  try {
    op.Run();
    FAIL() << "no exception";
  } catch (const KelvaneException& e) {
    const std::string what = e.what();
    // The id in the middle of the message is not predictable here, so the text before and after it
    // is looked up separately.
    EXPECT_NE(what.find("EC operation scripted (id: "), std::string::npos) << what;
    EXPECT_NE(what.find(") on stripe 4 of op_file failed: vector index"), std::string::npos)
        << what;
  }
}

// All 6 stripes are required, so the two failures of stripe 5 block two attempts and the third
// succeeds. Each wait is 1.5 times the one before: 0.001s, then 0.0015s.
TEST_F(EcOperationTest, RetryLoopWaitsBetweenAttemptsAndReportsTheSuccess) {
  kelvane::testing::ScopedOption<float> delay(&kEcInitialRetryDelay, 0.001f);
  ScriptedOperation op(&executor_, state_.get(), 6, {{5, {kNetwork, kNetwork, kOk}}});
  kelvane::testing::LogCapture log;
  EcRetryLoop loop("op_file");
  loop.Run(op);
  EXPECT_EQ(loop.attempts(), 2);
  EXPECT_EQ(op.before_attempts_.load(), 3);
  EXPECT_EQ(log.Count("scripted on op_file is blocked. Next attempt in 0.001s"), 1);
  EXPECT_EQ(log.Count("scripted on op_file is blocked. Next attempt in 0.0015s"), 1);
  EXPECT_EQ(log.Count("Operation scripted on op_file finished successfully after 2 attempts"),
            1);
  // The gauge must return to zero once the waits are over, otherwise the operation would still
  // count as waiting.
  EXPECT_EQ(GetEcMetrics().waiting_for_devices.Get(), 0);

  // An operation that succeeds at once logs no success text. The same capture is still running, so
  // the count must stay at 1 from the first loop.
  ScriptedOperation at_once(&executor_, state_.get(), 4, {});
  EcRetryLoop quiet("op_file");
  quiet.Run(at_once);
  EXPECT_EQ(at_once.before_attempts_.load(), 1);
  EXPECT_EQ(log.Count("finished successfully"), 1);
}

// Three failing stripes leave 3 of 4 required successes on each attempt. Network errors are
// retriable, so it's the limit of the retry mode that ends the loop. Three waits of 1s, 1.5s and
// 2.25s lie between the four attempts.
TEST_F(EcOperationTest, InteractiveModeGivesUpAfterTheFourthAttempt) {
  // The default delays, as an interactive caller sees them: 1s, 1.5s, 2.25s.
  ScopedRpcRetryMode mode(kRetryInteractive, /*force=*/true);
  ScriptedOperation op(&executor_, state_.get(), 4,
                       {{0, {kNetwork}}, {1, {kNetwork}}, {2, {kNetwork}}});
  kelvane::testing::LogCapture log;
  // The metrics are shared by the whole process, so the test compares the growth of this counter
  // and not its absolute value.
  const int64_t waited_before = GetEcMetrics().waited_for_devices.Get();
  EcRetryLoop loop("op_file");
  try {
    loop.Run(op);
    FAIL() << "no give-up";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_EQ(std::string(e.what()), "scripted on op_file gave up after 4 attempts: "
                                     "Input/output error " + state_->ShortDebugString());
  }
  for (const char* next : {"in 1s", "in 1.5s", "in 2.25s"}) {
    EXPECT_EQ(log.Count(std::string("scripted on op_file is blocked. Next attempt ") + next), 1)
        << next;
  }
  EXPECT_EQ(GetEcMetrics().waited_for_devices.Get(), waited_before + 3);
  EXPECT_EQ(GetEcMetrics().waiting_for_devices.Get(), 0);
  // The limit depends on the number of failed attempts: the third may still be followed by a wait,
  // the fourth turns into EIO.
  EXPECT_EQ(GetRetryLimitError(3), kEcNoErrorToGiveUp);
  EXPECT_EQ(GetRetryLimitError(4), EIO);
}

// One failure is enough to miss the 6 required stripes. The operation's own EDQUOT then ends the
// loop after attempt 1, with no wait logged or counted.
TEST_F(EcOperationTest, OperationsOwnGiveUpEndsTheLoopBeforeAnyWait) {
  ScriptedOperation op(&executor_, state_.get(), 6, {{5, {kNetwork}}});
  op.give_up_ = EDQUOT;
  kelvane::testing::LogCapture log;
  const int64_t waited_before = GetEcMetrics().waited_for_devices.Get();
  try {
    EcRetryLoop("op_file").Run(op);
    FAIL() << "no give-up";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EDQUOT);
    EXPECT_NE(std::string(e.what()).find("gave up after 1 attempts"), std::string::npos);
  }
  EXPECT_EQ(log.Count("is blocked"), 0);
  EXPECT_EQ(GetEcMetrics().waited_for_devices.Get(), waited_before);
}

TEST_F(EcOperationTest, InterruptionDuringAWaitEndsTheLoopWithEintr) {
  kelvane::testing::TestOperationContext context;
  // Cancelled before the loop starts, so the interruption is already pending when the first failed
  // attempt leads to a wait.
  context.Cancel();
  SetCurrentOperationContext(&context);
  ScriptedOperation op(&executor_, state_.get(), 6, {{5, {kNetwork}}});
  try {
    EcRetryLoop("op_file").Run(op);
    // ADD_FAILURE and not FAIL, which would return from the test and skip the clearing of the
    // context below.
    ADD_FAILURE() << "no interruption";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINTR);
  }
  // The context is a local object; left registered, its pointer would dangle after this test.
  ClearCurrentOperationContext();
  EXPECT_EQ(GetEcMetrics().waiting_for_devices.Get(), 0);
}

// The step returns false twice and true on its third call, with a delay of 0 between the attempts.
// The step alone decides the result; no stripes or state holder are passed in.
TEST(EcGenericOperationTest, RunsTheCallersStepUntilItSucceeds) {
  kelvane::testing::ScopedOption<float> delay(&kEcInitialRetryDelay, 0.0f);
  int calls = 0;
  EcGenericOperation op("open", [&calls] { return ++calls == 3; });
  EcRetryLoop("generic_file").Run(op);
  EXPECT_EQ(calls, 3);
  EXPECT_STREQ(op.GetName(), "open");

  // An exception from the step leaves the loop, unlike a false result, which is retried. The
  // return type is spelled out because a body that just throws would be deduced as void.
  EcGenericOperation failing("read", []() -> bool { throw PosixErrorException(EIO, "bad"); });
  EXPECT_THROW(EcRetryLoop("generic_file").Run(failing), PosixErrorException);
}

}  // namespace ec_operation_test
}  // namespace kelvane
