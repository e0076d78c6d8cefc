// The connection's wire behaviour, driven through a socket client against the stand-in RPC
// server on loopback: connect, batching, responses of every kind, keep-alives, deadlines,
// cancellation, unknown call ids, lost connections and the reconnect back-off.
#include "net/client_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/secret_replace_printer.h"
#include "net/asio_service.h"
#include "net/client.h"
#include "net/endpoint_monitor.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "standin/rpc_frames.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/loopback_socket.h"
#include "testing/metric_values.h"
#include "testing/recording_request_callback.h"
#include "testing/test_certificate_authority.h"
#include "time/clock.h"

namespace kelvane::rpc {
namespace client_connection_test {

using namespace std::chrono_literals;
using standin::RpcServer;
using standin::RpcServerOptions;
using standin::ScriptedReply;
using testing::MetricValue;
using testing::QualifiedValue;
using testing::RecordingRequestCallback;
using testing::TestCall;
using testing::UsernameOf;

// Upper bound in real time for waits on the server. A passing test returns as soon as the event
// happens, so the length matters just for failures.
constexpr auto kWait = 60s;

// Fails a request on the worker and holds the worker there until released, so that requests
// sent meanwhile are all taken by the same drain.
class BlockingCallback : public ClientRequestCallback {
 public:
  // Success blocks the worker just as failure does, so the test does not depend on how the
  // blocking request ends.
  void Finish(BufferView*, BufferView*, BufferView*, bool) override { Block(); }
  bool HandleInterimResponse(BufferView*, BufferView*, BufferView*, bool) override {
    return true;
  }
  void Fail(const pbrpc::RPCHeader::ErrorResponse&, bool, bool) override { Block(); }

  // May be called once per object, since a promise hands out its future a single time.
  void WaitUntilBlocking() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  // Signals before waiting, otherwise the test thread would never learn that the worker is held. A
  // second completion would throw, because a promise can be set just once.
  void Block() {
    entered_.set_value();
    release_future_.wait();
  }

  std::promise<void> entered_;
  std::promise<void> release_;
  // Must stay declared below release_, whose future it takes: members are initialized in
  // declaration order.
  std::shared_future<void> release_future_ = release_.get_future().share();
};

// Common ground for the tests. A test starts the server first, as targets need its port, and then
// the client. Tests that loop over cases stop the client and drop both at the end of each round,
// so that no connection or back-off is carried into the next case.
class ClientConnectionTest : public ::testing::Test {
 protected:
  // The monitor is shared by the clients a test creates one after another. Its refresh period of
  // an hour is far longer than the waits in these tests.
  ClientConnectionTest()
      : monitor_(std::make_shared<EndpointMonitor>(
            std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1),
            /*refresh_period_ms=*/3'600'000, /*ping_timeout_ms=*/15'000)) {}

  // The client is stopped before the fake clock is removed, so that its threads do not see the
  // time source change under them. Several tests have already called Stop by then, so a second
  // call must be harmless.
  ~ClientConnectionTest() override {
    if (client_ != nullptr) client_->Stop();
    client_.reset();
    if (fake_clock_) FakeClock::Shutdown();
  }

  void StartServer(RpcServerOptions options = {}) {
    server_ = std::make_unique<RpcServer>(std::move(options));
  }

  // A client with a 1 s check period.
  void StartClient(int connect_timeout_s = 10, int linger_timeout_s = 600) {
    // The client's default SSLOptions carry no certificates; the test that needs a TLS handshake
    // builds its own client instead.
    client_ = std::make_unique<Client>(connect_timeout_s, 1, linger_timeout_s,
                                       std::make_shared<SSLOptions>(), "K-rpc-wrk", monitor_,
                                       nullptr);
    client_->Start();
  }

  // Fake time starts at the real time, so that the process's timers see no jump back.
  void InstallFakeClock() {
    // Read while the real clock is still installed. Tests express their fake times as offsets from
    // this value.
    fake_start_ms_ = Clock::Get()->GetSteadyCoarseMillis();
    FakeClock::Install();
    FakeClock::SetMillis(fake_start_ms_);
    fake_clock_ = true;
  }

  // Reads the port of the running server, so StartServer has to come first. The target name also
  // selects the qualifier of the timeout metrics.
  TargetDescriptor Target(const std::string& rpc_target = "osd1") const {
    return TargetDescriptor("127.0.0.1", server_->port(), rpc_target, false, false);
  }

  // Declared first and therefore destroyed last: the buffer pool outlives the client and the
  // server below it.
  ScopedGlobalBufferPool pool_;
  std::shared_ptr<EndpointMonitor> monitor_;
  std::unique_ptr<RpcServer> server_;
  std::unique_ptr<Client> client_;
  // Tells the destructor whether there is a fake clock to shut down.
  bool fake_clock_ = false;
  int64_t fake_start_ms_ = 0;
};

TEST_F(ClientConnectionTest, EmptyFrameFirstThenRequestsQueuedWhileConnectingInOneBatch) {
  StartServer();
  server_->SetDefaultHandler(RpcServer::EchoHandler());
  StartClient();
  const int64_t sent_before = MetricValue("/rpc_client/rpc_sent");

  // Hold the worker inside a callback while three requests are queued behind it, so that
  // one drain takes them all: the first starts the connect, the others wait for it.
  BlockingCallback blocker;
  // This request targets a different endpoint from the three calls and asks for encryption, so it
  // cannot share their connection. Its completion is what parks the worker in the callback.
  auto blocked = std::make_shared<ClientRequest>(
      TargetDescriptor("127.0.0.1", 1, "locked", /*use_encryption=*/true, false), 99, 0, false,
      std::vector<BufferView>{}, 30'000, &blocker, nullptr);
  client_->SendRequest(blocked);
  // Without this wait the worker might take some of the calls before it is parked, and the single
  // batch would fall apart.
  blocker.WaitUntilBlocking();
  // Held by pointer so that a call keeps its address while the vector grows; the request refers to
  // the callback inside it.
  std::vector<std::unique_ptr<TestCall>> calls;
  for (uint32_t call_id : {1u, 2u, 3u}) {
    calls.push_back(std::make_unique<TestCall>(Target(), call_id, "call" + std::to_string(call_id)));
    client_->SendRequest(calls.back()->request);
  }
  blocker.Release();

  for (const auto& call : calls) {
    ASSERT_TRUE(call->callback.WaitForCompletion());
    EXPECT_EQ(call->callback.completions(), 1);
    const RecordingRequestCallback::Outcome outcome = call->callback.outcome();
    ASSERT_TRUE(outcome.finished) << outcome.error.ShortDebugString();
    EXPECT_EQ(UsernameOf(outcome.message), call->message.username());
  }
  // Counts the three calls alone; the blocking request was never sent.
  EXPECT_EQ(MetricValue("/rpc_client/rpc_sent") - sent_before, 3);

  const std::vector<standin::ConnectionRecord> connections = server_->connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].keep_alive_requested);
  // The connection opens with one frame that has no content, ahead of the queued requests, which
  // then follow in the order they were submitted.
  EXPECT_EQ(connections[0].empty_frames, 1u);
  EXPECT_EQ(connections[0].call_ids, (std::vector<uint32_t>{1, 2, 3}));
  const std::vector<standin::ReceivedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const standin::ReceivedRequest& request : requests) {
    // Equal read marks on all three requests mean that the server got them in a single read, so
    // the client wrote them together and not one by one.
    EXPECT_EQ(request.first_read, requests[0].first_read);
    EXPECT_EQ(request.last_read, requests[0].first_read);
  }
}

TEST_F(ClientConnectionTest, ClientKeepsTheRequestAliveAfterTheCallerDropsIt) {
  StartServer();
  server_->SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Answer("done", "payload")));
  StartClient();
  TestCall call(Target(), 7, "hello");
  // Observes the request without keeping it alive, which makes it possible to see when the client
  // lets go of its share.
  std::weak_ptr<ClientRequest> weak = call.request;
  client_->SendRequest(call.request);
  call.request.reset();  // the caller's share is gone; the client holds its own
  ASSERT_TRUE(call.callback.WaitForCompletion());
  const RecordingRequestCallback::Outcome outcome = call.callback.outcome();
  ASSERT_TRUE(outcome.finished) << outcome.error.ShortDebugString();
  EXPECT_EQ(outcome.message, "done");
  EXPECT_EQ(outcome.data, "payload");
  client_->Stop();
  // Checked after Stop, because the worker may still hold its share for a moment after the
  // callback has run.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(call.callback.completions(), 1);
}

