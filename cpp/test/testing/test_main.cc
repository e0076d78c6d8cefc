// Entry point of every test program.
#include <gtest/gtest.h>

#include "cache/object_cache_options.h"
#include "io/segment_options.h"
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

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork a fresh process image: safe with the threads the library starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The prefetch pool starts all its threads with the first stripe cache, the stripes pool
  // with the first striped segment. Their defaults (192 and 100) are sized for a service's
  // whole life; a test needs a few, and under the sanitizers each thread costs megabytes of
  // shadow memory and thread-local state, in every one of hundreds of test processes.
  kelvane::kThreadsPrefetch.Set(16);
  kelvane::kThreadsStripes.Set(16);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessDefaultsReset);
  return RUN_ALL_TESTS();
}
