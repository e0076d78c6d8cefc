/*
 * Drives a MetricPusher through its push cycle and checks what it sends, how answers and failures
 * steer the next push, and how it starts and stops. The MetricPusherTest cases use a channel that
 * records requests and leaves their controls pending, and a timer that records schedules. The test
 * thread plays both missing parts: it calls PushMetrics as the timer's run and completes the
 * latest control as the sink's answer. Stop waits for a push in flight, so that push has to be
 * completed before Stop or from another thread. The last two tests run the cycle over a real
 * channel to a sink on loopback.
 */
#include "rpc/metrics_pusher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/range.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric_registry.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "monitoring/MetricsDataSink.rpc.h"
#include "net/buffer_view.h"
#include "net/client.h"
#include "net/host_name.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_interface.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "rpc/target_resolver.h"
#include "standin/metrics_sink.h"
#include "standin/rpc_server.h"
#include "testing/log_capture.h"
#include "testing/recording_timer_executor.h"
#include "testing/metric_values.h"
#include "threads/mutex.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/timer_executor.h"
#include "time/time_sync.h"

namespace kelvane {
namespace metrics_pusher_test {

using testing::LogCapture;
using testing::MetricValue;

// Grows when a push is begun, whatever becomes of it: a push that fails later, or that the channel
// refuses, counts here and in the failed counter too.
constexpr char kPushes[] = "/client/monitoring/metric_pushes";
constexpr char kPushesFailed[] = "/client/monitoring/metric_pushes_failed";
constexpr char kDelayGauge[] = "/client/monitoring/current_push_delay_secs";
// Registered by TimeSync. The pusher sends this metric in every push the tests look at, ahead of
// those the sink has asked for.
constexpr char kClock[] = "/metrics/global_now_millis";

// One call the fake channel received.
struct SentPush {
  std::string method;
  uint32_t interface_id = 0;
  uint32_t proc_id = 0;
  size_t data_views = 0;
  uint32_t estimated_response_data_size = 0;
  metrics::PushRequest request;  // a copy
  // Not owned. The test completes the push by handing this to Answer or Fail.
  RpcControl* control = nullptr;
};

// What the fake channel saw; shared with the test, since the stub owns the channel.
class SentPushes {
 public:
  void Add(SentPush push) {
    MutexLock lock(&mutex_);
    pushes_.push_back(std::move(push));
  }
  // Returns a snapshot. A caller can index it without the lock, but a push sent afterwards is
  // missing from it, so the tests call Get again after each step that sends.
  std::vector<SentPush> Get() {
    MutexLock lock(&mutex_);
    return pushes_;
  }
  size_t size() {
    MutexLock lock(&mutex_);
    return pushes_.size();
  }
  // The channel throws on the next call instead of starting it, as a channel does with a
  // request too large for a frame.
  std::atomic<bool> refuse_next{false};

 private:
  Mutex mutex_;
  std::vector<SentPush> pushes_;  // guarded by mutex_
};

// A channel that records each call and leaves its completion to the test.
class FakeSinkChannel : public RpcChannel {
 public:
  explicit FakeSinkChannel(std::shared_ptr<SentPushes> sent) : sent_(std::move(sent)) {}

