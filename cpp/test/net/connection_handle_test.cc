// The connection handle over a scripted fake transport: its states and their gauge, connect,
// reset and the reconnect back-off (on a fake clock and a recording timer executor), close,
// endpoint notifications, keep-alives, batching, response ordering, unknown responses,
// time-outs and send failures. Then handles made by the factory over the socket transport,
// against the stand-in RPC server: round trips, a refusing port, a restarted server, and a
// handle whose last reference drops on the I/O thread.
#include "net/connection_handle.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/array_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/qualified_metric.h"
#include "net/asio_service.h"
#include "net/client_request.h"
#include "net/connection_handle_factory.h"
#include "net/endpoint_monitor.h"
#include "net/multi_core_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/target_descriptor.h"
#include "standin/rpc_frames.h"
#include "standin/rpc_server.h"
#include "testing/fake_transport.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_request_callback.h"
#include "testing/recording_timer_executor.h"
#include "threads/mutex.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane::rpc {
namespace connection_handle_test {

using testing::FakeTransport;
using testing::FakeTransportControl;
using testing::HistogramCount;
using testing::LogCapture;
using testing::MetricValue;
using testing::QualifiedValue;
using testing::RecordingTimerExecutor;
using testing::TestCall;
using State = ConnectionHandle::State;

constexpr const char* kHost = "server.test";
constexpr uint16_t kPort = 7000;
constexpr const char* kName = "server.test:7000";

// Reads one cell of the state gauge from the global metric registry. The cast succeeds only for an
// array of exactly six cells, one for each state, so adding a state means changing the number here
// and in StateCells. A missing gauge fails the test and gives -1.
int64_t StateCell(State state) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find("/rpc_client/refactored_connection_state");
  const auto* metric = it == snapshot.end()
                           ? nullptr
                           : dynamic_cast<const CounterArrayMetric<6>*>(it->second);
  if (metric == nullptr) {
    ADD_FAILURE() << "no state gauge";
    return -1;
  }
  return metric->Get(state);
}

std::vector<int64_t> StateCells() {
  std::vector<int64_t> cells;
  for (int i = 0; i < 6; ++i) cells.push_back(StateCell(static_cast<State>(i)));
  return cells;
}

std::string ErrorOf(const TestCall& call) { return call.callback.outcome().error.error_message(); }

// Drives one handle step by step on the test's own thread. The handle owns a fake transport, and
// the test keeps its control, through which it completes connects, sends and closes and feeds in
// responses. Time moves only through Advance, and reconnect timers run only when the test fires
// them, so each intermediate state can be looked at.
class ConnectionHandleTest : public ::testing::Test {
 protected:
  ConnectionHandleTest() : default_timer_(&timers_) {
    // Read before the fake clock goes in, so that the fake time starts where the real one stood
    // instead of jumping.
    now_ms_ = Clock::Get()->GetSteadyCoarseMillis();
    FakeClock::Install();
    FakeClock::SetMillis(now_ms_);
  }

  ~ConnectionHandleTest() override {
    // The handle is closed while the fake clock, the timers and the pool still exist; the members
    // are destroyed only after this body.
    DropHandle();
    FakeClock::Shutdown();
  }

  // Replaces the previous handle, so a loop can call it for each case. The new control starts with
  // fresh counts, whereas close_callbacks_ and on_closed_ carry over. Completions run inline,
  // which is why the tests can read an outcome directly after the step that causes it.
  void MakeHandle(int64_t max_backoff_s = 10, std::shared_ptr<EndpointMonitor> monitor = nullptr,
                  int32_t min_send_batch = 1) {
    DropHandle();
    control_ = std::make_shared<FakeTransportControl>(kHost, kPort);
    handle_ = std::make_shared<ConnectionHandle>(
        Target(), std::move(monitor), std::make_unique<FakeTransport>(control_), max_backoff_s,
        min_send_batch, /*inline_completion=*/true, /*client=*/nullptr, [this] {
          ++close_callbacks_;
          if (on_closed_) on_closed_();
        });
  }

  // Closes the handle and lets it go, as its owner does.
  void DropHandle() {
    if (handle_ == nullptr) return;
    // A test may have deferred its closes. From here on they complete inside Close, and the loop
    // below finishes those that were already pending.
    control_->set_complete_closes_inline(true);
    handle_->Close(pbrpc::NETWORK_ERROR, "test over");
    while (control_->pending_closes() > 0) control_->CompleteClose();
    handle_.reset();
  }

  void MakeAliveHandle(int32_t min_send_batch = 1) {
    MakeHandle(10, nullptr, min_send_batch);
    handle_->Connect();
    control_->CompleteConnect();
    ASSERT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  }

  static TargetDescriptor Target() {
    return TargetDescriptor(kHost, kPort, "osd1", /*use_encryption=*/false, /*use_rdma=*/false);
  }

  // A call that lives as long as the test, so that it outlives every handle it was given to.
  TestCall* Call(uint32_t call_id, int32_t timeout_ms = 30'000) {
    calls_.push_back(std::make_unique<TestCall>(
        Target(), call_id, "request " + std::to_string(call_id), "", timeout_ms));
    // The pointer stays valid when calls_ grows, because the vector moves its unique_ptrs and not
    // the calls they own.
    return calls_.back().get();
  }

  // Moves the clock only. A timer that falls due is not run by this; the test fires it, or calls
  // the check it is interested in, itself.
  void Advance(int64_t ms) {
    now_ms_ += ms;
    FakeClock::SetMillis(now_ms_);
  }

  // Sends each call and completes every send, so that all of them are in the request table.
  void SendAllIntoTable(const std::vector<TestCall*>& calls) {
    // With three calls, the first leaves alone because the connection is idle, and the other two
    // queue behind it. The first completion below sends 2 and 3 together and the second one ends
    // that batch, so two completions are enough for three calls.
    for (const auto& call : calls) handle_->SendRequest(call->request);
    for (size_t i = 0; i + 1 < calls.size(); ++i) control_->CompleteSend();
    ASSERT_EQ(handle_->requests_in_flight(), static_cast<int64_t>(calls.size()));
  }

  // The members are destroyed in reverse order: the handle goes first, then the timers, then the
  // calls whose callbacks it was given, and the pool that backs the buffers last. Keep this order
  // when adding a member.
  ScopedGlobalBufferPool pool_;
  std::vector<std::unique_ptr<TestCall>> calls_;
  RecordingTimerExecutor timers_{"ConnectionHandle::Connect", RecordingTimerExecutor::Arming::kNone};
  ScopedDefaultTimer default_timer_;
  int64_t now_ms_ = 0;
  int close_callbacks_ = 0;
  std::function<void()> on_closed_;
  std::shared_ptr<FakeTransportControl> control_;
  std::shared_ptr<ConnectionHandle> handle_;
};

TEST_F(ConnectionHandleTest, StatesAndTheirGaugeCellsFollowTheLifecycle) {
  const std::vector<int64_t> before = StateCells();
  // The gauge belongs to the whole process and may already hold counts, so the test compares
  // differences from the start and not absolute values.
  auto delta = [&before](State state) { return StateCell(state) - before[state]; };

  MakeHandle();
  EXPECT_EQ(handle_->state(), ConnectionHandle::INITIALIZED);
  EXPECT_EQ(delta(ConnectionHandle::INITIALIZED), 1);
  // The receive handler is installed by Connect and not by the constructor.
  EXPECT_FALSE(control_->has_receive_handler());

  handle_->Connect();
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  EXPECT_EQ(delta(ConnectionHandle::INITIALIZED), 0);
  EXPECT_EQ(delta(ConnectionHandle::CONNECTING), 1);
  EXPECT_TRUE(control_->has_receive_handler());

  control_->CompleteConnect();
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  EXPECT_EQ(delta(ConnectionHandle::CONNECTING), 0);
  EXPECT_EQ(delta(ConnectionHandle::ALIVE), 1);
  // A successful connect sends one empty RPC. Other tests use this count to tell whether a connect
  // completion was acted upon.
  EXPECT_EQ(control_->empty_rpc_calls(), 1);

  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "broken");
  EXPECT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  EXPECT_EQ(delta(ConnectionHandle::WAIT_FOR_RECONNECT), 1);
  EXPECT_EQ(delta(ConnectionHandle::ALIVE), 0);

  // With closes deferred, WAIT_FOR_CLOSE lasts until the test completes the close and can be
  // observed; inline, the handle would already be CLOSED when Close returns.
  control_->set_complete_closes_inline(false);
  handle_->Close(pbrpc::NETWORK_ERROR, "done");
  EXPECT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_CLOSE);
  EXPECT_EQ(delta(ConnectionHandle::WAIT_FOR_CLOSE), 1);
  EXPECT_EQ(delta(ConnectionHandle::WAIT_FOR_RECONNECT), 0);
  // A reset while closing changes nothing.
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "late");
  EXPECT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_CLOSE);

  control_->CompleteClose();
  EXPECT_TRUE(handle_->IsClosed());
  EXPECT_EQ(delta(ConnectionHandle::CLOSED), 1);
  EXPECT_EQ(delta(ConnectionHandle::WAIT_FOR_CLOSE), 0);
  EXPECT_EQ(close_callbacks_, 1);

  handle_.reset();
  EXPECT_TRUE(control_->transport_destroyed());
  // Destroying the handle takes it out of the CLOSED cell as well, so that closed connections do
  // not pile up in the gauge.
  EXPECT_EQ(StateCells(), before);
}

