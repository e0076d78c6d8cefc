/*
 * Runs whole clients against an in-process RPC server over loopback, from start to stop. It covers
 * the life of the worker thread, refusals before and after running, TLS set-ups, callbacks that
 * call back into the client, and senders that race each other or Stop. A TestCall bundles a
 * request with a recording callback; a test sends the request, waits on the callback and then
 * reads the outcome. The client refuses requests with an exception unless it is between Start and
 * Stop, and an accepted request is expected to end in one completion. The fixture supplies the
 * buffer pool and the endpoint monitor that the clients need.
 */
#include "net/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "net/asio_service.h"
#include "net/endpoint_monitor.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/recording_request_callback.h"
#include "testing/test_certificate_authority.h"
#include "testing/thread_names.h"
#include "threads/mutex.h"

namespace kelvane::rpc {
namespace client_test {

using namespace std::chrono_literals;
using standin::RpcServer;
using standin::RpcServerOptions;
using standin::ScriptedReply;
using testing::RecordingRequestCallback;
using testing::TestCall;
using testing::ThreadNames;
using testing::UsernameOf;

// The monitor gets a service with one thread and a refresh period of an hour, 3'600'000 ms, which
// is far longer than a test is meant to run.
std::shared_ptr<EndpointMonitor> MakeMonitor() {
  return std::make_shared<EndpointMonitor>(
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1), 3'600'000, 15'000);
}

class ClientTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last: the monitor, and the clients and calls local to a
  // test body, go before the pool.
  ScopedGlobalBufferPool pool_;
  std::shared_ptr<EndpointMonitor> monitor_ = MakeMonitor();
};

TEST_F(ClientTest, RefusesRequestsUnlessStarted) {
  RpcServer server;
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  TestCall call(TargetDescriptor("127.0.0.1", server.port(), "osd", false, false), 1, "x");
  EXPECT_THROW(client.SendRequest(call.request), ClientStoppedException);
  client.Start();
  // The second refusal is that of a client that has run and ended, the first that of one never
  // started; both must give the same exception.
  client.Stop();
  EXPECT_THROW(client.SendRequest(call.request), ClientStoppedException);
  // A refused request is reported by the exception alone; its callback must not run as well, or a
  // caller would handle the failure twice.
  EXPECT_EQ(call.callback.completions(), 0);
}

TEST_F(ClientTest, WorkerThreadIsNamedAndEndsWithStop) {
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), "K-rpc-wrk5", monitor_, nullptr);
  Client unnamed(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  client.Start();
  unnamed.Start();
  // The name is set by the worker itself before it lowers the start handshake, which the
  // stopping thread waits for; a request round trip makes sure it ran.
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  TestCall call(TargetDescriptor("127.0.0.1", server.port(), "osd", false, false), 1, "x");
  client.SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  TestCall other(TargetDescriptor("127.0.0.1", server.port(), "osd", false, false), 2, "x");
  unnamed.SendRequest(other.request);
  ASSERT_TRUE(other.callback.WaitForCompletion());
  // At least one rather than exactly one, because the resolver thread started by the worker
  // inherits its name.
  EXPECT_GE(ThreadNames().count("K-rpc-wrk5"), 1u);
  // A client built without a name falls back to this one. The lookup is by the whole name, so the
  // thread ending in 5 does not satisfy it.
  EXPECT_GE(ThreadNames().count("K-rpc-wrk"), 1u);
}

TEST_F(ClientTest, NoThreadOutlivesTheClient) {
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  {
    // The inner block destroys the client before the threads are counted, while the server lives
    // on, so the count below concerns the client's threads only.
    Client client(10, 1, 600, std::make_shared<SSLOptions>(), "K-rpc-wrk6", monitor_, nullptr);
    client.Start();
    TestCall call(TargetDescriptor("127.0.0.1", server.port(), "osd", false, false), 1, "x");
    client.SendRequest(call.request);
    ASSERT_TRUE(call.callback.WaitForCompletion());
    client.Stop();
  }
  // The worker and the resolver thread it started (which inherits its name) are gone.
  EXPECT_EQ(ThreadNames().count("K-rpc-wrk6"), 0u);
}

TEST_F(ClientTest, FailedStartLeavesStopAbleToReturn) {
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  // Makes the next worker start fail, so that Start throws std::system_error without a thread
  // having run.
  internal::FailNextWorkerStartForTesting();
  try {
    client.Start();
    FAIL() << "Start did not throw";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("thread"), std::string::npos) << e.what();
  }
  // No server is needed behind port 1, since the refusal comes before a connection is tried.
  TestCall call(TargetDescriptor("127.0.0.1", 1, "osd", false, false), 1, "x");
  EXPECT_THROW(client.SendRequest(call.request), ClientStoppedException);
  testing::LogCapture log;
  client.Stop();  // returns instead of waiting for a worker that never ran
  // The failed Start left the client in its stopped state, so Stop takes the path that warns and
  // returns.
  EXPECT_EQ(log.Count("Tried to stop the RPC client although it was already stopped."), 1);
}

