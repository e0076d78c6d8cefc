/*
 * Tests how a pool of connections to one target, and a repository of such pools, open, share,
 * count, close and drop connections. Requests enter through SendRequest, which picks a connection
 * or has the fake factory make one; the tests then read in-flight counts, request outcomes and
 * changes in process-wide metrics. Time comes from a fake clock set by hand, so idle checks need
 * no waiting. Stop ends a pool for good: it fails pending requests and brings num_users to 0.
 */
#include "net/target_connection_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_repository.h"
#include "net/scoped_global_buffer_pool.h"
#include "testing/fake_target_connection.h"
#include "testing/metric_values.h"
#include "testing/recording_request_callback.h"
#include "time/clock.h"

namespace kelvane::rpc {
namespace target_connection_pool_test {

using testing::FakeTargetConnection;
using testing::FakeTargetConnectionFactory;
using testing::HistogramCount;
using testing::HistogramSum;
using testing::MetricValue;
using testing::TestCall;

// A pool with connections holds one sample here whose value is its connection count, so growth
// moves that sample instead of adding another.
constexpr char kPerService[] = "/rpc/connections_per_service";
constexpr char kNoConnections[] = "/rpc/no_connections";
// Idle limit in seconds. Tests move the clock to kLingerS + 1 = 61 s, so the threshold of now
// minus 60 s is 1 s, and a connection left idle since before the jump counts as inactive.
constexpr int kLingerS = 60;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

TargetDescriptor Target(const std::string& name = "meta", uint16_t port = 7001) {
  return TargetDescriptor("127.0.0.1", port, name, false, false);
}

// The process-wide metrics, read as changes since the fixture began.
struct MetricDeltas {
  // The default initializers take the baselines while the fixture is built, before the test body
  // sends anything. Metrics outlive a single test, so absolute values would depend on which tests
  // ran earlier in the process.
  int64_t count0 = HistogramCount(kPerService);
  int64_t sum0 = HistogramSum(kPerService);
  int64_t connections0 = MetricValue(kNoConnections);

  int64_t samples() const { return HistogramCount(kPerService) - count0; }
  int64_t sample_sum() const { return HistogramSum(kPerService) - sum0; }
  int64_t connections() const { return MetricValue(kNoConnections) - connections0; }
};

class TargetConnectionPoolTest : public ::testing::Test {
 protected:
  TargetConnectionPoolTest() { FakeClock::Install(); }
  ~TargetConnectionPoolTest() override { FakeClock::Shutdown(); }

