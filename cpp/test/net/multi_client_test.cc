/*
 * Checks a client that spreads calls over several socket clients by call id and keeps reports of
 * responses that arrived on a connection which did not know their request. The spreading tests
 * send real calls to a scripted server. The report tests put entries in through AddUnknownResponse
 * and watch them leave, either matched with a request or expired by age, and the last test
 * produces such a report over real connections. Match and expiry counters are compared by
 * difference, so counts from earlier tests do not matter.
 */
#include "net/multi_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "base/kelvane_exception.h"
#include "net/client.h"
#include "net/endpoint_monitor.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_request_callback.h"
#include "testing/thread_names.h"
#include "time/clock.h"

namespace kelvane::rpc {
namespace multi_client_test {

using namespace std::chrono_literals;
using standin::RpcServer;
using standin::ScriptedReply;
using testing::MetricText;
using testing::MetricValue;
using testing::TestCall;
using testing::ThreadNames;

// Sets a global constant for the scope of a test.
class ScopedConstant {
 public:
  // The old value is read in the initializer list, before the body overwrites it, so the
  // destructor can put it back. The constant must be set before the client under test is built.
  ScopedConstant(const char* name, const std::string& value)
      : name_(name), old_(GetGlobalConstantDefaultValue(name)) {
    EXPECT_TRUE(SetGlobalConstantValue(name_, value));
  }
  ~ScopedConstant() { SetGlobalConstantValue(name_, old_); }

 private:
  std::string name_;
  std::string old_;
};

class MultiClientTest : public ::testing::Test {
 protected:
  // Passes no verbs contexts, completion handler or queue pair repository, so the calls go over
  // sockets. The client is returned unstarted, because some tests need it in that state.
  std::unique_ptr<MultiClient> MakeClient() {
    return std::make_unique<MultiClient>(nullptr, nullptr, nullptr, 10, 1, 600,
                                         std::make_shared<SSLOptions>());
  }