TEST_F(ClientTest, StopTwiceOrWithoutStartOnlyWarns) {
  testing::LogCapture log;
  Client never_started(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  never_started.Stop();
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  client.Start();
  client.Stop();
  client.Stop();
  // One warning comes from the client that was never started and one from the second Stop of the
  // other; the Stop that ends a running client logs none.
  EXPECT_EQ(log.Count("Tried to stop the RPC client although it was already stopped."), 2);
}

TEST_F(ClientTest, EncryptedTargetWithoutTlsIsDeniedWithoutAConnection) {
  RpcServer server;
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  client.Start();
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", /*use_encryption=*/true,
                                false);
  TestCall call(target, 1, "x");
  client.SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  const RecordingRequestCallback::Outcome outcome = call.callback.outcome();
  EXPECT_EQ(outcome.error.error_type(), pbrpc::ACCESS_DENIED);
  EXPECT_EQ(outcome.error.posix_errno(), pbrpc::POSIX_ERROR_NONE);
  // The message is compared in full, spacing included, so a change to the client's wording has to
  // be made here too.
  EXPECT_EQ(outcome.error.error_message(),
            "Target " + target.ToString() +
                " requires encryption-in-transit, but  this client does not have a TLS setup. "
                "Provide at least a CA when starting this client.");
  EXPECT_EQ(client.GetConnectionCount(), 0u);
  client.Stop();
  // Read after Stop, when the client can no longer open a connection, so an attempt made late
  // would show in the count.
  EXPECT_EQ(server.counters().connections_accepted, 0u);
}

TEST_F(ClientTest, TlsConnectionsWithTheTestAuthority) {
  testing::TestCertificateAuthority authority("kelvane test CA");
  const testing::IssuedCertificate server_cert =
      authority.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  RpcServerOptions options;
  options.tls = standin::TlsServerSettings{server_cert.cert_path, server_cert.key_path, "", ""};
  RpcServer server(options);
  server.SetDefaultHandler(RpcServer::EchoHandler());
  // Negotiate mode: a target that demands encryption gets an encrypting suite.
  auto ssl_options = std::make_shared<SSLOptions>(
      true, authority.cert_path(), "", "", "", "", "", "", "", "", "", true);
  Client client(10, 1, 600, ssl_options, monitor_, nullptr);
  client.Start();
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", /*use_encryption=*/true,
                                false);
  // The second call goes to the same target and must travel on the connection the first one
  // opened; the server's count of one accepted connection after the loop proves it.
  for (uint32_t call_id : {1u, 2u}) {
    TestCall call(target, call_id, "secret " + std::to_string(call_id), "data part");
    client.SendRequest(call.request);
    ASSERT_TRUE(call.callback.WaitForCompletion());
    const RecordingRequestCallback::Outcome outcome = call.callback.outcome();
    ASSERT_TRUE(outcome.finished) << outcome.error.ShortDebugString();
    EXPECT_EQ(UsernameOf(outcome.message), "secret " + std::to_string(call_id));
    EXPECT_EQ(outcome.data, "data part");
  }
  client.Stop();
  EXPECT_EQ(server.counters().connections_accepted, 1u);
  const std::vector<standin::ConnectionRecord> connections = server.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].keep_alive_requested);
}

TEST_F(ClientTest, UntrustedServerCertificateFailsTheConnect) {
  testing::TestCertificateAuthority authority("kelvane test CA");
  // The client is given the certificate of the first authority only, while the server's
  // certificate is issued by this second one, so the chain cannot be verified.
  testing::TestCertificateAuthority stranger("somebody else");
  const testing::IssuedCertificate server_cert =
      stranger.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
  RpcServerOptions options;
  options.tls = standin::TlsServerSettings{server_cert.cert_path, server_cert.key_path, "", ""};
  RpcServer server(options);
  auto ssl_options = std::make_shared<SSLOptions>(
      true, authority.cert_path(), "", "", "", "", "", "", "", "", "", false);
  Client client(10, 1, 600, ssl_options, monitor_, nullptr);
  client.Start();
  TestCall call(TargetDescriptor("127.0.0.1", server.port(), "osd", true, false), 1, "x");
  client.SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  // A failed verification is told apart from an ordinary network error by its type, so callers can
  // see that retrying will not help.
  EXPECT_EQ(call.callback.outcome().error.error_type(), pbrpc::AUTH_FAILED)
      << call.callback.outcome().error.ShortDebugString();
  client.Stop();
}

