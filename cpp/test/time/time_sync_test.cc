#include "time/time_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "registry/TIMESOURCE.pb.h"
#include "registry/TIMESOURCE.rpc.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "rpc/rpc_options.h"
#include "rpc/service_endpoint.h"
#include "standin/rpc_server.h"
#include "standin/time_source_service.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_target_resolver.h"
#include "testing/recording_timer_executor.h"
#include "testing/timer_test_support.h"
#include "threads/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {

class TimeSyncTestPeer {
 public:
  // A fresh instance that reads the current process clock, apart from the process-wide one.
  static std::unique_ptr<TimeSync> Make() { return std::unique_ptr<TimeSync>(new TimeSync()); }

  static int64_t offset_ms(const TimeSync& time_sync) { return time_sync.offset_ms_.load(); }
  static void set_offset_ms(TimeSync* time_sync, int64_t offset_ms) {
    time_sync->offset_ms_.store(offset_ms);
  }
  static void Apply(TimeSync* time_sync, int64_t round_trip_ns, int64_t registry_ms) {
    dir::GetGlobalTimeResponse response;
    response.set_time_in_milliseconds(registry_ms);
    time_sync->ApplyGlobalTimeResponse(round_trip_ns, response);
  }
  // Returns once no periodic request is out.
  static void WaitForNoPendingRequest(TimeSync* time_sync) {
    time_sync->pending_requests_.WaitForNoReferences();
  }
  static bool HasPendingRequest(TimeSync* time_sync) {
    return time_sync->pending_requests_.HasReferences();
  }
};

namespace time_sync_test {

// A process clock whose monotonic and wall readings differ; every reading advances both by
// `step_ns`, so that the order of readings shows.
class ScriptedClock : public Clock {
 public:
  ScriptedClock(int64_t steady_ns, int64_t realtime_ns, int64_t step_ns)
      : steady_ns_(steady_ns), realtime_ns_(realtime_ns), step_ns_(step_ns) {}

  int64_t SteadyCoarseNow() const override { return steady_ns_ + Tick(); }
  int64_t SteadyNow() const override { return steady_ns_ + Tick(); }
  int64_t RealtimeCoarseNow() const override { return realtime_ns_ + Tick(); }
  int64_t RealtimeNow() const override { return realtime_ns_ + Tick(); }

  // Makes a scripted clock the process clock for a scope.
  class Scope {
   public:
    Scope(int64_t steady_ns, int64_t realtime_ns, int64_t step_ns)
        : previous_(Exchange(std::make_unique<ScriptedClock>(steady_ns, realtime_ns, step_ns))) {}
    ~Scope() { Retired().push_back(Exchange(std::move(previous_))); }

   private:
    std::unique_ptr<Clock> previous_;
  };

 private:
  int64_t Tick() const { return step_ns_ * reads_.fetch_add(1); }
  // Readers may still be inside a replaced clock, so none is destroyed.
  static std::vector<std::unique_ptr<Clock>>& Retired() {
    static auto* const retired = new std::vector<std::unique_ptr<Clock>>();
    return *retired;
  }

