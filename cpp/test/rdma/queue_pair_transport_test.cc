// The queue-pair transport on its own, over a client queue pair of the loopback provider: its
// texts, the handshake with a stand-in server's RDMA face (psn, request fields, the attempt
// hook), batches of sends, and reset and close.
#include "rdma/queue_pair_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/client_request.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/completion_handler.h"
#include "rdma/loopback_rdma.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_client.h"
#include "rdma/queue_pair_client_stack.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/recording_request_callback.h"

namespace kelvane::rdma::queue_pair_transport_test {
namespace {

using namespace std::chrono_literals;
using standin::ReceivedRequest;
using standin::RpcServer;
using testing::TestCall;
using TransportError = rpc::TransportInterface::TransportError;

constexpr RpcConnectionTimeouts kTimeouts{5, 600};
// Upper bound for one wait. WaitUntil returns as soon as its condition holds, so a run spends the
// full 30 seconds only when a report fails to come.
constexpr auto kWait = 30s;

// priority_ keeps its default here; a test that needs another value sets it on the returned key
// before MakeTransport.
rpc::ConnectionKey Key(const std::string& address, uint16_t port, const std::string& target) {
  rpc::ConnectionKey key;
  key.target_descriptor_ = rpc::TargetDescriptor(address, port, target, false, true);
  return key;
}

// What the transport reported, for waiting on it.
struct Reports {
  // Guards connects, sends and responses. Callbacks take it to record a report and then notify
  // while still holding it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<TransportError, std::string>> connects;
  std::vector<std::pair<std::vector<uint32_t>, TransportError>> sends;
  int responses = 0;

  // Answers the condition's last value, so false means the time ran out. The condition runs with
  // the mutex held: it may read the fields above, but it must not lock the mutex again, since
  // std::mutex is not recursive. It is also tested before the first sleep, so a report that came
  // earlier is not lost.
  template <typename F>
  bool WaitUntil(F done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return done(); });
  }
};

// Gives each test a running echo server, a client stack and one client queue pair that is not yet
// connected. The transport is left to the test, because its key differs from test to test.
class QueuePairTransportTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the stack needs the started factory, and the queue pair
  // needs the stack's completion queue.
  void SetUp() override {
    pool_ = std::make_unique<LoopbackRdmaPool>();
    server_ = std::make_unique<RpcServer>();
    server_->SetDefaultHandler(RpcServer::EchoHandler());
    factory_.reset(CreateStandaloneRpcChannelFactory(kTimeouts, {}, nullptr));
    factory_->Start();
    stack_ = std::make_unique<QueuePairClientStack>(factory_.get(), 1);
    // The queue pair reports its completions to the stack's completion queue, so the stack has to
    // outlive it.
    queue_pair_ = QueuePair::CreateClientQueuePair(
        VerbsContexts::Get()->GetContext(VerbsContextId(0)),
        stack_->completion_handler()->GetCompletionQueue(VerbsContextId(0)), "T", false, {});
    ASSERT_NE(queue_pair_, nullptr);
    // Registers the queue pair with the stack; TearDown takes it out again by context id and
    // number.
    stack_->repository()->Add(queue_pair_);
  }

  // Undoes SetUp from the top down. A transport that the test left open is closed first, and the
  // queue pair goes before the stack, because a completion queue cannot be destroyed while a queue
  // pair still uses it.
  void TearDown() override {
    if (transport_ != nullptr && !closed_) Close();
    stack_->repository()->Remove(queue_pair_->GetContextId(), queue_pair_->qp_num());
    transport_.reset();
    queue_pair_.reset();
    stack_.reset();
    factory_->Stop();
    factory_.reset();
    server_.reset();
    pool_.reset();
  }

  // The receive handler only counts responses and captures the fixture, so the transport must be
  // gone before reports_ is; TearDown sees to that.
  void MakeTransport(const rpc::ConnectionKey& key) {
    transport_ = std::make_unique<QueuePairTransport>(stack_->client(), queue_pair_, key);
    transport_->SetReceiveHandler([this](TransportError, const std::string&, const BufferView& header,
                                         const BufferView&, const BufferView&, int64_t, int32_t,
                                         TraceEventList*) {
      if (header.empty()) return;  // a keep-alive
      std::lock_guard lock(reports_.mutex);
      ++reports_.responses;
      reports_.changed.notify_all();
    });
  }

  // Closes the transport and blocks until the close has ended. The counter is raised before the
  // lock is taken and the waiter notified, so a waiter that read 0 under the lock is already
  // asleep when the notification comes and cannot miss it.
  void Close() {
    std::atomic<int> closes{0};
    transport_->AsyncClose([&] {
      closes.fetch_add(1);
      std::lock_guard lock(reports_.mutex);
      reports_.changed.notify_all();
    });
    EXPECT_TRUE(reports_.WaitUntil([&] { return closes.load() == 1; }));
    EXPECT_TRUE(queue_pair_->IsFullyClosed());
    // Keeps TearDown from closing the same transport a second time.
    closed_ = true;
  }

  // Makes a callback that appends to reports_.connects. Outcomes add up over a test, so a second
  // connect is awaited as size 2, not 1.
  rpc::TransportInterface::ConnectCallback RecordConnect() {
    return [this](TransportError error, const std::string& text) {
      std::lock_guard lock(reports_.mutex);
      reports_.connects.emplace_back(error, text);
      reports_.changed.notify_all();
    };
  }

  std::unique_ptr<LoopbackRdmaPool> pool_;
  std::unique_ptr<RpcServer> server_;
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<QueuePairClientStack> stack_;
  std::shared_ptr<QueuePair> queue_pair_;
  std::unique_ptr<QueuePairTransport> transport_;
  bool closed_ = false;
  Reports reports_;
};