// A callback that sends the next request of a chain from inside the completion, on the
// worker thread: it would deadlock if the client held one of its locks across the callback.
class ChainingCallback : public ClientRequestCallback {
 public:
  ChainingCallback(Client* client, TargetDescriptor target) : client_(client), target_(target) {}
  void Finish(BufferView*, BufferView*, BufferView*, bool) override {
    connections_seen_ = client_->GetConnectionCount();
    next_ = std::make_unique<TestCall>(target_, 2, "second");
    client_->SendRequest(next_->request);
  }
  bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override {
    return true;
  }
  // A failure sends nothing, so next_ stays null and the test stops at its wait for two requests.
  void Fail(const pbrpc::RPCHeader::ErrorResponse&, bool, bool) override {}

  Client* client_;
  TargetDescriptor target_;
  size_t connections_seen_ = 0;
  // A member because the answer to the second call arrives after Finish has returned; the call,
  // its buffers and its callback must still exist then.
  std::unique_ptr<TestCall> next_;
};

TEST_F(ClientTest, CallbacksRunWithoutTheClientsLocks) {
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  client.Start();
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", false, false);
  ChainingCallback chaining(&client, target);
  // This call is not sent itself. It only lends its encoded buffers to the request below, whose
  // callback is the chaining one.
  TestCall first(target, 1, "first");
  auto request = std::make_shared<ClientRequest>(target, 1, 0, false,
                                                 first.request_data->GetSendBuffers(), 30'000,
                                                 &chaining, nullptr);
  client.SendRequest(request);
  // The second request is sent after next_ was assigned, so once the server has seen two requests,
  // next_ can be read from this thread.
  ASSERT_TRUE(server.WaitForRequests(2, 60s));
  ASSERT_NE(chaining.next_, nullptr);
  ASSERT_TRUE(chaining.next_->callback.WaitForCompletion());
  EXPECT_TRUE(chaining.next_->callback.outcome().finished);
  // The connection that carried the first answer is still in the client's table while the callback
  // runs.
  EXPECT_EQ(chaining.connections_seen_, 1u);
  client.Stop();
}

