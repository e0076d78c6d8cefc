// The queue-pair client against a stand-in server's RDMA face over the loopback provider: one
// connection per key, made once under concurrent first requests, failing requests when no
// connection can be made, closing idle connections, the periodic checks and their end at Stop,
// and the handshake's failures.
#include "rdma/queue_pair_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/client_request.h"
#include "net/client_request_data.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "base/range.h"
#include "base/sanitizers.h"
#include "net/connection_handle.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/ib_verbs.h"
#include "rdma/loopback_rdma.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_client_stack.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_request_callback.h"
#include "testing/timer_test_support.h"
#include "threads/registered_timer.h"
#include "time/clock.h"

namespace kelvane::rdma::queue_pair_client_test {
namespace {

using namespace std::chrono_literals;
using standin::ReceivedRequest;
using standin::RpcServer;
using standin::ScriptedReply;
using testing::MetricValue;
using testing::TestCall;

constexpr RpcConnectionTimeouts kTimeouts{5, 600};
// A bound for failing runs only: waits end as soon as their condition holds.
constexpr auto kWait = 30s;
// The thread sanitizer, which watches every byte these calls copy, runs a tenth of them.
#if defined(KELVANE_THREAD_SANITIZER)
constexpr int kCallsPerSize = 100;
#else
// The ordering test uses three sizes in two passes, so this makes 3000 calls a pass and 6000 in
// all.
constexpr int kCallsPerSize = 1000;
#endif

// `size` bytes that differ for every seed and at every position (the seed is stamped over
// the start of a pattern made once per size).
std::string Pattern(size_t size, uint32_t seed) {
  static std::mutex mutex;
  static std::map<size_t, std::string> bases;
  std::string bytes;
  {
    // The base is made and copied under the lock, so no thread sees one half filled. The stamp
    // below touches only the caller's own string and needs no lock.
    std::lock_guard lock(mutex);
    std::string& base = bases[size];
    if (base.size() != size) {
      // The product alone repeats every 256 bytes; the added block number shifts each block by
      // one. Byte 0 is 0, while byte 256 is 3328 + 1, cut to 1. The pattern repeats only after
      // 65536 bytes, so a piece of a large message put in the wrong place is likely to show.
      base.resize(size);
      for (size_t i = 0; i < size; ++i) base[i] = static_cast<char>(i * 13 + (i >> 8));
    }
    bytes = base;
  }
  // Low byte first: seed 100000 (0x186A0) gives A0 86 01 00. A size below four takes only the low
  // bytes, and size zero stays empty.
  for (size_t i = 0; i < std::min<size_t>(size, sizeof(seed)); ++i) {
    bytes[i] = static_cast<char>(seed >> (8 * i));
  }
  return bytes;
}

// Waits, checking every millisecond, until `done` holds; false after the bound.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = kWait) {
  // Real time, so the bound also holds while a test has the timers on a fake clock.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the deadline, so one that holds already succeeds under any
  // bound. It runs once per round and may do work itself: some callers run the periodic checks in
  // it.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Only the target is set. The other key fields keep their defaults, which is what lets a lookup
// find the connection that a plain TestCall made.
rpc::ConnectionKey KeyOf(const rpc::TargetDescriptor& target) {
  rpc::ConnectionKey key;
  key.target_descriptor_ = target;
  return key;
}

class QueuePairClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_unique<LoopbackRdmaPool>();
    server_ = std::make_unique<RpcServer>();
    server_->SetDefaultHandler(RpcServer::EchoHandler());
    ASSERT_NE(server_->rdma(), nullptr);
    // The factory carries the handshakes (over TCP); its own RDMA client is not used.
    factory_.reset(CreateStandaloneRpcChannelFactory(kTimeouts, {}, nullptr));
    factory_->Start();
    stack_ = std::make_unique<QueuePairClientStack>(factory_.get(), 2);
  }

  void TearDown() override {
    // The stack goes first: its client holds a plain pointer to the factory, and its queues live
    // on the pool's devices, which therefore go last.
    stack_.reset();
    factory_->Stop();
    factory_.reset();
    server_.reset();
    pool_.reset();
  }

