#include "base/cpu_set.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(CpuSetTest, UsableCpusAreAscendingAndWithinTheSet) {
  EXPECT_GE(GetCpuSetSize(), 1);
  EXPECT_EQ(GetCpuSetSize(), FindCpuSetSize());
  std::vector<int> cpus = GetUsableCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_TRUE(std::is_sorted(cpus.begin(), cpus.end()));
  EXPECT_EQ(std::adjacent_find(cpus.begin(), cpus.end()), cpus.end());
  EXPECT_GE(cpus.front(), 0);
  EXPECT_LT(cpus.back(), GetCpuSetSize());
  EXPECT_EQ(GetNumberOfUsableCpus(), static_cast<int>(cpus.size()));
}

TEST(CpuSetTest, PinningChangesOnlyTheCallingThread) {
  const std::vector<int> before = GetUsableCpus();
  std::thread([&] {
    int last = before.back();
    EXPECT_TRUE(PinToCore(last));
    EXPECT_EQ(GetUsableCpus(), std::vector<int>{last});
    EXPECT_TRUE(PinToCores(before));
    EXPECT_EQ(GetUsableCpus(), before);
  }).join();
  EXPECT_EQ(GetUsableCpus(), before);
}

TEST(CpuSetTest, RefusedPinsLeaveTheAffinityAlone) {
  const std::vector<int> before = GetUsableCpus();
  std::thread([&] {
    EXPECT_FALSE(PinToCore(-1));
    EXPECT_FALSE(PinToCore(1 << 20));
    EXPECT_FALSE(PinToCores({}));
    EXPECT_FALSE(PinToCores({-5, 1 << 20}));
    EXPECT_EQ(GetUsableCpus(), before);
  }).join();
}

}  // namespace
}  // namespace kelvane
