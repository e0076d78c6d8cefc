/*
 * Checks how a client turns requests into connections: a request goes to the pool of its target,
 * the pool opens connections as the load asks for them, and the answer or error comes back through
 * the request's callback. The first fixture puts fake connections behind a factory, so routing,
 * refusals, stopping and the idle check can be seen without a network. The end-to-end fixture
 * talks to a scripted server over real sockets, plain and with TLS. Tests wait for the callback to
 * complete before they read its outcome, because completions can come from other threads.
 */
#include "net/multi_core_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/asio_service.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/connection_handle_factory.h"
#include "net/endpoint_monitor.h"
#include "standin/rpc_server.h"
#include "testing/test_certificate_authority.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/target_connection_pool.h"
#include "testing/fake_target_connection.h"
#include "testing/metric_values.h"
#include "testing/recording_request_callback.h"

namespace kelvane::rpc {
namespace multi_core_client_test {

using testing::FakeTargetConnection;
using testing::FakeTargetConnectionFactory;
using standin::RpcServer;
using standin::RpcServerOptions;
using standin::ScriptedReply;
using testing::TestCall;
using testing::UsernameOf;

// An hour, far longer than a test runs, so no periodic check closes connections behind a test's
// back. The test of that check passes its own interval.
constexpr int kCheckIntervalS = 3600;

// A client must be stopped before it is destroyed, also when an assertion ends a test early.
struct StopAtExit {
  ~StopAtExit() { client->Stop(); }
  // Not owned. Declare the guard after the client: locals are destroyed in reverse order, so Stop
  // then runs while the client still exists. A test may also call Stop itself, in which case the
  // guard stops the client a second time.
  MultiCoreClient* client;
};
constexpr int kLingerS = 60;

// The name is part of what tells targets apart: Target("a") and Target("b") share an address and
// port but get a pool each. With the fake factory nothing has to listen on the port.
TargetDescriptor Target(const std::string& name = "meta", bool use_encryption = false) {
  return TargetDescriptor("127.0.0.1", 7001, name, use_encryption, false);
}

class MultiCoreClientTest : public ::testing::Test {
 protected:
  // Keeps the factory in the fixture so that a test can count and inspect the connections the
  // client opens. factory_ is null until this has run, and each call replaces it.
  std::unique_ptr<MultiCoreClient> MakeClient(bool tls_enabled = false) {
    factory_ = std::make_shared<FakeTargetConnectionFactory>(tls_enabled);
    return std::make_unique<MultiCoreClient>(kCheckIntervalS, kLingerS, factory_, nullptr);
  }