// Every way a server can answer one request, and what the caller then sees.
TEST_F(ClientConnectionTest, ResponsesOfEveryKind) {
  // The length is passed explicitly because the marker contains zero bytes; without it the string
  // would end at the first one and be empty.
  std::string over_limit_marker("\x00\x00\x00\x10\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 12);
  // For a finished case the three error fields are ignored, and the message and data are compared
  // with fixed values instead.
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool finished;
    int error_type;
    const char* error_text;  // a part of the error message
    bool from_server;
    const char* log_text;  // a log line that must appear; empty for none
  };
  const Case cases[] = {
      {"answer", ScriptedReply::Answer("m", std::string(100'000, 'd')), true, 0, "", false, ""},
      {"error response", ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "server says no"),
       false, pbrpc::INTERNAL_SERVER_ERROR, "server says no", true, ""},
      {"http", ScriptedReply::Http(), false, pbrpc::NETWORK_ERROR,
       "HTTP protocol detected: probably talking to wrong port.", false,
       "Invalid record marker received, closing connection to server. HTTP protocol detected: "
       "probably talking to wrong port."},
      {"frame over the limit", ScriptedReply::RawBytes(over_limit_marker), false,
       pbrpc::NETWORK_ERROR, "': Frame too large: record marker", false,
       "Invalid record marker received, closing connection to server."},
      {"header checksum",
       ScriptedReply::Answer("m").WithCorruption(ScriptedReply::Corruption::kHeaderChecksum),
       false, pbrpc::RPC_CHECKSUM_ERROR, ") from '127.0.0.1:", false, ""},
      {"message checksum",
       ScriptedReply::Answer("m").WithCorruption(ScriptedReply::Corruption::kMessageChecksum),
       false, pbrpc::RPC_CHECKSUM_ERROR, ") from '127.0.0.1:", false, ""},
      {"garbled header",
       ScriptedReply::Answer("m").WithCorruption(ScriptedReply::Corruption::kGarbledHeader),
       false, pbrpc::NETWORK_ERROR, "garbage header", false, ""},
      {"close", ScriptedReply::Close(), false, pbrpc::NETWORK_ERROR,
       "Connection lost while reading record marker", false, ""},
      {"cut mid-frame", ScriptedReply::Answer("m", std::string(5000, 'd')).CutAfter(40), false,
       pbrpc::NETWORK_ERROR, "Connection lost while reading message", false, ""},
      {"unknown call id", ScriptedReply::Answer("m").WithCallId(4242), false,
       pbrpc::NETWORK_ERROR, "Received response 4242 for unknown request from osd1(", false,
       "Received response for unknown request from '127.0.0.1:"},
  };
  // Every case gets its own server and client. Several replies cost the connection, and a shared
  // client could fail the next case for that reason alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartServer();
    server_->SetDefaultHandler(RpcServer::FixedHandler(c.reply));
    StartClient();
    // Created anew in each round, so the count below covers this case's lines and none from
    // earlier rounds.
    testing::LogCapture log;
    TestCall call(Target(), 5, "x");
    client_->SendRequest(call.request);
    ASSERT_TRUE(call.callback.WaitForCompletion());
    const RecordingRequestCallback::Outcome outcome = call.callback.outcome();
    EXPECT_EQ(outcome.finished, c.finished) << outcome.error.ShortDebugString();
    if (c.finished) {
      EXPECT_EQ(outcome.message, "m");
      EXPECT_EQ(outcome.data, std::string(100'000, 'd'));
    } else {
      EXPECT_EQ(outcome.error.error_type(), c.error_type);
      EXPECT_NE(outcome.error.error_message().find(c.error_text), std::string::npos)
          << outcome.error.error_message();
      // Set just for the error the server itself put into its reply; failures the client detects,
      // such as a bad checksum or a lost connection, are reported as local.
      EXPECT_EQ(outcome.from_server, c.from_server);
    }
    // An empty text means that the log is not checked, not that it has to stay silent.
    if (*c.log_text != '\0') {
      EXPECT_EQ(log.Count(c.log_text), 1) << c.log_text;
    }
    // Stopping first gives the client its last chance to complete the request again, so the count
    // of 1 also covers shutdown.
    client_->Stop();
    EXPECT_EQ(call.callback.completions(), 1);
    client_.reset();
    server_.reset();
  }
}

// A connection reads whatever the socket holds and cuts frames out of it: responses reach
// their requests wherever the byte stream is cut, within a marker, a header, a data part
// larger than one read, or between frames (a keep-alive among them). The first piece starts
// with an interim response, which shows that the client has read the piece before the rest
// is sent.
TEST_F(ClientConnectionTest, ResponsesReachTheirRequestsWhereverTheStreamIsCut) {
  // Addressed to call 1 and marked as interim, so it reaches the callback without ending the call.
  const std::string interim = standin::BuildFrame(standin::SuccessHeader(1, true), "early");
  const std::string first_data(40'000, 'a');
  // A message past the first receive's 16 KiB too: the frame's rest is then in two parts,
  // either of them cut.
  for (const std::string& first_message : {std::string("one"), std::string(20'000, 'm')}) {
    const std::string first =
        standin::BuildFrame(standin::SuccessHeader(1), first_message, first_data);
    const std::string second = standin::BuildFrame(standin::SuccessHeader(2), "two", "b");
    // The keep-alive sits between two answers, so a reader that loses its place in it would garble
    // the second answer.
    const std::string stream = first + standin::EmptyFrame() + second;
    // Cut 0 leaves just the interim response in the first piece, first.size() splits exactly
    // between the first answer and the keep-alive, and the last entry holds back a single byte.
    // The same offset can hit different parts: 17'000 falls into the data after the short message
    // but into the message when that has 20'000 bytes.
    const size_t cuts[] = {0, 5, 12, 13, 40, 17'000, 20'000, 30'000, first.size() - 1,
                           first.size(), first.size() + 5, first.size() + 12,
                           stream.size() - 1};
    for (const size_t cut : cuts) {
      SCOPED_TRACE("message of " + std::to_string(first_message.size()) + " bytes, cut at " +
                   std::to_string(cut));
      RpcServerOptions options;
      // Turns off the server's own keep-alives, so that the one inside the stream is the only one
      // and the metric can be compared exactly.
      options.keep_alive_period = 0ms;
      StartServer(options);
      // The reply to call 1 carries the first piece and the reply to call 2 the rest, so the
      // second request acts as the trigger for sending what follows the cut. The answers are
      // matched by call id, not by which request caused the bytes.
      server_->SetHandler(
          TestCall::kInterfaceId, 1,
          RpcServer::FixedHandler(ScriptedReply::RawBytes(interim + stream.substr(0, cut))));
      server_->SetHandler(TestCall::kInterfaceId, 2,
                          RpcServer::FixedHandler(ScriptedReply::RawBytes(stream.substr(cut))));
      StartClient();
      const int64_t keep_alives_before = MetricValue("/rpc_client/keep_alive_received");
      // The last two arguments pick the handler registered above; the 30'000 is the timeout in
      // milliseconds, ample for both pieces.
      TestCall call_one(Target(), 1, "x", "", 30'000, 0, TestCall::kInterfaceId, 1);
      TestCall call_two(Target(), 2, "y", "", 30'000, 0, TestCall::kInterfaceId, 2);
      client_->SendRequest(call_one.request);
      // The interim response arrives in the same piece as the bytes before the cut. Sending call 2
      // earlier could let both pieces arrive together, and the cut would not be tested.
      ASSERT_TRUE(call_one.callback.WaitForInterimResponses(1));
      client_->SendRequest(call_two.request);
      for (TestCall* call : {&call_one, &call_two}) {
        ASSERT_TRUE(call->callback.WaitForCompletion());
        EXPECT_EQ(call->callback.completions(), 1);
        EXPECT_TRUE(call->callback.outcome().finished)
            << call->callback.outcome().error.ShortDebugString();
      }
      EXPECT_EQ(call_one.callback.interim_messages(), std::vector<std::string>{"early"});
      EXPECT_EQ(call_one.callback.outcome().message, first_message);
      EXPECT_EQ(call_one.callback.outcome().data, first_data);
      EXPECT_EQ(call_two.callback.outcome().message, "two");
      EXPECT_EQ(call_two.callback.outcome().data, "b");
      EXPECT_EQ(MetricValue("/rpc_client/keep_alive_received") - keep_alives_before, 1);
      // A single connection proves that no cut made the client give up on the stream and connect
      // again.
      EXPECT_EQ(server_->counters().connections_accepted, 1u);
      client_->Stop();
      client_.reset();
      server_.reset();
    }
  }
}

TEST_F(ClientConnectionTest, InterimResponsesThenTheFinalOne) {
  StartServer();
  server_->SetDefaultHandler(RpcServer::FixedHandler(
      ScriptedReply::Answer("final").WithInterimResponses({"first", "second"})));
  StartClient();
  const int64_t interim_before = MetricValue("/rpc_client/interim_responses");
  const int64_t streaming_before = MetricValue("/rpc_client/streaming_rpcs_in_flight");
  TestCall call(Target(), 11, "stream");
  client_->SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  // Interim responses do not complete the call, so both must have been delivered, in order, by the
  // time the final one ends the wait.
  EXPECT_EQ(call.callback.interim_messages(), (std::vector<std::string>{"first", "second"}));
  const RecordingRequestCallback::Outcome outcome = call.callback.outcome();
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.message, "final");
  EXPECT_EQ(MetricValue("/rpc_client/interim_responses") - interim_before, 2);
  // This metric is a level and not a running total: it rises while a stream is open and has to be
  // back at its old value once the final response is in.
  EXPECT_EQ(MetricValue("/rpc_client/streaming_rpcs_in_flight"), streaming_before);
}

// One interim response, then nothing: only a caller that took it (a stream) outlives the
// deadline; a dropped one leaves the request timing out like any other.
TEST_F(ClientConnectionTest, OnlyATakenInterimResponseExemptsTheRequestFromItsDeadline) {
  // Installed before the client starts, so that the client's time stamps come from the fake time
  // from the outset.
  InstallFakeClock();
  // Fake time keeps moving forward across the two rounds, so the second starts at 1001 ms past the
  // start and does not jump back.
  int64_t now_ms = fake_start_ms_;
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "dropped");
    StartServer();
    server_->SetDefaultHandler(
        RpcServer::FixedHandler(ScriptedReply::Silence().WithInterimResponses({"only"})));
    StartClient();
    const int64_t streaming_before = MetricValue("/rpc_client/streaming_rpcs_in_flight");
    TestCall call(Target(), 41, "x", "", /*timeout_ms=*/1000);
    // Has to be set before sending, as the interim response may arrive on another thread right
    // afterwards.
    call.callback.set_takes_interim_responses(taken);
    client_->SendRequest(call.request);
    // The clock may move only after the interim response was handled; otherwise the request could
    // time out before it had the chance to become a stream.
    ASSERT_TRUE(call.callback.WaitForInterimResponses(1));
    // One millisecond beyond the 1000 ms timeout, the earliest time that counts as late.
    now_ms += 1001;
    FakeClock::SetMillis(now_ms);
    if (taken) {
      // Past two timeout checks; the reader counted the stream right after the callback.
      EXPECT_FALSE(call.callback.WaitForCompletion(1200ms));
      EXPECT_EQ(MetricValue("/rpc_client/streaming_rpcs_in_flight") - streaming_before, 1);
    } else {
      ASSERT_TRUE(call.callback.WaitForCompletion());
      EXPECT_EQ(call.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
      EXPECT_EQ(call.callback.outcome().error.error_message(), "Request timed out");
      EXPECT_EQ(MetricValue("/rpc_client/streaming_rpcs_in_flight"), streaming_before);
    }
    client_->Stop();
    // For a taken stream it is Stop that ends the call. For the dropped one the call is already
    // complete and the wait returns at once.
    ASSERT_TRUE(call.callback.WaitForCompletion());
    EXPECT_EQ(call.callback.completions(), 1);
    // Shutdown has to take the open stream off the count as well, not just a final response.
    EXPECT_EQ(MetricValue("/rpc_client/streaming_rpcs_in_flight"), streaming_before);
    client_.reset();
    server_.reset();
  }
}

TEST_F(ClientConnectionTest, KeepAlivesAreCountedWhileWaiting) {
  RpcServerOptions options;
  // With the answer delayed by 300 ms there is time for about 15 keep-alives; asking for 2 leaves
  // room for a slow machine.
  options.keep_alive_period = 20ms;
  StartServer(options);
  StartClient();
  const int64_t before = MetricValue("/rpc_client/keep_alive_received");
  // The answer goes out once the client has seen keep-alives.
  server_->SetDefaultHandler(
      RpcServer::FixedHandler(ScriptedReply::Answer("late").After(std::chrono::milliseconds(300))));
  TestCall call(Target(), 3, "x");
  client_->SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  EXPECT_TRUE(call.callback.outcome().finished);
  EXPECT_GE(MetricValue("/rpc_client/keep_alive_received") - before, 2);
  EXPECT_GE(server_->counters().keep_alives_sent, 2u);
}

TEST_F(ClientConnectionTest, SilentServerIsNoticedAfterFifteenSecondsWithoutSignOfLife) {
  RpcServerOptions options;
  // Without keep-alives and with a handler that stays silent, the client hears nothing at all
  // after its request.
  options.keep_alive_period = 0ms;
  StartServer(options);
  server_->SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Silence()));
  InstallFakeClock();
  StartClient();
  const int64_t before = MetricValue("/rpc_client/close_due_to_missing_keep_alive");
  // The timeout of 120 s lies far beyond the 15 s limit, so the failure below cannot come from the
  // request's own deadline.
  TestCall call(Target(), 21, "x", "", /*timeout_ms=*/120'000);
  client_->SendRequest(call.request);
  // The request must have reached the server before the clock moves. Until then fake time stands
  // still, so the silence is measured from the start time.
  ASSERT_TRUE(server_->WaitForRequests(1, kWait));
  // 15 s of silence is still allowed.
  FakeClock::SetMillis(fake_start_ms_ + 15'000);
  // The 1200 ms are real time and exceed the client's check period of 1 s, so a check has run at
  // the new fake time and found nothing to close.
  EXPECT_FALSE(call.callback.WaitForCompletion(1200ms));
  // The limit is exclusive: 15'000 ms of silence passes and 15'001 ms closes the connection.
  FakeClock::SetMillis(fake_start_ms_ + 15'001);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  const RecordingRequestCallback::Outcome outcome = call.callback.outcome();
  EXPECT_EQ(outcome.error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_EQ(outcome.error.error_message(), "Connection timed out, no responses or keep-alives");
  // The metric tells this kind of close apart from other lost connections, which end in the same
  // error type.
  EXPECT_EQ(MetricValue("/rpc_client/close_due_to_missing_keep_alive") - before, 1);
}

TEST_F(ClientConnectionTest, RequestsTimeOutAtTheirDeadlineCountedPerTarget) {
  struct Case {
    int32_t priority;
    const char* metric;
  };
  // A negative priority moves the timeout to a counter of its own; priority 0 goes to the ordinary
  // one.
  const Case cases[] = {{0, "/rpc_client/timed_out_requests"},
                        {-1, "/rpc_client/low_prio_timed_out_requests"}};
  InstallFakeClock();
  // Carried from one case to the next, so the second deadline is computed from where the first
  // case left the clock.
  int64_t now_ms = fake_start_ms_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metric);
    StartServer();
    server_->SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Silence()));
    StartClient();
    // The target name is outside text: its ',' must not reach the qualifier.
    const int64_t before = QualifiedValue(c.metric, "rpc-target=osd_7");
    TestCall call(Target("osd,7"), 31, "x", "", /*timeout_ms=*/1000, c.priority);
    client_->SendRequest(call.request);
    ASSERT_TRUE(server_->WaitForRequests(1, kWait));
    // Exactly the timeout: a request sent at time 0 with 1000 ms is still waiting at 1000 and
    // fails at 1001.
    now_ms += 1000;
    FakeClock::SetMillis(now_ms);  // at the deadline: not yet late
    EXPECT_FALSE(call.callback.WaitForCompletion(1200ms));
    now_ms += 1;
    FakeClock::SetMillis(now_ms);
    ASSERT_TRUE(call.callback.WaitForCompletion());
    EXPECT_EQ(call.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_EQ(call.callback.outcome().error.error_message(), "Request timed out");
    // Compared as a difference, since the metrics belong to the process and keep their values when
    // client and server are replaced.
    EXPECT_EQ(QualifiedValue(c.metric, "rpc-target=osd_7") - before, 1);
    client_->Stop();
    client_.reset();
    server_.reset();
  }
}

// The header of an answer nobody asked for is logged the way every message is shown to
// people, with secret values masked.
TEST_F(ClientConnectionTest, TheHeaderOfAnAnswerToAnUnknownCallIsLoggedMasked) {
  // The id 4242 below belongs to no request of this test, which uses call 5.
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::INTERNAL_SERVER_ERROR);
  error.set_error_message("no such call");
  const std::string frame = standin::BuildFrame(standin::ErrorHeader(4242, error), "", "",
                                                /*with_message_area=*/false);
  // The frame is taken apart again to get the header as the client will parse it, so the expected
  // log text is built from the same message.
  const auto parts = standin::SplitFrame(frame);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  const auto header = standin::CheckFrame(*parts);
  ASSERT_TRUE(header.has_value()) << header.error();

  StartServer();
  server_->SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::RawBytes(frame)));
  StartClient();
  testing::LogCapture log;
  TestCall call(Target(), 5, "x");
  // This call is merely the occasion for the server to send the frame. It fails too, because an
  // answer to an unknown call ends the connection.
  client_->SendRequest(call.request);
  ASSERT_TRUE(call.callback.WaitForCompletion());
  // The text has to match to the letter, so a header logged without masking or over several lines
  // would not be counted.
  EXPECT_EQ(log.Count("response: " + MessageToMaskedText(*header, /*single_line=*/true)), 1);
}

TEST_F(ClientConnectionTest, CancelledRequestFailsAndItsLateAnswerIsDropped) {
  StartServer();
  StartClient();
  // The delay of 2 s leaves time to cancel before the answer is sent.
  server_->SetHandler(TestCall::kInterfaceId, 1,
                      RpcServer::FixedHandler(ScriptedReply::Answer("late").After(2000ms)));
  server_->SetHandler(TestCall::kInterfaceId, 2, RpcServer::EchoHandler());
  const int64_t cancelled_before = MetricValue("/rpc_client/cancelled_requests");
  const int64_t dropped_before = MetricValue("/rpc_client/unknown_request_probably_cancelled");
  TestCall call(Target(), 41, "x", "", 30'000, 0, TestCall::kInterfaceId, 1);
  client_->SendRequest(call.request);
  // Makes sure that the cancellation meets a request already on the wire; one cancelled before
  // sending would never get a late answer.
  ASSERT_TRUE(server_->WaitForRequests(1, kWait));
  call.request->Cancel();
  ASSERT_TRUE(call.callback.WaitForCompletion());
  EXPECT_EQ(call.callback.outcome().error.error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(call.callback.outcome().error.error_message(), "Request was canceled by user");
  EXPECT_EQ(MetricValue("/rpc_client/cancelled_requests") - cancelled_before, 1);

  // The late answer arrives, is dropped, and the connection goes on serving.
  ASSERT_TRUE(server_->WaitUntil([](const auto& c) { return c.frames_sent >= 1; }, kWait));
  // Uses the second handler, which answers immediately, on the connection that has just carried
  // the late answer.
  TestCall next(Target(), 42, "next", "", 30'000, 0, TestCall::kInterfaceId, 2);
  client_->SendRequest(next.request);
  ASSERT_TRUE(next.callback.WaitForCompletion());
  EXPECT_TRUE(next.callback.outcome().finished);
  // Safe to check without a further wait: the late answer was sent ahead of this one on the same
  // connection, so the client had read it before the new call finished.
  EXPECT_EQ(MetricValue("/rpc_client/unknown_request_probably_cancelled") - dropped_before, 1);
  // The client remembers that call 41 existed. An id it never used would have cost the connection,
  // whereas here the answer is just dropped.
  EXPECT_EQ(server_->counters().connections_accepted, 1u);
  // The late answer must not complete the cancelled call a second time.
  EXPECT_EQ(call.callback.completions(), 1);
}

TEST_F(ClientConnectionTest, ServerKilledMidResponseLosesNoOtherCall) {
  StartServer();
  StartClient();
  // Call 1 is answered, call 2 waits, call 3's answer is cut off and the connection closed.
  server_->SetHandler(TestCall::kInterfaceId, 1, RpcServer::EchoHandler());
  server_->SetHandler(TestCall::kInterfaceId, 2,
                      RpcServer::FixedHandler(ScriptedReply::Answer("slow").After(3000ms)));
  // The server sends 30 bytes of an answer with 4096 bytes of data and then closes, so the client
  // loses the connection in the middle of a frame.
  server_->SetHandler(TestCall::kInterfaceId, 3,
                      RpcServer::FixedHandler(
                          ScriptedReply::Answer("cut", std::string(4096, 'c')).CutAfter(30)));
  TestCall first(Target(), 51, "one", "", 30'000, 0, TestCall::kInterfaceId, 1);
  TestCall second(Target(), 52, "two", "", 30'000, 0, TestCall::kInterfaceId, 2);
  client_->SendRequest(first.request);
  ASSERT_TRUE(first.callback.WaitForCompletion());
  client_->SendRequest(second.request);
  // Call 2 has to be waiting on the server before call 3 brings the connection down; otherwise it
  // might be sent over a new one and escape the loss.
  ASSERT_TRUE(server_->WaitForRequests(2, kWait));
  TestCall third(Target(), 53, "three", "", 30'000, 0, TestCall::kInterfaceId, 3);
  client_->SendRequest(third.request);
  ASSERT_TRUE(second.callback.WaitForCompletion());
  ASSERT_TRUE(third.callback.WaitForCompletion());
  EXPECT_TRUE(first.callback.outcome().finished);
  EXPECT_EQ(third.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  // The waiting call either got its answer before the cut or failed with the connection.
  if (!second.callback.outcome().finished) {
    // The sole error allowed here is the one from the lost connection.
    EXPECT_EQ(second.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  }
  // Losing the connection fails whatever is pending on it, but a call that is already answered,
  // such as the first, must not be completed again.
  for (const TestCall* call : {&first, &second, &third}) {
    EXPECT_EQ(call->callback.completions(), 1);
  }
  // The next attempt of the lost call goes over a new connection.
  server_->SetHandler(TestCall::kInterfaceId, 2, RpcServer::EchoHandler());
  TestCall retry(Target(), 54, "two again", "", 30'000, 0, TestCall::kInterfaceId, 2);
  client_->SendRequest(retry.request);
  ASSERT_TRUE(retry.callback.WaitForCompletion());
  ASSERT_TRUE(retry.callback.outcome().finished);
  EXPECT_EQ(UsernameOf(retry.callback.outcome().message), "two again");
  // One connection for the first three calls and one for the retry.
  EXPECT_EQ(server_->counters().connections_accepted, 2u);
}

TEST_F(ClientConnectionTest, RefusedConnectsBackOffDoublingUpToTheConnectTimeout) {
  StartServer();
  server_->SetDefaultHandler(RpcServer::EchoHandler());
  server_->SetAcceptPolicy(RpcServer::AcceptPolicy::kRefuse);
  InstallFakeClock();
  // The connect timeout of 3 s is also the ceiling of the back-off, low enough to be reached at
  // the third step.
  StartClient(/*connect_timeout_s=*/3);
  int64_t now_ms = fake_start_ms_;
  // Incremented for every call, so no two calls in this test share an id.
  uint32_t call_id = 60;
  // One call at the current fake time: whether it made a connect attempt, and its error.
  auto call = [&](const char* expected_text) {
    const int64_t attempts_before = MetricValue("/rpc_client/connection_attempts");
    // The fake time stands still during the call, so a back-off started here runs from exactly
    // now_ms.
    TestCall c(Target(), ++call_id, "x");
    client_->SendRequest(c.request);
    // The non-fatal form is required, because the fatal one returns without a value and this
    // lambda returns a count.
    EXPECT_TRUE(c.callback.WaitForCompletion());
    EXPECT_EQ(c.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
    EXPECT_NE(c.callback.outcome().error.error_message().find(expected_text), std::string::npos)
        << c.callback.outcome().error.error_message();
    // 1 if the call triggered a connect, 0 if it was turned away while the back-off was running.
    return MetricValue("/rpc_client/connection_attempts") - attempts_before;
  };
  const char* kRefused = "Could not connect to host '127.0.0.1:";
  const char* kWaiting = "' failed. Waiting for reconnect";
  // Back-offs 1 s, 2 s, then 3 s (the connect timeout) from the start of each failed connect.
  EXPECT_EQ(call(kRefused), 1);
  // Each round probes 1 ms before the end of the period and again at the end. Attempts therefore
  // fall at 0, 1000, 3000, 6000 and 9000 ms; the fourth period would be 8 s by doubling but stays
  // at 3 s.
  for (int64_t backoff_ms : {1000, 2000, 3000, 3000}) {
    now_ms += backoff_ms - 1;
    FakeClock::SetMillis(now_ms);
    // A call refused during the back-off must not lengthen it, or the attempt 1 ms later would not
    // take place.
    EXPECT_EQ(call(kWaiting), 0) << backoff_ms;
    now_ms += 1;
    FakeClock::SetMillis(now_ms);
    EXPECT_EQ(call(kRefused), 1) << backoff_ms;
  }
  // Once the server listens again, the next attempt after the back-off connects, and a
  // successful connect starts the back-off afresh.
  server_->SetAcceptPolicy(RpcServer::AcceptPolicy::kAccept);
  // The last refused attempt started one more 3 s period, which has to pass before the client
  // tries again.
  now_ms += 3000;
  FakeClock::SetMillis(now_ms);
  TestCall ok(Target(), 99, "back");
  client_->SendRequest(ok.request);
  ASSERT_TRUE(ok.callback.WaitForCompletion());
  EXPECT_TRUE(ok.callback.outcome().finished) << ok.callback.outcome().error.ShortDebugString();
}

TEST_F(ClientConnectionTest, IdleConnectionIsClosedAfterTheLingerTimeAndReplaced) {
  StartServer();
  server_->SetDefaultHandler(RpcServer::EchoHandler());
  InstallFakeClock();
  StartClient(/*connect_timeout_s=*/10, /*linger_timeout_s=*/5);
  // Installed before the connection is made, so that it also sees the lines written when the idle
  // connection closes.
  testing::LogCapture log;
  TestCall first(Target(), 71, "x");
  client_->SendRequest(first.request);
  ASSERT_TRUE(first.callback.WaitForCompletion());
  // One millisecond beyond the linger time of 5 s, with no request pending.
  FakeClock::SetMillis(fake_start_ms_ + 5'001);
  // Waits until the server has seen the close, so the second request cannot still slip onto the
  // old connection.
  ASSERT_TRUE(server_->WaitForClosedConnections(1, kWait));
  // Closing an idle connection is normal operation and must not leave this line in the log.
  EXPECT_EQ(log.Count("inactive for too long"), 0);
  TestCall second(Target(), 72, "y");
  client_->SendRequest(second.request);
  ASSERT_TRUE(second.callback.WaitForCompletion());
  EXPECT_TRUE(second.callback.outcome().finished);
  EXPECT_EQ(server_->counters().connections_accepted, 2u);
}

TEST_F(ClientConnectionTest, StopFailsRequestsWaitingForTheConnect) {
  testing::TestCertificateAuthority authority("kelvane test CA");
  // A listener that never accepts: TCP connects, the TLS handshake never ends.
  uint16_t port = 0;
  // Fills in port with the one the listener got.
  const int listener = testing::ListenOnLoopback(4, port);
  // The client needs TLS switched on and the authority's certificate, otherwise the request for
  // encryption would not get as far as the handshake.
  auto ssl_options = std::make_shared<SSLOptions>(true, authority.cert_path(), "", "", "", "",
                                                  "", "", "", "", "", true);
  // Built by hand because StartClient has no way to pass these options. The other values match its
  // defaults.
  client_ = std::make_unique<Client>(10, 1, 600, ssl_options, "K-rpc-wrk", monitor_, nullptr);
  client_->Start();
  const TargetDescriptor target("127.0.0.1", port, "osd", true, false);
  TestCall first(target, 1, "a");
  TestCall second(target, 2, "b");
  // Both requests go to the same target and so wait for the same connect, which cannot finish.
  client_->SendRequest(first.request);
  client_->SendRequest(second.request);
  // Called right after sending, so the requests may be queued or waiting for the handshake; either
  // way they have to end as cancelled.
  client_->Stop();
  for (const TestCall* call : {&first, &second}) {
    // There is no wait for completion on purpose: when Stop returns, the callbacks must have run.
    EXPECT_EQ(call->callback.completions(), 1);
    EXPECT_EQ(call->callback.outcome().error.error_type(), pbrpc::CANCELLED);
    EXPECT_EQ(call->callback.outcome().error.error_message(), "Cancelled during shutdown");
  }
  // Closed after the client has stopped, since an earlier close would break the connection and
  // fail the requests with a different error.
  close(listener);
}

TEST_F(ClientConnectionTest, StopFailsRequestsInFlight) {
  StartServer();
  server_->SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Silence()));
  StartClient();
  TestCall in_flight(Target(), 81, "x");
  client_->SendRequest(in_flight.request);
  // The request has left the client's queue and is waiting for its answer, which sets this test
  // apart from the one where the connect is still open.
  ASSERT_TRUE(server_->WaitForRequests(1, kWait));
  client_->Stop();
  // Read without waiting, as Stop must not return before the pending callbacks have run.
  EXPECT_EQ(in_flight.callback.completions(), 1);
  EXPECT_EQ(in_flight.callback.outcome().error.error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(in_flight.callback.outcome().error.error_message(), "Cancelled during shutdown");
}

TEST_F(ClientConnectionTest, SecondRequestWithACallIdInFlightIsRefusedAndBothCompleteOnce) {
  StartServer();
  server_->SetDefaultHandler(RpcServer::FixedHandler(ScriptedReply::Silence()));
  StartClient();
  TestCall first(Target(), 91, "first");
  client_->SendRequest(first.request);
  // The first request has to be in flight before the second is submitted, so that it is clear
  // which of the two gets refused.
  ASSERT_TRUE(server_->WaitForRequests(1, kWait));
  TestCall second(Target(), 91, "second");
  client_->SendRequest(second.request);
  ASSERT_TRUE(second.callback.WaitForCompletion());
  EXPECT_EQ(second.callback.outcome().error.error_type(), pbrpc::NETWORK_ERROR);
  EXPECT_NE(second.callback.outcome().error.error_message().find("call id 91 is already in flight"),
            std::string::npos)
      << second.callback.outcome().error.error_message();
  // Refusing the duplicate must leave the first request registered under the id; otherwise Stop
  // could not complete it later.
  EXPECT_EQ(first.callback.completions(), 0);
  client_->Stop();
  EXPECT_EQ(first.callback.completions(), 1);
  EXPECT_EQ(first.callback.outcome().error.error_message(), "Cancelled during shutdown");
  EXPECT_EQ(second.callback.completions(), 1);
  // The duplicate was refused on the client's side and never reached the server.
  EXPECT_EQ(server_->counters().requests, 1u);
}

TEST_F(ClientConnectionTest, DescriptionNamesTargetAndEndpoints) {
  // The connection is driven directly, without a Client. Nothing runs on this context until run()
  // is called, so the state in between can be checked without races.
  asio::io_context io_context;
  ConnectionKey key{TargetDescriptor("127.0.0.1", 4711, "mrc", false, false), 0, false};
  auto connection = std::make_shared<ClientConnection>(key, &io_context, 1'000'000'000,
                                                       1'000'000'000, std::make_shared<SSLOptions>(),
                                                       monitor_, nullptr);
  // Endpoints that do not exist yet are printed as unavailable and not left out, so the format
  // stays the same before and after connecting.
  EXPECT_EQ(connection->ToString(),
            "mrc(remote{127.0.0.1:4711} local{unavailable} real_remote{unavailable})");
  // The error text follows the state: "Not connected" before the first connect and "closed" after
  // Close.
  EXPECT_EQ(connection->GetLocalPort().error(), "Not connected");
  EXPECT_EQ(connection->state(), ClientConnection::INITIALIZED);
  // Closing a connection that never connected drains at once.
  connection->Close(pbrpc::CANCELLED, "test");
  // Runs on this thread whatever Close has queued and returns when no work is left. A pending
  // operation that Close failed to cancel would keep it from returning.
  io_context.run();
  EXPECT_TRUE(connection->IsFullyClosed());
  EXPECT_EQ(connection->GetLocalPort().error(), "closed");
}

}  // namespace client_connection_test
}  // namespace kelvane::rpc