TEST_F(ConnectionHandleTest, ConnectWhileConnectingStartsNoSecondAttempt) {
  MakeHandle();
  handle_->Connect();
  EXPECT_EQ(handle_->async_operations_in_progress(), 1);
  // The second call is ignored while an attempt is running: the transport sees no new connect and
  // the operation count stays at 1, so the single completion brings it back to 0.
  handle_->Connect();
  EXPECT_EQ(control_->connect_calls(), 1);
  EXPECT_EQ(handle_->async_operations_in_progress(), 1);
  control_->CompleteConnect();
  EXPECT_EQ(handle_->async_operations_in_progress(), 0);
}

TEST_F(ConnectionHandleTest, SupersededConnectCompletionIsIgnored) {
  MakeHandle();
  handle_->Connect();
  // Broken while connecting: the reset moves the generation on and the timer reconnects.
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "broken");
  ASSERT_EQ(timers_.size(), 1u);
  // Firing the reconnect timer starts a second attempt while the first still owes its completion,
  // so two completions are now outstanding, one for generation 0 and one for generation 1.
  timers_.FireNext();
  ASSERT_EQ(control_->connect_calls(), 2);

  LogCapture log;
  control_->CompleteConnect();  // the first attempt, of generation 0
  // One reset has moved the generation from 0 to 1, which is how the handle recognises the old
  // attempt. The state number 1 in the text is CONNECTING, so reordering the states changes this
  // message.
  EXPECT_EQ(log.Count("Ignoring successful connect to server.test:7000 because it was already "
                      "superseded when the callback was run. (last reset generation: 1, "
                      "operation generation: 0, connection state: 1)"),
            1);
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  // Had the old success been acted upon, the handle would have sent its empty RPC over a socket
  // that the reset had already given up.
  EXPECT_EQ(control_->empty_rpc_calls(), 0);

  control_->CompleteConnect();
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
}

TEST_F(ConnectionHandleTest, AttemptReportedTwiceLeavesTheOperationCountOnce) {
  MakeHandle();
  handle_->Connect();
  // The transport's connect timer fires first; the attempt itself ends when the reset aborts it.
  control_->ReportConnect(TransportInterface::CONNECT_TIMEOUT, "Connecting timed out");
  EXPECT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_RECONNECT);
  LogCapture log;
  control_->CompleteConnect(TransportInterface::CONNECTION_CLOSED, "Connection aborted");
  EXPECT_EQ(log.Count("ConnectionHandle connect stopped because of Reset during connect"), 1);
  // One attempt added one to the count, and of its two reports only one may take it off again;
  // otherwise the count would fall to -1.
  EXPECT_EQ(handle_->async_operations_in_progress(), 0);
  EXPECT_EQ(control_->reset_calls(), 1);
}

TEST_F(ConnectionHandleTest, OneResetPerBreakAndNoneForAnOlderGeneration) {
  MakeAliveHandle();
  auto call = Call(1);
  handle_->SendRequest(call->request);
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "first report");
  // After the first report the handle is waiting to reconnect, so the second one finds nothing to
  // break. The request keeps the first error and completes once.
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "second report");
  EXPECT_EQ(control_->reset_calls(), 1);
  EXPECT_EQ(ErrorOf(*call), "first report");
  EXPECT_EQ(call->callback.completions(), 1);

  timers_.FireNext();
  ASSERT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  // The first reset made the current generation 1. A late report about generation 0 concerns a
  // connection that is already gone and must not disturb the new attempt, while the report about
  // generation 1 below does reset it.
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "about generation 0", 0);
  EXPECT_EQ(control_->reset_calls(), 1);
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "about generation 1", 1);
  EXPECT_EQ(control_->reset_calls(), 2);
}

TEST_F(ConnectionHandleTest, ReconnectBackOffDoublesUpToItsCapAndRestartsAfterSuccess) {
  struct Case {
    int64_t max_backoff_s;
    std::vector<int64_t> delays_s;
  };
  // The delay doubles from one second until the cap replaces it: with a cap of 10 s the fifth
  // delay is 10 and not 16, and with a cap of 2 s it stays at 2 from the second failure on.
  const Case cases[] = {{10, {1, 2, 4, 8, 10, 10}}, {2, {1, 2, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.max_backoff_s));
    MakeHandle(c.max_backoff_s);
    handle_->Connect();
    for (int64_t delay_s : c.delays_s) {
      control_->CompleteConnect(TransportInterface::CONNECTION_FAILED, "Connection refused");
      ASSERT_EQ(timers_.size(), 1u);
      // A copy, because firing the timer below takes the entry out of the executor.
      const RecordingTimerExecutor::Entry entry = timers_.entries().front();
      EXPECT_EQ(entry.delay_ms, delay_s * 1000);
      EXPECT_EQ(entry.jitter_ms, 50);
      EXPECT_TRUE(entry.timer->IsNonBlocking());
      // Time moves by exactly the delay, so the next attempt starts when its timer is due. That
      // attempt fails at the same instant, with none of its back-off used up, so the next delay is
      // again the full value.
      Advance(delay_s * 1000);
      timers_.FireNext();
      EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
    }
    // The first Connect is followed by one attempt for each delay: six delays make seven connects.
    EXPECT_EQ(control_->connect_calls(), static_cast<int>(c.delays_s.size()) + 1);

    // A successful connect starts the back-off again at one second.
    control_->CompleteConnect();
    handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "broken");
    ASSERT_EQ(timers_.size(), 1u);
    EXPECT_EQ(timers_.entries().front().delay_ms, 1000);
    Advance(1000);
    timers_.FireNext();

    // A connection that broke long after its connect started reconnects at once.
    control_->CompleteConnect();
    // The back-off counts from the start of the last connect. Here 5000 ms have passed and only
    // 1000 ms were due, so nothing is left to wait: the reset connects directly and no timer is
    // scheduled.
    Advance(5000);
    const int connects = control_->connect_calls();
    handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "broken later");
    EXPECT_EQ(timers_.size(), 0u);
    EXPECT_EQ(control_->connect_calls(), connects + 1);
  }
}

TEST_F(ConnectionHandleTest, BackOffCapBelowOneSecondStillWaitsASecond) {
  MakeHandle(/*max_backoff_s=*/0);
  handle_->Connect();
  // The floor of one second holds on each failure and not just on the first, so a cap of zero
  // cannot turn into reconnecting without a pause.
  for (int attempt = 0; attempt < 3; ++attempt) {
    control_->CompleteConnect(TransportInterface::CONNECTION_FAILED, "Connection refused");
    ASSERT_EQ(timers_.size(), 1u);
    EXPECT_EQ(timers_.entries().front().delay_ms, 1000);
    Advance(1000);
    timers_.FireNext();
  }
}