  ScopedGlobalBufferPool buffer_pool_;
  std::shared_ptr<FakeTargetConnectionFactory> factory_;
};

TEST_F(MultiCoreClientTest, EncryptedTargetWithoutTlsIsDeniedAndOpensNothing) {
  std::unique_ptr<MultiCoreClient> client = MakeClient(false);
  TestCall call(Target("secure", true), 1, "hello");
  client->SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  const pbrpc::RPCHeader::ErrorResponse error = call.callback.outcome().error;
  EXPECT_EQ(error.error_type(), pbrpc::ACCESS_DENIED);
  EXPECT_EQ(error.posix_errno(), pbrpc::POSIX_ERROR_NONE);
  // The comparison is exact, including the two spaces after "but".
  EXPECT_EQ(error.error_message(),
            "Target " + Target("secure", true).ToString() +
                " requires encryption-in-transit, but  this client does not have a TLS setup. "
                "Provide at least a CA when starting this client.");
  EXPECT_FALSE(call.callback.outcome().from_server);
  // The refusal comes before any pool is made, so a denied target leaves nothing behind to clean
  // up.
  EXPECT_EQ(client->repository().pool_count(), 0);
  EXPECT_EQ(factory_->created(), 0u);
  client->Stop();
}

TEST_F(MultiCoreClientTest, RequestsGoThroughThePoolOfTheirTarget) {
  std::unique_ptr<MultiCoreClient> client = MakeClient(true);
  std::shared_ptr<RpcTargetConnectionPool> pool = client->GetConnectionPool(Target("a", true));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(factory_->created(), 0u);  // asking for the pool opens nothing

  const int64_t connections_before = testing::MetricValue("/rpc/no_connections");
  TestCall first(Target("a", true), 1, "hello");
  TestCall second(Target("a", true), 2, "hello");
  TestCall other(Target("b", true), 3, "hello");
  client->SendRequest(first.request);
  // Sent straight to the pool fetched earlier. It must be the same pool the client uses for this
  // target, or the first connection would not have both calls in flight.
  pool->SendRequest(second.request);
  client->SendRequest(other.request);
  // Three requests open two connections: calls 1 and 2 share the one to "a", and call 3 gets its
  // own to "b".
  ASSERT_EQ(factory_->created(), 2u);
  EXPECT_EQ(testing::MetricValue("/rpc/no_connections") - connections_before, 2);
  EXPECT_EQ(factory_->connections()[0]->in_flight(), 2u);
  EXPECT_EQ(factory_->connections()[1]->target(), Target("b", true));
  EXPECT_EQ(client->repository().pool_count(), 2);

  // Call 3 is in flight in one of the pools, so it is found; no call has id 4.
  EXPECT_TRUE(client->MaybeCancelRequest(3, "conn", "details", "response"));
  EXPECT_FALSE(client->MaybeCancelRequest(4, "conn", "details", "response"));

  client->Stop();
  for (TestCall* call : {&first, &second, &other}) {
    ASSERT_TRUE(call->callback.WaitForCompletion());
    // Call 3 is checked here too: the successful MaybeCancelRequest above did not complete it with
    // an error of its own.
    EXPECT_EQ(call->callback.outcome().error.error_message(), "Shutdown");
  }
}

TEST_F(MultiCoreClientTest, RequestsAfterStopFailWithNetworkError) {
  std::unique_ptr<MultiCoreClient> client = MakeClient();
  // Fetched before Stop, as a caller that holds on to a pool would do. The pool of "b" is first
  // asked for after Stop, and both ways must end in the same error.
  std::shared_ptr<RpcTargetConnectionPool> cached = client->GetConnectionPool(Target("a"));
  client->Stop();
  TestCall through_cached(Target("a"), 1, "hello");
  TestCall through_client(Target("b"), 2, "hello");
  cached->SendRequest(through_cached.request);
  client->SendRequest(through_client.request);
  for (TestCall* call : {&through_cached, &through_client}) {
    ASSERT_TRUE(call->callback.WaitForCompletion());
    EXPECT_EQ(call->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_EQ(call->callback.outcome().error.error_message(),
              "Connection pool to " + call->request->target_descriptor().ToString() +
                  " was stopped");
  }
  EXPECT_EQ(factory_->created(), 0u);
}

TEST_F(MultiCoreClientTest, PeriodicCheckOnTheDefaultTimerClosesIdleConnections) {
  factory_ = std::make_shared<FakeTargetConnectionFactory>();
  // With a linger time of 0 a connection counts as idle as soon as its calls are done, so the
  // first check after that can close it.
  MultiCoreClient client(/*check_interval_s=*/1, /*linger_timeout_s=*/0, factory_, nullptr);
  TestCall call(Target(), 1, "hello");
  client.SendRequest(call.request);
  // This reference keeps the connection alive after the pool has let go of it, so the close reason
  // can still be read.
  std::shared_ptr<FakeTargetConnection> connection = factory_->connections().at(0);
  connection->FinishAll();
  connection->WaitForClose();  // by the timer's check, a second or so later
  EXPECT_EQ(connection->close_reason(), "Connection was inactive for too long");
  client.Stop();
}

TEST_F(MultiCoreClientTest, InvalidTargetFailsWithNetworkError) {
  std::unique_ptr<MultiCoreClient> client = MakeClient();
  // The empty host is what makes the address invalid. The failure arrives through the callback, so
  // SendRequest needs no special handling by the caller.
  const TargetDescriptor invalid("", 7001, "meta", false, false);
  TestCall call(invalid, 1, "hello");
  client->SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  EXPECT_EQ(call.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(call.callback.outcome().error.error_message(),
            "Invalid address: " + invalid.ToString());
  client->Stop();
}

TEST_F(MultiCoreClientTest, BuildsItsOwnServiceAndMonitor) {
  for (const char* backend : {"asio", "dummy"}) {
    SCOPED_TRACE(backend);
    MultiCoreClient client(5, 10, 60, std::make_shared<SSLOptions>(), backend);
    ASSERT_NE(client.GetEndpointMonitor(), nullptr);
    EXPECT_FALSE(client.IsEndpointDead("127.0.0.1", 7001));
    // 70000 is beyond the largest port, 65535. The query must still answer false instead of
    // failing.
    EXPECT_FALSE(client.IsEndpointDead("127.0.0.1", 70000));
    client.Start();
    client.Stop();
  }
  // Leaves out the backend name, so this covers the default. The client is stopped without having
  // been started.
  MultiCoreClient four_arguments(5, 10, 60, std::make_shared<SSLOptions>());
  EXPECT_NE(four_arguments.GetEndpointMonitor(), nullptr);
  four_arguments.Stop();
}

// Over real connections to a stand-in server. A request whose text is "hold" gets no answer.
class MultiCoreClientEndToEndTest : public ::testing::Test {
 protected:
  // Withholding answers lets a test keep as many calls in flight as it likes, while other texts
  // are still echoed on the same server.
  static RpcServer::Handler HoldOrEcho() {
    return [](const standin::ReceivedRequest& request) {
      return UsernameOf(request.message) == "hold" ? ScriptedReply::Silence()
                                                   : RpcServer::EchoHandler()(request);
    };
  }

  ScopedGlobalBufferPool buffer_pool_;
};

TEST_F(MultiCoreClientEndToEndTest, OpensASecondConnectionAtAHundredInFlightAndStopsBoth) {
  RpcServer server;
  server.SetDefaultHandler(HoldOrEcho());
  MultiCoreClient client(5, kCheckIntervalS, kLingerS, std::make_shared<SSLOptions>());
  StopAtExit stop{&client};
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", false, false);

  TestCall first(target, 1, "hello");
  // This call opens the connection and completes, so none is in flight when the held calls start.
  client.SendRequest(first.request);
  ASSERT_TRUE(first.callback.WaitForCompletion());
  ASSERT_TRUE(first.callback.outcome().finished)
      << first.callback.outcome().error.ShortDebugString();
  EXPECT_EQ(UsernameOf(first.callback.outcome().message), "hello");

  std::vector<std::unique_ptr<TestCall>> held;
  for (uint32_t id = 100; id < 200; ++id) {
    held.push_back(std::make_unique<TestCall>(target, id, "hold"));
    client.SendRequest(held.back()->request);
  }
  // 101 is the first call plus the 100 held ones. Waiting until the server has them all makes sure
  // the first connection is full before the next call is sent.
  ASSERT_TRUE(server.WaitForRequests(101, std::chrono::seconds(60)));
  EXPECT_EQ(server.counters().connections_accepted, 1u);

  // With 100 calls unanswered on the first connection, this one needs a second. Its text is not
  // "hold", so it completes while the others still wait.
  TestCall overflow(target, 2, "more");
  client.SendRequest(overflow.request);
  ASSERT_TRUE(overflow.callback.WaitForCompletion());
  ASSERT_TRUE(overflow.callback.outcome().finished)
      << overflow.callback.outcome().error.ShortDebugString();
  EXPECT_EQ(server.counters().connections_accepted, 2u);

  // Stopped here and not left to the guard, because the checks below look at the state after Stop.
  client.Stop();
  std::vector<std::shared_ptr<TargetConnectionPool>> pools = client.repository().Pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0]->num_users(), 0);  // every connection reported its close
  for (const std::unique_ptr<TestCall>& call : held) {
    ASSERT_TRUE(call->callback.WaitForCompletion());
    EXPECT_EQ(call->callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
    // Each held call must fail exactly once, although both its connection and its pool are being
    // shut down.
    EXPECT_EQ(call->callback.completions(), 1);
  }
}

TEST_F(MultiCoreClientEndToEndTest, EncryptedTargetOverTls) {
  testing::TestCertificateAuthority authority("kelvane test CA");
  const testing::IssuedCertificate server_cert =
      authority.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  RpcServerOptions options;
  options.tls = standin::TlsServerSettings{server_cert.cert_path, server_cert.key_path, "", ""};
  RpcServer server(options);
  server.SetDefaultHandler(RpcServer::EchoHandler());
  auto ssl = std::make_shared<SSLOptions>(true, authority.cert_path(), "", "", "", "", "", "",
                                          "", "", "", true);
  auto service = std::make_shared<AsioService>(ssl, 2);
  // The factory and the client are given the same monitor, so both work from one view of which
  // endpoints are alive.
  auto monitor = std::make_shared<EndpointMonitor>(service, 3'600'000, 15'000);
  MultiCoreClient client(kCheckIntervalS, kLingerS,
                         std::make_shared<ConnectionHandleFactory>(service, monitor, nullptr, 5,
                                                                   /*tls_enabled=*/true, 0),
                         monitor);
  StopAtExit stop{&client};
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", /*use_encryption=*/true,
                                false);
  // The second call starts after the first has completed and must reuse its connection, which is
  // why the server may count only one.
  for (uint32_t call_id : {1u, 2u}) {
    TestCall call(target, call_id, "secret " + std::to_string(call_id), "data part");
    client.SendRequest(call.request);
    ASSERT_TRUE(call.callback.WaitForCompletion());
    ASSERT_TRUE(call.callback.outcome().finished)
        << call.callback.outcome().error.ShortDebugString();
    EXPECT_EQ(UsernameOf(call.callback.outcome().message), "secret " + std::to_string(call_id));
    EXPECT_EQ(call.callback.outcome().data, "data part");
  }
  EXPECT_EQ(server.counters().connections_accepted, 1u);
}

// Starts the next call of its chain, then completes the call as its recording callback does,
// on the thread of the completion: an asynchronous caller chaining its calls. The record comes
// last: once the test has seen every call complete it destroys the links, and a link that
// still ran after its record would run destroyed.
class ChainLink : public ClientRequestCallback {
 public:
  // The record is not owned and must outlive the link. next is run on the completing thread, so it
  // must not block.
  ChainLink(testing::RecordingRequestCallback* record, std::function<void()> next)
      : record_(record), next_(std::move(next)) {}
  void Finish(BufferView* header, BufferView* message, BufferView* data,
              bool inline_completion) override {
    next_();
    record_->Finish(header, message, data, inline_completion);
  }
  bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override {
    return false;
  }
  // Does not start the next call, so a failure ends the chain. The test looks at the calls in
  // order and therefore stops at the failed one before it waits for those that were never sent.
  void Fail(const pbrpc::RPCHeader::ErrorResponse& error, bool inline_completion,
            bool from_server) override {
    record_->Fail(error, inline_completion, from_server);
  }

 private:
  testing::RecordingRequestCallback* const record_;
  const std::function<void()> next_;
};

// Calls sent from the completions of others go out from the I/O thread that delivered the
// response, several chains at once, over plain TCP and over TLS; each is answered once.
TEST_F(MultiCoreClientEndToEndTest, CallsChainedFromTheirCompletions) {
  testing::TestCertificateAuthority authority("kelvane test CA");
  const testing::IssuedCertificate server_cert =
      authority.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    RpcServerOptions options;
    if (tls) {
      options.tls = standin::TlsServerSettings{server_cert.cert_path, server_cert.key_path, "", ""};
    }
    RpcServer server(options);
    server.SetDefaultHandler(RpcServer::EchoHandler());
    auto ssl = tls ? std::make_shared<SSLOptions>(true, authority.cert_path(), "", "", "", "", "",
                                                  "", "", "", "", true)
                   : std::make_shared<SSLOptions>();
    MultiCoreClient client(5, kCheckIntervalS, kLingerS, ssl);
    StopAtExit stop{&client};
    const TargetDescriptor target("127.0.0.1", server.port(), "osd", tls, false);
    constexpr uint32_t kChains = 4;
    constexpr uint32_t kCallsPerChain = 40;
    std::vector<std::unique_ptr<TestCall>> calls;
    std::vector<std::unique_ptr<ChainLink>> links;
    std::vector<std::shared_ptr<ClientRequest>> requests;
    for (uint32_t chain = 0; chain < kChains; ++chain) {
      for (uint32_t step = 0; step < kCallsPerChain; ++step) {
        // Ids start at 1 while the vectors start at 0, so call id sits at index id - 1 and
        // requests[id] is the call after it. In chain 1, step 0 has id 41 and starts requests[41],
        // which carries id 42.
        const uint32_t id = chain * kCallsPerChain + step + 1;
        calls.push_back(std::make_unique<TestCall>(target, id, "call " + std::to_string(id),
                                                   "data " + std::to_string(id)));
        links.push_back(std::make_unique<ChainLink>(&calls.back()->callback, [&, id, step] {
          // The last step of a chain starts nothing; without this check, chain 0 would run on into
          // chain 1. id and step are copied because the loop has moved on by the time this runs.
          if (step + 1 < kCallsPerChain) client.SendRequest(requests[id]);
        }));
        // Built by hand so that the completion goes to the link instead of straight to the
        // recording callback. The link is passed as a raw pointer, which stays valid when the
        // vector grows because each link has its own allocation.
        requests.push_back(std::make_shared<ClientRequest>(
            target, id, 0, false, calls.back()->request_data->GetSendBuffers(), 30'000,
            links.back().get(), nullptr));
      }
    }
    // Sending starts only after all requests exist. The completions read the requests vector from
    // I/O threads, and adding to it at the same time could move its elements.
    for (uint32_t chain = 0; chain < kChains; ++chain) {
      // The heads are requests 0, 40, 80 and 120; the other 156 calls are sent by completions.
      client.SendRequest(requests[chain * kCallsPerChain]);
    }
    for (uint32_t index = 0; index < calls.size(); ++index) {
      const testing::RecordingRequestCallback& callback = calls[index]->callback;
      ASSERT_TRUE(calls[index]->callback.WaitForCompletion()) << index;
      ASSERT_TRUE(callback.outcome().finished) << callback.outcome().error.ShortDebugString();
      // The text and data carry the call id, so an answer handed to the wrong call would show up
      // here.
      EXPECT_EQ(UsernameOf(callback.outcome().message), "call " + std::to_string(index + 1));
      EXPECT_EQ(callback.outcome().data, "data " + std::to_string(index + 1));
      EXPECT_EQ(callback.completions(), 1);
    }
  }
}

}  // namespace multi_core_client_test
}  // namespace kelvane::rpc