  const int64_t steady_ns_;
  const int64_t realtime_ns_;
  const int64_t step_ns_;
  mutable std::atomic<int64_t> reads_{0};
};

TEST(TimeSyncTest, OffsetAndConversionsFollowTheClocksAtConstruction) {
  constexpr int64_t kMs = 1000000;
  struct Case {
    const char* name;
    int64_t steady_ns, realtime_ns, step_ns;
    int64_t offset_ms, global_ms, global_s;
  };
  const Case cases[] = {
      {"wall clock ahead", 5000 * kMs, 1700000000000 * kMs, 0, 1699999995000, 1700000000000,
       1700000000},
      {"wall clock behind", 2000 * kMs, 500 * kMs, 0, -1500, 500, 0},
      {"negative global time truncates toward zero", 0, -1500 * kMs, 0, -1500, -1500, -1},
      {"offset truncates toward zero", 0, -1500000, 0, -1, -1, 0},
      // Each reading advances 1 ms: the monotonic clock (0 ms) is read before the wall
      // clock (1 ms); the global reading then sees the monotonic clock at 2 ms.
      {"monotonic clock read first", 0, 0, kMs, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClock::Scope scope(c.steady_ns, c.realtime_ns, c.step_ns);
    std::unique_ptr<TimeSync> time_sync = TimeSyncTestPeer::Make();
    EXPECT_EQ(time_sync->GlobalToLocalTimeMs(0), -c.offset_ms);
    EXPECT_EQ(time_sync->GetGlobalTimeMs(), c.global_ms);
    if (c.step_ns == 0) {
      EXPECT_EQ(time_sync->GetGlobalTimeS(), c.global_s);
      EXPECT_EQ(time_sync->GlobalToLocalTimeMs(c.global_ms), c.steady_ns / kMs);
    }
  }
}

TEST(TimeSyncTest, ProcessInstanceShowsTheWallClock) {
  TimeSync* time_sync = TimeSync::GetInstance();
  EXPECT_EQ(TimeSync::GetInstance(), time_sync);
  Clock* clock = Clock::Get();
  const int64_t wall_ms = clock->GetRealtimeCoarseMillis();
  const int64_t global_ms = time_sync->GetGlobalTimeMs();
  // Unsynchronised, the global clock is the wall clock as of construction carried on by the
  // monotonic clock; both are coarse, so allow a little slack.
  EXPECT_LT(std::llabs(global_ms - wall_ms), 2000);
  EXPECT_LT(std::llabs(time_sync->GetGlobalTimeS() - wall_ms / 1000), 3);
  EXPECT_LT(std::llabs(time_sync->GlobalToLocalTimeMs(global_ms) -
                       clock->GetSteadyCoarseMillis()),
            2000);
}

TEST(TimeSyncTest, ProcessInstanceRegistersTheGlobalClockMetric) {
  TimeSync* time_sync = TimeSync::GetInstance();
  const MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find("/metrics/global_now_millis");
  ASSERT_NE(it, snapshot.end());
  EXPECT_EQ(it->second->help(), "Current timestamp in milliseconds");
  const int64_t before_ms = time_sync->GetGlobalTimeMs();
  const int64_t wall_before_ms = Clock::Get()->GetRealtimeCoarseMillis();
  metrics::MetricStream stream;
  it->second->GetData(&stream);
  const int64_t after_ms = time_sync->GetGlobalTimeMs();
  const int64_t wall_after_ms = Clock::Get()->GetRealtimeCoarseMillis();
  ASSERT_EQ(stream.sample_size(), 1);
  const metrics::ValueSample& sample = stream.sample(0);
  EXPECT_GE(sample.double_value(), static_cast<double>(before_ms));
  EXPECT_LE(sample.double_value(), static_cast<double>(after_ms));
  EXPECT_GE(sample.timestamp_millis(), wall_before_ms);
  EXPECT_LE(sample.timestamp_millis(), wall_after_ms);
  EXPECT_FALSE(sample.has_text_value());
}

TEST(TimeSyncTest, MetricsShowTheClocks) {
  constexpr int64_t kMs = 1000000;
  ScriptedClock::Scope scope(5000 * kMs, 1700000000123 * kMs, 0);
  const MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  struct Case {
    const char* path;
    const char* help;
    // For the callback metrics: the sample's value and time stamp.
    double value;
    int64_t timestamp_millis;
  };
  const Case cases[] = {
      {"/timesync/current_drift", "Current drift vs registry clock", 0, 0},
      {"/timesync/last_sync_rtt", "RTT for last sync rpc", 0, 0},
      {"/timesync/last_sync", "Last successful sync", 0, 0},
      {"/metrics/local_now_millis", "Current timestamp in milliseconds", 1700000000123.0,
       1700000000123},
      {"/metrics/monotonic_now_millis", "Current monotonic timestamp in milliseconds", 5000.0,
       1700000000123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto it = snapshot.find(c.path);
    ASSERT_NE(it, snapshot.end());
    EXPECT_EQ(it->second->help(), c.help);
    if (c.timestamp_millis == 0) continue;
    metrics::MetricStream stream;
    it->second->GetData(&stream);
    ASSERT_EQ(stream.sample_size(), 1);
    EXPECT_EQ(stream.sample(0).double_value(), c.value);
    EXPECT_EQ(stream.sample(0).timestamp_millis(), c.timestamp_millis);
  }
}

TEST(TimeSyncTest, AnswerReplacesTheOffsetUnlessTooSlowOrImpossible) {
  constexpr int64_t kMs = 1000000;
  constexpr int64_t kSteadyMs = 5000;
  // The registry's clock at 1,000,000 ms answered at once gives the offset 995,000.
  struct Case {
    const char* name;
    int64_t old_offset_ms;
    int64_t round_trip_ns;
    int64_t registry_ms;
    bool accepted;
    int64_t offset_ms;    // afterwards
    const char* warning;  // the one warning logged, or null
  };
  const Case cases[] = {
      {"just under 51 ms: half of it (25 ms) subtracted", 994900, 50999999, 1000000, true,
       994975, nullptr},
      {"51 ms is too slow", 994900, 51000000, 2000000, false, 994900,
       "Ignored time synchronization message because time source took too long to respond "
       "(51 ms)"},
      {"half the round trip truncates toward zero", 995000, 3999999, 1000000, true, 994999,
       nullptr},
      {"a change of 100 ms goes unlogged", 995100, 0, 1000000, true, 995000, nullptr},
      {"a change of 101 ms is logged", 995101, 0, 1000000, true, 995000,
       "Global clock drift changed by 101 ms"},
      {"a change of -101 ms is logged", 994899, 0, 1000000, true, 995000,
       "Global clock drift changed by -101 ms"},
      {"no warning after an offset of 0", 0, 0, 1000000, true, 995000, nullptr},
      {"an impossible registry time is ignored", 994900, 0,
       std::numeric_limits<int64_t>::min(), false, 994900,
       "Ignored time synchronization message with an impossible time ("},
  };
  std::unique_ptr<TimeSync> time_sync = TimeSyncTestPeer::Make();
  int64_t wall_ms = 900000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own wall clock, so that the sync time shows which case set it.
    wall_ms += 1000;
    ScriptedClock::Scope scope(kSteadyMs * kMs, wall_ms * kMs, 0);
    TimeSyncTestPeer::set_offset_ms(time_sync.get(), c.old_offset_ms);
    const int64_t last_sync_before = testing::MetricValue("/timesync/last_sync");
    const int64_t drift_before = testing::MetricValue("/timesync/current_drift");
    testing::LogCapture log;

    TimeSyncTestPeer::Apply(time_sync.get(), c.round_trip_ns, c.registry_ms);

    EXPECT_EQ(TimeSyncTestPeer::offset_ms(*time_sync), c.offset_ms);
    EXPECT_EQ(testing::MetricValue("/timesync/last_sync_rtt"), c.round_trip_ns / kMs);
    if (c.accepted) {
      EXPECT_EQ(testing::MetricValue("/timesync/last_sync"), wall_ms);
      EXPECT_EQ(testing::MetricValue("/timesync/current_drift"),
                c.offset_ms + kSteadyMs - wall_ms);
      EXPECT_EQ(time_sync->GetGlobalTimeMs(), c.offset_ms + kSteadyMs);
    } else {
      EXPECT_EQ(testing::MetricValue("/timesync/last_sync"), last_sync_before);
      EXPECT_EQ(testing::MetricValue("/timesync/current_drift"), drift_before);
    }
    const int warnings = log.Count("Global clock drift changed by ") + log.Count("Ignored ");
    if (c.warning == nullptr) {
      EXPECT_EQ(warnings, 0);
    } else {
      EXPECT_EQ(warnings, 1);
      EXPECT_EQ(log.Count(c.warning), 1);
    }
  }
}

TEST(TimeSyncTest, DisableOnlyLogs) {
  std::unique_ptr<TimeSync> time_sync = TimeSyncTestPeer::Make();
  const int64_t offset_ms = TimeSyncTestPeer::offset_ms(*time_sync);
  testing::LogCapture log;
  time_sync->Disable();
  EXPECT_EQ(log.Count("TimeSync is disabled"), 1);
  EXPECT_EQ(TimeSyncTestPeer::offset_ms(*time_sync), offset_ms);
  // Nothing to stop: no timer and no channel.
  time_sync->Stop();
  EXPECT_EQ(TimeSyncTestPeer::offset_ms(*time_sync), offset_ms);
}

// Resolves "registry-client:" to the stand-in server and nothing else.
class RegistryOnLoopback : public testing::RecordingTargetResolver {
 public:
  explicit RegistryOnLoopback(uint16_t port) : port_(port) {}
  void ResolveTarget(const std::string& target, rpc::ResolveTargetCallback callback) override {
    if (target == "registry-client:") {
      callback(target, rpc::ResolveTargetResult::RESOLVED,
               {rpc::ServiceEndpoint("127.0.0.1", port_)});
    } else {
      callback(target, rpc::ResolveTargetResult::NO_ENTITY, {});
    }
  }

 private:
  const uint16_t port_;
};

// The instance under test against the stand-in registry over loopback. The process clock is
// a fake one that stands still unless a test moves it, so that round trips measure what the
// test makes them (0 ms unless it moves the clock while the stand-in holds an answer), while
// the stand-in's clock is the real wall clock plus its offset.
class TimeSyncServiceTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStartMs = 1000000000;
  static constexpr int64_t kHourMs = 3600 * 1000;
  // Real time that passes between an answer and a look at the clocks, on a busy machine.
  static constexpr int64_t kSlackMs = 2000;

  TimeSyncServiceTest() : default_timer_(&timers_) { factory_->Start(); }
  ~TimeSyncServiceTest() override {
    time_sync_.reset();
    factory_->Stop();
  }

  // The stand-in's clock minus the global time: about 0 once synchronised, as the local clock
  // stands still and the stand-in's moves on only by the real time elapsed since.
  int64_t RegistryAheadOfGlobalMs() const {
    return time_source_.NowMs() - time_sync_->GetGlobalTimeMs();
  }
  bool WaitForRequests(size_t count) const {
    return time_source_.WaitForRequests(count, std::chrono::seconds(60));
  }
  // Fires the periodic timer now, as its schedule's expiry would.
  void FireTimer(const std::shared_ptr<RegisteredTimer>& timer) {
    const TimerSchedule schedule = timer->ScheduleLocked(0);
    timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
  }
  // Initialize, which must schedule the timer; returns that timer.
  std::shared_ptr<RegisteredTimer> InitializeAndGetTimer() {
    const size_t before = timers_.size();
    time_sync_->Initialize(factory_.get());
    const auto entries = timers_.entries();
    EXPECT_EQ(entries.size(), before + 1);
    if (entries.size() != before + 1) return nullptr;
    return entries.back().timer;
  }

  ScopedGlobalBufferPool pool_;
  testing::ScopedTimerFakeClock clock_{kStartMs};
  standin::RpcServer server_;
  standin::TimeSourceService time_source_{&server_};
  // Keeps the schedules of the time sync's timer; the network client's timers are dropped.
  testing::RecordingTimerExecutor timers_{"TimeSync::",
                                          testing::RecordingTimerExecutor::Arming::kNone};
  ScopedDefaultTimer default_timer_;
  std::unique_ptr<RpcChannelFactory> factory_ = std::make_unique<RpcChannelFactory>(
      "time_sync_test", std::make_shared<RegistryOnLoopback>(server_.port()),
      RpcConnectionTimeouts{5, 600}, RPCOptions(), std::make_shared<rpc::SSLOptions>(), false);
  // Built under the fake clock: its offset starts at 0.
  std::unique_ptr<TimeSync> time_sync_ = TimeSyncTestPeer::Make();
};

TEST_F(TimeSyncServiceTest, InitializeTakesTheRegistryClockAndSchedulesTheTimer) {
  time_source_.SetOffsetMs(kHourMs);
  testing::LogCapture log;
  time_sync_->Initialize(factory_.get());

  EXPECT_NEAR(RegistryAheadOfGlobalMs(), 0, kSlackMs);
  EXPECT_NEAR(testing::MetricValue("/timesync/current_drift"), time_source_.NowMs() - kStartMs,
              kSlackMs);
  EXPECT_EQ(testing::MetricValue("/timesync/last_sync_rtt"), 0);
  EXPECT_EQ(testing::MetricValue("/timesync/last_sync"), kStartMs);
  EXPECT_EQ(log.Count("TimeSync is running and remote sync every 60 seconds"), 1);
  const std::vector<standin::ReceivedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].interface_id, 11001u);
  EXPECT_EQ(requests[0].proc_id, 1u);
  const auto entries = timers_.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].timer->name(), "TimeSync::PerformPeriodicUpdate");
  EXPECT_EQ(entries[0].delay_ms, 60000);
  EXPECT_EQ(entries[0].jitter_ms, 50);

  // Initialized already: nothing is sent and no second timer made.
  time_sync_->Initialize(factory_.get());
  EXPECT_EQ(log.Count("TimeSync is already initialized"), 1);
  EXPECT_EQ(time_source_.requests(), 1u);
  EXPECT_EQ(timers_.size(), 1u);
}