  QueuePairClient* client() { return stack_->client(); }
  // Each name gives a key of its own on the same server, which is how a test gets a second
  // connection.
  rpc::TargetDescriptor Target(const std::string& name = "osd") {
    return RdmaDescriptor(server_->port(), name);
  }

  std::unique_ptr<LoopbackRdmaPool> pool_;
  std::unique_ptr<RpcServer> server_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<QueuePairClientStack> stack_;
};

TEST_F(QueuePairClientTest, TwoFirstRequestsForOneKeyMakeOneConnection) {
  TestCall first(Target(), 1, "first");
  TestCall second(Target(), 2, "second");
  // Holds both threads until the other is ready, so that the two first requests overlap and race
  // for the missing connection.
  std::latch start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    client()->SendRequest(first.request);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    client()->SendRequest(second.request);
  });
  a.join();
  b.join();
  ASSERT_TRUE(first.callback.WaitForCompletion(kWait));
  ASSERT_TRUE(second.callback.WaitForCompletion(kWait));
  EXPECT_TRUE(first.callback.outcome().finished) << first.callback.outcome().error.DebugString();
  EXPECT_TRUE(second.callback.outcome().finished);
  EXPECT_EQ(client()->connection_count(), 1);
  EXPECT_EQ(stack_->QueuePairs().size(), 1u);
  // Not one user per request: the counts in these tests fit one for the running client plus one
  // per live connection. A client whose only queue pair could not be made has 1, and a stopped one
  // has 0.
  EXPECT_EQ(client()->num_users(), 2);
  // The server's view rules out a second connection that was made and then dropped by the losing
  // thread.
  EXPECT_EQ(server_->counters().rdma_connections, 1u);
  EXPECT_EQ(server_->counters().rdma_requests, 2u);
}

