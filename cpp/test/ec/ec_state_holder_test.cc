// The commit ids an erasure-coding state keeps per stripe and object.
#include "ec/ec_state_holder.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelvane {
namespace ec_state_holder_test {

// A 4+2 holder of a segment of 1000 rows whose stripes were never written.
std::unique_ptr<EcStateHolder> MakeFreshHolder() {
  auto holder = std::make_unique<EcStateHolder>("file", 0, 4 * 1000 * 4096, 4, 2, 4096, 4096, 1,
                                                1000, false, 1, nullptr);
  auto states = std::make_unique<StripeStates>(6);
  for (StripeState& state : *states) state.health = StripeHealth::HEALTHY;
  holder->Update(&states);
  return holder;
}

TEST(EcStateHolderCommitIdsTest, ReflectedWritesAreReadBackAndGapsReadZero) {
  std::unique_ptr<EcStateHolder> holder = MakeFreshHolder();
  EcStateHolder& state = *holder;
  state.ReflectWrite(/*stripe_no=*/2, /*object_no=*/3, /*commit_id=*/7);
  state.ReflectWrite(0, 0, 5);
  state.ReflectWrite(2, 3, 9);  // a later write of the same object wins

  struct Case {
    int32_t stripe_no;
    int64_t object_no;
    int64_t commit_id;
  };
  const Case cases[] = {
      {2, 3, 9},
      {2, 0, 0},   // padded below the written object
      {2, 2, 0},
      {2, 4, 0},   // behind the stripe's list
      {1, 0, 0},   // a stripe between written ones
      {0, 0, 5},
      {0, 1, 0},
      {3, 0, 0},   // behind the last stripe
      {0, 1000000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state.GetObjectCommitId(c.stripe_no, c.object_no), c.commit_id)
        << "stripe " << c.stripe_no << " object " << c.object_no;
  }
}

TEST(EcStateHolderCommitIdsTest, WritersOfDifferentStripesDoNotLoseEachOthersIds) {
  std::unique_ptr<EcStateHolder> holder = MakeFreshHolder();
  EcStateHolder& state = *holder;
  constexpr int kStripes = 4;
  constexpr int64_t kObjects = 200;
  std::vector<std::thread> writers;
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
    writers.emplace_back([&state, stripe] {
      // Growing lists of every stripe race with each other.
      for (int64_t object = 0; object < kObjects; ++object) {
        state.ReflectWrite(stripe, object, stripe * 1000 + object + 1);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int32_t stripe = 0; stripe < kStripes; ++stripe) {
    for (int64_t object = 0; object < kObjects; ++object) {
      ASSERT_EQ(state.GetObjectCommitId(stripe, object), stripe * 1000 + object + 1)
          << "stripe " << stripe << " object " << object;
    }
  }
}

}  // namespace ec_state_holder_test
}  // namespace kelvane