  // Records the call and returns with the control pending, so a push stays in flight for as long
  // as the test wants.
  void SendRequest(const char* method_name, uint32_t interface_id, uint32_t proc_id,
                   const google::protobuf::Message& request, const std::vector<BufferView>& data,
                   RpcControl* control, uint32_t estimated_response_data_size) override {
    // The exchange clears the flag in the same step, so one call is refused and the next goes
    // through. Throwing before Add keeps the refused push out of the recorded ones.
    if (sent_->refuse_next.exchange(false)) {
      throw PosixErrorException(EINVAL, "the request does not fit into a frame");
    }
    SentPush push;
    push.method = method_name;
    push.interface_id = interface_id;
    push.proc_id = proc_id;
    push.data_views = data.size();
    push.estimated_response_data_size = estimated_response_data_size;
    // CopyFrom takes any Message but requires the same message type, so the request has to be a
    // PushRequest. The copy stays readable after the call, whatever the pusher does with its own
    // message.
    push.request.CopyFrom(request);
    push.control = control;
    sent_->Add(std::move(push));
  }
  std::unique_ptr<RpcChannel> Clone() override { return nullptr; }
  void SetTargets(std::vector<std::string>) override {}
  int GetNumberOfTargets() override { return 1; }
  void MoveToNextTarget() override {}
  void SetPrepareCallback(PrepareCallback) override {}
  void SetLoggingDetailsCallback(LoggingDetailsCallback) override {}
  std::string GetLoggingDetails(const google::protobuf::Message&) override { return ""; }
  void SetErrorCallback(ErrorCallback) override {}
  bool IsEndpointDead(const std::string&, uint16_t) override { return false; }
  int GetEndpointCount() override { return 1; }
  bool AbsorbRedirect(const std::string&) override { return false; }
  void MoveToNextEndpoint(const rpc::ConnectionKey&, bool) override {}
  void PrepareRequest(const PrepareCallback&, google::protobuf::Message*, const std::string&,
                      pbrpc::RPCHeader::ErrorResponse*) override {}
  void NotifyError(const google::protobuf::Message&,
                   const pbrpc::RPCHeader::ErrorResponse&) override {}