// The round trip of a real call decides: 50 ms is taken, 51 ms ignored (the timer is
// scheduled all the same).
TEST_F(TimeSyncServiceTest, FirstAnswerOf51MsIsIgnored) {
  struct Case {
    int64_t round_trip_ms;
    bool accepted;
  };
  const Case cases[] = {{50, true}, {51, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.round_trip_ms);
    time_sync_ = TimeSyncTestPeer::Make();
    const size_t requests = time_source_.requests();
    time_source_.SetOffsetMs(kHourMs);
    time_source_.HoldNext();
    testing::LogCapture log;
    std::thread initializer([&] { time_sync_->Initialize(factory_.get()); });
    ASSERT_TRUE(WaitForRequests(requests + 1));
    testing::ScopedTimerFakeClock::SetMillis(testing::ScopedTimerFakeClock::NowMillis() +
                                             c.round_trip_ms);
    time_source_.Release();
    initializer.join();

    EXPECT_EQ(testing::MetricValue("/timesync/last_sync_rtt"), c.round_trip_ms);
    EXPECT_EQ(TimeSyncTestPeer::offset_ms(*time_sync_) != 0, c.accepted);
    EXPECT_EQ(log.Count("Ignored time synchronization message because time source took too "
                        "long to respond (51 ms)"),
              c.accepted ? 0 : 1);
    EXPECT_EQ(timers_.entries().back().timer->name(), std::string("TimeSync::PerformPeriodicUpdate"));
    time_sync_->Stop();
  }
  EXPECT_EQ(timers_.size(), 2u);
}

