/*
 * Drives calls through a real RpcChannel while the network client, the resolver and the timers are
 * fakes, so the test decides when an attempt ends and when a delayed retry runs. Send starts a
 * call, Next takes the attempt out of the fake client, and FailWith or Succeed completes it
 * through its callback. A failure then leads to another request, to a timer that waits for
 * FireNext, or to the end of the call, which Outcome reads from the RpcControl. Metrics, access
 * keys and the fake clock are shared by the process, so tests compare differences, use key ids of
 * their own and start clocks far ahead.
 */
#include "rpc/retry_context.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "net/buffer_view.h"
#include "net/client_request.h"
#include "net/rpc_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "registry/USERDATAMODEL.pb.h"
#include "rpc/access_key_repository.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "rpc/target_resolver_interface.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_target_resolver.h"
#include "testing/recording_timer_executor.h"
#include "testing/test_operation_context.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane::rpc {
namespace retry_context_test {

// These two ids show up in log messages as "5:3", which the malformed request test looks for.
constexpr uint32_t kInterfaceId = 5;
constexpr uint32_t kProcId = 3;

// A network client that keeps every request until the test completes it through its
// callback, as a real client would from its own threads.
class FakeRpcClient : public RpcClient {
 public:
  // Queues the request without completing it, so a call stays in flight until the test acts on it.
  // The stopped check shares the lock with set_stopped, so a send that begins after
  // set_stopped(true) returns throws instead of being queued.
  void SendRequest(const std::shared_ptr<ClientRequest>& request) override {
    MutexLock lock(&mutex_);
    if (stopped_) throw ClientStoppedException();
    requests_.push_back(request);
    added_.NotifyAll();
  }
  // There is no connection pool, no monitor and no dead endpoint here; attempts are steered by the
  // failures that the tests deliver.
  std::shared_ptr<RpcTargetConnectionPool> GetConnectionPool(const TargetDescriptor&) override {
    return nullptr;
  }
  void SetRpcChannelFactory(RpcChannelFactory*) override {}
  std::shared_ptr<EndpointMonitor> GetEndpointMonitor() override { return nullptr; }
  bool IsEndpointDead(const std::string&, int) override { return false; }
  void Start() override {}
  void Stop() override {}

  // Waits for the next request sent.
  std::shared_ptr<ClientRequest> Next() {
    // Hands out requests in the order they were sent. The wait has no time limit and is needed
    // because a delayed retry is sent from another thread after FireNext; call this when a send is
    // due, or the test blocks.
    MutexLock lock(&mutex_);
    while (requests_.empty()) added_.Wait(&lock);
    std::shared_ptr<ClientRequest> request = requests_.front();
    requests_.pop_front();
    return request;
  }
  // Counts requests sent but not yet taken by Next, so an attempt that the test holds is not
  // included. A zero proves that nothing was sent only once the call has completed or its retry is
  // known to sit in the timer.
  size_t pending() {
    MutexLock lock(&mutex_);
    return requests_.size();
  }
  void set_stopped(bool stopped) {
    MutexLock lock(&mutex_);
    stopped_ = stopped;
  }

 private:
  Mutex mutex_;
  ConditionVariable added_;                              // waited on with mutex_
  std::deque<std::shared_ptr<ClientRequest>> requests_;  // guarded by mutex_
  bool stopped_ = false;                                 // guarded by mutex_
};

// Answers from a fixed table, at once; names it does not know have no entity.
class FakeResolver : public testing::RecordingTargetResolver {
 public:
  // Replaces what the target had before. An empty list is not the same as an unknown name: it
  // resolves successfully to no endpoints, which counts as a transient failure, while an unknown
  // name is a permanent one.
  void SetEndpoints(const std::string& target, ServiceEndpoints endpoints) {
    MutexLock lock(&mutex_);
    endpoints_[target] = std::move(endpoints);
  }
  // Runs the callback on the caller's thread before returning, so an attempt or a resolution error
  // has already been acted on when Send returns. The endpoints are copied under the lock and the
  // callback runs after its release, since the callback goes on with the call and may resolve
  // again.
  void ResolveTarget(const std::string& target, ResolveTargetCallback callback) override {
    ServiceEndpoints endpoints;
    ResolveTargetResult result = ResolveTargetResult::NO_ENTITY;
    {
      MutexLock lock(&mutex_);
      auto it = endpoints_.find(target);
      if (it != endpoints_.end()) {
        endpoints = it->second;
        result = ResolveTargetResult::RESOLVED;
      }
    }
    callback(target, result, std::move(endpoints));
  }


