// Construction, client creation, resolution and release of the path adapter on the stand-in
// cluster.
#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "posix/adapter_fixture.h"

namespace kelvane {
namespace {

using HighlevelAdapterLifecycleTest = testing::AdapterFixture;

TEST_F(HighlevelAdapterLifecycleTest, CreatesClientResolvesTenantAndStops) {
  HighlevelAdapter* adapter = MakeAdapter();
  EXPECT_THROW(adapter->GetEffectiveTenant(), KelvaneException);
  adapter->CreateClient();
  EXPECT_EQ(adapter->GetEffectiveTenant(), "");
  adapter->Stop();
  adapter->Stop();
}

TEST_F(HighlevelAdapterLifecycleTest, SingleVolumeAdapterOpensItsVolumeAtCreation) {
  HighlevelAdapter* adapter = MakeAdapter("alpha");
  adapter->CreateClient();
  EXPECT_NE(adapter->GetVolumeInodeOperations("alpha"), nullptr);
}

}  // namespace
}  // namespace kelvane
