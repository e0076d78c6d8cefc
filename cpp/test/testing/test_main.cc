// Entry point of every test program.
#include <gtest/gtest.h>

#include "base/global_constant.h"
#include "cache/object_cache_options.h"
#include "io/segment_options.h"
#include "testing/live_thread_roots.h"
#include "threads/rpc_retry_mode.h"

namespace {

// A test program runs many tests in one process: process-wide settings that a client sets
// when it starts go back to a fresh process's before each test.
class ProcessDefaultsReset : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    kelvane::SetDefaultRpcRetryMode(kelvane::kRetryUndefined);
  }
};

// The other process-wide pools that start all their threads with their first user, and the
// sizes a test process gives them (the timer pools keep their own minimums of 2 and 1).
struct TestPoolSize {
  const char* option;
  const char* threads;
};
constexpr TestPoolSize kTestPoolSizes[] = {
    {"threads.default", "8"},        {"threads.timer", "4"},
    {"threads.nbtimer", "2"},        {"threads.segments", "4"},
    {"threads.segments_async", "4"}, {"threads.async_flush", "4"},
    {"threads.delayed_call", "4"},   {"threads.async_rpc_callback", "4"},
    {"threads.ec_stripes", "4"},     {"threads.ec_async_stripes", "4"},
};

// By name through the registry: naming the constants would link their areas into every test
// program. Quietly: the registry's own setter logs each change.
void LowerPoolSizes() {
  for (kelvane::GlobalConstantInterface* constant : *kelvane::GetGlobalConstants()) {
    for (const TestPoolSize& pool : kTestPoolSizes) {
      if (constant->GetName() == pool.option) constant->SetValueFromString(pool.threads);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork a fresh process image: safe with the threads the library starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The prefetch pool starts all its threads with the first stripe cache, the stripes pool
  // with the first striped segment. Their defaults (192 and 100) are sized for a service's
  // whole life; a test needs a few, and under the sanitizers each thread costs megabytes of
  // shadow memory and thread-local state, in every one of hundreds of test processes. The
  // same holds, on a smaller scale, for the pools of kTestPoolSizes. A test that checks what
  // a pool's constant declares puts it back for its own scope (testing::ScopedDeclaredValue).
  kelvane::kThreadsPrefetch.Set(16);
  kelvane::kThreadsStripes.Set(16);
  LowerPoolSizes();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessDefaultsReset);
  // The pools that live as long as the process start on first use, often after the kernel's
  // thread ids have wrapped on a busy machine: the leak check at exit must still see them.
  kelvane::testing::ShowLiveThreadsToTheLeakCheckAtExit(true);
  return RUN_ALL_TESTS();
}
