/*
 * Checks a client request on its own: the key and ids it is built with, its deadline arithmetic,
 * cancellation, and how long it holds on to its send buffers. The fixture installs a fake clock
 * before each test, so time moves only when a test sets it. MakeRequest fills in the constructor
 * arguments that the tests do not vary.
 */
#include "net/client_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "time/clock.h"

namespace kelvane::rpc {
namespace client_request_test {

class ClientRequestTest : public ::testing::Test {
 protected:
  ClientRequestTest() { FakeClock::Install(); }
  ~ClientRequestTest() override { FakeClock::Shutdown(); }

  std::unique_ptr<ClientRequest> MakeRequest(int32_t timeout_ms,
                                             const std::vector<BufferView>& buffers = {}) {
    return std::make_unique<ClientRequest>(TargetDescriptor("host", 1, "svc", false, false), 7,
                                           3, false, buffers, timeout_ms, nullptr, nullptr);
  }
};

TEST_F(ClientRequestTest, BuildsItsKeyFromDescriptorPriorityAndOrder) {
  auto request = MakeRequest(1000);  // the shortest timeout accepted
  EXPECT_EQ(request->connection_key(),
            (ConnectionKey{TargetDescriptor("host", 1, "svc", false, false), 3, false}));
  EXPECT_EQ(request->priority(), 3);
  EXPECT_EQ(request->call_id(), 7u);
  const ClientRequest placeholder;
  EXPECT_EQ(placeholder.call_id(), static_cast<uint32_t>(-1));
  EXPECT_EQ(placeholder.request_timeout_ms(), -1);
}

TEST_F(ClientRequestTest, TimesOutAfterItsDeadlineUnlessAnInterimResponseCame) {
  FakeClock::SetMillis(5000);
  auto request = MakeRequest(2000);
  request->RequestSent();
  EXPECT_EQ(request->deadline_ms(), 7000);
  FakeClock::SetMillis(7000);
  // The comparison is strict: sent at 5000 with a timeout of 2000, the request is still in time at
  // 7000 and late from 7001.
  EXPECT_FALSE(request->IsTimedOut());
  FakeClock::SetMillis(7001);
  EXPECT_TRUE(request->IsTimedOut());
  request->RequestSent();  // a re-send restarts the deadline
  EXPECT_EQ(request->deadline_ms(), 9001);
  EXPECT_FALSE(request->IsTimedOut());
  FakeClock::SetMillis(20000);
  EXPECT_TRUE(request->IsTimedOut());
  // From here on the deadline no longer counts, although the clock stands far past 9001.
  request->MarkInterimResponseReceived();
  EXPECT_FALSE(request->IsTimedOut());
}

TEST_F(ClientRequestTest, CancelIsSeenAtOnce) {
  auto request = MakeRequest(1000);
  EXPECT_FALSE(request->IsCancelled());
  request->Cancel();
  EXPECT_TRUE(request->IsCancelled());
}

TEST_F(ClientRequestTest, HoldsItsSendBuffersUntilDestroyed) {
  BufferView payload = BufferView::CreateOwned(16);
  auto request = MakeRequest(1000, {payload, payload.CreateView(Range(0, 4))});
  // The local view counts once and the request's two views once each: the four-byte slice shares
  // the same buffer. The temporary vector is already gone.
  EXPECT_EQ(payload.buffer()->references(), 3);
  request.reset();
  EXPECT_EQ(payload.buffer()->references(), 1);
}

using ClientRequestDeathTest = ClientRequestTest;

TEST_F(ClientRequestDeathTest, ATimeoutBelowOneSecondIsFatal) {
  EXPECT_DEATH(MakeRequest(999), "Assertion has failed request_timeout_ms_ >= 1000");
}

}  // namespace client_request_test
}  // namespace kelvane::rpc