 private:
  // Shared with the fixture, so the recorded pushes can still be read after the pusher has deleted
  // its channel.
  const std::shared_ptr<SentPushes> sent_;
};

BufferView ViewOf(const std::string& bytes) {
  // A PushResponse with no fields set serializes to zero bytes, so the empty answers in these
  // tests take this branch and pass a default view.
  if (bytes.empty()) return BufferView();
  BufferView view = BufferView::CreateOwned(static_cast<int64_t>(bytes.size()));
  view.CopyIn(Range(0, static_cast<int64_t>(bytes.size())), bytes.data());
  return view;
}

// Completes a push as the retry context does, on this thread.
void Answer(RpcControl* control, const metrics::PushResponse& response) {
  // The completion runs inside this call. Whatever the pusher does in reply, a further push or a
  // new schedule, has happened when Answer returns, so the tests can check it without waiting.
  control->RequestCompleted(ViewOf(response.SerializeAsString()), BufferView(), nullptr, "",
                            nullptr, 1000, true, 1, 1, "direct:127.0.0.1:1", true);
}

void Fail(RpcControl* control, pbrpc::ErrorType type, const std::string& message) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_error_message(message);
  // The error is a local passed by address, so it is valid only during this call.
  control->RequestCompleted(BufferView(), BufferView(), &error, "push ", nullptr, 1000, false, 1, 1,
                            "direct:127.0.0.1:1", true);
}

// Without a delay the field stays unset, which is not the same as 0: an unset delay keeps the
// current one, while 0 is an explicit request that gets raised to 1 s.
metrics::PushResponse Response(std::vector<std::string> names,
                               std::optional<int64_t> next_push_in_seconds = std::nullopt) {
  metrics::PushResponse response;
  for (std::string& name : names) response.add_request_metric(std::move(name));
  if (next_push_in_seconds) response.set_next_push_in_seconds(*next_push_in_seconds);
  return response;
}

// Keeps the order of the request, so comparing the result with a list checks the order of the
// streams too.
std::vector<std::string> StreamNames(const metrics::PushRequest& request) {
  std::vector<std::string> names;
  for (const metrics::MetricStream& stream : request.stream()) names.push_back(stream.name());
  return names;
}

std::vector<std::string> Qualifiers(const metrics::PushRequest& request) {
  return {request.qualifier().begin(), request.qualifier().end()};
}

// The registry's global qualifiers as a map.
std::map<std::string, std::string> QualifierMap() {
  std::map<std::string, std::string> map;
  for (const std::string& text : MetricRegistry::Get()->GetGlobalQualifiers()) {
    // Splits at the first '=', so a value may contain further ones: "client-uuid=client-1" gives
    // the key client-uuid and the value client-1.
    const size_t equals = text.find('=');
    map.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return map;
}

// Gives each test its own executor, metrics and list of sent pushes. The registry's counters and
// qualifiers outlive a test, so the tests compare those with values taken beforehand.
class MetricPusherTest : public ::testing::Test {
 protected:
  MetricPusherTest() : default_timer_(&timer_executor_) {
    TimeSync::GetInstance();  // registers the clock metric
  }

  std::unique_ptr<MetricPusher> MakePusher(const std::string& client_uuid) {
    // The pusher owns the stub and the stub owns the channel; sent_ is what remains for the test
    // to look at.
    return std::make_unique<MetricPusher>(
        client_uuid, std::make_unique<metrics::MetricsDataSinkService>(new FakeSinkChannel(sent_)));
  }

  // The last schedule, which must exist.
  testing::RecordingTimerExecutor::Entry LastSchedule() {
    auto entries = timer_executor_.entries();
    EXPECT_FALSE(entries.empty());
    // EXPECT_FALSE records a failure but goes on, so the empty case needs a value of its own;
    // back() on an empty list would be undefined.
    return entries.empty() ? testing::RecordingTimerExecutor::Entry{} : entries.back();
  }

  ScopedGlobalBufferPool pool_;  // the RPC status page needs it
  // The pusher's timer only, armed for its latest due time.
  testing::RecordingTimerExecutor timer_executor_{
      "MetricPusher::PushMetrics", testing::RecordingTimerExecutor::Arming::kLatestDueTime};
  // Declared after the executor it refers to, so it is constructed later and destroyed earlier.
  ScopedDefaultTimer default_timer_;
  std::shared_ptr<SentPushes> sent_ = std::make_shared<SentPushes>();
  CounterMetric alpha_{"/test/metric_pusher/alpha", "a counter the sink may ask for"};
  CounterMetric beta_{"/test/metric_pusher/beta", "another"};
  GaugeMetric gamma_{"/test/metric_pusher/gamma", "a gauge"};
};

TEST_F(MetricPusherTest, FirstPushCarriesTheClockAndTheQualifiersOnly) {
  // Qualifiers stay registered for the whole process. If an earlier test has set client-uuid, that
  // value remains, and the emplace calls below keep it in the expectation in the same way.
  const auto qualifiers_before = QualifierMap();
  auto pusher = MakePusher("client-1");
  pusher->SetServiceUuid("service-1");
  auto expected_qualifiers = qualifiers_before;
  expected_qualifiers.emplace("client-uuid", "client-1");
  expected_qualifiers.emplace("hostname", GetLocalHostname());
  expected_qualifiers.emplace("service-uuid", "service-1");
  EXPECT_EQ(QualifierMap(), expected_qualifiers);
  alpha_.IncrementBy(5);
  const int64_t pushes_before = MetricValue(kPushes);

  pusher->Start();
  EXPECT_EQ(pusher->state(), MetricPusher::State::STARTED);
  auto entries = timer_executor_.entries();
  ASSERT_EQ(entries.size(), 1u);
  // Start only arms the timer, for 3 s with a small jitter, and sends nothing itself. Later
  // schedules use the sink's delay for both values instead.
  EXPECT_EQ(entries[0].delay_ms, 3000);
  EXPECT_EQ(entries[0].jitter_ms, 50);
  EXPECT_STREQ(entries[0].timer->name(), "MetricPusher::PushMetrics");
  EXPECT_TRUE(entries[0].timer->IsNonBlocking());
  EXPECT_EQ(sent_->size(), 0u);

  pusher->PushMetrics();  // the timer's run
  auto sent = sent_->Get();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "MetricsDataSinkService::push");
  EXPECT_EQ(sent[0].interface_id, 51001u);
  EXPECT_EQ(sent[0].proc_id, 1u);
  EXPECT_EQ(sent[0].data_views, 0u);
  EXPECT_EQ(sent[0].estimated_response_data_size, 0u);
  EXPECT_EQ(sent[0].control->options().retry_mode, kRetryOnlyRedirect);
  EXPECT_EQ(MetricValue(kPushes), pushes_before + 1);

  const metrics::PushRequest& request = sent[0].request;
  std::vector<std::string> texts;
  // A std::map iterates in key order, so this also expects the qualifiers sorted by key, for
  // instance client-uuid before hostname before service-uuid.
  for (const auto& [key, value] : expected_qualifiers) texts.push_back(key + "=" + value);
  EXPECT_EQ(Qualifiers(request), texts);
  ASSERT_EQ(request.description_size(), 1);
  EXPECT_EQ(request.description(0).name(), kClock);
  EXPECT_EQ(request.description(0).value_type(), metrics::MetricDescription::GAUGE);
  ASSERT_EQ(StreamNames(request), std::vector<std::string>{kClock});
  // Checks presence as well as value: the flag must be sent as an explicit false, not left to its
  // default.
  EXPECT_TRUE(request.stream(0).has_is_fully_qualified());
  EXPECT_FALSE(request.stream(0).is_fully_qualified());
  ASSERT_EQ(request.stream(0).sample_size(), 1);
  // The sample is in milliseconds and was taken a little before this reading, hence a tolerance of
  // 5 s.
  EXPECT_NEAR(request.stream(0).sample(0).double_value(),
              static_cast<double>(TimeSync::GetInstance()->GetGlobalTimeMs()), 5000);

  // No answer yet: Stop would wait. An empty answer keeps the initial delay of 30 s.
  Answer(sent[0].control, metrics::PushResponse());
  // An answer that names no metrics triggers no immediate push; the next one is left to the timer.
  EXPECT_EQ(sent_->size(), 1u);
  auto next = LastSchedule();
  EXPECT_EQ(next.delay_ms, 30000);
  EXPECT_EQ(next.jitter_ms, 30000);
  // The gauge follows delays sent by the sink. This answer had none, so it reads 0 although a
  // delay of 30 s is in use.
  EXPECT_EQ(MetricValue(kDelayGauge), 0);
  pusher->Stop();
  EXPECT_EQ(pusher->state(), MetricPusher::State::STOPPED);
}

TEST_F(MetricPusherTest, TheSinksAnswersChooseTheMetricsAndTheDelay) {
  auto pusher = MakePusher("client-2");
  pusher->Start();
  // The metrics are built anew for each test, so 3 and 4 are also the totals expected in the
  // samples below.
  alpha_.IncrementBy(3);
  beta_.IncrementBy(4);
  gamma_.Set(-6);

  // The first answer names metrics: the next push follows at once, from the completion,
  // with the clock and those metrics in name order (an unknown name never matches).
  pusher->PushMetrics();
  Answer(
      sent_->Get()[0].control,
      Response({"/test/metric_pusher/beta", "/no/such/metric", "/test/metric_pusher/alpha"}, 10));
  EXPECT_EQ(timer_executor_.entries().size(), 1u);  // only Start's
  EXPECT_EQ(MetricValue(kDelayGauge), 10);
  // Fetched after the answer, because the push sent from within the completion is not in any
  // earlier snapshot.
  auto sent = sent_->Get();
  ASSERT_EQ(sent.size(), 2u);
  const metrics::PushRequest& second = sent[1].request;
  // The sink named beta before alpha, yet alpha is expected first, and the unknown name leaves
  // neither a stream nor a description.
  EXPECT_EQ(StreamNames(second), (std::vector<std::string>{kClock, "/test/metric_pusher/alpha",
                                                           "/test/metric_pusher/beta"}));
  ASSERT_EQ(second.description_size(), 3);
  EXPECT_EQ(second.description(1).name(), "/test/metric_pusher/alpha");
  EXPECT_EQ(second.description(1).value_type(), metrics::MetricDescription::COUNTER);
  EXPECT_EQ(second.stream(1).sample(0).double_value(), 3);
  EXPECT_EQ(second.stream(2).sample(0).double_value(), 4);

  // One answer with the schedule and the streams it must lead to. The steps build on each other:
  // each starts with the delay and selection left by the one before, so their order matters.
  struct Step {
    metrics::PushResponse answer;
    int64_t expected_delay_ms;
    std::vector<std::string> next_streams;
  };
  const Step steps[] = {
      // Neither names nor delay: both stay.
      {metrics::PushResponse(),
       10000,
       {kClock, "/test/metric_pusher/alpha", "/test/metric_pusher/beta"}},
      // A new list replaces the selection completely; no delay keeps the delay.
      {Response({"/test/metric_pusher/gamma"}), 10000, {kClock, "/test/metric_pusher/gamma"}},
      // A delay alone keeps the selection.
      {Response({}, 20), 20000, {kClock, "/test/metric_pusher/gamma"}},
  };
  // The control of the push not yet answered. Each round completes it, runs the timer by hand to
  // send the next push and takes over that push's control.
  RpcControl* in_flight = sent[1].control;
  for (const Step& step : steps) {
    const size_t before = sent_->size();
    Answer(in_flight, step.answer);
    ASSERT_EQ(sent_->size(), before) << "a push with payload is followed by the timer";
    auto next = LastSchedule();
    EXPECT_EQ(next.delay_ms, step.expected_delay_ms);
    EXPECT_EQ(next.jitter_ms, step.expected_delay_ms);
    // The schedule is in milliseconds and the gauge in seconds: 10000 ms reads as 10.
    EXPECT_EQ(MetricValue(kDelayGauge), step.expected_delay_ms / 1000);
    pusher->PushMetrics();  // the timer's run
    ASSERT_EQ(sent_->size(), before + 1);
    EXPECT_EQ(StreamNames(sent_->Get().back().request), step.next_streams);
    in_flight = sent_->Get().back().control;
  }
  // The loop leaves its last push unanswered. Stop would wait for it on the very thread that has
  // to answer it.
  Answer(in_flight, metrics::PushResponse());
  pusher->Stop();
}

TEST_F(MetricPusherTest, TheSinksDelayIsClampedToOneSecondUpToOneHour) {
  struct Case {
    int64_t asked_s;
    int64_t expected_s;
  };
  // The large values check that the limit is applied before converting to milliseconds: max / 1000
  // + 1 is 9223372036854776, and 1000 times that no longer fits into an int64_t. Both ends of the
  // range, 1 and 3600, stay as they are.
  const Case cases[] = {
      {0, 1},
      {-5, 1},
      {std::numeric_limits<int64_t>::min(), 1},
      {1, 1},
      {120, 120},
      {3600, 3600},
      {3601, 3600},
      {std::numeric_limits<int64_t>::max() / 1000 + 1, 3600},
      {std::numeric_limits<int64_t>::max(), 3600},
  };
  auto pusher = MakePusher("client-3");
  pusher->Start();
  for (const Case& c : cases) {
    pusher->PushMetrics();
    // No names are sent, so no immediate push follows and each case yields one schedule. Each also
    // carries its own delay, so the previous case has no influence.
    Answer(sent_->Get().back().control, Response({}, c.asked_s));
    auto next = LastSchedule();
    EXPECT_EQ(next.delay_ms, c.expected_s * 1000) << c.asked_s;
    EXPECT_EQ(next.jitter_ms, c.expected_s * 1000) << c.asked_s;
    EXPECT_EQ(MetricValue(kDelayGauge), c.expected_s) << c.asked_s;
  }
  pusher->Stop();
}

TEST_F(MetricPusherTest, AFailedPushIsCountedAndChangesNothing) {
  auto pusher = MakePusher("client-4");
  pusher->Start();
  pusher->PushMetrics();
  Answer(sent_->Get().back().control, Response({"/test/metric_pusher/alpha"}, 5));
  ASSERT_EQ(sent_->size(), 2u);  // the immediate push with the payload

  // Read after the second push has begun, so that the lines below see the effect of its failure
  // alone: failed grows by one and pushes does not.
  const int64_t pushes = MetricValue(kPushes);
  const int64_t failed = MetricValue(kPushesFailed);
  LogCapture log;
  Fail(sent_->Get().back().control, pbrpc::ERRNO, "sink is down");
  EXPECT_EQ(MetricValue(kPushesFailed), failed + 1);
  EXPECT_EQ(MetricValue(kPushes), pushes);
  EXPECT_EQ(log.Count("Could not upload metrics: "), 1);
  EXPECT_EQ(log.Count("sink is down"), 1);
  auto next = LastSchedule();
  // The 5 s come from the first answer; the failure neither resets the delay nor shortens it for a
  // quicker retry.
  EXPECT_EQ(next.delay_ms, 5000);
  EXPECT_EQ(MetricValue(kDelayGauge), 5);

  pusher->PushMetrics();
  EXPECT_EQ(MetricValue(kPushes), pushes + 1);
  EXPECT_EQ(StreamNames(sent_->Get().back().request),
            (std::vector<std::string>{kClock, "/test/metric_pusher/alpha"}));
  // A failed clock-only push is not followed at once either.
  Fail(sent_->Get().back().control, pbrpc::NETWORK_ERROR, "again");
  // The first push, the immediate one and the timer's one. The second failure has added none.
  EXPECT_EQ(sent_->size(), 3u);
  pusher->Stop();
}

TEST_F(MetricPusherTest, ASinkAskingForMissingMetricsGetsOneImmediatePushNotALoop) {
  auto pusher = MakePusher("client-5");
  pusher->Start();
  pusher->PushMetrics();
  const metrics::PushResponse missing = Response({"/no/such/metric"});
  Answer(sent_->Get().back().control, missing);
  // The first push carried the clock alone, so an answer with names is followed at once, even
  // though none of them exists here.
  ASSERT_EQ(sent_->size(), 2u);
  EXPECT_EQ(StreamNames(sent_->Get().back().request), std::vector<std::string>{kClock});
  // The immediate push carried the clock alone again; the same answer now waits for the timer.
  const size_t schedules = timer_executor_.entries().size();
  Answer(sent_->Get().back().control, missing);
  EXPECT_EQ(sent_->size(), 2u);
  // The completion arms the timer instead of pushing again; otherwise this answer would cause
  // pushes without end.
  EXPECT_EQ(timer_executor_.entries().size(), schedules + 1);
  // No answer in this test has set a delay, so the initial 30 s still apply.
  EXPECT_EQ(LastSchedule().delay_ms, 30000);
  // The timer's push may again be followed at once.
  pusher->PushMetrics();
  Answer(sent_->Get().back().control, missing);
  // The third push came from the timer and the fourth followed its answer at once. The same answer
  // to the fourth adds none.
  EXPECT_EQ(sent_->size(), 4u);
  Answer(sent_->Get().back().control, missing);
  EXPECT_EQ(sent_->size(), 4u);
  pusher->Stop();
}

TEST_F(MetricPusherTest, StopWaitsForThePushInFlightAndFencesLateRuns) {
  auto pusher = MakePusher("client-6");
  pusher->Start();
  pusher->PushMetrics();
  ASSERT_EQ(sent_->size(), 1u);

  std::atomic<bool> stopped{false};
  // Stop blocks until the push is answered, so it needs a thread of its own while this one holds
  // the answer back. Waiting for STOPPING below makes sure that Stop has begun before the next
  // timer run is tried.
  std::thread stopper([&] {
    pusher->Stop();
    stopped = true;
  });
  while (pusher->state() != MetricPusher::State::STOPPING) std::this_thread::yield();
  // A timer run that begins now does not push.
  pusher->PushMetrics();
  EXPECT_EQ(sent_->size(), 1u);
  // The first push is still unanswered, so Stop cannot have returned.
  EXPECT_FALSE(stopped);
  // The completion would push again at once; it must not, and the timer it arms instead is
  // cancelled by Stop.
  Answer(sent_->Get()[0].control, Response({"/test/metric_pusher/alpha"}));
  // Joining before the answer would deadlock, as Stop waits for the completion that this thread
  // delivers.
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(pusher->state(), MetricPusher::State::STOPPED);
  EXPECT_EQ(sent_->size(), 1u);
  // The latest schedule is the one the completion armed while stopping. It must be cancelled, or
  // the timer could run after Stop.
  EXPECT_TRUE(LastSchedule().timer->IsCancelled());

  // A run of the timer that comes after Stop neither pushes nor ends the process.
  pusher->PushMetrics();
  EXPECT_EQ(sent_->size(), 1u);
  // Destruction is allowed here because the state is STOPPED; a pusher still in STARTED would fail
  // the destructor's assertion.
  pusher.reset();
}

TEST_F(MetricPusherTest, APushTheChannelRefusesIsAFailedPushAndTheCycleGoesOn) {
  auto pusher = MakePusher("client-10");
  pusher->Start();
  pusher->PushMetrics();
  // Leaves a selection of alpha and a delay of 7 s, both of which must survive the refused push.
  // The names cause the immediate second push.
  Answer(sent_->Get().back().control, Response({"/test/metric_pusher/alpha"}, 7));
  ASSERT_EQ(sent_->size(), 2u);
  Answer(sent_->Get().back().control, metrics::PushResponse());

  const int64_t pushes = MetricValue(kPushes);
  const int64_t failed = MetricValue(kPushesFailed);
  const size_t schedules = timer_executor_.entries().size();
  LogCapture log;
  sent_->refuse_next = true;
  // The channel throws inside this call. The exception must not come out of PushMetrics, where it
  // would reach the timer's thread.
  pusher->PushMetrics();
  // Still 2, because the fake channel throws before recording. The attempt shows in the counters
  // instead, in both of them.
  EXPECT_EQ(sent_->size(), 2u);
  EXPECT_EQ(MetricValue(kPushes), pushes + 1);
  EXPECT_EQ(MetricValue(kPushesFailed), failed + 1);
  EXPECT_EQ(log.Count("Could not upload metrics: "), 1);
  // Since no completion will follow a refused push, PushMetrics itself has to arm the timer, once;
  // without that the cycle would end here.
  ASSERT_EQ(timer_executor_.entries().size(), schedules + 1);
  EXPECT_EQ(LastSchedule().delay_ms, 7000);
  // Nothing is left in flight: Stop returns, and the selection still holds.
  pusher->PushMetrics();
  EXPECT_EQ(StreamNames(sent_->Get().back().request),
            (std::vector<std::string>{kClock, "/test/metric_pusher/alpha"}));
  Answer(sent_->Get().back().control, metrics::PushResponse());
  pusher->Stop();
}

TEST_F(MetricPusherTest, StopOnANeverStartedPusherReturnsAtOnce) {
  auto pusher = MakePusher("client-7");
  // With no push in flight and no timer armed there is nothing to wait for. The state stays
  // NOT_STARTED, from which the pusher may also be destroyed.
  pusher->Stop();
  EXPECT_EQ(pusher->state(), MetricPusher::State::NOT_STARTED);
  // A run before Start must neither send nor arm the timer.
  pusher->PushMetrics();
  EXPECT_EQ(sent_->size(), 0u);
  EXPECT_TRUE(timer_executor_.entries().empty());
  pusher.reset();
}

TEST_F(MetricPusherTest, QualifiersKeepTheFirstValueOfEachKey) {
  const auto before = QualifierMap();
  // An empty client UUID registers no qualifier, so the key stays free for the second pusher.
  auto first = MakePusher("");
  // An earlier test in the same process may already have set the key, and then its absence cannot
  // be checked.
  if (before.count("client-uuid") == 0) {
    EXPECT_EQ(QualifierMap().count("client-uuid"), 0u);
  }
  first->SetServiceUuid("service-a");
  auto second = MakePusher("client-b");
  second->SetServiceUuid("service-b");
  auto expected = before;
  // emplace leaves existing keys alone, just as the registry is expected to. If all keys were
  // free, service-a wins over the later service-b, while client-b is the first value of its key.
  expected.emplace("hostname", GetLocalHostname());
  expected.emplace("service-uuid", "service-a");
  expected.emplace("client-uuid", "client-b");
  EXPECT_EQ(QualifierMap(), expected);
}

TEST_F(MetricPusherTest, WrongStateOrdersAreFatal) {
  // The statement runs in a child process, so the abort does not disturb this one. Here the second
  // Start must fail, as the state is already STARTED.
  EXPECT_DEATH(
      {
        auto pusher = MakePusher("client-8");
        pusher->Start();
        pusher->Start();
      },
      "Assertion has failed state_ == State::NOT_STARTED: 1");
  // Destroying a started pusher without Stop must abort. The bars are escaped because the expected
  // message is a regular expression, where a plain | would mean alternatives.
  EXPECT_DEATH(
      {
        auto pusher = MakePusher("client-9");
        pusher->Start();
        pusher.reset();
      },
      "Assertion has failed state_ == State::STOPPED \\|\\| state_ == State::NOT_STARTED: 1");
}

// The pusher through the real channel, network client and direct-only resolver to the
// stand-in sink on loopback, with the process's timer wheel.
class MetricPusherOverRpcTest : public ::testing::Test {
 protected:
  MetricPusherOverRpcTest() {
    TimeSync::GetInstance();
    client_->Start();
  }
  // Stops the network client before any member is destroyed, while the resolver and the server
  // still exist.
  ~MetricPusherOverRpcTest() override { client_->Stop(); }