TEST_F(ConnectionHandleTest, SecondRequestWithACallIdInFlightIsRefused) {
  MakeAliveHandle();
  auto first = Call(1);
  auto twin = Call(1);
  handle_->SendRequest(first->request);
  // The send is over but the answer is still owed, so call id 1 stays in the request table, and
  // the twin meets an idle connection instead of waiting in the queue.
  control_->CompleteSend();
  const int64_t ready = MetricValue("/rpc_client/rpcs_ready_for_send");
  handle_->SendRequest(twin->request);
  ASSERT_EQ(twin->callback.completions(), 1);
  // rfind with position 0 tests for a prefix: it returns 0 only if the message starts with this
  // text. The connection's details after the name are left out of the comparison.
  EXPECT_EQ(ErrorOf(*twin).rfind("A request with call id 1 is already in flight on connection "
                                 "osd1(",
                                 0),
            0u)
      << ErrorOf(*twin);
  // The refused twin was counted as ready when it was queued, if only briefly; the gauge has to
  // return to its old value or it would creep up with each refusal.
  EXPECT_EQ(MetricValue("/rpc_client/rpcs_ready_for_send"), ready);
  // The first keeps its place and gets its answer.
  control_->ReceiveFrame(standin::SuccessHeader(1), "answer");
  EXPECT_TRUE(first->callback.outcome().finished);
  EXPECT_EQ(twin->callback.completions(), 1);
}

TEST_F(ConnectionHandleTest, CloseFailsEveryRequestBeforeItsCallbackRunsOnce) {
  MakeAliveHandle();
  auto in_flight = Call(1);
  auto queued = Call(2);
  handle_->SendRequest(in_flight->request);
  handle_->SendRequest(queued->request);
  // -1 cannot be a number of completions, so a close callback that did not run is told apart from
  // one that saw no failed request.
  int completions_seen_by_callback = -1;
  on_closed_ = [&] {
    completions_seen_by_callback = in_flight->callback.completions() + queued->callback.completions();
  };
  control_->set_complete_closes_inline(false);
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  // The second Close neither reaches the transport nor replaces the error: the requests below
  // still report NETWORK_ERROR and the first text.
  handle_->Close(pbrpc::CANCELLED, "again");
  EXPECT_EQ(control_->close_calls(), 1);
  EXPECT_EQ(close_callbacks_, 0);

  control_->CompleteClose();
  EXPECT_EQ(close_callbacks_, 1);
  // An owner may release the calls' surroundings as soon as it is told of the close, so the sent
  // request and the queued one must both have failed before that.
  EXPECT_EQ(completions_seen_by_callback, 2);
  for (const TestCall* call : {in_flight, queued}) {
    EXPECT_EQ(call->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_EQ(ErrorOf(*call), "Shutdown");
  }
  // Requests after the close fail at once.
  auto late = Call(3);
  handle_->SendRequest(late->request);
  EXPECT_EQ(ErrorOf(*late), "Connection to 'server.test:7000' closed");
}

TEST_F(ConnectionHandleTest, CloseWhileAReconnectIsScheduledStopsTheReconnect) {
  MakeAliveHandle();
  handle_->ResetGeneration(pbrpc::NETWORK_ERROR, "broken");
  ASSERT_EQ(timers_.size(), 1u);
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  ASSERT_TRUE(handle_->IsClosed());
  const int connects = control_->connect_calls();
  // Close leaves the timer with the executor, so it can still fire afterwards. It must then find
  // the handle closed and start no attempt.
  timers_.FireNext();
  EXPECT_EQ(control_->connect_calls(), connects);
  EXPECT_TRUE(handle_->IsClosed());
}

TEST_F(ConnectionHandleTest, EndpointNotifications) {
  struct Case {
    bool alive;
    bool restarted;
    const char* reason;  // null: no reset
    const char* counter;
  };
  // Only an endpoint that is alive and not restarted leaves the connection alone. A restart resets
  // it although the server can be reached, since the old connection belongs to the previous server
  // process. The two reasons are counted in separate metrics.
  const Case cases[] = {
      {true, false, nullptr, nullptr},
      {false, false, "Endpoint is not available", "/rpc_client/close_due_to_endpoint_monitor"},
      {true, true, "Server server.test:7000 has been restarted",
       "/rpc_client/close_due_to_server_restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("alive ") + (c.alive ? "1" : "0") + " restarted " +
                 (c.restarted ? "1" : "0"));
    MakeAliveHandle();
    auto call = Call(1);
    handle_->SendRequest(call->request);
    const int64_t counted = c.counter != nullptr ? MetricValue(c.counter) : 0;
    handle_->OnEndpointStateChanged(c.alive, c.restarted);
    // Nothing may have happened to the connection or its request in this case, and there is no
    // counter to compare.
    if (c.reason == nullptr) {
      EXPECT_EQ(control_->reset_calls(), 0);
      EXPECT_EQ(call->callback.completions(), 0);
      continue;
    }
    EXPECT_EQ(control_->reset_calls(), 1);
    EXPECT_EQ(ErrorOf(*call), c.reason);
    EXPECT_EQ(MetricValue(c.counter), counted + 1);

    // After Close notifications are ignored.
    handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
    handle_->OnEndpointStateChanged(c.alive, c.restarted);
    EXPECT_EQ(MetricValue(c.counter), counted + 1);
    EXPECT_EQ(control_->reset_calls(), 1);
  }
}

TEST_F(ConnectionHandleTest, MonitoredEndpointThatIsDeadFailsRequestsWhileConnecting) {
  auto monitor = std::make_shared<EndpointMonitor>(
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1),
      /*refresh_period_ms=*/3'600'000, /*ping_timeout_ms=*/15'000);
  MakeHandle(10, monitor);
  // Sets the address that the fake transport reports as resolved. The monitor knows endpoints by
  // this address and port, not by the host name.
  control_->set_endpoint("10.0.0.1", kPort);
  handle_->Connect();
  auto queued = Call(1);
  handle_->SendRequest(queued->request);
  control_->RunAttemptHook();  // subscribes the handle to 10.0.0.1:7000
  ASSERT_FALSE(monitor->IsDead("10.0.0.1", kPort));
  EXPECT_EQ(queued->callback.completions(), 0);

  // The monitor declares the endpoint dead: the subscribed handle resets.
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.1", kPort, this, std::weak_ptr<EndpointSubscriber>());
  // The test subscribed with an empty subscriber merely to get hold of the endpoint object, which
  // is the one the handle is subscribed to. Marking it dead therefore reaches the handle as a
  // notification.
  endpoint->UpdateState(false, 0);
  EXPECT_EQ(ErrorOf(*queued), "Endpoint is not available");
  ASSERT_EQ(handle_->state(), ConnectionHandle::WAIT_FOR_RECONNECT);

  // The next attempt finds the endpoint dead: queued requests and new ones fail at once.
  control_->set_endpoint("10.0.0.1", kPort);
  timers_.FireNext();
  auto second = Call(2);
  // The request is refused within SendRequest, while the attempt has no outcome yet. A caller thus
  // learns of the dead endpoint at once instead of waiting for the connect to time out.
  handle_->SendRequest(second->request);
  EXPECT_EQ(ErrorOf(*second),
            "Endpoint osd1(remote{server.test:7000} local{unavailable} "
            "target_remote{10.0.0.1:7000} real_remote{unavailable}) is currently trying to "
            "connect but is probably dead, aborting requests to avoid connect timeout");
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
}

TEST_F(ConnectionHandleTest, DeadEndpointAtResolveFailsTheQueuedRequests) {
  auto monitor = std::make_shared<EndpointMonitor>(
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1),
      /*refresh_period_ms=*/3'600'000, /*ping_timeout_ms=*/15'000);
  std::shared_ptr<MonitoredEndpoint> endpoint =
      monitor->GetAndSubscribe("10.0.0.2", kPort, this, std::weak_ptr<EndpointSubscriber>());
  // The endpoint is marked dead before the handle exists, so no notification can reach the handle;
  // it has to ask the monitor once the address is known.
  endpoint->UpdateState(false, 0);
  MakeHandle(10, monitor);
  control_->set_endpoint("10.0.0.2", kPort);
  handle_->Connect();
  auto queued = Call(1);
  handle_->SendRequest(queued->request);
  control_->RunAttemptHook();
  EXPECT_EQ(ErrorOf(*queued),
            "Endpoint 10.0.0.2:7000 is probably dead, aborting to avoid connect timeout");
  // Only the queued requests are given up. The attempt itself continues, and if it succeeds the
  // handle can still become ALIVE.
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);

  // An endpoint lost during resolve fails what is queued too; the attempt goes on.
  MakeHandle(10, monitor);
  handle_->Connect();
  auto second = Call(2);
  handle_->SendRequest(second->request);
  control_->RunAttemptHook();  // no endpoint
  EXPECT_EQ(ErrorOf(*second),
            "Endpoint server.test:7000 was reset during resolve. Resetting.");
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
}