TEST_F(QueuePairTransportTest, TheTextsOfAnRdmaConnection) {
  MakeTransport(Key("10.0.0.9", 32000, "T"));
  EXPECT_EQ(transport_->GetName(), "rdma:T@10.0.0.9:32000(P, RDMA)");
  EXPECT_EQ(transport_->GetSocketDescription().value(),
            "qp=" + std::to_string(queue_pair_->qp_num()));
  EXPECT_EQ(transport_->GetEndpointAddress().value(), "10.0.0.9");
  EXPECT_EQ(transport_->GetEndpointPort().value(), 32000);
  // Two refusal texts are kept apart: NA for the local address and the security info, and the
  // longer one for the remote address and both ports.
  EXPECT_EQ(transport_->GetLocalAddress().error(), "NA");
  EXPECT_EQ(transport_->GetSecurityInfo().error(), "NA");
  EXPECT_EQ(transport_->GetRemoteAddress().error(), "Not supported for RDMA");
  EXPECT_EQ(transport_->GetRemotePort().error(), "Not supported for RDMA");
  EXPECT_EQ(transport_->GetLocalPort().error(), "Not supported for RDMA");
  EXPECT_TRUE(transport_->IsRdma());
  EXPECT_TRUE(transport_->SendEmptyRPC().has_value());
}

// Port 0 counts as no endpoint, even though the key does carry an address.
TEST_F(QueuePairTransportTest, AKeyWithoutAPortHasNoEndpoint) {
  MakeTransport(Key("10.0.0.9", 0, "T"));
  EXPECT_FALSE(transport_->GetEndpointAddress().has_value());
}