// The first call is retried as the calling thread's calls are: a network error once is
// overcome when retrying forever and reaches the caller when never retrying. A failure leaves
// the offset, the channel and an unscheduled timer; Stop lets a later Initialize start over.
TEST_F(TimeSyncServiceTest, FirstCallFollowsTheThreadsRetryMode) {
  struct Case {
    RpcRetryMode mode;
    bool throws;
    size_t requests;
  };
  const Case cases[] = {{kRetryNever, true, 1}, {kRetryForever, false, 2}};
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(RpcRetryModeToString(c.mode));
    time_source_.Fail(pbrpc::NETWORK_ERROR, "clock unplugged");
    const int64_t offset_ms = TimeSyncTestPeer::offset_ms(*time_sync_);
    {
      ScopedRpcRetryMode mode(c.mode, /*force=*/true);
      if (c.throws) {
        EXPECT_THROW(time_sync_->Initialize(factory_.get()), KelvaneException);
      } else {
        EXPECT_NO_THROW(time_sync_->Initialize(factory_.get()));
      }
    }
    requests += c.requests;
    EXPECT_EQ(time_source_.requests(), requests);
    if (c.throws) {
      EXPECT_EQ(TimeSyncTestPeer::offset_ms(*time_sync_), offset_ms);
      EXPECT_EQ(timers_.size(), 0u);
      testing::LogCapture log;
      time_sync_->Initialize(factory_.get());
      EXPECT_EQ(log.Count("TimeSync is already initialized"), 1);
      EXPECT_EQ(time_source_.requests(), requests);
      time_sync_->Stop();
    } else {
      EXPECT_EQ(timers_.size(), 1u);
      EXPECT_NEAR(RegistryAheadOfGlobalMs(), 0, kSlackMs);
    }
  }
}