  std::unique_ptr<MetricPusher> MakePusher(const std::string& client_uuid) {
    // The channel shares the client but only borrows the resolver, so a pusher must be gone before
    // the fixture. The tests hold theirs in a local variable, which ensures that.
    auto channel = std::make_unique<rpc::RpcChannel>(
        client_, &resolver_,
        std::vector<std::string>{"direct:127.0.0.1:" + std::to_string(server_.port())},
        RPCOptions());
    // release() passes the channel on as a raw pointer, since the service takes ownership of it.
    return std::make_unique<MetricPusher>(
        client_uuid, std::make_unique<metrics::MetricsDataSinkService>(channel.release()));
  }

  ScopedGlobalBufferPool pool_;
  standin::RpcServer server_;
  // Holds a pointer to server_ and is therefore declared after it.
  standin::MetricsSink sink_{&server_};
  rpc::DirectOnlyTargetResolver resolver_;
  std::shared_ptr<rpc::Client> client_ = std::make_shared<rpc::Client>(
      10, 1, 600, std::make_shared<rpc::SSLOptions>(), /*endpoint_monitor=*/nullptr, nullptr);
};

TEST_F(MetricPusherOverRpcTest, TheFirstAnswerTurnsOnThePayloadAtOnce) {
  CounterMetric delta("/test/metric_pusher/over_rpc", "a counter the sink asks for");
  delta.IncrementBy(2);
  // Set before Start so that the first push already gets it. The name makes the second push follow
  // at once; the one after that is left to the timer with its delay of 3600 s, so two pushes are
  // expected in all.
  sink_.Answer(Response({"/test/metric_pusher/over_rpc"}, 3600));
  auto pusher = MakePusher("client-rpc-1");
  pusher->Start();
  // The first push waits for the real timer's initial 3 s, and the limit leaves ample room beyond
  // that.
  ASSERT_TRUE(sink_.WaitForPushes(2, std::chrono::seconds(60)));
  // The sink may have seen the second push before its answer is back. Stop waits for that
  // completion, so the values read below no longer change.
  pusher->Stop();
  auto pushes = sink_.pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(Qualifiers(pushes[0]), MetricRegistry::Get()->GetGlobalQualifiers());
  EXPECT_EQ(StreamNames(pushes[0]), std::vector<std::string>{kClock});
  EXPECT_EQ(StreamNames(pushes[1]),
            (std::vector<std::string>{kClock, "/test/metric_pusher/over_rpc"}));
  EXPECT_EQ(pushes[1].stream(1).sample(0).double_value(), 2);
  EXPECT_EQ(MetricValue(kDelayGauge), 3600);
  for (const standin::ReceivedRequest& request : server_.requests()) {
    EXPECT_EQ(request.interface_id, 51001u);
    EXPECT_EQ(request.proc_id, 1u);
  }
}

TEST_F(MetricPusherOverRpcTest, StopWaitsForAPushTheSinkHoldsAndAFailureIsCounted) {
  auto pusher = MakePusher("client-rpc-2");
  // The hold and the failure are set up before Start, so that they apply to the very first push.
  sink_.HoldNext();
  sink_.Fail(pbrpc::ERRNO, "sink is full");
  const int64_t failed = MetricValue(kPushesFailed);
  LogCapture log;
  pusher->Start();
  ASSERT_TRUE(sink_.WaitForPushes(1, std::chrono::seconds(60)));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pusher->Stop();
    stopped = true;
  });
  while (pusher->state() != MetricPusher::State::STOPPING) std::this_thread::yield();
  // The sink has received the push but holds its answer, so Stop is still waiting.
  EXPECT_FALSE(stopped);
  sink_.Release();
  stopper.join();
  EXPECT_EQ(pusher->state(), MetricPusher::State::STOPPED);
  // Can be read right after the join, because Stop returns only once the failed push has been
  // completed and counted.
  EXPECT_EQ(MetricValue(kPushesFailed), failed + 1);
  EXPECT_EQ(log.Count("sink is full"), 1);
  EXPECT_EQ(sink_.pushes().size(), 1u);
  pusher.reset();
}

}  // namespace metrics_pusher_test
}  // namespace kelvane
