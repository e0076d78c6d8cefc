/*
 * Checks how the retry mode for RPCs is chosen and how it is converted from and to other forms. A
 * forced scope on the calling thread comes first, then the process default, then the thread's
 * unforced mode, and with none of these set the answer is to retry forever. Scopes put back what
 * they found when they end, and so do the deadline scopes, which are also kept per thread. The
 * remaining tests cover option texts, configuration values and printed names.
 */
#include "threads/rpc_retry_mode.h"

#include <gtest/gtest.h>

#include <thread>

#include "metadata/FILEDATAMODEL.pb.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace rpc_retry_mode_test {

// The process default cannot be read back; every test leaves it undefined again.
class RpcRetryModeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetDefaultRpcRetryMode(kRetryUndefined);
    // Tests normally share one thread, so a thread mode left behind would leak into the next test
    // just as the default would.
    SetThreadRpcRetryMode(kRetryUndefined);
  }
};

TEST_F(RpcRetryModeTest, NothingSetMeansForever) {
  EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryForever);
}

// The thread mode is used as long as no default exists; setting a default afterwards hides it
// without a scope being involved.
TEST_F(RpcRetryModeTest, UnforcedThreadModeCountsOnlyWithoutDefault) {
  SetThreadRpcRetryMode(kRetryInteractive);
  EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryInteractive);
  SetDefaultRpcRetryMode(kRetryMaintenance);
  EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryMaintenance);
}

TEST_F(RpcRetryModeTest, ForcedScopeOverridesDefaultAndIsRestored) {
  SetDefaultRpcRetryMode(kRetryInteractive);
  {
    // This scope changes the thread mode, but the default still hides it. The inner scope asks for
    // the same mode, so only its force flag makes the difference.
    ScopedRpcRetryMode unforced(kRetryOnlyRedirect);
    EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryInteractive);
    {
      ScopedRpcRetryMode forced(kRetryOnlyRedirect, /*force=*/true);
      EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryOnlyRedirect);
    }
    EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryInteractive);
  }
  // With the default gone the thread mode shows again; a scope that had not restored it would
  // yield kRetryOnlyRedirect here.
  SetDefaultRpcRetryMode(kRetryUndefined);
  // The unforced scope has put back the thread mode it found.
  EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryForever);
}

// Force returns the thread's mode as it is, even undefined: there is no fallback to the default or
// to forever.
TEST_F(RpcRetryModeTest, ForcedUndefinedScopeWinsOverDefault) {
  SetDefaultRpcRetryMode(kRetryInteractive);
  {
    ScopedRpcRetryMode forced(kRetryUndefined, /*force=*/true);
    EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryUndefined);
  }
  EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryInteractive);
}

// An undefined mode passed to a scope leaves the thread's mode alone, so forcing it brings out the
// mode set earlier, which the default had hidden.
TEST_F(RpcRetryModeTest, UndefinedScopeKeepsThreadModeAndChangesOnlyForce) {
  SetThreadRpcRetryMode(kRetryForeverUnlessFull);
  SetDefaultRpcRetryMode(kRetryInteractive);
  {
    ScopedRpcRetryMode forced(kRetryUndefined, /*force=*/true);
    EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryForeverUnlessFull);
  }
  EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryInteractive);
}

TEST_F(RpcRetryModeTest, ThreadModeIsPerThread) {
  SetThreadRpcRetryMode(kRetryInteractive);
  ScopedRpcRetryMode forced(kRetryOnlyRedirect, /*force=*/true);
  RpcRetryMode other_thread_mode = kRetryUndefined;
  // The new thread has neither the mode nor the force flag of this one, and no default is set, so
  // it falls back to forever.
  std::thread([&] { other_thread_mode = GetCurrentRpcRetryMode(); }).join();
  EXPECT_EQ(other_thread_mode, kRetryForever);
  EXPECT_EQ(GetCurrentRpcRetryMode(), kRetryOnlyRedirect);
}