TEST_F(QueuePairClientTest, StopWithoutConnectionsReturnsAtOnceAndRefusesLaterRequests) {
  client()->Start();
  // Stopped through the stack, which remembers it; after a direct call on the client the stack's
  // destructor would stop it a second time.
  stack_->Stop();
  EXPECT_EQ(client()->num_users(), 0);
  testing::LogCapture log;
  TestCall late(Target(), 3, "late");
  client()->SendRequest(late.request);
  ASSERT_TRUE(late.callback.WaitForCompletion(kWait));
  const testing::RecordingRequestCallback::Outcome outcome = late.callback.outcome();
  EXPECT_FALSE(outcome.finished);
  // The failure is made up on the client's side; the request never gets an answer from the server.
  EXPECT_FALSE(outcome.from_server);
  EXPECT_EQ(outcome.error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(outcome.error.error_message(), "Could not connect to " + Target().ToString());
  EXPECT_EQ(log.Count("not creating connection on client that is currently closing"), 1);
  EXPECT_EQ(client()->num_users(), 0);
  // A stopped client keeps nothing, or its destruction would refuse.
  EXPECT_EQ(client()->connection_count(), 0);
}

TEST_F(QueuePairClientTest, ACheckThatRunsAtStopDoesNotArmTheTimerAgain) {
  client()->Start();
  EXPECT_TRUE(client()->periodic_timer()->GetSchedule().IsScheduled());
  stack_->Stop();
  EXPECT_FALSE(client()->periodic_timer()->GetSchedule().IsScheduled());
  // What a check already running when Stop cancelled the timer does at its end.
  client()->RunPeriodicChecks();
  EXPECT_FALSE(client()->periodic_timer()->GetSchedule().IsScheduled());
}

TEST_F(QueuePairClientTest, TheFirstCheckIsDueAboutASecondAfterStartAndEachNextOneASecondAfter) {
  // Read before the fake clock is put in, so that faked time starts at the present and does not
  // jump.
  const int64_t start = Clock::Get()->GetSteadyCoarseMillis();
  testing::ScopedTimerFakeClock clock(start);
  client()->Start();
  const int64_t first = client()->periodic_timer()->GetNextDueMs();
  // The first delay may be off by 25 ms either way from a full second, so only a range is checked.
  EXPECT_GE(first, start + 975);
  EXPECT_LE(first, start + 1025);
  testing::ScopedTimerFakeClock::SetMillis(start + 5000);
  client()->RunPeriodicChecks();
  // The next check counts from the time this one ran, not from when it was due: a check run at
  // 5000 gives 6000, and the missed seconds are not made up.
  EXPECT_EQ(client()->periodic_timer()->GetNextDueMs(), start + 6000);
  stack_->Stop();
}

TEST_F(QueuePairClientTest, AQueuePairThatCannotBeMadeFailsTheRequestAndLeavesNoUser) {
  // The verbs table is shared by the whole process, so the real function is kept and put back.
  auto* const create_qp = IbVerbs::Get()->ibv_create_qp;
  IbVerbs::Get()->ibv_create_qp = [](ibv_pd*, ibv_qp_init_attr*) -> ibv_qp* {
    // Fails the way verbs do, with a null result and the reason in errno.
    errno = ENOMEM;
    return nullptr;
  };
  testing::LogCapture log;
  TestCall refused(Target(), 1, "refused");
  client()->SendRequest(refused.request);
  // Put back before the wait, so the test relies on SendRequest trying to make the queue pair
  // before it returns. The later request needs the real function.
  IbVerbs::Get()->ibv_create_qp = create_qp;
  ASSERT_TRUE(refused.callback.WaitForCompletion(kWait));
  EXPECT_FALSE(refused.callback.outcome().finished);
  EXPECT_EQ(refused.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(refused.callback.outcome().error.error_message(),
            "Could not connect to " + Target().ToString());
  EXPECT_EQ(log.Count("Could not create Queue Pair"), 1);
  EXPECT_EQ(client()->num_users(), 1);
  EXPECT_TRUE(stack_->QueuePairs().empty());
  // The empty entry goes with the next check; the next request makes the connection.
  EXPECT_EQ(client()->connection_count(), 1);
  client()->RunPeriodicChecks();
  EXPECT_EQ(client()->connection_count(), 0);
  TestCall next(Target(), 2, "next");
  client()->SendRequest(next.request);
  ASSERT_TRUE(next.callback.WaitForCompletion(kWait));
  EXPECT_TRUE(next.callback.outcome().finished);
  EXPECT_EQ(client()->num_users(), 2);
}

TEST_F(QueuePairClientTest, AConnectionIdleFor600SecondsClosesUnlessItsHandleIsHeld) {
  TestCall idle(Target("idle"), 1, "idle");
  TestCall held(Target("held"), 2, "held");
  client()->SendRequest(idle.request);
  client()->SendRequest(held.request);
  ASSERT_TRUE(idle.callback.WaitForCompletion(kWait));
  ASSERT_TRUE(held.callback.WaitForCompletion(kWait));
  ASSERT_EQ(stack_->QueuePairs().size(), 2u);
  // Holding this reference is all that sets the second connection apart; both have been idle
  // equally long.
  std::shared_ptr<rpc::ConnectionHandle> holder =
      client()->GetConnectionForTesting(KeyOf(Target("held")));
  ASSERT_NE(holder, nullptr);

  const int64_t start = Clock::Get()->GetSteadyCoarseMillis();
  testing::ScopedTimerFakeClock clock(start);
  // One second short of the limit both connections stay. At 601 seconds both are over it, and only
  // the held one survives.
  testing::ScopedTimerFakeClock::SetMillis(start + 599'000);
  client()->RunPeriodicChecks();
  EXPECT_EQ(client()->connection_count(), 2);
  testing::ScopedTimerFakeClock::SetMillis(start + 601'000);
  // Out of the map at the first check that finds it unheld (the thread that completed its call
  // may still hold it for a moment); out of the repository at the first check after its close.
  EXPECT_TRUE(WaitFor([&] {
    client()->RunPeriodicChecks();
    return client()->connection_count() == 1;
  }));
  EXPECT_EQ(client()->GetConnectionForTesting(KeyOf(Target("idle"))), nullptr);
  EXPECT_TRUE(WaitFor([&] {
    client()->RunPeriodicChecks();
    return stack_->QueuePairs().size() == 1;
  }));
  EXPECT_EQ(client()->num_users(), 2);
  EXPECT_EQ(holder->state(), rpc::ConnectionHandle::ALIVE);
  holder.reset();
}

TEST_F(QueuePairClientTest, AResetDuringTheHandshakeSupersedesItsAnswer) {
  // Only the first handshake is held up. The exchange hands out true once, so the reconnect passes
  // straight through to the real answer.
  std::atomic<bool> first{true};
  std::latch arrived(1);
  std::latch release(1);
  standin::RdmaFace* face = server_->rdma();
  // Call (2, 1) is the connect handshake. The handler stands in front of the RDMA face and passes
  // the request on, so the answer is a real one that merely comes late.
  server_->SetHandler(2, 1, [&, face](const ReceivedRequest& request) {
    if (first.exchange(false)) {
      arrived.count_down();
      release.wait();
    }
    return face->Connect(request);
  });
  // Read beforehand so that the test checks the increase and does not depend on what earlier tests
  // counted.
  const int64_t established = MetricValue("/rpc_client/rdma/connection_established");
  TestCall call(Target(), 1, "during the handshake");
  client()->SendRequest(call.request);
  // From here the server has the handshake and the client has no answer, so the reset is sure to
  // fall in between.
  arrived.wait();
  std::shared_ptr<rpc::ConnectionHandle> handle = client()->GetConnectionForTesting(KeyOf(Target()));
  ASSERT_NE(handle, nullptr);
  testing::LogCapture log;
  handle->ResetGeneration(pbrpc::NETWORK_ERROR, "reset under test");
  // The call fails with the reset's own text while the server still holds the handshake; it does
  // not wait for the answer.
  ASSERT_TRUE(call.callback.WaitForCompletion(kWait));
  EXPECT_EQ(call.callback.outcome().error.error_message(), "reset under test");
  release.count_down();
  const uint32_t qp_num = stack_->QueuePairs().at(0)->qp_num();
  EXPECT_TRUE(WaitFor([&] {
    return log.Count("qp=" + std::to_string(qp_num) +
                     ": Client-side connect was superseded by another reset while connecting") ==
           1;
  }));
  EXPECT_TRUE(WaitFor(
      [&] { return log.Count("ConnectionHandle connect stopped because of Reset during connect"); }));
  // The reconnect after the back-off gets through; only it counts as established.
  EXPECT_TRUE(WaitFor([&] { return handle->state() == rpc::ConnectionHandle::ALIVE; }));
  EXPECT_EQ(MetricValue("/rpc_client/rdma/connection_established"), established + 1);
  handle.reset();
  // A further call to the same key shows that the reconnected queue pair carries requests and does
  // not merely report ALIVE.
  TestCall after(Target(), 2, "after");
  client()->SendRequest(after.request);
  ASSERT_TRUE(after.callback.WaitForCompletion(kWait));
  EXPECT_TRUE(after.callback.outcome().finished);
}

TEST_F(QueuePairClientTest, AHandshakeAnsweredWithAnErrorFailsTheRequestWithTheServersText) {
  server_->SetHandler(2, 1,
                      RpcServer::FixedHandler(ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR,
                                                                   "no queue pair for you")));
  const int64_t established = MetricValue("/rpc_client/rdma/connection_established");
  testing::LogCapture log;
  TestCall call(Target(), 1, "refused");
  client()->SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion(kWait));
  const std::string text = call.callback.outcome().error.error_message();
  // The server's INTERNAL_SERVER_ERROR reaches the caller as a network error; only the server's
  // text is kept.
  EXPECT_EQ(call.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  const std::string tail = " failed, trying to reconnect: no queue pair for you";
  // Has to precede the subtraction, which is unsigned: with a shorter text it would wrap around
  // and substr would throw.
  ASSERT_GE(text.size(), tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  const uint32_t qp_num = stack_->QueuePairs().at(0)->qp_num();
  EXPECT_EQ(log.Count("qp=" + std::to_string(qp_num) + ": Server-side connect failed: "), 1);
  EXPECT_EQ(MetricValue("/rpc_client/rdma/connection_established"), established);
}

TEST_F(QueuePairClientTest, AServerThatStopsAnsweringIsResetAfterTheKeepAliveTimeout) {
  // With keep-alives off and the call left unanswered, the client hears nothing more from the
  // server once it is connected.
  server_->SetKeepAlivePeriod(0ms);
  server_->SetHandler(TestCall::kInterfaceId, TestCall::kProcId,
                      RpcServer::FixedHandler(ScriptedReply::Silence()));
  TestCall call(Target(), 1, "unanswered");
  client()->SendRequest(call.request);
  // The request has to be at the server before time is faked, so that the connection is up and the
  // silence is what runs out, not the handshake.
  ASSERT_TRUE(server_->WaitUntil(
      [](const standin::RpcServerCounters& counters) { return counters.rdma_requests == 1; },
      kWait));
  const int64_t start = Clock::Get()->GetSteadyCoarseMillis();
  testing::ScopedTimerFakeClock clock(start);
  // The timeout lies between the two steps: a check after 14 seconds leaves the call pending, and
  // one after 16 seconds fails it.
  testing::ScopedTimerFakeClock::SetMillis(start + 14'000);
  client()->RunPeriodicChecks();
  EXPECT_EQ(call.callback.completions(), 0);
  testing::ScopedTimerFakeClock::SetMillis(start + 16'000);
  client()->RunPeriodicChecks();
  ASSERT_TRUE(call.callback.WaitForCompletion(kWait));
  EXPECT_EQ(call.callback.outcome().error.error_message(),
            "Connection timed out, no responses or keep-alives");
}

TEST_F(QueuePairClientTest, StopDuringAHandshakeLeavesItsAnswerNobodyToReachButHarmless) {
  std::latch arrived(1);
  std::latch release(1);
  standin::RdmaFace* face = server_->rdma();
  server_->SetHandler(2, 1, [&, face](const ReceivedRequest& request) {
    arrived.count_down();
    release.wait();
    return face->Connect(request);
  });
  TestCall call(Target(), 1, "stopped");
  client()->SendRequest(call.request);
  arrived.wait();
  // Stop must not wait for the handshake: the server lets go of it only further down, so a Stop
  // that waited would hang here.
  stack_->Stop();
  ASSERT_TRUE(call.callback.WaitForCompletion(kWait));
  EXPECT_EQ(call.callback.outcome().error.error_message(), "QueuePairClient was stopped");
  EXPECT_TRUE(stack_->QueuePairs().empty());
  // Starts before the answer is let go, so whatever the client logs about it would be caught.
  testing::LogCapture log;
  release.count_down();
  // The answer arrives for a connection that is gone; it reaches nobody.
  ASSERT_TRUE(server_->WaitUntil(
      [](const standin::RpcServerCounters& counters) { return counters.frames_sent >= 1; },
      kWait));
  EXPECT_EQ(log.Count("Client-side connect"), 0);
}

// One request of the test's own, in order (FIFO) or not, with a data part.
struct OrderedCall {
  // Builds the request completely, ready to send. It keeps a pointer to this object's callback, so
  // the object must stay where it is until the call completes; the test therefore holds each one
  // by unique_ptr.
  OrderedCall(const rpc::TargetDescriptor& target, uint32_t call_id, const std::string& data,
              bool fifo)
      : expected(data) {
    message.set_username("ordered");
    BufferView view = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(
        static_cast<int64_t>(data.size()));
    view.CopyIn(Range(0, static_cast<int64_t>(data.size())), data.data());
    request_data = std::make_unique<rpc::ClientRequestData>(
        TestCall::kInterfaceId, TestCall::kProcId, call_id, call_id, nullptr, &message,
        std::vector<BufferView>{view}, 0, false, 0);
    request_data->SetRpcTarget(target.rpc_target());
    // Order matters: the target is set before serialization, and the request below takes the
    // buffers that serialization leaves.
    request_data->SerializeToInternalBuffer();
    request = std::make_shared<rpc::ClientRequest>(target, call_id, 0, fifo,
                                                   request_data->GetSendBuffers(), 30'000,
                                                   &callback, nullptr);
  }

  const std::string expected;
  pbrpc::UserCredentials message;
  std::unique_ptr<rpc::ClientRequestData> request_data;
  testing::RecordingRequestCallback callback;
  // Declared last so that this reference is dropped first, before the callback and the request
  // data it was built on.
  std::shared_ptr<rpc::ClientRequest> request;
};

TEST_F(QueuePairClientTest, AThousandCallsOfEachSizeInOrderAndNotComeBackEqual) {
  // A server that keeps no data: it records only which call arrived on which queue pair.
  standin::RpcServerOptions options;
  // A pass sends 1000 times 64 + 8192 + 1048576 bytes, about a gigabyte, which recording would
  // keep in memory.
  options.record = false;
  RpcServer server(options);
  std::mutex arrivals_mutex;
  std::map<uint32_t, std::vector<uint32_t>> arrivals;  // guarded by arrivals_mutex
  server.SetHandler(TestCall::kInterfaceId, TestCall::kProcId, [&](const ReceivedRequest& request) {
    {
      std::lock_guard lock(arrivals_mutex);
      arrivals[request.queue_pair].push_back(request.call_id);
    }
    // Sends the data straight back, so the client can compare the answer with what it sent.
    return ScriptedReply::Answer(request.message, request.data);
  });
  const size_t kSizes[] = {64, 8 * 1024, 1 << 20};
  constexpr int kPerSize = kCallsPerSize;
  // At most 24 calls are under way, eight of each size, which bounds the buffers in use to a
  // little over 8 MiB of request data. The minimum below cuts the last window short when the total
  // is no multiple of 24, as with 300 calls.
  constexpr int kWindow = 24;
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo);
    const rpc::TargetDescriptor target = RdmaDescriptor(server.port(), "ordered");
    // The passes use separate id ranges, 1 to 3000 and 100000 to 102999, so an id alone tells
    // which pass a call belongs to.
    uint32_t call_id = fifo ? 100'000 : 1;
    int wrong = 0;
    for (int sent = 0; sent < kPerSize * 3; sent += kWindow) {
      std::vector<std::unique_ptr<OrderedCall>> window;
      for (int i = sent; i < std::min(sent + kWindow, kPerSize * 3); ++i) {
        // Sizes interleaved, so that short messages overtake multi-part ones unless ordered.
        const uint32_t id = call_id++;
        // The call id is the seed, so two answers of the same size swapped between calls differ in
        // their first bytes and count as wrong.
        window.push_back(
            std::make_unique<OrderedCall>(target, id, Pattern(kSizes[i % 3], id), fifo));
        client()->SendRequest(window.back()->request);
      }
      // The whole window is waited for before its calls are destroyed and the next one starts.
      for (const auto& call : window) {
        ASSERT_TRUE(call->callback.WaitForCompletion(kWait));
        const testing::RecordingRequestCallback::Outcome outcome = call->callback.outcome();
        if (!outcome.finished || outcome.data != call->expected) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
  // Two keys, two queue pairs; the ordered one saw its calls in the order they were sent.
  std::lock_guard lock(arrivals_mutex);
  // Both passes name the same target, so it is the ordering flag that splits them into two
  // connections.
  ASSERT_EQ(arrivals.size(), 2u);
  for (const auto& [queue_pair, call_ids] : arrivals) {
    // Every call came back, so a count equal to the number sent means that none arrived twice.
    EXPECT_EQ(call_ids.size(), static_cast<size_t>(kPerSize * 3));
    // Picks out the ordered pass by its id range. The other queue pair promises no order, so its
    // arrivals are not checked for one.
    if (call_ids.front() >= 100'000) {
      EXPECT_TRUE(std::is_sorted(call_ids.begin(), call_ids.end()));
    }
  }
}

}  // namespace
}  // namespace kelvane::rdma::queue_pair_client_test