// While a periodic request is out the next expiry sends none; the answer to it, after the
// registry's clock jumped, replaces the offset with a warning.
TEST_F(TimeSyncServiceTest, PeriodicUpdateKeepsOneRequestOutAndFollowsAJump) {
  std::shared_ptr<RegisteredTimer> timer = InitializeAndGetTimer();
  ASSERT_NE(timer, nullptr);

  time_source_.HoldNext();
  FireTimer(timer);
  ASSERT_TRUE(WaitForRequests(2));
  // Re-armed for a minute, give or take the jitter.
  EXPECT_GE(timer->GetNextDueMs(), kStartMs + 60000 - 25);
  EXPECT_LE(timer->GetNextDueMs(), kStartMs + 60000 + 25);

  FireTimer(timer);  // the request is still out
  EXPECT_TRUE(TimeSyncTestPeer::HasPendingRequest(time_sync_.get()));
  EXPECT_GT(timer->GetNextDueMs(), 0);

  testing::LogCapture log;
  time_source_.JumpMs(kHourMs);
  time_source_.Release();
  TimeSyncTestPeer::WaitForNoPendingRequest(time_sync_.get());
  EXPECT_NEAR(RegistryAheadOfGlobalMs(), 0, kSlackMs);
  EXPECT_EQ(log.Count("Global clock drift changed by -"), 1);

  // Requests go out in order on one connection: an extra one from the second expiry would
  // have reached the server before this one.
  FireTimer(timer);
  ASSERT_TRUE(WaitForRequests(3));
  TimeSyncTestPeer::WaitForNoPendingRequest(time_sync_.get());
  EXPECT_EQ(time_source_.requests(), 3u);
}