// Zero means no deadline, so a scope given 0 must not lift the limit around it. Within 5000, a
// scope of 9000 or 0 keeps 5000 and one of 3000 shortens it; leaving the block unwinds them in
// reverse order, back to 5000.
TEST_F(RpcRetryModeTest, DeadlineScopesKeepTheEarlierDeadlineAndRestoreThePrevious) {
  EXPECT_EQ(GetThreadRpcDeadlineNs(), 0);
  {
    ScopedRpcDeadline outer(5000);
    EXPECT_EQ(GetThreadRpcDeadlineNs(), 5000);
    {
      ScopedRpcDeadline later(9000);
      EXPECT_EQ(GetThreadRpcDeadlineNs(), 5000);
      ScopedRpcDeadline none(0);
      EXPECT_EQ(GetThreadRpcDeadlineNs(), 5000);
      ScopedRpcDeadline earlier(3000);
      EXPECT_EQ(GetThreadRpcDeadlineNs(), 3000);
      // Starts at -1 so that the 0 expected below can only come from the other thread.
      int64_t other_thread_deadline = -1;
      std::thread([&] { other_thread_deadline = GetThreadRpcDeadlineNs(); }).join();
      EXPECT_EQ(other_thread_deadline, 0);
    }
    EXPECT_EQ(GetThreadRpcDeadlineNs(), 5000);
  }
  EXPECT_EQ(GetThreadRpcDeadlineNs(), 0);
}

// Matching is exact and case-sensitive. The text for kRetryOnlyRedirect is "never";
// "only-redirect" is unknown here, although RpcRetryModeToString prints it. The text "undefined"
// gives the same mode as an unknown one but without a warning.
TEST_F(RpcRetryModeTest, ParsesOptionTexts) {
  const struct {
    const char* text;
    RpcRetryMode mode;
    bool warns;
  } kCases[] = {
      {"interactive", kRetryInteractive, false},
      {"forever-unless-full", kRetryForeverUnlessFull, false},
      {"forever", kRetryForever, false},
      {"never", kRetryOnlyRedirect, false},
      {"undefined", kRetryUndefined, false},
      {"maintenance", kRetryMaintenance, false},
      {"only-redirect", kRetryUndefined, true},
      {"Forever", kRetryUndefined, true},
      {"", kRetryUndefined, true},
  };
  for (const auto& c : kCases) {
    // A new capture for each case keeps an earlier warning out of the count.
    testing::LogCapture capture;
    EXPECT_EQ(ParseRpcRetryMode(c.text), c.mode) << c.text;
    const std::string warning =
        std::string("Unknown RPC retry mode ") + c.text + ". Fallback to undefined.";
    EXPECT_EQ(capture.Count(warning), c.warns ? 1 : 0) << c.text;
  }
}

// Unlike an unknown text, an unknown number falls back to forever, not to undefined. Zero is among
// the unknown numbers, so it warns as well.
TEST_F(RpcRetryModeTest, ConvertsIoPolicyValues) {
  const struct {
    int config_value;
    RpcRetryMode mode;
    bool warns;
  } kCases[] = {
      {pbrpc::RETRY_FOREVER, kRetryForever, false},
      {pbrpc::RETRY_FOREVER_UNLESS_FULL, kRetryForeverUnlessFull, false},
      {pbrpc::RETRY_INTERACTIVE, kRetryInteractive, false},
      {pbrpc::RETRY_NEVER, kRetryOnlyRedirect, false},
      {pbrpc::RETRY_MAINTENANCE, kRetryMaintenance, false},
      {0, kRetryForever, true},
      {6, kRetryForever, true},
      {-3, kRetryForever, true},
  };
  for (const auto& c : kCases) {
    testing::LogCapture capture;
    EXPECT_EQ(RpcRetryModeFromConfig(static_cast<pbrpc::RpcRetryMode>(c.config_value)), c.mode)
        << c.config_value;
    const std::string warning = "Unknown RPC retry mode " + std::to_string(c.config_value) +
                                ". Fallback to default 'forever'.";
    EXPECT_EQ(capture.Count(warning), c.warns ? 1 : 0) << c.config_value;
  }
}

TEST_F(RpcRetryModeTest, ConvertsThePolicyOfAFile) {
  pbrpc::IoPolicy policy;
  policy.set_rpc_retry_mode(pbrpc::RETRY_NEVER);
  EXPECT_EQ(RpcRetryModeFromConfig(policy.rpc_retry_mode()), kRetryOnlyRedirect);
}

// Values on either side of the range, such as 7 and -1, must give "invalid" rather than read
// outside the known names.
TEST_F(RpcRetryModeTest, NamesModes) {
  const struct {
    int32_t mode;
    const char* name;
  } kCases[] = {{0, "undefined"},     {1, "forever"}, {2, "forever-unless-full"},
                {3, "interactive"},   {4, "only-redirect"}, {5, "never"},
                {6, "maintenance"},   {7, "invalid"}, {-1, "invalid"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(RpcRetryModeToString(static_cast<RpcRetryMode>(c.mode)), c.name) << c.mode;
  }
}

}  // namespace rpc_retry_mode_test
}  // namespace kelvane