TEST_F(QueuePairTransportTest, TheHandshakeCarriesAFreshPsnAndTheKeyAndRunsTheHookFirst) {
  rpc::ConnectionKey key = Key("127.0.0.1", server_->port(), "storage_device:4");
  key.priority_ = 1;
  MakeTransport(key);
  std::atomic<int> hooks{0};
  std::mutex seen_mutex;
  std::vector<pbrpc::ConnectQueuePairRequest> seen;  // guarded by seen_mutex
  std::vector<int> hooks_at_arrival;                 // guarded by seen_mutex
  standin::RdmaFace* face = server_->rdma();
  // Takes the place of the server's handshake handler, records what arrived and passes the request
  // on to the RDMA face, so the connection still completes for real.
  server_->SetHandler(2, 1, [&, face](const ReceivedRequest& request) {
    {
      // The inner scope ends the lock before Connect runs, so the handshake itself is not done
      // under seen_mutex.
      std::lock_guard lock(seen_mutex);
      seen.emplace_back().ParseFromString(request.message);
      // Reading the counter on arrival is what proves the order. Read after the connect, it would
      // be 1 even if the hook had run behind the request.
      hooks_at_arrival.push_back(hooks.load());
    }
    return face->Connect(request);
  });
  transport_->AsyncConnect(RecordConnect(), [&] { hooks.fetch_add(1); });
  ASSERT_TRUE(reports_.WaitUntil([&] { return reports_.connects.size() == 1; }));
  EXPECT_EQ(reports_.connects[0].first, rpc::TransportInterface::TRANSPORT_OK);
  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(hooks_at_arrival[0], 1);
  const pbrpc::ConnectQueuePairRequest& request = seen[0];
  EXPECT_EQ(request.address().qpn(), queue_pair_->qp_num());
  EXPECT_EQ(request.address().psn(), queue_pair_->psn());
  // A packet sequence number is 24 bits wide on the wire, so a larger value could not be used by
  // the peer.
  EXPECT_LT(request.address().psn(), 1u << 24);
  EXPECT_EQ(request.rpc_target(), "storage_device:4");
  EXPECT_EQ(request.priority(), 1);
  // Presence is tested apart from the value, because an unset bool field would read as false too.
  EXPECT_TRUE(request.has_is_fifo());
  EXPECT_FALSE(request.is_fifo());
  EXPECT_TRUE(request.qos_settings().has_ib_traffic_class());
  EXPECT_TRUE(request.qos_settings().has_ib_service_level());
  EXPECT_TRUE(request.qos_settings().has_roce_dscp());
  EXPECT_EQ(queue_pair_->GetState(), QueuePair::State::CONNECTED);
}

// Connects first, then sends an empty batch and a batch of eight with the same recorder, so a
// report for either would land in the same list.
TEST_F(QueuePairTransportTest, EachRequestOfABatchReportsItsOwnSendAndAnEmptyBatchNone) {
  MakeTransport(Key("127.0.0.1", server_->port(), "T"));
  transport_->AsyncConnect(RecordConnect(), nullptr);
  ASSERT_TRUE(reports_.WaitUntil([&] { return reports_.connects.size() == 1; }));
  ASSERT_EQ(reports_.connects[0].first, rpc::TransportInterface::TRANSPORT_OK);
  auto record_send = [this](const std::vector<uint32_t>& call_ids, TransportError error,
                            const std::string&, int64_t) {
    std::lock_guard lock(reports_.mutex);
    reports_.sends.emplace_back(call_ids, error);
    reports_.changed.notify_all();
  };
  // If this did report, the entry would have no call ids and would fail the check for exactly one
  // id below.
  transport_->AsyncSendRequest({}, {}, record_send);
  // The calls stay here until the test ends, while their requests are in flight.
  std::vector<std::unique_ptr<TestCall>> calls;
  std::vector<uint32_t> call_ids;
  std::vector<std::shared_ptr<rpc::ClientRequest>> requests;
  // Odd ids carry 10 bytes and even ids 100000, so call 3 fits in its packet while call 4 does
  // not, and both ways of ending a send occur in one batch.
  for (uint32_t id = 1; id <= 8; ++id) {
    // Every other one large enough to need RDMA parts: its send ends with the ACK.
    calls.push_back(std::make_unique<TestCall>(RdmaDescriptor(server_->port(), "T"), id, "call",
                                               std::string(id % 2 == 0 ? 100000 : 10, 'd')));
    call_ids.push_back(id);
    requests.push_back(calls.back()->request);
  }
  transport_->AsyncSendRequest(call_ids, requests, record_send);
  ASSERT_TRUE(reports_.WaitUntil([&] { return reports_.sends.size() == 8 && reports_.responses == 8; }));
  // Eight reports could still name one call twice and another not at all; eight distinct ids rule
  // that out.
  std::set<uint32_t> reported;
  for (const auto& [ids, error] : reports_.sends) {
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(error, rpc::TransportInterface::TRANSPORT_OK);
    reported.insert(ids[0]);
  }
  EXPECT_EQ(reported.size(), 8u);
}

TEST_F(QueuePairTransportTest, AResetAfterTheCloseIsOnlyLoggedAndItsHandlerNeverRuns) {
  MakeTransport(Key("127.0.0.1", server_->port(), "T"));
  Close();
  // Capturing starts after the close, so lines logged by the close itself are not counted.
  testing::LogCapture log;
  bool reset_ran = false;
  // A start value that a first reset would not give, so finding it unchanged shows that the output
  // was not written.
  int64_t generation = 4711;
  transport_->AsyncReset(&generation, [&] { reset_ran = true; });
  EXPECT_EQ(log.Count("qp=" + std::to_string(queue_pair_->qp_num()) +
                      " Discarding Reset() after Close()"),
            1);
  EXPECT_FALSE(reset_ran);
  EXPECT_EQ(generation, 4711);
}