// Completions that send the next call from the worker have their requests sent when the
// worker is done with the response, without a posted drain; requests other threads send at
// the same time must not be left waiting behind such a drain.
class ChainOfCalls : public ClientRequestCallback {
 public:
  // All calls are built up front with consecutive ids, so a completion on the worker has only to
  // send the next one. For first id 1 and length 300 the ids are 1 to 300.
  ChainOfCalls(Client* client, TargetDescriptor target, uint32_t first_call_id, int length)
      : client_(client), target_(std::move(target)) {
    for (int i = 0; i < length; ++i) {
      calls_.push_back(std::make_unique<TestCall>(target_, first_call_id + i, "chained"));
    }
  }
  void Start() { Send(0); }
  // True once the chain ended: every call finished, or one failed (which ends it).
  bool WaitForEnd() {
    MutexLock lock(&mutex_);
    // The limit of 30 s covers the whole chain. Each wait lasts at most 100 ms, after which both
    // counters and the time are looked at again.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (finished_ < calls_.size() && failed_ == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      changed_.WaitForMilliseconds(&lock, 100);
    }
    return finished_ == calls_.size() || failed_ > 0;
  }
  size_t finished() {
    MutexLock lock(&mutex_);
    return finished_;
  }

  void Finish(BufferView*, BufferView*, BufferView*, bool) override { Done(true); }
  bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override { return true; }
  void Fail(const pbrpc::RPCHeader::ErrorResponse&, bool, bool) override { Done(false); }

 private:
  // Wraps the prepared call's id and buffers in a new request whose callback is this chain. The
  // chain must therefore outlive its last answer, and calls_ keeps the buffers' owners alive.
  void Send(size_t index) {
    const TestCall& call = *calls_[index];
    client_->SendRequest(std::make_shared<ClientRequest>(target_, call.request->call_id(), 0, false,
                                                         call.request_data->GetSendBuffers(),
                                                         30'000, this, nullptr));
  }
  void Done(bool ok) {
    size_t next;
    {
      // The lock covers only the counters. Send runs after it is released, because a request that
      // fails inside SendRequest would come back into Done and lock the same mutex again.
      MutexLock lock(&mutex_);
      (ok ? finished_ : failed_)++;
      // Only one call of the chain is out at a time, so the number of ended calls is also the
      // index of the next: after the first success it is 1, and at calls_.size() the chain stops.
      next = finished_ + failed_;
      changed_.NotifyAll();
    }
    if (ok && next < calls_.size()) Send(next);
  }

  Client* const client_;
  const TargetDescriptor target_;
  std::vector<std::unique_ptr<TestCall>> calls_;
  Mutex mutex_;
  ConditionVariable changed_;
  size_t finished_ = 0;  // guarded by mutex_
  size_t failed_ = 0;    // guarded by mutex_
};

TEST_F(ClientTest, CallsChainedFromCompletionsAndCallsFromOtherThreadsAllComplete) {
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  client.Start();
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", false, false);
  constexpr int kChained = 300;
  constexpr int kOthers = 300;
  ChainOfCalls chain(&client, target, 1, kChained);
  std::vector<std::unique_ptr<TestCall>> others;
  for (int i = 0; i < kOthers; ++i) {
    // Ids from 10'000 up stay clear of the chain's 1 to 300, as both groups share one connection
    // and an answer is matched to its request by call id.
    others.push_back(std::make_unique<TestCall>(target, 10'000 + i, "other"));
  }
  // Started before the other sender, so that completions on the worker and sends from the second
  // thread overlap.
  chain.Start();
  std::thread sender([&] {
    for (const auto& call : others) client.SendRequest(call->request);
  });
  sender.join();
  ASSERT_TRUE(chain.WaitForEnd()) << chain.finished() << " of " << kChained << " chained calls";
  EXPECT_EQ(chain.finished(), static_cast<size_t>(kChained));
  for (const auto& call : others) {
    ASSERT_TRUE(call->callback.WaitForCompletion());
    EXPECT_EQ(call->callback.completions(), 1);
    EXPECT_TRUE(call->callback.outcome().finished);
  }
  // 300 chained and 300 other calls make 600; a higher number would mean that a request was sent
  // twice.
  EXPECT_EQ(server.counters().requests, static_cast<uint64_t>(kChained + kOthers));
  client.Stop();
}

// Senders racing Stop: each request is refused, or has exactly one outcome by the time Stop
// returns (answered, cancelled by the shutdown or aborted as left queued).
TEST_F(ClientTest, RequestsRacingStopAreRefusedOrAnsweredOnceBeforeStopReturns) {
  RpcServer server;
  server.SetDefaultHandler(RpcServer::EchoHandler());
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  client.Start();
  const TargetDescriptor target("127.0.0.1", server.port(), "osd", false, false);
  constexpr int kSenders = 4;
  constexpr int kPerSender = 200;
  std::vector<std::vector<std::unique_ptr<TestCall>>> calls(kSenders);
  // Each sender writes to its own row only, and this thread reads the rows after joining the
  // senders, so no lock is needed.
  std::vector<std::vector<char>> refused(kSenders, std::vector<char>(kPerSender, 0));
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i) {
      // Ids are unique over all senders: sender 2 gives its request 3 the id 1 + 2 * 200 + 3 =
      // 404, and the whole range is 1 to 800.
      calls[s].push_back(std::make_unique<TestCall>(
          target, static_cast<uint32_t>(1 + s * kPerSender + i), "racing"));
    }
  }
  std::latch first_sent(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        try {
          client.SendRequest(calls[s][i]->request);
        } catch (const ClientStoppedException&) {
          refused[s][i] = 1;
        }
        // Reached after a refusal too, so the latch opens whatever became of the first request.
        if (i == 0) first_sent.count_down();
      }
    });
  }
  first_sent.wait();
  client.Stop();
  // Taken before the join, while senders may still be running, because the promise under test
  // concerns the moment Stop returns. A count read only after the join could hide an answer that
  // came late.
  std::vector<std::vector<int>> completions_at_stop(kSenders);
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i) {
      completions_at_stop[s].push_back(calls[s][i]->callback.completions());
    }
  }
  for (std::thread& sender : senders) sender.join();
  int accepted = 0;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i) {
      SCOPED_TRACE("sender " + std::to_string(s) + " request " + std::to_string(i));
      const int completions = calls[s][i]->callback.completions();
      if (refused[s][i] != 0) {
        EXPECT_EQ(completions, 0);
        continue;
      }
      ++accepted;
      // Accepted after Stop returned is impossible: what a sender queued, Stop answered.
      EXPECT_EQ(completions_at_stop[s][i], 1);
      EXPECT_EQ(completions, 1);
    }
  }
  // Stop is called only after each sender's first attempt, so at least four requests met a running
  // client.
  EXPECT_GE(accepted, kSenders);
}

TEST_F(ClientTest, SingleClientAnswersForItsMonitorWithoutEndingTheProcess) {
  Client client(10, 1, 600, std::make_shared<SSLOptions>(), monitor_, nullptr);
  testing::LogCapture log;
  EXPECT_EQ(client.GetEndpointMonitor(), monitor_);
  // The call returns the monitor and also logs this line once; the test pins both, so that the
  // call stays harmless to the process.
  EXPECT_EQ(log.Count("No implemented"), 1);
  EXPECT_EQ(client.GetConnectionPool(TargetDescriptor("127.0.0.1", 1, "osd", false, false)),
            nullptr);
  EXPECT_FALSE(client.IsEndpointDead("127.0.0.1", 1));
}

}  // namespace client_test
}  // namespace kelvane::rpc
