// The provider scenarios (provider_semantics.h) on the loopback provider's RoCE device, held
// to the same facts as soft-RoCE in the guest. Each runs in a child process of its own, where
// the provider reads the device list of this test (LOOPBACK_VERBS_DEVICES) at its first call.
#include <gtest/gtest.h>

#include <memory>

#include "base/dynamic_library.h"
#include "provider_semantics.h"
#include "rdma/ib_verbs.h"
#include "testing/mount_namespace_child.h"
#include "testing/scoped_environment_variable.h"

namespace kelvane::rdma::loopback_provider_semantics_test {
namespace {

using namespace provider_semantics;

constexpr char kProviderPath[] = KELVANE_LOOPBACK_VERBS_DIR "/libibverbs.so.1";

class LoopbackProviderSemanticsTest : public ::testing::Test {
 protected:
  // True in the child, with the provider loaded and its RoCE device open; in the parent it
  // has run the test in the child.
  bool InChild() {
    if (!kelvane::testing::IsMountNamespaceChild()) {
      kelvane::testing::ScopedEnvironmentVariable devices(
          "LOOPBACK_VERBS_DEVICES", "roce0,eth,active,0,fe80::1|::ffff:192.0.2.1");
      kelvane::testing::RunCurrentTestInMountNamespace();
      return false;
    }
    IbVerbs::Set(std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(kProviderPath)));
    device_ = OpenDevice("roce0", "::ffff:192.0.2.1");
    return device_.context != nullptr;
  }

  void TearDown() override {
    if (!kelvane::testing::IsMountNamespaceChild()) return;
    CloseDevice(device_);
    IbVerbs::Set(nullptr);
  }

  SemanticsDevice device_;
};

TEST_F(LoopbackProviderSemanticsTest, EachMoveNeedsItsAttributes) {
  if (InChild()) ExpectEachMoveNeedsItsAttributes(device_);
}

TEST_F(LoopbackProviderSemanticsTest, RtrNeedsAGlobalRouteOnEthernet) {
  if (InChild()) ExpectRtrNeedsAGlobalRouteOnEthernet(device_);
}

TEST_F(LoopbackProviderSemanticsTest, SendsWithAndWithoutImmediateData) {
  if (InChild()) ExpectSendsWithAndWithoutImmediateData(device_);
}

TEST_F(LoopbackProviderSemanticsTest, RdmaReadCopiesAndCompletesOnTheReader) {
  if (InChild()) ExpectRdmaReadCopiesAndCompletesOnTheReader(device_);
}

TEST_F(LoopbackProviderSemanticsTest, TooLongSendFailsBothEnds) {
  if (InChild()) ExpectTooLongSendFailsBothEnds(device_);
}

TEST_F(LoopbackProviderSemanticsTest, ReadWithAWrongKeyFailsBothEnds) {
  if (InChild()) ExpectReadWithAWrongKeyFailsBothEnds(device_);
}

TEST_F(LoopbackProviderSemanticsTest, TheErrorStateFlushesAllWork) {
  if (InChild()) ExpectTheErrorStateFlushesAllWork(device_);
}

TEST_F(LoopbackProviderSemanticsTest, ASendToAVanishedQueuePairFailsWithRetryExceeded) {
  if (InChild()) ExpectASendToAVanishedQueuePairFailsWithRetryExceeded(device_);
}

TEST_F(LoopbackProviderSemanticsTest, ASharedReceiveQueueKeepsItsReceives) {
  if (InChild()) ExpectASharedReceiveQueueKeepsItsReceives(device_);
}

}  // namespace
}  // namespace kelvane::rdma::loopback_provider_semantics_test