 private:
  Mutex mutex_;
  std::map<std::string, ServiceEndpoints> endpoints_;  // guarded by mutex_
};

// Also used to build the expected text of messages that quote the last error.
pbrpc::RPCHeader::ErrorResponse Error(pbrpc::ErrorType type, const std::string& text = "boom") {
  return MakeClientError(type, text);
}

// Reports the failure as one sent by the server. The retry decision is made before Fail returns,
// which is why tests can check timers_.size() right after this call.
void FailWith(const std::shared_ptr<ClientRequest>& request, pbrpc::ErrorType type,
              const std::string& text = "boom") {
  request->callback()->Fail(Error(type, text), /*inline_completion=*/false, /*from_server=*/true);
}

// The three buffers are empty: the tests look at how the call ends, not at the content of a
// response.
void Succeed(const std::shared_ptr<ClientRequest>& request) {
  BufferView header, message, data;
  request->callback()->Finish(&header, &message, &data, /*inline_completion=*/false);
}

ServiceEndpoint Endpoint(uint16_t port) { return ServiceEndpoint("127.0.0.1", port, 'P', false); }

class RetryContextTest : public ::testing::Test {
 protected:
  // Gives "svc" a single endpoint, so that a test has to set endpoints only when it needs several
  // or none.
  RetryContextTest() : default_timer_(&timers_) { resolver_.SetEndpoints("svc", {Endpoint(7001)}); }

  // Retries run on the "delayed_call" pool, which may still be unwinding an attempt (and
  // dropping its buffers) when the call has completed.
  ~RetryContextTest() override {
    // Runs before the members are destroyed, so the buffer pool, the client and the resolver still
    // exist while the last attempt unwinds. The cast relies on the delayed call executor being a
    // ThreadPoolExecutor.
    static_cast<ThreadPoolExecutor*>(RetryContext::GetDelayedCallExecutor())->WaitUntilIdle();
  }

  // The channel shares the client but gets a plain pointer to resolver_, so it must not outlive
  // the fixture; the tests hold it in a local variable.
  std::unique_ptr<RpcChannel> MakeChannel(const std::vector<std::string>& targets,
                                          RPCOptions options) {
    return std::make_unique<RpcChannel>(client_, &resolver_, targets, options);
  }
  // The ten seconds are the first delay after an error other than a network error; later delays
  // grow from it. Tests change the returned copy to set limits or timeouts.
  static RPCOptions ChannelOptions() {
    RPCOptions options;
    options.retry_delay_s = 10;
    return options;
  }
  // The call keeps using control after this returns, so control has to live until the call has
  // completed.
  void Send(RpcChannel* channel, const google::protobuf::Message& request, RpcControl* control) {
    channel->SendRequest("Test::call", kInterfaceId, kProcId, request, {}, control, 0);
  }
  // Waits for the call's completion; its error, or none.
  static std::optional<pbrpc::RPCHeader::ErrorResponse> Outcome(RpcControl* control) {
    // Wait blocks until the call ends and throws if it failed; the error is then read from
    // control, which keeps the type and the message. Deliver the last completion or fire the last
    // timer before calling this, or it blocks.
    try {
      control->Wait();
    } catch (const KelvaneException&) {
      return control->error();
    }
    return std::nullopt;
  }

