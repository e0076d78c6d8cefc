// Entry point of every test program.
#include <gtest/gtest.h>

#include "cache/object_cache_options.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Death tests fork a fresh process image: safe with the threads the library starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The prefetch pool starts all its threads with the first stripe cache. Its default of 192
  // is sized for a service's whole life; a test needs a few, and under the sanitizers each
  // thread costs megabytes of shadow memory, in every one of thousands of test processes.
  kelvane::kThreadsPrefetch.Set(16);
  return RUN_ALL_TESTS();
}