  // As a fixture member it outlives the clients, which are locals of the test bodies.
  ScopedGlobalBufferPool pool_;
};

TEST_F(MultiClientTest, CallIdsSpreadOverTheSocketClientsAndTheirWorkers) {
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  std::unique_ptr<MultiClient> client = MakeClient();
  ASSERT_EQ(client->client_count(), 4u);
  client->Start();
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", false, false);
  std::vector<std::unique_ptr<TestCall>> calls;
  for (uint32_t call_id = 0; call_id < 8; ++call_id) {
    calls.push_back(std::make_unique<TestCall>(target, call_id, "call"));
    client->SendRequest(calls.back()->request);
    // One at a time, so that the server sees each client's connection in index order.
    ASSERT_TRUE(calls.back()->callback.WaitForCompletion());
    EXPECT_TRUE(calls.back()->callback.outcome().finished);
  }
  // A multiset, because several threads can carry the same name.
  const std::multiset<std::string> names = ThreadNames();
  // Each worker's resolver thread inherits the worker's name.
  for (const char* name : {"K-rpc-wrk0", "K-rpc-wrk1", "K-rpc-wrk2", "K-rpc-wrk3"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  EXPECT_EQ(names.count("K-rpc-wrk4"), 0u);
  // Client i has its own connection and carries the call ids i and i + 4.
  const std::vector<standin::ConnectionRecord> connections = server.connections();
  ASSERT_EQ(connections.size(), 4u);
  // With four clients a call id goes to client id % 4: call 5 goes to client 1 and shares its
  // connection with call 1. A client that opened a second connection would break the count of four
  // above.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(connections[i].call_ids, (std::vector<uint32_t>{i, i + 4})) << i;
  }
  client->Stop();
  client.reset();
  // Once the client is stopped and destroyed, no thread may be left under the worker's name.
  EXPECT_EQ(ThreadNames().count("K-rpc-wrk0"), 0u);
}

TEST_F(MultiClientTest, NoSocketClientsIsTakenAsOne) {
  // Declared before the client, so the value is in place when the client is built and is restored
  // only after the client is gone.
  ScopedConstant nr_clients("multiclient_nr_clients", "0");
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  testing::LogCapture log;
  std::unique_ptr<MultiClient> client = MakeClient();
  EXPECT_EQ(log.Count("multiclient_nr_clients is 0"), 1);
  ASSERT_EQ(client->client_count(), 1u);
  client->Start();
  // Call id 7 would belong to client 3 of four; with a single client it has to be served all the
  // same.
  TestCall call(TargetDescriptor("127.0.0.1", server.port(), "osd", false, false), 7, "x");
  client->SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  EXPECT_TRUE(call.callback.outcome().finished);
  client->RefreshMetrics();
  client->Stop();
}

using MultiClientDeathTest = MultiClientTest;

// Queue-pair clients need both; the contexts are never read before the checks.
TEST_F(MultiClientDeathTest, VerbsContextsNeedACompletionHandlerAndARepository) {
  auto* verbs = reinterpret_cast<rdma::VerbsContexts*>(this);
  auto* handler = reinterpret_cast<rdma::CompletionHandler*>(this);
  EXPECT_DEATH(MultiClient(verbs, nullptr, nullptr, 10, 1, 600, std::make_shared<SSLOptions>()),
               "rdma_completion_hander != nullptr");
  // Passing a handler gets past the first check, so this one reaches the check of the repository.
  EXPECT_DEATH(MultiClient(verbs, handler, nullptr, 10, 1, 600, std::make_shared<SSLOptions>()),
               "queue_pair_repository != nullptr");
}

TEST_F(MultiClientTest, StoppedClientRefusesRequestsAndOwnsItsMonitor) {
  std::unique_ptr<MultiClient> client = MakeClient();
  EXPECT_NE(client->GetEndpointMonitor(), nullptr);
  EXPECT_FALSE(client->IsEndpointDead("127.0.0.1", 9));
  TestCall call(TargetDescriptor("127.0.0.1", 9, "osd", false, false), 1, "x");
  // The refusal is an exception on the calling thread, not a failure through the callback. It is
  // the same before Start and after Stop.
  EXPECT_THROW(client->SendRequest(call.request), ClientStoppedException);
  client->Start();
  client->Stop();
  EXPECT_THROW(client->SendRequest(call.request), ClientStoppedException);
}

TEST_F(MultiClientTest, MatchingConsumesEveryEntryOfTheCallIdAndKeepsTheLatestInstanceLines) {
  std::unique_ptr<MultiClient> client = MakeClient();
  const int64_t matched_before = MetricValue("/rpc_client/unknown_request_different_connection");
  client->AddUnknownResponse(5, "conn-a", "tcp-a", "header-a");
  client->AddUnknownResponse(6, "conn-b", "tcp-b", "header-b");
  client->AddUnknownResponse(5, "conn-c", "tcp-c", "header-c");
  // Two reports with the same call id stay separate entries, in order of arrival.
  EXPECT_EQ(client->GetUnknownResponseCallIds(), (std::vector<int32_t>{5, 6, 5}));
  TestCall call(TargetDescriptor("127.0.0.1", 9, "osd", false, false), 5, "x");
  testing::LogCapture log;
  // One request takes out both entries of call id 5, which is why the counter rises by 2 and only
  // 6 is left.
  client->MatchUnknownResponse(*call.request, "holder", "details");
  EXPECT_EQ(client->GetUnknownResponseCallIds(), (std::vector<int32_t>{6}));
  EXPECT_EQ(MetricValue("/rpc_client/unknown_request_different_connection") - matched_before, 2);
  EXPECT_EQ(log.Count("Network Problems! Found request 5 in connection holder(details) for "
                      "unknown response on conn-a(tcp-a) Response: header-a"),
            1);
  const std::string instances =
      MetricText("/rpc_client/unknown_request_different_connection_instances");
  EXPECT_NE(instances.find("5: Sent on holder; Received on conn-c\n"), std::string::npos);

  // The instance lines stay bounded however many matches there are.
  for (int i = 0; i < 150; ++i) {
    // Each round adds one report and matches it at once. After 150 rounds the 100 lines kept are
    // those of conn-50 to conn-149, so conn-49 is the newest one that must be gone.
    client->AddUnknownResponse(5, "conn-" + std::to_string(i), "", "");
    client->MatchUnknownResponse(*call.request, "holder", "");
  }
  const std::string bounded =
      MetricText("/rpc_client/unknown_request_different_connection_instances");
  EXPECT_EQ(std::count(bounded.begin(), bounded.end(), '\n'), 100);
  EXPECT_NE(bounded.find("Received on conn-149\n"), std::string::npos);
  EXPECT_EQ(bounded.find("Received on conn-49\n"), std::string::npos);
}

TEST_F(MultiClientTest, UnmatchedReportsExpireAfterSixtySeconds) {
  // The fake clock starts from the real reading, so installing it does not make the time jump.
  const int64_t start = Clock::Get()->GetSteadyCoarseMillis();
  FakeClock::Install();
  FakeClock::SetMillis(start);
  {
    // The client lives in an inner block, so it is destroyed before the fake clock is shut down.
    std::unique_ptr<MultiClient> client = MakeClient();
    const int64_t before = MetricValue("/rpc_client/unknown_request");
    client->AddUnknownResponse(1, "a", "", "");
    FakeClock::SetMillis(start + 1);
    client->AddUnknownResponse(2, "b", "", "");
    FakeClock::SetMillis(start + 60'000);  // the first is exactly 60 s old: kept
    client->RefreshMetrics();
    EXPECT_EQ(client->GetUnknownResponseCallIds(), (std::vector<int32_t>{1, 2}));
    // The first report is now 60001 ms old and expires, while the second, added 1 ms later, is
    // exactly at the limit and stays.
    FakeClock::SetMillis(start + 60'001);
    client->RefreshMetrics();
    EXPECT_EQ(client->GetUnknownResponseCallIds(), (std::vector<int32_t>{2}));
    EXPECT_EQ(MetricValue("/rpc_client/unknown_request") - before, 1);
    EXPECT_EQ(MetricValue("/rpc/worker_load_average"), 0);
  }
  FakeClock::Shutdown();
}

// A response that arrives on the wrong connection: the receiving connection resets, and the
// connection that holds the request finds it at its next check, reports the match and resets.
TEST_F(MultiClientTest, ResponseOnAnotherConnectionFailsBothAndIsMatched) {
  RpcServer server;
  std::unique_ptr<MultiClient> client = MakeClient();
  client->Start();
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", false, false);
  const int64_t matched_before = MetricValue("/rpc_client/unknown_request_different_connection");
  // Call 4 (client 0) waits for ever; call 1 (client 1) is answered under call id 4.
  server.SetHandler(TestCall::kInterfaceId, 1, RpcServer::FixedHandler(ScriptedReply::Silence()));
  server.SetHandler(TestCall::kInterfaceId, 2,
                    RpcServer::FixedHandler(ScriptedReply::Answer("m").WithCallId(4)));
  TestCall held(target, 4, "held", "", 60'000, 0, TestCall::kInterfaceId, 1);
  client->SendRequest(held.request);
  // Call 4 must have reached the server before the stray call goes out. Otherwise the answer
  // labelled 4 could arrive before any connection held a request with that id.
  ASSERT_TRUE(server.WaitForRequests(1, 60s));
  TestCall stray(target, 1, "stray", "", 60'000, 0, TestCall::kInterfaceId, 2);
  client->SendRequest(stray.request);

  ASSERT_TRUE(stray.callback.WaitForCompletion());
  EXPECT_EQ(stray.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_NE(stray.callback.outcome().error.error_message().find("Received response 4 for "
                                                                "unknown request"),
            std::string::npos);
  ASSERT_TRUE(held.callback.WaitForCompletion());
  EXPECT_EQ(held.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  // The held call fails because its connection found the report, not because its own timeout of 60
  // seconds ran out.
  EXPECT_EQ(held.callback.outcome().error.error_message(),
            "Requests 4,  were received on different connections.");
  EXPECT_EQ(MetricValue("/rpc_client/unknown_request_different_connection") - matched_before, 1);
  // The match used up the report, so none is left to expire and be counted a second time.
  EXPECT_TRUE(client->GetUnknownResponseCallIds().empty());
  client->Stop();
}

}  // namespace multi_client_test
}  // namespace kelvane::rpc