  // Declared first so that it is destroyed last: the members below can still hold requests, and
  // with them buffers, until their own destruction.
  ScopedGlobalBufferPool buffer_pool_;
  std::shared_ptr<FakeRpcClient> client_ = std::make_shared<FakeRpcClient>();
  FakeResolver resolver_;
  // Keeps the delayed retries scheduled; other components' timers are dropped.
  testing::RecordingTimerExecutor timers_{"RetryContext::DelayedCall(",
                                         testing::RecordingTimerExecutor::Arming::kNone};
  // Has to follow timers_, whose address it is given: it is then built after timers_ and destroyed
  // before it.
  ScopedDefaultTimer default_timer_;
  // Sent without being filled in, which is allowed because the message has no required field that
  // is missing.
  pbrpc::UserCredentials request_;
};

// The delay grows by half and is cut to whole seconds at each step: 10, 15, 22 (from 22.5), 33 and
// 49 (from 49.5). Carrying the fractions along would give 50 at the end. The jitter is a tenth of
// the delay.
TEST_F(RetryContextTest, RetriesAfterGrowingJitteredDelaysWithANewCallIdEachTime) {
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  // The metrics count for the whole process, so their values are read before the call and compared
  // as differences.
  const int64_t retries_before = testing::MetricValue("/rpc/retries");
  const int64_t waiting_before = testing::MetricValue("/rpc/scheduled_delayed_calls");
  Send(channel.get(), request_, &control);

  std::vector<int64_t> delays, jitters;
  std::vector<uint32_t> call_ids;
  for (int i = 0; i < 5; ++i) {
    std::shared_ptr<ClientRequest> request = client_->Next();
    call_ids.push_back(request->call_id());
    FailWith(request, pbrpc::INTERNAL_SERVER_ERROR);
    // Exactly one retry is parked and none was sent, so the next request can come only from
    // FireNext.
    ASSERT_EQ(timers_.size(), 1u);
    ASSERT_EQ(client_->pending(), 0u) << "a delayed retry went out at once";
    EXPECT_EQ(testing::MetricValue("/rpc/scheduled_delayed_calls"), waiting_before + 1);
    // Returns the entry it fired, which carries the delay and jitter asked for; the test does not
    // wait for them to elapse.
    const testing::RecordingTimerExecutor::Entry entry = timers_.FireNext();
    delays.push_back(entry.delay_ms);
    jitters.push_back(entry.jitter_ms);
  }
  std::shared_ptr<ClientRequest> last = client_->Next();
  call_ids.push_back(last->call_id());
  Succeed(last);

  EXPECT_FALSE(Outcome(&control).has_value());
  EXPECT_EQ(delays, (std::vector<int64_t>{10000, 15000, 22000, 33000, 49000}));
  EXPECT_EQ(jitters, (std::vector<int64_t>{1000, 1500, 2200, 3300, 4900}));
  // Each attempt needs a larger id than the one before; a reused id fails here.
  for (size_t i = 1; i < call_ids.size(); ++i) EXPECT_GT(call_ids[i], call_ids[i - 1]);
  // Six sends make five retries, and the gauge of waiting calls is back at its starting value once
  // the last timer has fired.
  EXPECT_EQ(testing::MetricValue("/rpc/retries") - retries_before, 5);
  EXPECT_EQ(testing::MetricValue("/rpc/scheduled_delayed_calls"), waiting_before);
  EXPECT_FALSE(control.FirstAttemptWasSuccessful());
  EXPECT_EQ(control.GetLatestTargetAndAddress(), "svc@127.0.0.1:7001(P)");
}

TEST_F(RetryContextTest, NetworkErrorsTryEveryEndpointAtOnceThenWaitOneSecond) {
  // With three endpoints, failures 0, 1 and 2 are retried at once on the next endpoint. The fourth
  // send is back at 7001, and its failure is the first one that waits.
  resolver_.SetEndpoints("svc", {Endpoint(7001), Endpoint(7002), Endpoint(7003)});
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  Send(channel.get(), request_, &control);

  std::vector<uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    std::shared_ptr<ClientRequest> request = client_->Next();
    ports.push_back(request->target_descriptor().port());
    EXPECT_EQ(request->target_descriptor().rpc_target(), "svc");
    FailWith(request, pbrpc::NETWORK_ERROR);
    if (i < 3) {
      EXPECT_EQ(timers_.size(), 0u) << "failure " << i;
    }
  }
  // The round of three endpoints has failed: the fourth retry waits.
  ASSERT_EQ(timers_.size(), 1u);
  // One second replaces the ten seconds of ChannelOptions, which apply to errors that are not
  // network errors.
  const testing::RecordingTimerExecutor::Entry entry = timers_.FireNext();
  EXPECT_EQ(entry.delay_ms, 1000);
  EXPECT_EQ(entry.jitter_ms, 100);
  std::shared_ptr<ClientRequest> request = client_->Next();
  ports.push_back(request->target_descriptor().port());
  Succeed(request);
  EXPECT_FALSE(Outcome(&control).has_value());

  // The rotation carries on after the delay: the fifth attempt goes to 7002 rather than starting
  // again at 7001.
  EXPECT_EQ(ports, (std::vector<uint16_t>{7001, 7002, 7003, 7001, 7002}));
  // Each of the four network errors drops the cached resolution of the target once; the final
  // success adds nothing.
  EXPECT_EQ(resolver_.invalidated(), (std::vector<std::string>(4, "svc")));
}