  std::unique_ptr<TestCall> Call(uint32_t call_id, int32_t priority = 0,
                                 const TargetDescriptor& target = Target()) {
    return std::make_unique<TestCall>(target, call_id, "hello", "", 30'000, priority);
  }

  ScopedGlobalBufferPool buffer_pool_;
  std::shared_ptr<FakeTargetConnectionFactory> factory_ =
      std::make_shared<FakeTargetConnectionFactory>();
  MetricDeltas metrics_;
};

TEST_F(TargetConnectionPoolTest, FirstRequestOpensOneConnectionAndCountsIt) {
  auto pool = std::make_shared<TargetConnectionPool>(Target(), factory_);
  EXPECT_EQ(factory_->created(), 0u);
  FakeClock::SetSeconds(5);
  auto call = Call(1);
  pool->SendRequest(call->request);

  ASSERT_EQ(factory_->created(), 1u);
  EXPECT_EQ(factory_->connections()[0]->in_flight(), 1u);
  EXPECT_EQ(factory_->connections()[0]->target(), Target());
  EXPECT_EQ(call->request->send_time_ns(), 5 * kNanosPerSecond);  // the timeout clock runs
  EXPECT_EQ(metrics_.samples(), 1);
  EXPECT_EQ(metrics_.sample_sum(), 1);
  EXPECT_EQ(metrics_.connections(), 1);
  // The pool counts as one user and its open connection as another; both must be gone after Stop.
  EXPECT_EQ(pool->num_users(), 2);

  pool->Stop();
  ASSERT_TRUE(call->callback.WaitForCompletion());
  EXPECT_EQ(call->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(call->callback.outcome().error.error_message(), "Shutdown");
  EXPECT_EQ(pool->num_users(), 0);
}

TEST_F(TargetConnectionPoolTest, FullConnectionMakesTheNextRequestOpenAnother) {
  auto pool = std::make_shared<TargetConnectionPool>(Target(), factory_);
  std::vector<std::unique_ptr<TestCall>> calls;
  // A hundred requests fit on one connection. Ids 1 to 100 fill it, so id 101 is the first that
  // needs a second.
  for (uint32_t id = 1; id <= 100; ++id) {
    calls.push_back(Call(id));
    pool->SendRequest(calls.back()->request);
  }
  ASSERT_EQ(factory_->created(), 1u);
  EXPECT_EQ(metrics_.sample_sum(), 1);

  calls.push_back(Call(101));
  pool->SendRequest(calls.back()->request);
  ASSERT_EQ(factory_->created(), 2u);
  EXPECT_EQ(factory_->connections()[1]->in_flight(), 1u);
  // One sample moved from 1 to 2.
  EXPECT_EQ(metrics_.samples(), 1);
  EXPECT_EQ(metrics_.sample_sum(), 2);
  EXPECT_EQ(metrics_.connections(), 2);

  // The newest connection that is not full takes the next one.
  calls.push_back(Call(102));
  pool->SendRequest(calls.back()->request);
  EXPECT_EQ(factory_->created(), 2u);
  EXPECT_EQ(factory_->connections()[1]->in_flight(), 2u);
  // The 102 requests are still pending and calls is destroyed before pool, so they are ended here
  // while their TestCall objects exist.
  pool->Stop();
}

TEST_F(TargetConnectionPoolTest, PrioritiesNeverShareConnections) {
  auto pool = std::make_shared<TargetConnectionPool>(Target(), factory_);
  auto low = Call(1, 0);
  auto high = Call(2, 3);
  auto low_again = Call(3, 0);
  pool->SendRequest(low->request);
  pool->SendRequest(high->request);
  pool->SendRequest(low_again->request);

  ASSERT_EQ(factory_->created(), 2u);
  EXPECT_EQ(factory_->connections()[0]->in_flight(), 2u);
  EXPECT_EQ(factory_->connections()[1]->in_flight(), 1u);
  // The counts alone do not tell which request went where; finding call id 2 here shows that the
  // priority 3 request is on the second connection.
  EXPECT_TRUE(factory_->connections()[1]->MaybeCancelRequest(2, "", "", ""));
  pool->Stop();
}

TEST_F(TargetConnectionPoolTest, FactoryFailureFailsTheRequestAndKeepsTheCounts) {
  auto pool = std::make_shared<TargetConnectionPool>(Target(), factory_);
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "refuses");
    factory_->set_refuse(!throws);
    factory_->set_throw(throws);
    auto call = Call(1);
    pool->SendRequest(call->request);
    ASSERT_TRUE(call->callback.WaitForCompletion());
    EXPECT_EQ(call->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_EQ(call->callback.outcome().error.error_message(),
              "Could not open a connection to " + Target().ToString());
    // Just the pool's own user remains. A count leaked by the failed attempt would also keep
    // num_users above 0 after Stop.
    EXPECT_EQ(pool->num_users(), 1);
    EXPECT_EQ(pool->ConnectionCount(), 0u);
    EXPECT_EQ(metrics_.connections(), 0);
  }
  pool->Stop();
}

TEST_F(TargetConnectionPoolTest, IdleConnectionIsClosedByOneCheckAndRemovedByALaterOne) {
  auto pool = std::make_shared<TargetConnectionPool>(Target(), factory_);
  auto idle_call = Call(1, 0);
  auto busy_call = Call(2, 1);
  pool->SendRequest(idle_call->request);
  pool->SendRequest(busy_call->request);
  factory_->connections()[0]->FinishAll();
  ASSERT_TRUE(idle_call->callback.WaitForCompletion());
  EXPECT_EQ(metrics_.sample_sum(), 2);

  FakeClock::SetSeconds(kLingerS + 1);
  // 61 s minus 60 s puts the threshold at 1 s. Connection 1 is just as old, but its request is
  // still in flight, which spares it.
  const int64_t threshold = Clock::Get()->SteadyCoarseNow() - kLingerS * kNanosPerSecond;
  {
    // The test's share keeps the closed connection in the table.
    std::shared_ptr<FakeTargetConnection> idle = factory_->connections()[0];
    EXPECT_FALSE(pool->RunPeriodicChecks(threshold));
    EXPECT_EQ(idle->close_reason(), "Connection was inactive for too long");
    EXPECT_EQ(pool->ConnectionCount(), 2u);
    EXPECT_EQ(factory_->connections()[1]->close_calls(), 0);
    EXPECT_EQ(factory_->connections()[1]->checks(), 1);
  }
  // The share held by the block is gone, so the pool is the last owner and this check can drop the
  // closed connection.
  EXPECT_FALSE(pool->RunPeriodicChecks(threshold));
  EXPECT_EQ(pool->ConnectionCount(), 1u);
  // The factory's list does not keep connections alive; its entry reads as null once the pool lets
  // go.
  EXPECT_EQ(factory_->connections()[0], nullptr);
  EXPECT_EQ(metrics_.connections(), 1);
  EXPECT_EQ(metrics_.samples(), 1);
  EXPECT_EQ(metrics_.sample_sum(), 1);
  EXPECT_FALSE(pool->IsStopped());
  pool->Stop();
}

// A request failed by a periodic check may be retried at once through the same pool and
// repository: no lock of theirs is held while connections are checked.
TEST_F(TargetConnectionPoolTest, CallbacksOfAPeriodicCheckMaySendThroughThePoolAgain) {
  const std::shared_ptr<TargetConnectionFactory> factory = factory_;
  ConnectionRepository repository(kLingerS, factory);
  std::shared_ptr<TargetConnectionPool> pool = repository.GetOrCreatePool(Target());
  auto first = Call(1);
  pool->SendRequest(first->request);
  auto retry = Call(2);
  // The hook runs on the checking thread. If a non-recursive mutex of the pool or repository were
  // held, that thread would lock it twice and hang.
  factory_->connections()[0]->SetCheckHook([&repository, &retry] {
    repository.GetOrCreatePool(Target())->SendRequest(retry->request);
  });
  repository.RunPeriodicChecks();
  EXPECT_EQ(factory_->connections()[0]->in_flight(), 2u);
  // The hook refers to local variables and would send the same retry again at another check, so it
  // is removed after its one use.
  factory_->connections()[0]->SetCheckHook(nullptr);
  factory_->connections()[0]->FinishAll();
  repository.Stop();
}

// The check that empties the pool also stops it and returns true, which tells the owner to erase
// it. The histogram sample goes too: a pool without connections contributes no sample, not one of
// value 0.
TEST_F(TargetConnectionPoolTest, CheckStopsThePoolWhenItsLastConnectionIsGone) {
  auto pool = std::make_shared<TargetConnectionPool>(Target(), factory_);
  auto call = Call(1);
  pool->SendRequest(call->request);
  factory_->connections()[0]->FinishAll();
  FakeClock::SetSeconds(kLingerS + 1);
  const int64_t threshold = Clock::Get()->SteadyCoarseNow() - kLingerS * kNanosPerSecond;
  // Nothing else holds the connection: closed and removed by the same check.
  EXPECT_TRUE(pool->RunPeriodicChecks(threshold));
  EXPECT_TRUE(pool->IsStopped());
  EXPECT_EQ(pool->num_users(), 0);
  EXPECT_EQ(metrics_.samples(), 0);
  EXPECT_EQ(metrics_.connections(), 0);
}

TEST_F(TargetConnectionPoolTest, StoppedPoolFailsRequestsAndRegistersNothing) {
  auto pool = std::make_shared<TargetConnectionPool>(Target(), factory_);
  pool->Stop();
  pool->Stop();  // a second stop does nothing
  auto call = Call(1);
  pool->SendRequest(call->request);
  ASSERT_TRUE(call->callback.WaitForCompletion());
  EXPECT_EQ(call->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(call->callback.outcome().error.error_message(),
            "Connection pool to " + Target().ToString() + " was stopped");
  EXPECT_EQ(factory_->created(), 0u);
  EXPECT_EQ(pool->num_users(), 0);
  // A direct caller gets null from a stopped pool, whereas SendRequest turns the refusal into an
  // error on the callback.
  EXPECT_EQ(pool->GetOrCreateConnection(0), nullptr);
}

TEST_F(TargetConnectionPoolTest, StopReturnsOnlyAfterEveryCloseWasReported) {
  // The fakes now hold back their close reports until ReleaseCloseCallback, so Stop has something
  // to wait for.
  factory_->set_hold_close_callbacks(true);
  auto pool = std::make_shared<TargetConnectionPool>(Target(), factory_);
  std::vector<std::unique_ptr<TestCall>> calls;
  for (int32_t priority : {0, 1, 2}) {
    calls.push_back(Call(static_cast<uint32_t>(priority + 1), priority));
    pool->SendRequest(calls.back()->request);
  }
  std::vector<std::shared_ptr<FakeTargetConnection>> connections = factory_->connections();
  ASSERT_EQ(connections.size(), 3u);

  std::atomic<int> released{0};
  int released_when_stop_returned = -1;
  std::thread stopper([&] {
    pool->Stop();
    released_when_stop_returned = released.load();
  });
  // All three closes are requested before the first report is released, which also shows that Stop
  // does not wait for one close before starting the next.
  for (const std::shared_ptr<FakeTargetConnection>& connection : connections) {
    connection->WaitForClose();
  }
  // The closes complete on another thread, one after another.
  std::thread closer([&] {
    for (const std::shared_ptr<FakeTargetConnection>& connection : connections) {
      // Raised before the report goes out, so the third report implies a value of 3. A Stop that
      // returned after two reports could read 2.
      released.fetch_add(1);
      EXPECT_TRUE(connection->ReleaseCloseCallback());
    }
  });
  closer.join();
  stopper.join();
  EXPECT_EQ(released_when_stop_returned, 3);
  EXPECT_EQ(pool->num_users(), 0);
  for (const std::shared_ptr<FakeTargetConnection>& connection : connections) {
    EXPECT_EQ(connection->close_reason(), "Shutdown");
  }
}

TEST_F(TargetConnectionPoolTest, CloseReportedFromInsideCreateConnectionIsCounted) {
  // A factory whose connection fails at once and reports its close before returning.
  class ClosingFactory : public TargetConnectionFactory {
   public:
    std::shared_ptr<TargetConnection> CreateConnection(const TargetDescriptor& target,
                                                       std::function<void()> on_closed) override {
      auto connection = std::make_shared<FakeTargetConnection>(target, on_closed, false);
      // The close is reported while the pool is still inside CreateConnection. Counted beforehand,
      // the users go 1, 2, 1; counted afterwards, they would dip to 0 in a running pool.
      connection->Close(pbrpc::NETWORK_ERROR, "refused");
      return connection;
    }
    bool IsTlsEnabled() override { return false; }
  };
  auto pool = std::make_shared<TargetConnectionPool>(Target(), std::make_shared<ClosingFactory>());
  auto call = Call(1);
  pool->SendRequest(call->request);
  ASSERT_TRUE(call->callback.WaitForCompletion());
  EXPECT_EQ(pool->num_users(), 1);
  pool->Stop();
  EXPECT_EQ(pool->num_users(), 0);
}

class ConnectionRepositoryTest : public TargetConnectionPoolTest {
 protected:
  // Built after the base fixture has installed the fake clock, and destroyed before the clock is
  // shut down and factory_ is released.
  ConnectionRepository repository_{kLingerS, factory_};
};

// Name and port both tell pools apart: a:7001, a:7002 and b:7001 make three. The default
// descriptor is invalid, so it yields null and adds nothing to the count.
TEST_F(ConnectionRepositoryTest, OnePoolPerTargetAndNoneForAnInvalidOne) {
  std::shared_ptr<TargetConnectionPool> a = repository_.GetOrCreatePool(Target("a"));
  EXPECT_EQ(repository_.GetOrCreatePool(Target("a")), a);
  EXPECT_NE(repository_.GetOrCreatePool(Target("a", 7002)), a);
  EXPECT_NE(repository_.GetOrCreatePool(Target("b")), a);
  EXPECT_EQ(repository_.GetOrCreatePool(TargetDescriptor()), nullptr);
  EXPECT_EQ(repository_.pool_count(), 3);
  EXPECT_EQ(factory_->created(), 0u);
  repository_.Stop();
}

TEST_F(ConnectionRepositoryTest, MaybeCancelRequestStopsAtTheFirstMatch) {
  std::vector<std::unique_ptr<TestCall>> calls;
  for (const char* name : {"a", "b", "c"}) {
    calls.push_back(Call(7, 0, Target(name)));
    repository_.GetOrCreatePool(Target(name))->SendRequest(calls.back()->request);
  }
  EXPECT_FALSE(repository_.MaybeCancelRequest(8, "conn", "details", "response"));
  for (const std::shared_ptr<FakeTargetConnection>& connection : factory_->connections()) {
    EXPECT_EQ(connection->cancel_asks(), 1);
  }
  EXPECT_TRUE(repository_.MaybeCancelRequest(7, "conn", "details", "response"));
  int asked = 0;
  for (const std::shared_ptr<FakeTargetConnection>& connection : factory_->connections()) {
    // Subtracting the ask made for id 8 leaves those for id 7. The sum holds whichever pool is
    // searched first: counts of 1, 2 and 1 give 0 + 1 + 0 = 1.
    asked += connection->cancel_asks() - 1;
  }
  EXPECT_EQ(asked, 1);
  repository_.Stop();
}

TEST_F(ConnectionRepositoryTest, EmptyPoolIsErasedAndTheNextRequestMakesAFreshOne) {
  std::shared_ptr<TargetConnectionPool> old_pool = repository_.GetOrCreatePool(Target());
  auto call = Call(1);
  old_pool->SendRequest(call->request);
  factory_->connections()[0]->FinishAll();
  FakeClock::SetSeconds(kLingerS + 1);
  repository_.RunPeriodicChecks();
  EXPECT_EQ(repository_.pool_count(), 0);
  EXPECT_TRUE(old_pool->IsStopped());

  // A caller still holding the erased pool is refused; the repository makes a fresh one.
  auto late = Call(2);
  old_pool->SendRequest(late->request);
  ASSERT_TRUE(late->callback.WaitForCompletion());
  EXPECT_EQ(late->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  std::shared_ptr<TargetConnectionPool> fresh = repository_.GetOrCreatePool(Target());
  // old_pool is still alive, so the new pool cannot reuse its address and pass for it.
  EXPECT_NE(fresh, old_pool);
  auto again = Call(3);
  fresh->SendRequest(again->request);
  EXPECT_EQ(factory_->created(), 2u);
  EXPECT_EQ(factory_->connections()[1]->in_flight(), 1u);
  repository_.Stop();
}

TEST_F(ConnectionRepositoryTest, StopKeepsPoolsAndLaterPoolsAreBornStopped) {
  std::shared_ptr<TargetConnectionPool> pool = repository_.GetOrCreatePool(Target("a"));
  repository_.Stop();
  EXPECT_TRUE(pool->IsStopped());
  EXPECT_EQ(repository_.GetOrCreatePool(Target("a")), pool);
  std::shared_ptr<TargetConnectionPool> late = repository_.GetOrCreatePool(Target("b"));
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->IsStopped());
  // The late pool is handed out but not kept, so the count stays at the one pool made before Stop.
  EXPECT_EQ(repository_.pool_count(), 1);
}

}  // namespace target_connection_pool_test
}  // namespace kelvane::rpc