// The connection handle checks its state and then connects without its lock, so a close can
// begin in between; the close's end may let the client go, and the connect must not use it.
TEST_F(QueuePairTransportTest, AConnectAfterTheCloseBeganAnswersClosedAndSendsNoHandshake) {
  MakeTransport(Key("127.0.0.1", server_->port(), "T"));
  // The close runs to its end instead of racing with the connect, which makes the late connect
  // repeatable.
  Close();
  std::atomic<int> handshakes{0};
  server_->SetHandler(2, 1, [&](const ReceivedRequest& request) {
    handshakes.fetch_add(1);
    return server_->rdma()->Connect(request);
  });
  // Compared as a difference, so a request of another kind than the handshake would be noticed as
  // well.
  const uint64_t requests_before = server_->counters().requests;
  bool hook_ran = false;
  transport_->AsyncConnect(RecordConnect(), [&] { hook_ran = true; });
  // Answered on the calling thread, before AsyncConnect returns.
  {
    std::lock_guard lock(reports_.mutex);
    ASSERT_EQ(reports_.connects.size(), 1u);
    EXPECT_EQ(reports_.connects[0].first, rpc::TransportInterface::CONNECTION_CLOSED);
  }
  EXPECT_FALSE(hook_ran);
  EXPECT_EQ(handshakes.load(), 0);
  EXPECT_EQ(server_->counters().requests, requests_before);
}

// The waiter may drop the queue pair as soon as it hears the outcome, and then the stack that
// owns its completion queue: the reporting thread must hold no reference of its own by then.
TEST_F(QueuePairTransportTest, TheConnectOutcomeIsReportedWithoutAReferenceToTheQueuePair) {
  MakeTransport(Key("127.0.0.1", server_->port(), "T"));
  // The count before the connect is the measure, so the test does not depend on how many owners
  // the stack and the transport keep.
  const long owners = queue_pair_.use_count();
  std::atomic<long> owners_at_outcome{0};
  transport_->AsyncConnect(
      [&](TransportError error, const std::string& text) {
        // Read inside the callback, while the reporting thread is still in its call: a reference
        // held further up its stack would show as one more than before. The value is stored before
        // RecordConnect wakes the waiter, so the test reads the finished value.
        owners_at_outcome.store(queue_pair_.use_count());
        RecordConnect()(error, text);
      },
      nullptr);
  ASSERT_TRUE(reports_.WaitUntil([&] { return reports_.connects.size() == 1; }));
  EXPECT_EQ(reports_.connects[0].first, rpc::TransportInterface::TRANSPORT_OK);
  EXPECT_EQ(owners_at_outcome.load(), owners);
}

TEST_F(QueuePairTransportTest, AResetEndsWithItsHandlerAndTheNextGeneration) {
  MakeTransport(Key("127.0.0.1", server_->port(), "T"));
  transport_->AsyncConnect(RecordConnect(), nullptr);
  ASSERT_TRUE(reports_.WaitUntil([&] { return reports_.connects.size() == 1; }));
  std::atomic<int> resets{0};
  int64_t generation = -1;
  transport_->AsyncReset(&generation, [&] {
    resets.fetch_add(1);
    std::lock_guard lock(reports_.mutex);
    reports_.changed.notify_all();
  });
  // The new generation is known as soon as AsyncReset returns, while the handler may come later,
  // hence no wait before this check.
  EXPECT_EQ(generation, 1);
  ASSERT_TRUE(reports_.WaitUntil([&] { return resets.load() == 1; }));
  // By the time the handler has run, the queue pair is back in INIT and can be connected again.
  EXPECT_EQ(queue_pair_->GetState(), QueuePair::State::INIT);
  EXPECT_EQ(queue_pair_->GetGenerationId(), 1);
  // The next handshake connects the same queue pair anew.
  transport_->AsyncConnect(RecordConnect(), nullptr);
  ASSERT_TRUE(reports_.WaitUntil([&] { return reports_.connects.size() == 2; }));
  EXPECT_EQ(reports_.connects[1].first, rpc::TransportInterface::TRANSPORT_OK);
}

}  // namespace
}  // namespace kelvane::rdma::queue_pair_transport_test