TEST_F(RetryContextTest, GivenUpCallsCompleteWithTheirModesError) {
  // A case gives the mode, the channel's limit and the error that each attempt fails with, then
  // the number of attempts expected and the error the caller sees. The outcome differs from the
  // delivered error where the call reports RETRY and quotes the last error in its message.
  struct Case {
    int retry_mode;
    int32_t max_attempts;
    pbrpc::ErrorType error;
    int sends;
    pbrpc::ErrorType outcome;
    const char* gave_up_text;  // the start of the message; nullptr: the error's own
  };
  const char* const kInteractive = "Giving up due to interactive retry mode. Last error: ";
  // In the rows with -2 the mode and the error decide: kRetryInteractive and kRetryMaintenance
  // both send three times, but maintenance hands back the last error itself. DEVICE_FULL ends
  // kRetryForeverUnlessFull after one send in both rows, as RETRY with -2 and as DEVICE_FULL with
  // a limit of 5. ENTITY_NOT_FOUND is final at the first attempt, even with kRetryForever.
  const Case cases[] = {
      {kRetryInteractive, -2, pbrpc::INTERNAL_SERVER_ERROR, 3, pbrpc::RETRY, kInteractive},
      {kRetryForeverUnlessFull, -2, pbrpc::DEVICE_FULL, 1, pbrpc::RETRY, kInteractive},
      {kRetryForeverUnlessFull, 5, pbrpc::DEVICE_FULL, 1, pbrpc::DEVICE_FULL, nullptr},
      // Not interactive: the caller learns that the attempts ran out.
      {kRetryForever, 2, pbrpc::INTERNAL_SERVER_ERROR, 2, pbrpc::RETRY,
       "Giving up after 2 attempts (max-attempts is 2). Last error: "},
      {kRetryUndefined, 3, pbrpc::INTERNAL_SERVER_ERROR, 3, pbrpc::RETRY,
       "Giving up after 3 attempts (max-attempts is 3). Last error: "},
      {kRetryOnlyRedirect, -2, pbrpc::INTERNAL_SERVER_ERROR, 1, pbrpc::INTERNAL_SERVER_ERROR,
       nullptr},
      {kRetryNever, -2, pbrpc::INTERNAL_SERVER_ERROR, 1, pbrpc::INTERNAL_SERVER_ERROR, nullptr},
      {kRetryMaintenance, -2, pbrpc::INTERNAL_SERVER_ERROR, 3, pbrpc::INTERNAL_SERVER_ERROR,
       nullptr},
      {kRetryForever, -2, pbrpc::ENTITY_NOT_FOUND, 1, pbrpc::ENTITY_NOT_FOUND, nullptr},
      {kRetryInteractive, -2, pbrpc::ENTITY_NOT_FOUND, 1, pbrpc::ENTITY_NOT_FOUND, nullptr},
      {kRetryNever, -2, pbrpc::ENTITY_NOT_FOUND, 1, pbrpc::ENTITY_NOT_FOUND, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.retry_mode << " max " << c.max_attempts << " "
                                      << pbrpc::ErrorType_Name(c.error));
    RPCOptions options = ChannelOptions();
    options.max_attempts = c.max_attempts;
    auto channel = MakeChannel({"svc"}, options);
    RpcControl control;
    control.SetRetryMode(c.retry_mode);
    Send(channel.get(), request_, &control);
    // Fires the timer between attempts but not after the last: three sends mean fail, fire, fail,
    // fire, fail. If the call gave up early, the timer check would stop the test before Next could
    // block.
    for (int send = 1; send <= c.sends; ++send) {
      FailWith(client_->Next(), c.error, "disk on fire");
      if (send < c.sends) {
        ASSERT_EQ(timers_.size(), 1u);
        timers_.FireNext();
      }
    }
    const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&control);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->error_type(), c.outcome);
    if (c.gave_up_text != nullptr) {
      // The part after the prefix is the whole last error as masked text, type included, not just
      // its message.
      EXPECT_EQ(error->error_message(),
                c.gave_up_text + MessageToMaskedText(Error(c.error, "disk on fire"), true));
    } else {
      EXPECT_EQ(error->error_message(), "disk on fire");
    }
    // The cases share the client and the timers, so a leftover request or timer would also disturb
    // the next case.
    EXPECT_EQ(client_->pending(), 0u);
    EXPECT_EQ(timers_.size(), 0u);
  }
}

TEST_F(RetryContextTest, ACancelDuringADelayedRetryEndsTheCallWhenTheTimerFires) {
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  Send(channel.get(), request_, &control);
  FailWith(client_->Next(), pbrpc::INTERNAL_SERVER_ERROR);
  ASSERT_EQ(timers_.size(), 1u);
  // No attempt is in flight, so there is nothing to cancel at once. The call stays open until the
  // parked retry runs, sees the cancellation and ends the call without sending.
  control.Cancel();
  EXPECT_FALSE(control.request_completed());
  timers_.FireNext();
  const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&control);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_type(), pbrpc::CANCELLED);
  // This text tells the case apart from a cancel in flight, which reports "Request cancelled".
  EXPECT_EQ(error->error_message(), "Delayed retry has been aborted");
  EXPECT_EQ(client_->pending(), 0u);
}

TEST_F(RetryContextTest, ACancelInFlightCancelsTheAttemptAndIsNotRetried) {
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  Send(channel.get(), request_, &control);
  std::shared_ptr<ClientRequest> request = client_->Next();
  // Marks the attempt in flight as cancelled, but the call completes only when the client reports
  // back through the callback.
  control.Cancel();
  EXPECT_TRUE(request->IsCancelled());
  // The network client fails a cancelled request; a retriable error changes nothing.
  FailWith(request, pbrpc::INTERNAL_SERVER_ERROR);
  const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&control);
  ASSERT_TRUE(error.has_value());
  // The cancellation wins over the delivered INTERNAL_SERVER_ERROR, which would otherwise have
  // scheduled a retry.
  EXPECT_EQ(error->error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(error->error_message(), "Request cancelled");
  EXPECT_EQ(timers_.size(), 0u);
}

TEST_F(RetryContextTest, AttemptTimeOutIsTheControlsElseTheChannelsAndNeverBelowOneSecond) {
  struct Case {
    int32_t channel_timeout_s;
    uint32_t control_timeout_ms;  // 0: not set
    int32_t expected_ms;
  };
  // The control's value wins over the channel's: 5 s and 3000 ms give 3000. Milliseconds are cut
  // to whole seconds, so 2500 gives 2000, and 200 gives 0, which is raised to 1000. A channel
  // value of 0 is raised too, while -1 counts as not set. 3000000 s would be 3000000000 ms, more
  // than an int holds, so it stops at INT_MAX.
  const Case cases[] = {
      {-2, 0, 600000},  // set nowhere: the client options' default
      {0, 0, 1000},     {-1, 0, 600000}, {5, 0, 5000},          {5, 3000, 3000},
      {-2, 2500, 2000}, {-2, 200, 1000}, {3000000, 0, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "channel " << c.channel_timeout_s << " control " << c.control_timeout_ms);
    RPCOptions options = ChannelOptions();
    options.request_timeout_s = c.channel_timeout_s;
    auto channel = MakeChannel({"svc"}, options);
    RpcControl control;
    // Zero in the table means that SetTimeoutMs is not called at all, so the channel's value or
    // the default applies.
    if (c.control_timeout_ms != 0) control.SetTimeoutMs(c.control_timeout_ms);
    Send(channel.get(), request_, &control);
    std::shared_ptr<ClientRequest> request = client_->Next();
    EXPECT_EQ(request->request_timeout_ms(), c.expected_ms);
    Succeed(request);
    EXPECT_FALSE(Outcome(&control).has_value());
  }
}

