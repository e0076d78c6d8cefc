// The deferral of read-ahead sends: kept until Send, run in order on the thread that sends,
// without the caller's operation context, and nested deferrals keeping for themselves.
#include "io/prefetch_send_deferral.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_operation_context.h"
#include "threads/operation_context.h"

namespace kelvane::testing {
namespace prefetch_send_deferral_test {

struct SendRun {
  int index;
  std::thread::id thread;
  bool had_context;
};

TEST(PrefetchSendDeferralTest, KeepsUntilSendThenRunsInOrderHereWithoutTheCallersContext) {
  ScopedCaller caller(1234);
  OperationContext* const context = GetCurrentOperationContext();
  std::vector<SendRun> runs;
  const auto record = [&runs](int index) {
    runs.push_back({index, std::this_thread::get_id(), GetCurrentOperationContext() != nullptr});
  };
  PrefetchSendDeferral deferral;
  ASSERT_EQ(PrefetchSendDeferral::Current(), &deferral);
  deferral.Keep([&] { record(0); });
  deferral.Keep([&] {
    record(1);
    // A send that decides another read-ahead: it is sent in the same round.
    PrefetchSendDeferral::Current()->Keep([&] { record(3); });
  });
  deferral.Keep([&] { record(2); });
  EXPECT_TRUE(runs.empty());

  deferral.Send();
  ASSERT_EQ(runs.size(), 4U);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(runs[i].index, i);
    EXPECT_EQ(runs[i].thread, std::this_thread::get_id());
    EXPECT_FALSE(runs[i].had_context) << i;
  }
  EXPECT_EQ(GetCurrentOperationContext(), context);
  // Each entry runs once.
  deferral.Send();
  EXPECT_EQ(runs.size(), 4U);
}

TEST(PrefetchSendDeferralTest, NestedOneKeepsForItselfAndItsEndSendsWhatIsLeft) {
  EXPECT_EQ(PrefetchSendDeferral::Current(), nullptr);
  int outer_runs = 0;
  int inner_runs = 0;
  {
    PrefetchSendDeferral outer;
    {
      PrefetchSendDeferral inner;
      EXPECT_EQ(PrefetchSendDeferral::Current(), &inner);
      PrefetchSendDeferral::Current()->Keep([&] { ++inner_runs; });
    }
    EXPECT_EQ(inner_runs, 1);
    EXPECT_EQ(PrefetchSendDeferral::Current(), &outer);
    outer.Keep([&] { ++outer_runs; });
    EXPECT_EQ(outer_runs, 0);
  }
  EXPECT_EQ(outer_runs, 1);
  EXPECT_EQ(inner_runs, 1);
  EXPECT_EQ(PrefetchSendDeferral::Current(), nullptr);
}

}  // namespace prefetch_send_deferral_test
}  // namespace kelvane::testing