TEST_F(ConnectionHandleTest, KeepAliveCheckResetsOnlyAfterFifteenSecondsOfSilence) {
  MakeAliveHandle();
  Advance(60'000);
  handle_->CheckKeepAlive();  // nothing in flight: however old, nothing happens
  EXPECT_EQ(control_->reset_calls(), 0);

  auto call = Call(1);
  handle_->SendRequest(call->request);  // the first request in flight starts the window
  const int64_t counted = MetricValue("/rpc_client/close_due_to_missing_keep_alive");
  // The limit itself is still allowed: after 15'000 ms of silence nothing happens, and one
  // millisecond more resets the connection.
  Advance(15'000);
  handle_->CheckKeepAlive();
  EXPECT_EQ(control_->reset_calls(), 0);
  Advance(1);
  handle_->CheckKeepAlive();
  EXPECT_EQ(control_->reset_calls(), 1);
  EXPECT_EQ(ErrorOf(*call), "Connection timed out, no responses or keep-alives");
  EXPECT_EQ(MetricValue("/rpc_client/close_due_to_missing_keep_alive"), counted + 1);
}

TEST_F(ConnectionHandleTest, KeepAliveFrameCountsAndReachesNoRequest) {
  MakeAliveHandle();
  auto call = Call(1);
  handle_->SendRequest(call->request);
  control_->CompleteSend();
  const int64_t received = MetricValue("/rpc_client/keep_alive_received");
  Advance(14'000);
  control_->ReceiveKeepAlive();
  EXPECT_EQ(MetricValue("/rpc_client/keep_alive_received"), received + 1);
  // The frame refreshes the connection's activity but belongs to no call, so the waiting request
  // must not take it for its answer.
  EXPECT_EQ(call->callback.completions(), 0);
  Advance(14'000);  // 28 s after the send, 14 s after the keep-alive
  // Without the keep-alive this check would reset, as 28 s of silence are past the limit of 15 s.
  handle_->CheckKeepAlive();
  EXPECT_EQ(control_->reset_calls(), 0);
}

TEST_F(ConnectionHandleTest, FullAtOneHundredRequestsInFlight) {
  MakeAliveHandle();
  // Each request leaves in a batch of its own, its send completed before the next comes.
  for (uint32_t id = 1; id <= 100; ++id) {
    handle_->SendRequest(Call(id)->request);
    control_->CompleteSend();
    // A request counts as in flight until its answer comes, not until it is sent. No answers
    // arrive here, so the number grows by one in each round and reaches the limit at id 100.
    ASSERT_EQ(handle_->requests_in_flight(), id);
    EXPECT_EQ(handle_->IsFull(), id == 100) << id;
  }
}

TEST_F(ConnectionHandleTest, IdleOnlyWithNothingQueuedOrInFlightAndNoActivitySince) {
  MakeHandle();
  handle_->Connect();
  auto call = Call(1);
  handle_->SendRequest(call->request);
  // A point 100 s ahead, in nanoseconds, whereas the fake clock is set in milliseconds. It lies
  // after whatever activity there was, so only a queued or unanswered request can make the two
  // checks below false.
  const int64_t far = (now_ms_ + 100'000) * 1'000'000;
  EXPECT_FALSE(handle_->IsIdleSince(far));  // queued
  control_->CompleteConnect();
  ASSERT_EQ(control_->batches().size(), 1u);
  EXPECT_FALSE(handle_->IsIdleSince(far));  // in flight
  Advance(10);
  control_->CompleteSend();  // the last activity
  control_->ReceiveFrame(standin::SuccessHeader(1), "answer");
  ASSERT_TRUE(call->callback.outcome().finished);
  const int64_t now_ns = now_ms_ * 1'000'000;
  // The last activity has to lie strictly before the given time: it happened at now_ns, so now_ns
  // itself is not enough and one nanosecond later is.
  EXPECT_FALSE(handle_->IsIdleSince(now_ns));
  EXPECT_TRUE(handle_->IsIdleSince(now_ns + 1));
}

TEST_F(ConnectionHandleTest, DescriptionNamesWhatTheTransportCannotTell) {
  MakeHandle();
  EXPECT_EQ(handle_->Description(),
            "osd1(remote{server.test:7000} local{unavailable} target_remote{unavailable} "
            "real_remote{unavailable})");
  // The endpoint, the local address and the file handle come from the transport, so they can
  // appear only once it has them; the name and the remote part are those of the target and are the
  // same before and after.
  control_->set_endpoint("10.0.0.1", kPort);
  handle_->Connect();
  control_->CompleteConnect();
  EXPECT_EQ(handle_->Description(),
            "osd1(remote{server.test:7000} local{127.0.0.1:40000} target_remote{10.0.0.1:7000} "
            "real_remote{10.0.0.1:7000} filehandle{fd 7})");
  std::ostringstream out;
  out << *handle_;
  EXPECT_EQ(out.str(), "ConnectionHandle{" + handle_->Description() + "}");
}

TEST_F(ConnectionHandleTest, CallerSendsOnAnIdleConnectionAndACompletionSendsTheQueue) {
  MakeAliveHandle();
  const int64_t ready = MetricValue("/rpc_client/rpcs_ready_for_send");
  const int64_t in_flight = MetricValue("/rpc_client/rpcs_in_flight");
  const int64_t sent = MetricValue("/rpc_client/rpc_sent");
  const int64_t batches = HistogramCount("/rpc/batch_send");
  auto first = Call(1);
  auto second = Call(2);
  auto third = Call(3);
  // The first request finds the connection idle, so the calling thread hands it to the transport
  // itself. The next two find a send outstanding and only join the queue, which the ready gauge
  // shows as 2.
  handle_->SendRequest(first->request);
  handle_->SendRequest(second->request);
  handle_->SendRequest(third->request);
  std::vector<FakeTransportControl::Batch> handed = control_->batches();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0].sync);
  EXPECT_EQ(handed[0].thread, std::this_thread::get_id());
  EXPECT_EQ(handed[0].call_ids, std::vector<uint32_t>{1});
  EXPECT_EQ(MetricValue("/rpc_client/rpcs_ready_for_send"), ready + 2);

  // The completion sends what queued behind the first batch, all of it in one, asynchronously.
  control_->CompleteSend();
  handed = control_->batches();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_FALSE(handed[1].sync);
  EXPECT_EQ(handed[1].call_ids, (std::vector<uint32_t>{2, 3}));
  control_->CompleteSend();
  // The second completion finds the queue empty and must not hand an empty batch to the transport.
  EXPECT_EQ(control_->batches().size(), 2u);
  EXPECT_EQ(MetricValue("/rpc_client/rpcs_ready_for_send"), ready);
  EXPECT_EQ(MetricValue("/rpc_client/rpcs_in_flight"), in_flight + 3);
  EXPECT_EQ(MetricValue("/rpc_client/rpc_sent"), sent + 3);
  // The histogram counts batches and not requests: three requests left in two sends.
  EXPECT_EQ(HistogramCount("/rpc/batch_send"), batches + 2);

  for (uint32_t id = 1; id <= 3; ++id) {
    control_->ReceiveFrame(standin::SuccessHeader(id), "answer " + std::to_string(id));
  }
  EXPECT_EQ(first->callback.outcome().message, "answer 1");
  EXPECT_EQ(third->callback.outcome().message, "answer 3");
  EXPECT_EQ(MetricValue("/rpc_client/rpcs_in_flight"), in_flight);
}

// On TCP a batch takes everything queued behind the last one, whatever the minimum batch, up
// to the cap; requests stay in the order they came.
TEST_F(ConnectionHandleTest, QueuedRequestsLeaveTogetherUpToTheBatchCap) {
  constexpr uint32_t kCap = ConnectionHandle::kMaxSendBatch;
  // In the last case the first request leaves alone, the next batch is full with kCap requests, 2
  // to kCap + 1, and the remaining five, kCap + 2 to kCap + 6, form the third. The second case
  // shows that a minimum of 3 does not hold back the single first request.
  const struct {
    int32_t min_send_batch;
    uint32_t requests;
    std::vector<std::pair<uint32_t, uint32_t>> batches;  // first and last call id of each
  } kCases[] = {
      {1, 5, {{1, 1}, {2, 5}}},
      {3, 5, {{1, 1}, {2, 5}}},
      {1, kCap + 6, {{1, 1}, {2, kCap + 1}, {kCap + 2, kCap + 6}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.min_send_batch) + " / " + std::to_string(c.requests));
    MakeAliveHandle(c.min_send_batch);
    // No send is completed until all requests have been handed over, so everything after the first
    // piles up in the queue; the loop below then drains it batch by batch.
    for (uint32_t id = 1; id <= c.requests; ++id) handle_->SendRequest(Call(id)->request);
    while (control_->pending_sends() > 0) control_->CompleteSend();
    const std::vector<FakeTransportControl::Batch> handed = control_->batches();
    ASSERT_EQ(handed.size(), c.batches.size());
    for (size_t i = 0; i < handed.size(); ++i) {
      std::vector<uint32_t> expected;
      for (uint32_t id = c.batches[i].first; id <= c.batches[i].second; ++id) {
        expected.push_back(id);
      }
      EXPECT_EQ(handed[i].call_ids, expected) << i;
    }
    EXPECT_EQ(handle_->requests_in_flight(), c.requests);
  }
}

TEST_F(ConnectionHandleTest, RequestsQueuedWhileConnectingAreSentOnceAlive) {
  MakeHandle();
  handle_->Connect();
  auto first = Call(1);
  auto second = Call(2);
  handle_->SendRequest(first->request);
  handle_->SendRequest(second->request);
  EXPECT_EQ(control_->batches().size(), 0u);
  control_->CompleteConnect();
  // Both leave together once the handle is alive.
  std::vector<FakeTransportControl::Batch> handed = control_->batches();
  ASSERT_EQ(handed.size(), 1u);
  // The connect completion sends the queue, not a caller, hence the asynchronous send.
  EXPECT_FALSE(handed[0].sync);
  EXPECT_EQ(handed[0].call_ids, (std::vector<uint32_t>{1, 2}));
}

TEST_F(ConnectionHandleTest, RequestQueuedWhileTheHandleTurnsAliveIsSent) {
  MakeHandle();
  handle_->Connect();
  auto queued = Call(1);
  handle_->SendRequest(queued->request);  // queued: the handle is connecting
  // The next sender holds the send flag and has just found the handle not ALIVE when the
  // connect completes; the connect's own sender then finds the flag taken.
  handle_->SetNotAliveSenderHookForTesting([this] { control_->CompleteConnect(); });
  auto second = Call(2);
  // The hook runs within this call, on this thread, so the connection comes alive after the sender
  // has decided that it cannot send. Unless the sender looks again, both requests would stay
  // queued with nobody left to send them.
  handle_->SendRequest(second->request);
  ASSERT_EQ(handle_->state(), ConnectionHandle::ALIVE);
  // The second sender sends the queue, its own request behind the one queued before.
  std::vector<FakeTransportControl::Batch> handed = control_->batches();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].call_ids, (std::vector<uint32_t>{1, 2}));
  control_->CompleteSend();
  // The completion finds nothing more to send, so neither request left a second time.
  EXPECT_EQ(control_->batches().size(), 1u);
  EXPECT_EQ(handle_->requests_in_flight(), 2);
}

TEST_F(ConnectionHandleTest, NumberedResponsesAreDeliveredInOrder) {
  MakeAliveHandle();
  const int64_t streaming = MetricValue("/rpc_client/streaming_rpcs_in_flight");
  const int64_t interim = MetricValue("/rpc_client/interim_responses");
  auto call = Call(1);
  handle_->SendRequest(call->request);
  control_->CompleteSend();
  // Number 2 arrives first and has to be held back, and so does the final response with number 3:
  // it may not complete the call while number 1 is missing.
  control_->ReceiveFrame(standin::SuccessHeader(1, /*interim=*/true), "two", "", 2);
  control_->ReceiveFrame(standin::SuccessHeader(1), "three", "", 3);
  EXPECT_TRUE(call->callback.interim_messages().empty());
  EXPECT_EQ(call->callback.completions(), 0);
  control_->ReceiveFrame(standin::SuccessHeader(1, /*interim=*/true), "one", "", 1);
  // Number 1 closes the gap and releases everything held: the two interim messages in order, then
  // the final response, all within the one receive above.
  EXPECT_EQ(call->callback.interim_messages(), (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(call->callback.completions(), 1);
  EXPECT_EQ(call->callback.outcome().message, "three");
  EXPECT_EQ(MetricValue("/rpc_client/interim_responses"), interim + 2);
  EXPECT_EQ(MetricValue("/rpc_client/streaming_rpcs_in_flight"), streaming);

  // In order: the streaming gauge rises once per call and falls with the final response.
  auto second = Call(2);
  handle_->SendRequest(second->request);
  // This answer arrives while the completion of the send is still owed; the request has to be in
  // the table from the moment it is handed to the transport.
  control_->ReceiveFrame(standin::SuccessHeader(2, true), "a", "", 1);
  EXPECT_EQ(MetricValue("/rpc_client/streaming_rpcs_in_flight"), streaming + 1);
  control_->ReceiveFrame(standin::SuccessHeader(2, true), "b", "", 2);
  EXPECT_EQ(MetricValue("/rpc_client/streaming_rpcs_in_flight"), streaming + 1);
  control_->ReceiveFrame(standin::SuccessHeader(2), "c", "", 3);
  EXPECT_EQ(MetricValue("/rpc_client/streaming_rpcs_in_flight"), streaming);
  EXPECT_EQ(second->callback.outcome().message, "c");
}

TEST_F(ConnectionHandleTest, UnnumberedAndSingleResponsesAreDeliveredAtOnce) {
  MakeAliveHandle();
  // A response without a number is not ordered at all, and number 1 is the first one expected, so
  // neither has anything to wait for.
  const int32_t numbers[] = {NO_RESPONSE_NUMBER, 1};
  uint32_t id = 1;
  for (int32_t number : numbers) {
    SCOPED_TRACE(number);
    auto call = Call(id);
    handle_->SendRequest(call->request);
    control_->CompleteSend();
    control_->ReceiveFrame(standin::SuccessHeader(id), "only", "data", number);
    ASSERT_EQ(call->callback.completions(), 1);
    EXPECT_TRUE(call->callback.outcome().finished);
    EXPECT_EQ(call->callback.outcome().data, "data");
    ++id;
  }
}

TEST_F(ConnectionHandleTest, ErrorResponseFailsTheRequestAsFromTheServer) {
  MakeAliveHandle();
  auto call = Call(1);
  handle_->SendRequest(call->request);
  control_->ReceiveFrame(
      standin::ErrorHeader(1, MakeClientError(pbrpc::ACCESS_DENIED, "not for you")), "");
  ASSERT_EQ(call->callback.completions(), 1);
  // The server's own error ends this one call and leaves the connection as it is. The flag tells
  // such an error from one that the client made up itself.
  EXPECT_TRUE(call->callback.outcome().from_server);
  EXPECT_EQ(call->callback.outcome().error.error_type(), pbrpc::ACCESS_DENIED);
  EXPECT_EQ(ErrorOf(*call), "not for you");
  EXPECT_EQ(control_->reset_calls(), 0);
}

TEST_F(ConnectionHandleTest, UnknownResponseThatNoConnectionKnowsIsDropped) {
  MakeAliveHandle();
  const int64_t cancelled = MetricValue("/rpc_client/unknown_request_probably_cancelled");
  LogCapture log;
  // This handle was created without a client, so there are no other connections to ask, and the
  // unknown id is put down to a cancelled request: counted, logged and dropped without a reset.
  control_->ReceiveFrame(standin::SuccessHeader(77), "late");
  EXPECT_EQ(MetricValue("/rpc_client/unknown_request_probably_cancelled"), cancelled + 1);
  EXPECT_EQ(log.Count("Multi core client received response for unknown request (probably "
                      "cancelled by user) from osd1(remote{server.test:7000}"),
            1);
  EXPECT_EQ(log.Count("(call id = 77). Response: "), 1);
  EXPECT_EQ(control_->reset_calls(), 0);
}

// Makes the client's connections: handles over fake transports, whose controls it keeps.
class FakeHandleFactory : public TargetConnectionFactory {
 public:
  std::shared_ptr<TargetConnection> CreateConnection(const TargetDescriptor& target,
                                                     std::function<void()> on_closed) override {
    auto control = std::make_shared<FakeTransportControl>(target.address(), target.port());
    auto handle = std::make_shared<ConnectionHandle>(
        target, nullptr, std::make_unique<FakeTransport>(control), 10, 1, true, client,
        std::move(on_closed));
    // The connection starts connecting before the client gets it, and the test completes that
    // connect later through the control kept here.
    handle->Connect();
    controls.push_back(control);
    return handle;
  }
  bool IsTlsEnabled() override { return false; }

  MultiCoreClient* client = nullptr;
  std::vector<std::shared_ptr<FakeTransportControl>> controls;
};

TEST_F(ConnectionHandleTest, ResponseOnAnotherConnectionResetsBothConnections) {
  auto factory = std::make_shared<FakeHandleFactory>();
  MultiCoreClient client(/*check_interval_s=*/10, /*linger_timeout_s=*/600, factory, nullptr);
  // The client's constructor takes the factory, so this pointer can be set only afterwards. It
  // must be in place before the first request, because each handle gets it when it is created and
  // uses it to look for a call id on the other connections.
  factory->client = &client;
  const TargetDescriptor a("a.test", 7001, "osd1", false, false);
  const TargetDescriptor b("b.test", 7002, "osd2", false, false);
  TestCall on_a(a, 1, "to a");
  TestCall on_b(b, 2, "to b");
  client.SendRequest(on_a.request);
  client.SendRequest(on_b.request);
  // Two targets give two connections, in the order of the sends: control 0 belongs to a and
  // control 1 to b.
  ASSERT_EQ(factory->controls.size(), 2u);
  for (const auto& control : factory->controls) control->CompleteConnect();
  const int64_t different = MetricValue("/rpc_client/unknown_request_different_connection");
  const int64_t cancelled = MetricValue("/rpc_client/unknown_request_probably_cancelled");

  // The answer to call 1, which was sent on a, comes in on b. Neither stream can be relied on
  // after that, so both connections are reset and each request fails with the text for its own
  // side.
  factory->controls[1]->ReceiveFrame(standin::SuccessHeader(1), "answer for a");
  EXPECT_EQ(ErrorOf(on_a), "Request 1 was received on a different connection.");
  EXPECT_EQ(ErrorOf(on_b).rfind("Unexpectedly received response 1 on wrong connection "
                                "osd2(remote{b.test:7002}",
                                0),
            0u)
      << ErrorOf(on_b);
  EXPECT_EQ(MetricValue("/rpc_client/unknown_request_different_connection"), different + 1);
  EXPECT_EQ(MetricValue("/rpc_client/unknown_request_probably_cancelled"), cancelled);
  EXPECT_EQ(factory->controls[0]->reset_calls(), 1);
  EXPECT_EQ(factory->controls[1]->reset_calls(), 1);

  // A response that no connection knows is only counted.
  factory->controls[0]->ReceiveFrame(standin::SuccessHeader(99), "late");
  EXPECT_EQ(MetricValue("/rpc_client/unknown_request_probably_cancelled"), cancelled + 1);
  EXPECT_EQ(factory->controls[0]->reset_calls(), 1);
  // The calls were declared after the client and are destroyed before it, so the client is stopped
  // while they still exist.
  client.Stop();
}

TEST_F(ConnectionHandleTest, RequestOfAnotherConnectionResetsTheSender) {
  MakeAliveHandle();
  auto call = Call(5);
  handle_->SendRequest(call->request);
  // A connection that does not have the id says so and stays untouched, which lets a search go on
  // to the next one. Only the connection that sent the request answers true, and it resets itself.
  EXPECT_FALSE(handle_->MaybeCancelRequest(6, "elsewhere", "no details", "{}"));
  EXPECT_EQ(control_->reset_calls(), 0);
  LogCapture log;
  EXPECT_TRUE(handle_->MaybeCancelRequest(5, "elsewhere", "no details", "{call_id: 5}"));
  EXPECT_EQ(control_->reset_calls(), 1);
  EXPECT_EQ(ErrorOf(*call), "Request 5 was received on a different connection.");
  EXPECT_EQ(log.Count("Network Problems! Found request 5 in connection osd1("), 1);
  // Besides the count, a text metric keeps the single case with its call id and the connection it
  // was sent on.
  EXPECT_NE(testing::MetricText("/rpc_client/unknown_request_different_connection_instances")
                .find("5: Sent on osd1(remote{server.test:7000}"),
            std::string::npos);
}

TEST_F(ConnectionHandleTest, ReceiveFailuresResetTheCurrentConnectionOnly) {
  struct Case {
    const char* name;
    std::function<void(FakeTransportControl&)> receive;
    int resets;
    pbrpc::ErrorType type;
  };
  const Case cases[] = {
      {"error on the current socket",
       [](FakeTransportControl& c) {
         c.ReceiveError(TransportInterface::CONNECTION_FAILED, "Connection reset by peer");
       },
       1, pbrpc::NETWORK_ERROR},
      {"error on an older socket",
       [](FakeTransportControl& c) {
         // The handle has had no reset and is at generation 0, so an error reported for generation
         // 7 belongs to another socket and is ignored.
         c.ReceiveError(TransportInterface::CONNECTION_FAILED, "old", /*generation=*/7);
       },
       0, pbrpc::NETWORK_ERROR},
      {"header checksum wrong",
       [](FakeTransportControl& c) {
         auto parts =
             standin::SplitFrame(standin::BuildFrame(standin::SuccessHeader(1), "answer"));
         ASSERT_TRUE(parts.has_value());
         // Flips the lowest bit of the last header byte. The lengths stay right, so the frame is
         // still taken apart as usual and only the checksum comparison can notice the change.
         parts->header_area.back() ^= 0x01;
         c.ReceiveParts(parts->header_area, parts->message_area, "", NO_RESPONSE_NUMBER, -1);
       },
       1, pbrpc::RPC_CHECKSUM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeAliveHandle();
    auto call = Call(1);
    handle_->SendRequest(call->request);
    c.receive(*control_);
    EXPECT_EQ(control_->reset_calls(), c.resets);
    if (c.resets == 0) {
      EXPECT_EQ(call->callback.completions(), 0);
      continue;
    }
    ASSERT_EQ(call->callback.completions(), 1);
    EXPECT_EQ(call->callback.outcome().error.error_type(), c.type);
    // Each of these failures was found on the client's side, so none may look like an answer of
    // the server.
    EXPECT_FALSE(call->callback.outcome().from_server);
  }
}

TEST_F(ConnectionHandleTest, CancelledRequestsFailFirstThenATimedOutOneResets) {
  MakeAliveHandle();
  std::vector<TestCall*> calls;
  calls.push_back(Call(1));
  calls.push_back(Call(2, /*timeout_ms=*/1000));
  calls.push_back(Call(3));
  SendAllIntoTable(calls);
  calls[0]->request->Cancel();
  calls[2]->request->Cancel();
  const int64_t cancelled = MetricValue("/rpc_client/cancelled_requests");
  const int64_t timed_out = QualifiedValue("/rpc_client/timed_out_requests", "rpc-target=osd1");
  // Call 2 has a timeout of 1000 ms and is now late by one; the other two have 30'000 ms and are
  // merely cancelled.
  Advance(1001);
  handle_->CheckRequestTimeouts();

  EXPECT_EQ(calls[0]->callback.outcome().error.error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(ErrorOf(*calls[0]), "Request was canceled by user");
  EXPECT_EQ(calls[1]->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(ErrorOf(*calls[1]), "Request timed out");
  // Call 3 was cancelled too, but the reset caused by call 2 reaches it first. It fails with the
  // reset's error, and the cancel counter below therefore rises by one and not by two.
  EXPECT_EQ(ErrorOf(*calls[2]), "Request on connection timed out");
  EXPECT_EQ(control_->reset_calls(), 1);
  EXPECT_EQ(MetricValue("/rpc_client/cancelled_requests"), cancelled + 1);
  EXPECT_EQ(QualifiedValue("/rpc_client/timed_out_requests", "rpc-target=osd1"), timed_out + 1);
}

TEST_F(ConnectionHandleTest, DeadlineBoundary) {
  struct Case {
    int64_t after_ms;
    bool dropped;
  };
  // The deadline is the send time plus 1000 ms and still belongs to the allowed time; only 1001 ms
  // is too late.
  const Case cases[] = {{999, false}, {1000, false}, {1001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_ms);
    MakeAliveHandle();
    auto call = Call(1, /*timeout_ms=*/1000);
    handle_->SendRequest(call->request);
    Advance(c.after_ms);
    handle_->CheckRequestTimeouts();
    EXPECT_EQ(call->callback.completions(), c.dropped ? 1 : 0);
  }
}

TEST_F(ConnectionHandleTest, QueuedRequestsTimeOutAndAreCancelledWithoutReset) {
  MakeHandle();
  handle_->Connect();
  const int64_t ready = MetricValue("/rpc_client/rpcs_ready_for_send");
  auto timing_out = Call(1, /*timeout_ms=*/1000);
  auto cancelled = Call(2);
  auto waiting = Call(3);
  for (const TestCall* call : {timing_out, cancelled, waiting}) {
    handle_->SendRequest(call->request);
  }
  cancelled->request->Cancel();
  // Call 1 has waited 1001 ms of its 1000 without being sent, so a timeout also runs while a
  // request is still in the queue.
  Advance(1001);
  handle_->CheckRequestTimeouts();

  EXPECT_EQ(timing_out->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(ErrorOf(*timing_out), "Request timed out");
  EXPECT_EQ(cancelled->callback.outcome().error.error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(ErrorOf(*cancelled), "Request was canceled by user");
  EXPECT_EQ(waiting->callback.completions(), 0);
  // Requests that were never handed to the transport can be dropped without touching the
  // connection, so the attempt to connect goes on for the one that is left.
  EXPECT_EQ(control_->reset_calls(), 0);
  EXPECT_EQ(handle_->state(), ConnectionHandle::CONNECTING);
  // The gauge was read before the three requests were queued; two have left the queue again and
  // one remains.
  EXPECT_EQ(MetricValue("/rpc_client/rpcs_ready_for_send"), ready + 1);

  // Only the request still waiting goes out, once.
  control_->CompleteConnect();
  ASSERT_EQ(control_->batches().size(), 1u);
  // The dropped requests must be out of the queue and not just marked as failed, or they would be
  // sent here and completed again.
  EXPECT_EQ(control_->batches()[0].call_ids, std::vector<uint32_t>{3});
  EXPECT_EQ(timing_out->callback.completions(), 1);
  EXPECT_EQ(MetricValue("/rpc_client/rpcs_ready_for_send"), ready);
}

TEST_F(ConnectionHandleTest, SendFailureResetsUnlessClosing) {
  MakeAliveHandle();
  auto call = Call(1);
  handle_->SendRequest(call->request);
  control_->CompleteSend(TransportInterface::CONNECTION_FAILED, "Broken pipe");
  EXPECT_EQ(ErrorOf(*call), "Failed to send: Broken pipe");
  EXPECT_EQ(control_->reset_calls(), 1);

  MakeAliveHandle();
  auto closing = Call(2);
  handle_->SendRequest(closing->request);
  // The close stays pending, so the failed send is reported while the handle is in WAIT_FOR_CLOSE.
  control_->set_complete_closes_inline(false);
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  const int64_t dropped = MetricValue("/rpc_client/dropped_connections");
  control_->CompleteSend(TransportInterface::CONNECTION_CLOSED, "Connection closed");
  // The request was still waiting for its send to end, so it gets the error of the send and not
  // the text given to Close. The failure is counted as a dropped connection instead of causing a
  // reset.
  EXPECT_EQ(ErrorOf(*closing), "Closed during send");
  EXPECT_EQ(MetricValue("/rpc_client/dropped_connections"), dropped + 1);
  EXPECT_EQ(control_->reset_calls(), 0);
  control_->CompleteClose();
  // The end of the close finds the request already failed and must not complete it again.
  EXPECT_EQ(closing->callback.completions(), 1);
}

TEST_F(ConnectionHandleTest, CallbacksAfterTheHandleIsGoneDoNothing) {
  MakeAliveHandle();
  auto call = Call(1);
  handle_->SendRequest(call->request);  // its send completion is still owed
  ASSERT_GT(handle_->async_operations_in_progress(), 0);
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  std::shared_ptr<FakeTransportControl> control = control_;
  handle_.reset();  // does not wait for the owed completion
  EXPECT_TRUE(control->transport_destroyed());
  EXPECT_EQ(ErrorOf(*call), "Shutdown");
  // The completion that the handle had passed to the transport runs now that both are gone. It has
  // to notice this without touching them, and the call, already failed by Close, must not be
  // completed twice.
  control->CompleteSend(TransportInterface::CONNECTION_CLOSED, "Connection closed");
  EXPECT_EQ(call->callback.completions(), 1);
}

TEST_F(ConnectionHandleTest, LastReferenceMayDropInsideTheCloseCompletion) {
  MakeAliveHandle();
  // A weak pointer does not keep the handle alive, so it can show below that nothing else does
  // once the close completion has returned.
  std::weak_ptr<ConnectionHandle> weak = handle_;
  on_closed_ = [this] { handle_.reset(); };  // the owner lets go as soon as it is told
  control_->set_complete_closes_inline(false);
  handle_->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  std::shared_ptr<FakeTransportControl> control = control_;
  control->CompleteClose();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(control->transport_destroyed());
  EXPECT_EQ(close_callbacks_, 1);
}


// ---- Over the socket transport, against the stand-in RPC server ----

// Keeps the schedules of the reconnect timers and lets the test wait for them and fire them
// on its own thread; other timers are dropped.
class ReconnectTimers : public TimerExecutor {
 public:
  void Start() override {}
  void Stop() override {}
  void ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                 int64_t delay_ms) override {
    ScheduleWithJitter(timer, delay_ms, 50);
  }
  void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms,
                          int64_t /*jitter_ms*/) override {
    // The other two schedule methods end up here, so this one test keeps out every timer that is
    // not a reconnect.
    if (timer->GetName() != "ConnectionHandle::Connect") return;
    MutexLock lock(&mutex_);
    schedules_.push_back({timer, delay_ms});
    changed_.NotifyAll();
  }
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) override {
    ScheduleWithJitter(timer, call_after_ms, 0);
  }
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() override { return {}; }

  // Waits for the next schedule and returns its delay; -1 when none came within 10 s.
  int64_t WaitForSchedule() {
    MutexLock lock(&mutex_);
    // Up to 100 waits of 100 ms make the 10 s. The schedule stays in the queue: asking again
    // returns the same delay until FireOldest removes it.
    for (int i = 0; i < 100 && schedules_.empty(); ++i) changed_.WaitForMilliseconds(&lock, 100);
    return schedules_.empty() ? -1 : schedules_.front().second;
  }
  // Fires the oldest schedule on the calling thread.
  void FireOldest() {
    // The timer is taken out under the lock but fired after it is released, because a reconnect
    // may schedule the next timer, which locks the same mutex.
    std::shared_ptr<RegisteredTimer> timer;
    {
      MutexLock lock(&mutex_);
      ASSERT_FALSE(schedules_.empty());
      timer = schedules_.front().first;
      schedules_.pop_front();
    }
    // Arms the timer anew without a delay and passes the generation of that arming to Fire.
    const TimerSchedule schedule = timer->ScheduleLocked(0);
    timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
  }

 private:
  Mutex mutex_;
  ConditionVariable changed_;
  std::deque<std::pair<std::shared_ptr<RegisteredTimer>, int64_t>> schedules_;  // mutex_
};

class ConnectionHandleOverSocketTest : public ::testing::Test {
 protected:
  ConnectionHandleOverSocketTest()
      : default_timer_(&timers_),
        // One I/O thread: a handle that pinned it would stop every later operation.
        service_(std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1)),
        monitor_(std::make_shared<EndpointMonitor>(service_, /*refresh_period_ms=*/3'600'000,
                                                   /*ping_timeout_ms=*/15'000)) {
    // Frozen: each reconnect delay is then exactly the back-off.
    FakeClock::Install();
    FakeClock::SetMillis(Clock::Get()->GetSteadyCoarseMillis());
  }

  ~ConnectionHandleOverSocketTest() override {
    if (handle_ != nullptr) {
      // The close finishes on the I/O thread, and its callback sets a promise in this fixture. The
      // wait keeps the fixture alive until that has happened.
      handle_->Close(pbrpc::NETWORK_ERROR, "test over");
      EXPECT_EQ(closed_future_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      handle_.reset();
    }
    FakeClock::Shutdown();
  }

  // Port 0 lets the system choose a free port. A test that restarts the server passes the old
  // port, so that the handle's target still fits.
  void StartServer(uint16_t port = 0) {
    standin::RpcServerOptions options;
    options.port = port;
    server_ = std::make_unique<standin::RpcServer>(options);
    server_->SetDefaultHandler(standin::RpcServer::EchoHandler());
  }

  TargetDescriptor Target() const {
    return TargetDescriptor("127.0.0.1", server_->port(), "osd1", false, false);
  }

  void MakeHandle(int connect_timeout_s = 10) {
    // The factory is a local and may go while the handle stays in use. The connection begins to
    // connect without a call from here, so a server's accept policy has to be set before this
    // function runs.
    ConnectionHandleFactory factory(service_, monitor_, nullptr, connect_timeout_s,
                                    /*tls_enabled=*/false, /*backend_preference=*/0);
    std::shared_ptr<TargetConnection> connection =
        factory.CreateConnection(Target(), [this] { closed_.set_value(); });
    // The factory returns the interface type, while the tests need the state and the methods of
    // the concrete handle; another type would give null and stop at the check below.
    handle_ = std::dynamic_pointer_cast<ConnectionHandle>(connection);
    ASSERT_NE(handle_, nullptr);
  }

  // Sends one call and waits for its outcome.
  std::unique_ptr<TestCall> RoundTrip(uint32_t call_id) {
    auto call = std::make_unique<TestCall>(Target(), call_id, "hello " + std::to_string(call_id));
    handle_->SendRequest(call->request);
    // Waiting here keeps the call alive until its answer has been recorded, even if the caller
    // drops the returned pointer at once.
    EXPECT_TRUE(call->callback.WaitForCompletion());
    return call;
  }

  ScopedGlobalBufferPool pool_;
  ReconnectTimers timers_;
  ScopedDefaultTimer default_timer_;
  std::shared_ptr<AsioService> service_;
  std::shared_ptr<EndpointMonitor> monitor_;
  std::unique_ptr<standin::RpcServer> server_;
  std::promise<void> closed_;  // set by the close callback
  // Taken from the promise above it, so it must stay declared after closed_.
  std::future<void> closed_future_ = closed_.get_future();
  std::shared_ptr<ConnectionHandle> handle_;
};

TEST_F(ConnectionHandleOverSocketTest, RequestAndResponse) {
  StartServer();
  MakeHandle();
  auto call = RoundTrip(1);
  ASSERT_TRUE(call->callback.outcome().finished) << ErrorOf(*call);
  EXPECT_EQ(testing::UsernameOf(call->callback.outcome().message), "hello 1");
  ASSERT_EQ(server_->connections().size(), 1u);
  EXPECT_TRUE(server_->connections()[0].keep_alive_requested);
  EXPECT_EQ(handle_->state(), ConnectionHandle::ALIVE);
}

TEST_F(ConnectionHandleOverSocketTest, RefusingPortIsRetriedAfterTheBackOff) {
  StartServer();
  server_->SetAcceptPolicy(standin::RpcServer::AcceptPolicy::kRefuse);
  MakeHandle(/*connect_timeout_s=*/2);
  // The connect timeout of 2 s given above also caps the back-off: the delays are one second, then
  // two, and stay at two instead of rising to four.
  for (int64_t delay_ms : {1000, 2000, 2000}) {
    ASSERT_EQ(timers_.WaitForSchedule(), delay_ms);
    timers_.FireOldest();
  }
  ASSERT_EQ(timers_.WaitForSchedule(), 2000);
  // The server accepts again before the timer is fired, so that the very next attempt gets
  // through.
  server_->SetAcceptPolicy(standin::RpcServer::AcceptPolicy::kAccept);
  timers_.FireOldest();
  auto call = RoundTrip(1);
  EXPECT_TRUE(call->callback.outcome().finished) << ErrorOf(*call);
}

TEST_F(ConnectionHandleOverSocketTest, ReconnectsToARestartedServer) {
  StartServer();
  MakeHandle();
  ASSERT_TRUE(RoundTrip(1)->callback.outcome().finished);
  // Read while the server still exists; the next line destroys it.
  const uint16_t port = server_->port();
  server_.reset();
  // On the frozen clock the connection breaks at the same instant its connect began, so the whole
  // first back-off of one second is still to be waited.
  ASSERT_EQ(timers_.WaitForSchedule(), 1000);
  StartServer(port);
  timers_.FireOldest();
  auto call = RoundTrip(2);
  EXPECT_TRUE(call->callback.outcome().finished) << ErrorOf(*call);
}

// Runs the test's step before it records the final response, on the thread that delivers it.
class FinishHook : public testing::RecordingRequestCallback {
 public:
  explicit FinishHook(std::function<void()> step) : step_(std::move(step)) {}
  void Finish(BufferView* header, BufferView* message, BufferView* data,
              bool inline_completion) override {
    // The step comes before the recording, so once WaitForCompletion returns, the step has
    // finished too.
    step_();
    RecordingRequestCallback::Finish(header, message, data, inline_completion);
  }

 private:
  const std::function<void()> step_;
};

TEST_F(ConnectionHandleOverSocketTest, LastReferenceMayDropOnTheIoThread) {
  StartServer();
  MakeHandle();
  ASSERT_TRUE(RoundTrip(1)->callback.outcome().finished);
  // The owner closes and lets go inside a response callback, on the service's only I/O
  // thread; the handle and its transport are destroyed there once the delivery returns.
  FinishHook hook([this] {
    std::shared_ptr<ConnectionHandle> handle = std::move(handle_);
    handle->Close(pbrpc::NETWORK_ERROR, "Shutdown");
  });
  // Only the encoded buffers of this call are used. The request below carries them with the hook
  // as its callback.
  TestCall frame(Target(), 2, "last");
  auto call = std::make_shared<ClientRequest>(Target(), 2, 0, false,
                                              frame.request->send_buffers(), 30'000, &hook,
                                              nullptr);
  // The send goes through a copy, because the hook may empty handle_ on the I/O thread while
  // SendRequest is still running here. The copy is given up right after the send, so that this
  // thread does not keep the handle alive.
  std::shared_ptr<ConnectionHandle> handle = handle_;
  handle->SendRequest(call);
  handle.reset();
  ASSERT_TRUE(hook.WaitForCompletion());
  EXPECT_EQ(closed_future_.wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The I/O thread is free: a new handle on the same service still gets its answer.
  closed_ = std::promise<void>();
  // A promise can be set only once and the first handle has used it, so the second needs a new
  // pair. The wait above makes sure that the old callback is through before the promise is
  // replaced.
  closed_future_ = closed_.get_future();
  MakeHandle();
  auto after = RoundTrip(3);
  EXPECT_TRUE(after->callback.outcome().finished) << ErrorOf(*after);
}

}  // namespace connection_handle_test
}  // namespace kelvane::rpc