TEST_F(RetryContextTest, ResolutionFailuresRetryOrGiveUp) {
  // "empty" resolves to no endpoints and "missing" is not in the table; the two take different
  // paths to an error.
  resolver_.SetEndpoints("empty", {});
  struct Case {
    std::vector<std::string> targets;
    pbrpc::ErrorType type;
    std::string message;
    bool retried_after_delay;
  };
  const Case cases[] = {
      {{"missing"},
       pbrpc::ENTITY_NOT_FOUND,
       "Could not resolve target: missing. All channel targets are permanently unresolvable.",
       false},
      {{"empty"},
       pbrpc::IO_ERROR,
       "Could not resolve target: empty. Assuming transient error, will retry.",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targets[0]);
    auto channel = MakeChannel(c.targets, ChannelOptions());
    RpcControl control;
    control.SetRetryMode(kRetryNever);  // the first failure is the outcome
    Send(channel.get(), request_, &control);
    // No request reaches the client in these cases, so the call ends without the test completing
    // anything.
    const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&control);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->error_type(), c.type);
    EXPECT_EQ(error->error_message(), c.message);
    EXPECT_EQ(client_->pending(), 0u);
  }
  // Retried: a transient failure waits the delay, then resolves again.
  auto channel = MakeChannel({"empty"}, ChannelOptions());
  // A control without kRetryNever, so the same transient error now leads to a retry.
  RpcControl control;
  Send(channel.get(), request_, &control);
  ASSERT_EQ(timers_.size(), 1u);
  // Must come before FireNext: the retry resolves the target again, and the new endpoint is what
  // lets it reach the client.
  resolver_.SetEndpoints("empty", {Endpoint(7005)});
  EXPECT_EQ(timers_.FireNext().delay_ms, 10000);
  std::shared_ptr<ClientRequest> request = client_->Next();
  EXPECT_EQ(request->target_descriptor().port(), 7005);
  Succeed(request);
  EXPECT_FALSE(Outcome(&control).has_value());
}

TEST_F(RetryContextTest, AStoppedClientCancelsTheCall) {
  // Makes SendRequest throw. The exception has to become the outcome of the call instead of
  // leaving Send, and the call ends although its retry mode was not restricted.
  client_->set_stopped(true);
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  Send(channel.get(), request_, &control);
  const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&control);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_type(), pbrpc::CANCELLED);
  EXPECT_EQ(error->error_message(), "RPC client stopped");
}

TEST_F(RetryContextTest, AnIncompleteRequestIsNeverSent) {
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  // Any message type with required fields would do; this header is passed as the request body, not
  // as the header of the call.
  pbrpc::RPCHeader::RequestHeader incomplete;  // lacks its required ids
  Send(channel.get(), incomplete, &control);
  const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&control);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_type(), pbrpc::IO_ERROR);
  // Only the start is fixed, since the names of the missing fields follow it. Outcome returns
  // without a timer being fired, so this IO_ERROR is final, unlike the one for a target without
  // endpoints.
  EXPECT_TRUE(error->error_message().starts_with(
      "Request is not valid. Not all required fields have been initialized: "))
      << error->error_message();
  EXPECT_NE(error->error_message().find("interface_id"), std::string::npos);
  EXPECT_EQ(client_->pending(), 0u);
}

TEST_F(RetryContextTest, UnknownAccessKeysAreWarnedAboutOnceAndTheRequestGoesUnsigned) {
  testing::LogCapture log;
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  pbrpc::UserCredentials credentials;
  credentials.set_username("alice");
  // Two calls per key: the second must not log again, while a different key gets its own warning.
  // The "@" marks a context name and is left out of the warning. Neither name may be registered
  // elsewhere in the process.
  for (const char* key_id : {"AKID", "AKID", "@ctx", "@ctx"}) {
    credentials.set_access_key_id(key_id);
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    Send(channel.get(), request_, &control);
    std::shared_ptr<ClientRequest> request = client_->Next();
    // The missing key does not fail the call; the request goes out without a signature.
    EXPECT_EQ(request->GetRPCHeaderAsString().find("request_header_signature"), std::string::npos);
    Succeed(request);
    EXPECT_FALSE(Outcome(&control).has_value());
  }
  EXPECT_EQ(log.Count("Access key id AKID not yet registered with client"), 1);
  EXPECT_EQ(log.Count("Access key for context ctx not yet registered with client"), 1);
}