// Periodic requests are not retried (only redirects would be followed), whatever the firing
// thread's mode; a failure is logged, keeps the offset, and the next period tries again.
TEST_F(TimeSyncServiceTest, PeriodicFailureIsLoggedAndKeepsTheOffset) {
  std::shared_ptr<RegisteredTimer> timer = InitializeAndGetTimer();
  ASSERT_NE(timer, nullptr);
  ScopedRpcRetryMode forever(kRetryForever, /*force=*/true);
  const int64_t offset_ms = TimeSyncTestPeer::offset_ms(*time_sync_);
  time_source_.Fail(pbrpc::NETWORK_ERROR, "clock unplugged");
  time_source_.JumpMs(kHourMs);
  testing::LogCapture log;

  FireTimer(timer);
  ASSERT_TRUE(WaitForRequests(2));
  TimeSyncTestPeer::WaitForNoPendingRequest(time_sync_.get());
  EXPECT_EQ(TimeSyncTestPeer::offset_ms(*time_sync_), offset_ms);
  EXPECT_EQ(log.Count("Could not retrieve current time from registry: "), 1);
  EXPECT_EQ(log.Count("clock unplugged"), 1);
  EXPECT_EQ(time_source_.requests(), 2u);

  FireTimer(timer);
  ASSERT_TRUE(WaitForRequests(3));
  TimeSyncTestPeer::WaitForNoPendingRequest(time_sync_.get());
  EXPECT_NEAR(RegistryAheadOfGlobalMs(), 0, kSlackMs);
}

// Stop waits for the request in flight (whose answer still lands) before it drops the
// channel; destroying the instance right after is safe, and Initialize starts over.
TEST_F(TimeSyncServiceTest, StopWaitsForTheRequestInFlight) {
  std::shared_ptr<RegisteredTimer> timer = InitializeAndGetTimer();
  ASSERT_NE(timer, nullptr);
  time_source_.HoldNext();
  FireTimer(timer);
  ASSERT_TRUE(WaitForRequests(2));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    time_sync_->Stop();
    stopped.store(true);
  });
  time_source_.JumpMs(kHourMs);
  EXPECT_FALSE(stopped.load());
  time_source_.Release();
  stopper.join();
  EXPECT_NEAR(RegistryAheadOfGlobalMs(), 0, kSlackMs);
  EXPECT_TRUE(timer->IsCancelled());

  // Started over: a first call and a new timer.
  time_source_.JumpMs(kHourMs);
  std::shared_ptr<RegisteredTimer> second = InitializeAndGetTimer();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, timer);
  EXPECT_EQ(time_source_.requests(), 3u);
  EXPECT_NEAR(RegistryAheadOfGlobalMs(), 0, kSlackMs);

  // Gone while a request is out: the destructor waits for it.
  time_source_.HoldNext();
  FireTimer(second);
  ASSERT_TRUE(WaitForRequests(4));
  std::thread destroyer([&] { time_sync_.reset(); });
  time_source_.Release();
  destroyer.join();
}

// A firing racing Stop either sends its request before Stop takes the timer (and Stop waits
// for it) or finds the timer taken and sends nothing; the instance then goes away safely.
TEST_F(TimeSyncServiceTest, StopRacingATimerFiring) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    time_sync_ = TimeSyncTestPeer::Make();
    std::shared_ptr<RegisteredTimer> timer = InitializeAndGetTimer();
    ASSERT_NE(timer, nullptr);
    const TimerSchedule schedule = timer->ScheduleLocked(0);
    // A start barrier, so that the firing and Stop begin together.
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::thread firer([&] {
      ready.store(true);
      while (!go.load()) std::this_thread::yield();
      timer->Fire(Clock::Get()->SteadyNow(), schedule.generation);
    });
    while (!ready.load()) std::this_thread::yield();
    go.store(true);
    time_sync_->Stop();
    EXPECT_FALSE(TimeSyncTestPeer::HasPendingRequest(time_sync_.get()));
    firer.join();
    time_sync_.reset();
  }
}

}  // namespace time_sync_test
}  // namespace kelvane
