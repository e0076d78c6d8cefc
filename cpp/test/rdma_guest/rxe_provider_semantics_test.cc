// The provider scenarios (rdma/provider_semantics.h) on soft-RoCE's rxe0, through the
// system's verbs library, on the RoCE v2 GID of the interface's IPv4 address. The loopback
// provider of the RDMA tests is held to the same facts.
#include <gtest/gtest.h>

#include "rdma/ib_verbs.h"
#include "rdma/provider_semantics.h"
#include "rdma_client_side.h"
#include "rxe_guest.h"

namespace kelvane::rdma::rdma_guest::rxe_provider_semantics_test {
namespace {

using namespace provider_semantics;

class RxeProviderSemanticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_RXE();
    IbVerbs::Set(IbVerbs::Load());
    ASSERT_NE(IbVerbs::Get(), nullptr);
    device_ = OpenDevice(kRxeDevice, "::ffff:" + GuestIpv4().ToString());
    ASSERT_NE(device_.context, nullptr);
  }

  void TearDown() override { CloseDevice(device_); }

  SemanticsDevice device_;
};

TEST_F(RxeProviderSemanticsTest, EachMoveNeedsItsAttributes) {
  ExpectEachMoveNeedsItsAttributes(device_);
}

TEST_F(RxeProviderSemanticsTest, RtrNeedsAGlobalRouteOnEthernet) {
  ExpectRtrNeedsAGlobalRouteOnEthernet(device_);
}

TEST_F(RxeProviderSemanticsTest, SendsWithAndWithoutImmediateData) {
  ExpectSendsWithAndWithoutImmediateData(device_);
}

TEST_F(RxeProviderSemanticsTest, RdmaReadCopiesAndCompletesOnTheReader) {
  ExpectRdmaReadCopiesAndCompletesOnTheReader(device_);
}

TEST_F(RxeProviderSemanticsTest, TooLongSendFailsBothEnds) {
  ExpectTooLongSendFailsBothEnds(device_);
}

TEST_F(RxeProviderSemanticsTest, ReadWithAWrongKeyFailsBothEnds) {
  ExpectReadWithAWrongKeyFailsBothEnds(device_);
}

TEST_F(RxeProviderSemanticsTest, TheErrorStateFlushesAllWork) {
  ExpectTheErrorStateFlushesAllWork(device_);
}

TEST_F(RxeProviderSemanticsTest, ASendToAVanishedQueuePairFailsWithRetryExceeded) {
  ExpectASendToAVanishedQueuePairFailsWithRetryExceeded(device_);
}

TEST_F(RxeProviderSemanticsTest, ASharedReceiveQueueKeepsItsReceives) {
  ExpectASharedReceiveQueueKeepsItsReceives(device_);
}

}  // namespace
}  // namespace kelvane::rdma::rdma_guest::rxe_provider_semantics_test