TEST_F(RetryContextTest, RequestsWithARegisteredAccessKeyGoOutSigned) {
  // Ids no other test registers; the repository is the process's own. The context key
  // answers only to uid 4242.
  ASSERT_TRUE(AccessKeyRepository::GetInstance().RegisterAccessKey("AKIDsigned0000000001",
                                                                   std::string(40, 'k'), 0));
  ASSERT_TRUE(AccessKeyRepository::GetInstance().RegisterAccessKeyForContext(
      "signedctx", "AKIDsigned0000000002", std::string(40, 'c'), 4242));
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  // A plain key id is signed whatever the caller's uid. A context name is replaced by the real key
  // id and signed only for uid 4242; for another uid, or without an operation context, the name is
  // sent as it stands and the request is unsigned.
  const struct {
    const char* credentials_id;
    int32_t caller_uid;  // -1: no operation context
    const char* sent_id;
    bool signed_request;
  } kCases[] = {{"AKIDsigned0000000001", -1, "AKIDsigned0000000001", true},
                {"AKIDsigned0000000001", 1000, "AKIDsigned0000000001", true},
                {"@signedctx", 4242, "AKIDsigned0000000002", true},
                {"@signedctx", 1000, "@signedctx", false},
                {"@signedctx", -1, "@signedctx", false}};
  for (const auto& c : kCases) {
    const std::string label = std::string(c.credentials_id) + " " + std::to_string(c.caller_uid);
    testing::TestOperationContext context;
    context.Update(c.caller_uid, 100, 1, "test", 022);
    // The context is current only around Send, so the uid has to be picked up while the call is
    // being started. It is cleared before context goes out of scope, and a case with -1 runs with
    // none.
    if (c.caller_uid >= 0) SetCurrentOperationContext(&context);
    pbrpc::UserCredentials credentials;
    credentials.set_username("alice");
    credentials.set_access_key_id(c.credentials_id);
    RpcControl control;
    control.SetDelegationCredentials(credentials);
    Send(channel.get(), request_, &control);
    if (c.caller_uid >= 0) ClearCurrentOperationContext();
    std::shared_ptr<ClientRequest> request = client_->Next();
    const std::string header = request->GetRPCHeaderAsString();
    EXPECT_EQ(header.find("request_header_signature") != std::string::npos, c.signed_request)
        << label << header;
    EXPECT_EQ(header.find("SIPHASH_16") != std::string::npos, c.signed_request) << label;
    // The id in the header shows whether the context name was replaced, even where the request is
    // unsigned.
    EXPECT_NE(header.find(std::string("access_key_id: \"") + c.sent_id + "\""), std::string::npos)
        << label << header;
    Succeed(request);
    EXPECT_FALSE(Outcome(&control).has_value());
  }
}

TEST_F(RetryContextTest, AMalformedRequestIsLoggedWithItsSecretsMasked) {
  testing::LogCapture log;
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  pbrpc::db::UserConfiguration user;
  user.set_id("alice");
  // The field that must be masked; the counts below require one mask in the log and no trace of
  // this value.
  user.set_password_hash("hunter2hash");
  RpcControl control;
  Send(channel.get(), user, &control);
  // INVALID_ARGUMENTS ends the call at the first attempt: Outcome returns although no timer is
  // fired. The server's text still reaches the log line.
  FailWith(client_->Next(), pbrpc::INVALID_ARGUMENTS, "bad user");
  const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&control);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_type(), pbrpc::INVALID_ARGUMENTS);
  EXPECT_EQ(log.Count("Malformed request 5:3 ("), 1);
  EXPECT_EQ(log.Count(kSecretMask), 1);
  EXPECT_EQ(log.Count("hunter2hash"), 0);
  EXPECT_EQ(log.Count("bytes user data: bad user"), 1);
}

// For a streaming call an interim response proves progress; for any other call it is dropped
// and the retry goes on counting.
TEST_F(RetryContextTest, AnInterimResponseAfterARetryStartsTheAttemptsAfreshOnlyWhenStreaming) {
  // Both runs fail once and receive two interim responses on the second attempt. When streaming,
  // the first response is logged "after 2 attempts" and resets the count, so the second logs
  // nothing. Otherwise the count stays at two and shows up in the final success message.
  for (const bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "streaming" : "unary");
    testing::LogCapture log;
    auto channel = MakeChannel({"svc"}, ChannelOptions());
    pbrpc::UserCredentials response;
    RpcControl control;
    control.SetAcceptsInterimResponses(streaming);
    control.SetResponseMessage(&response);
    Send(channel.get(), request_, &control);
    FailWith(client_->Next(), pbrpc::INTERNAL_SERVER_ERROR);
    timers_.FireNext();
    std::shared_ptr<ClientRequest> request = client_->Next();
    BufferView header, message, data;
    for (int i = 0; i < 2; ++i) {
      request->callback()->HandleInterimResponse(&header, &message, &data, false);
      // Returns for an interim response while the call stays open. Without streaming nothing is
      // handed over, so a Wait here would block.
      if (streaming) control.Wait();  // takes the interim response
    }
    EXPECT_FALSE(control.request_completed());
    EXPECT_EQ(log.Count("successfully received interim response after 2 attempts"),
              streaming ? 1 : 0);
    EXPECT_EQ(log.Count("successfully received interim response"), streaming ? 1 : 0);
    Succeed(request);
    EXPECT_FALSE(Outcome(&control).has_value());
    // After the reset the streaming call counts as if its current attempt were the first, although
    // one attempt had failed before it.
    EXPECT_EQ(control.FirstAttemptWasSuccessful(), streaming);
    EXPECT_EQ(log.Count("finished successfully after"), streaming ? 0 : 1);
  }
}

// A peer that sends interim responses on every call must not flood the log.
TEST_F(RetryContextTest, DroppedInterimResponsesAreWarnedAboutAtMostEveryTenSeconds) {
  // Far beyond any earlier warning of this process.
  constexpr int64_t kStartMs = int64_t{1} << 40;
  // Installed before the call starts, so that the warning interval is measured on the fake clock
  // alone.
  FakeClock::Install();
  FakeClock::SetMillis(kStartMs);
  testing::LogCapture log;
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  Send(channel.get(), request_, &control);
  std::shared_ptr<ClientRequest> request = client_->Next();
  BufferView header, message, data;
  const char* kWarning = "received an interim response, but is not a streaming call";
  for (int i = 0; i < 3; ++i) {
    request->callback()->HandleInterimResponse(&header, &message, &data, false);
  }
  // The three responses arrive at the same clock value: the first is warned about, the other two
  // are counted.
  EXPECT_EQ(log.Count(kWarning), 1);
  EXPECT_EQ(log.Count("Test::call " + std::to_string(kInterfaceId) + ":"), 1);
  // One millisecond short of the interval, so this response is also just counted.
  FakeClock::SetMillis(kStartMs + 9999);
  request->callback()->HandleInterimResponse(&header, &message, &data, false);
  EXPECT_EQ(log.Count(kWarning), 1);
  FakeClock::SetMillis(kStartMs + 10000);
  request->callback()->HandleInterimResponse(&header, &message, &data, false);
  EXPECT_EQ(log.Count(kWarning), 2);
  // The three are the second and third from the loop and the one at 9999 ms; the response at 10000
  // ms is reported by the warning itself.
  EXPECT_EQ(log.Count("(3 more dropped since the last warning)"), 1);
  Succeed(request);
  EXPECT_FALSE(Outcome(&control).has_value());
  FakeClock::Shutdown();
}

// A call blocked on a failing peer warns about its retries once a minute, not per attempt,
// and the next warning says how many retries went unmentioned.
TEST_F(RetryContextTest, ABlockedCallWarnsAboutItsRetriesOnceAMinute) {
  // Twice the start value of the test before, so warnings logged there lie far in the past.
  constexpr int64_t kStartMs = int64_t{1} << 41;
  FakeClock::Install();
  FakeClock::SetMillis(kStartMs);
  testing::LogCapture log;
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  control.SetRetryMode(kRetryForever);
  Send(channel.get(), request_, &control);
  const char* kWarning = "retrying with call_id=";
  // The clock stands still while the timers fire: all six retries happen at the same instant, and
  // only the first is logged.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    FailWith(client_->Next(), pbrpc::QUEUE_FULL, "queue full");
    timers_.FireNext();
  }
  EXPECT_EQ(log.Count(kWarning), 1);
  FakeClock::SetMillis(kStartMs + 59999);
  FailWith(client_->Next(), pbrpc::QUEUE_FULL, "queue full");
  timers_.FireNext();
  EXPECT_EQ(log.Count(kWarning), 1);
  FakeClock::SetMillis(kStartMs + 60000);
  FailWith(client_->Next(), pbrpc::QUEUE_FULL, "queue full");
  timers_.FireNext();
  EXPECT_EQ(log.Count(kWarning), 2);
  // Five silent retries from the loop and the one at 59999 ms make six; the retry at 60000 ms is
  // the one that logs.
  EXPECT_EQ(log.Count("(6 more retries since the last warning)"), 1);
  Succeed(client_->Next());
  EXPECT_FALSE(Outcome(&control).has_value());
  FakeClock::Shutdown();
}

// A call the thread waits for under an RPC deadline: no attempt outlasts it, no retry waits
// past it, and at the deadline the call gives up saying why. A call completed through a
// callback, started in the same scope, keeps its retry mode.
TEST_F(RetryContextTest, ACallUnderADeadlineGivesUpThereAndACallbackCallIsNotBounded) {
  constexpr int64_t kStartMs = int64_t{1} << 41;
  FakeClock::Install();
  FakeClock::SetMillis(kStartMs);
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl waited;
  RpcControl with_callback;
  Mutex mutex;
  ConditionVariable called;
  bool callback_ran = false;  // guarded by mutex
  // A control with a callback is not waited for by the thread, which exempts its call from the
  // deadline. The callback may run on another thread, so the flag is guarded and signalled.
  with_callback.SetCallback(
      [&] {
        MutexLock lock(&mutex);
        callback_ran = true;
        called.NotifyAll();
      },
      "deadline_test_callback");
  {
    // The deadline is an absolute time in nanoseconds, hence the factor. The scope ends before the
    // retries run, yet the waited call still keeps to it, so the deadline is taken over when the
    // call starts.
    const ScopedRpcDeadline deadline((kStartMs + 5000) * 1000000);
    Send(channel.get(), request_, &waited);
    std::shared_ptr<ClientRequest> first = client_->Next();
    // The five seconds left are less than the default of 600000 ms, which the callback call below
    // keeps.
    EXPECT_EQ(first->request_timeout_ms(), 5000);
    Send(channel.get(), request_, &with_callback);
    std::shared_ptr<ClientRequest> unbounded = client_->Next();
    EXPECT_EQ(unbounded->request_timeout_ms(), 600000);

    // Four of the five seconds remain, less than the usual delay of ten, so the retry is set for
    // 4000 ms. It gets no jitter, which could push it past the deadline.
    FakeClock::SetMillis(kStartMs + 1000);
    FailWith(first, pbrpc::INTERNAL_SERVER_ERROR);
    ASSERT_EQ(timers_.size(), 1u);
    FailWith(unbounded, pbrpc::INTERNAL_SERVER_ERROR);
    ASSERT_EQ(timers_.size(), 2u);
  }
  // The waited call's retry comes at the deadline, the other one's after its full delay. Fired
  // before the deadline, the retry goes out, within the remaining time.
  FakeClock::SetMillis(kStartMs + 4000);
  // The waited call's retry was scheduled first and has the shorter delay, so it is the one fired
  // here; the other stays parked.
  const testing::RecordingTimerExecutor::Entry at_deadline = timers_.FireNext();
  EXPECT_EQ(at_deadline.delay_ms, 4000);
  EXPECT_EQ(at_deadline.jitter_ms, 0);
  std::shared_ptr<ClientRequest> second = client_->Next();
  // At 4000 ms one second is left, and that becomes the timeout of the second attempt.
  EXPECT_EQ(second->request_timeout_ms(), 1000);
  // The failure arrives exactly at the deadline, so no third attempt is scheduled and the call
  // reports RETRY.
  FakeClock::SetMillis(kStartMs + 5000);
  FailWith(second, pbrpc::INTERNAL_SERVER_ERROR);
  const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&waited);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_type(), pbrpc::RETRY);
  EXPECT_NE(error->error_message().find("Giving up after 2 attempts: the call's deadline has "
                                        "passed. Last error: "),
            std::string::npos)
      << error->error_message();

  // The entry left is the callback call's: full delay and a tenth of it as jitter, although the
  // deadline has passed by now.
  const testing::RecordingTimerExecutor::Entry full_delay = timers_.FireNext();
  EXPECT_EQ(full_delay.delay_ms, 10000);
  EXPECT_EQ(full_delay.jitter_ms, 1000);
  std::shared_ptr<ClientRequest> retried = client_->Next();
  EXPECT_EQ(retried->request_timeout_ms(), 600000);
  Succeed(retried);
  {
    // The callback signals the end of this call, so the test waits for the flag instead of using
    // Outcome.
    MutexLock lock(&mutex);
    while (!callback_ran) called.Wait(&lock);
  }
  // Collects the result of the call without a message to fill; true means that it succeeded.
  EXPECT_TRUE(with_callback.ParseResponse(nullptr));
  EXPECT_EQ(client_->pending(), 0u);
  FakeClock::Shutdown();
}

// A retry whose timer fires once the deadline has passed is not sent.
TEST_F(RetryContextTest, ARetryDueAfterTheDeadlineIsNotSent) {
  constexpr int64_t kStartMs = int64_t{1} << 41;
  FakeClock::Install();
  FakeClock::SetMillis(kStartMs);
  auto channel = MakeChannel({"svc"}, ChannelOptions());
  RpcControl control;
  {
    // Covers just the start of the call; the failures and the retry below happen outside the scope
    // and are still bound by it.
    const ScopedRpcDeadline deadline((kStartMs + 2000) * 1000000);
    Send(channel.get(), request_, &control);
  }
  // Network errors retry at once until a round of endpoints has failed, then wait.
  for (int attempt = 0; attempt < 5 && timers_.size() == 0; ++attempt) {
    FailWith(client_->Next(), pbrpc::NETWORK_ERROR, "connection refused");
  }
  ASSERT_EQ(timers_.size(), 1u);
  // The clock is at the deadline when the timer fires, so no time is left for an attempt.
  FakeClock::SetMillis(kStartMs + 2000);
  timers_.FireNext();
  const std::optional<pbrpc::RPCHeader::ErrorResponse> error = Outcome(&control);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->error_type(), pbrpc::RETRY);
  EXPECT_NE(error->error_message().find("deadline has passed. Last error: "), std::string::npos)
      << error->error_message();
  // The message still quotes the error of the last real attempt, so the caller learns why the call
  // was being retried.
  EXPECT_NE(error->error_message().find("connection refused"), std::string::npos);
  EXPECT_EQ(client_->pending(), 0u);
  FakeClock::Shutdown();
}

}  // namespace retry_context_test
}  // namespace kelvane::rpc
