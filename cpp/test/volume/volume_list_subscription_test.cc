/*
 * Runs a volume list subscription against a registry service inside the test process and checks
 * how its list stays current, by a stream or by polling. A test changes the registry through
 * service_, and the subscription takes the change in and hands its whole list to the registered
 * callback, where Listener records it. Tests then compare the recorded lists, the subscription's
 * own answers and the number of requests the service received. Deliveries may come on other
 * threads, so tests wait for a state, bounded by kWait, before they assert on it. The polling
 * tests replace the clock and move it by hand to reach each age of the list.
 */
#include "volume/volume_list_subscription.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "metrics/counter_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/qualified_metric.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/subscription_metrics.h"
#include "standin/rpc_server.h"
#include "standin/volume_registry_client.h"
#include "standin/volume_registry_service.h"
#include "threads/timer_executor.h"
#include "threads/timer_wheel_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace volume_list_subscription_test {

using namespace std::chrono_literals;
using standin::VolumeRegistryService;

// Upper bound for a wait that is about to fail; a passing test goes on as soon as its condition
// holds.
constexpr auto kWait = 60s;
constexpr char kTenant[] = "tenant-1";
constexpr char kStreamQualifier[] = "stream-type=volume_list";

// Reads a counter of the process-wide registry, so tests compare two readings and never an
// absolute value. The result is -1 while the metric is absent; its first appearance at 0 would
// therefore count as a difference of 1.
int64_t TimesPolled() {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find("/client/volume_list/times_polled");
  return it == snapshot.end() ? -1 : dynamic_cast<CounterMetric&>(*it->second).Get();
}

// Whether `condition` came true within kWait; for state that nobody signals.
bool Eventually(const std::function<bool()>& condition) {
  // The deadline comes from std::chrono and not from the clock that FakeClock controls, so the
  // wait stays bounded in tests where the fake time stands still.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the listener saw: every call's list as sorted "name:uuid" texts.
class Listener {
 public:
  // The returned function holds a plain pointer to this listener, so the listener must outlive
  // every call to it. The texts are built before the lock is taken, which keeps the locked part
  // down to the append and the notification.
  VolumeListSubscription::Callback callback() {
    return [this](const VolumeListSubscription::VolumeTable& table) {
      std::set<std::string> names;
      // Name and uuid together let a test tell a rename from a new volume: after renaming a to a2
      // the text is "a2:" with the old uuid.
      for (const auto& [uuid, mapping] : table) names.insert(mapping.name() + ":" + uuid);
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(names));
      changed_.notify_all();
    };
  }

  // True once the listener's latest list is `expected`.
  bool WaitFor(const std::set<std::string>& expected) {
    // Only the newest list counts: one that matched but was replaced before this thread woke is
    // not found. The check for an empty calls_ separates "never called" from "called with an empty
    // list", which matters when `expected` is {}.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait,
                             [&] { return !calls_.empty() && calls_.back() == expected; });
  }

  // Returns a copy made under the lock, so the caller can examine it while further calls are being
  // recorded.
  std::vector<std::set<std::string>> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // One entry for each call in order of arrival, repeats included, so its size is the number of
  // calls. Guarded by mutex_.
  std::vector<std::set<std::string>> calls_;
};

// Member order matters here: the service registers with the server and the client needs the
// server's port, so both follow server_. Destruction runs in reverse, so the timer and the buffer
// pool outlive client, service and server.
class VolumeListSubscriptionTest : public ::testing::Test {
 protected:
  std::shared_ptr<VolumeListSubscription> Make(bool force_polling) {
    auto subscription = std::make_shared<VolumeListSubscription>("client-1", kTenant,
                                                                 client_.service(), force_polling);
    // No test waits for the production delay of a resubscription.
    subscription->SetResubscribeDelayForTesting(0, 0);
    return subscription;
  }

  std::string Create(const std::string& name) { return service_.CreateVolume(name, kTenant); }

  // Counts over the life of the service, which is one test. A test that makes several
  // subscriptions must compare with an earlier count or keep a running total.
  size_t Calls(uint32_t proc_id) { return service_.calls(proc_id); }

  // A wheel of the test's own: another test's fake clock leaves the process's wheel behind. Its
  // own name, for the process's wheel (named "timer") may already run in this process.
  TimerWheelExecutor timer_{"volume_list_subscription_timer"};
  // Declared after timer_ because it takes its address, and so also destroyed before it.
  ScopedDefaultTimer scoped_timer_{&timer_};
  ScopedGlobalBufferPool buffer_pool_;
  standin::RpcServer server_;
  VolumeRegistryService service_{&server_};
  standin::VolumeRegistryClient client_{server_.port()};
};

TEST_F(VolumeListSubscriptionTest, AStreamKeepsTheListCurrentWithoutPolling) {
  const std::string a = Create("a");
  // Declared first: it outlives the subscription that calls it.
  Listener listener;
  auto subscription = Make(false);
  // Called at once, with the empty list.
  subscription->RegisterCallback("listener", listener.callback());
  // Checked without a wait, so the call has to happen inside RegisterCallback itself. The expected
  // value is one call whose list is empty, not zero calls.
  EXPECT_EQ(listener.calls(), (std::vector<std::set<std::string>>{{}}));

  const int64_t polled = TimesPolled();
  subscription->StartStreaming();
  // The repeated start must have no effect; the count of one stream request at the end of the test
  // proves it.
  subscription->StartStreaming();
  subscription->WaitUntilCurrent();
  EXPECT_TRUE(listener.WaitFor({"a:" + a}));
  EXPECT_FALSE(subscription->IsOutdated());
  EXPECT_GT(SubscriptionLastUpdateMetric().Get(kStreamQualifier), 0);

  // Each change is awaited before the next one is made, so creation, rename and deletion each have
  // to arrive as an update of their own on the open stream.
  const std::string b = Create("b");
  EXPECT_TRUE(listener.WaitFor({"a:" + a, "b:" + b}));
  service_.RenameVolume(a, "a2");
  EXPECT_TRUE(listener.WaitFor({"a2:" + a, "b:" + b}));
  service_.DeleteVolume(b);
  EXPECT_TRUE(listener.WaitFor({"a2:" + a}));
  ASSERT_EQ(subscription->GetVolumes().size(), 1u);
  EXPECT_EQ(subscription->GetVolumes()[0].name(), "a2");

  // An unregistered listener hears nothing more.
  subscription->UnregisterCallback("listener");
  subscription->UnregisterCallback("unknown");
  const size_t heard = listener.calls().size();
  Create("c");
  subscription->RegisterCallback("sync", [](const VolumeListSubscription::VolumeTable&) {});
  EXPECT_EQ(listener.calls().size(), heard);

  // The one stream carried everything: no list request reached the service and the poll counter
  // did not move.
  EXPECT_EQ(Calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 1u);
  EXPECT_EQ(Calls(VolumeRegistryService::kGetVolumeListProcId), 0u);
  EXPECT_EQ(TimesPolled(), polled);
}

TEST_F(VolumeListSubscriptionTest, ReadersWaitAndReadWhileTheListChanges) {
  Listener listener;
  auto subscription = Make(false);
  subscription->RegisterCallback("listener", listener.callback());
  subscription->StartStreaming();
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Before the first list arrives the subscription may count as outdated, so the readers wait
      // once and only then expect IsOutdated to stay false through all the changes.
      subscription->WaitUntilCurrent();
      for (int j = 0; j < 50; ++j) {
        for (const auto& volume : subscription->GetVolumes()) EXPECT_FALSE(volume.uuid().empty());
        EXPECT_FALSE(subscription->IsOutdated());
      }
    });
  }
  std::set<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "v" + std::to_string(i);
    expected.insert(name + ":" + Create(name));
  }
  for (auto& reader : readers) reader.join();
  // Only the final list is compared, so it does not matter how the 20 creations were divided among
  // the updates.
  EXPECT_TRUE(listener.WaitFor(expected));
  EXPECT_EQ(subscription->GetVolumes().size(), expected.size());
}

TEST_F(VolumeListSubscriptionTest, ARegistryWithoutTheStreamIsPolledForGood) {
  const std::string a = Create("a");
  service_.SetStreamingSupported(false);
  auto subscription = Make(false);
  subscription->StartStreaming();
  subscription->WaitUntilCurrent();
  ASSERT_EQ(subscription->GetVolumes().size(), 1u);
  EXPECT_EQ(subscription->GetVolumes()[0].uuid(), a);
  EXPECT_EQ(Calls(VolumeRegistryService::kGetVolumeListProcId), 1u);
  // Within the time to live: no second poll, and no second stream.
  subscription->WaitUntilCurrent();
  EXPECT_EQ(Calls(VolumeRegistryService::kGetVolumeListProcId), 1u);
  EXPECT_EQ(Calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 1u);
  // Compares the raw request bytes with a request that has only the tenant set, so any further
  // field the client filled in would fail the test.
  EXPECT_EQ(service_.requests(VolumeRegistryService::kGetVolumeListProcId)
                .at(0)
                .message,
            [] {
              dir::GetVolumeListRequest request;
              request.set_tenant_domain(kTenant);
              return request.SerializeAsString();
            }());
}

TEST_F(VolumeListSubscriptionTest, AStreamThatEndsOrFailsIsSubscribedAgain) {
  const struct {
    const char* name;
    bool fail;  // the registry fails the stream instead of ending it
  } cases[] = {{"ended", false}, {"failed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = Create(std::string("a-") + c.name);
    Listener listener;
    auto subscription = Make(false);
    subscription->RegisterCallback("listener", listener.callback());
    // The metric outlives the subscription and both cases share it, so each case measures its own
    // increase.
    const int64_t failures = SubscriptionStreamFailureMetric().Get(kStreamQualifier);
    subscription->StartStreaming();
    subscription->WaitUntilCurrent();
    // The match is exact, so the second case relies on the first having deleted its volume: only
    // "a-failed" may be listed then.
    ASSERT_TRUE(listener.WaitFor({"a-" + std::string(c.name) + ":" + a}));
    // The stream must be open at the service first, or there would be nothing for the next step to
    // end or fail.
    ASSERT_TRUE(service_.WaitForOpenStreams(1, kWait));

    // The list changes while no stream is open: the new stream's full list brings it.
    service_.HoldNext();
    // The hold is set before the stream goes down because the resubscription delay is 0 and the
    // new request could otherwise be answered before the volume is deleted.
    if (c.fail) {
      service_.FailStreams(pbrpc::INVALID_ARGUMENTS);
    } else {
      service_.EndStreams();
    }
    ASSERT_TRUE(service_.WaitUntilHolding(kWait));
    service_.DeleteVolume(a);
    service_.Release();
    EXPECT_TRUE(listener.WaitFor({}));
    // A stream that ends normally is subscribed again as well but does not count as a failure.
    EXPECT_EQ(SubscriptionStreamFailureMetric().Get(kStreamQualifier) - failures,
              c.fail ? 1 : 0);
    // Destroyed inside the loop so that the stream's end can be checked here and the next case
    // starts with no open stream.
    subscription.reset();
    EXPECT_EQ(service_.open_streams(), 0u);
  }
}

TEST_F(VolumeListSubscriptionTest, AWaiterOutlastsAFailedStreamUntilTheNextOneAnswers) {
  const std::string a = Create("a");
  service_.SilenceStreams(true);
  auto subscription = Make(false);
  // A while without any call between the failure and the resubscription.
  subscription->SetResubscribeDelayForTesting(200, 0);
  subscription->StartStreaming();
  ASSERT_TRUE(service_.WaitForOpenStreams(1, kWait));
  std::thread waiter([&] { subscription->WaitUntilCurrent(); });
  // Lifted before the failure, so the stream that replaces the failed one gets an answer and the
  // waiter can return.
  service_.SilenceStreams(false);
  service_.FailStreams(pbrpc::INVALID_ARGUMENTS);
  waiter.join();
  ASSERT_EQ(subscription->GetVolumes().size(), 1u);
  EXPECT_EQ(subscription->GetVolumes()[0].uuid(), a);
  // The failure must not lead to polling: the list came from the second of two stream requests,
  // the first being the one that failed.
  EXPECT_EQ(Calls(VolumeRegistryService::kGetVolumeListProcId), 0u);
  EXPECT_EQ(Calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 2u);
}

TEST_F(VolumeListSubscriptionTest, AStreamThatDoesNotAnswerInTimeIsReplacedByPolling) {
  const std::string a = Create("a");
  service_.SilenceStreams(true);
  auto subscription = Make(false);
  subscription->SetInitialResponseWaitForTesting(100);
  subscription->StartStreaming();
  subscription->WaitUntilCurrent();
  ASSERT_EQ(subscription->GetVolumes().size(), 1u);
  EXPECT_EQ(subscription->GetVolumes()[0].uuid(), a);
  EXPECT_EQ(Calls(VolumeRegistryService::kGetVolumeListProcId), 1u);
  EXPECT_FALSE(subscription->IsOutdated());
  // The polled list is still fresh here, so without this mark the next wait would send nothing and
  // the count would stay at 1.
  subscription->MarkOutdated();
  EXPECT_TRUE(subscription->IsOutdated());
  subscription->WaitUntilCurrent();
  EXPECT_EQ(Calls(VolumeRegistryService::kGetVolumeListProcId), 2u);
}

TEST_F(VolumeListSubscriptionTest, DestructionEndsAHeldStreamAndAnUnansweredOne) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "unanswered" : "answered");
    service_.SilenceStreams(silent);
    const size_t terminates = Calls(VolumeRegistryService::kTerminateStreamVolumeMappingsProcId);
    auto subscription = Make(false);
    // A resubscription racing the destruction would leave a second stream.
    subscription->SetResubscribeDelayForTesting(600000, 0);
    subscription->StartStreaming();
    // Skipped for the silent stream, since no first answer would come to end the wait; that case
    // goes straight on to the open stream.
    if (!silent) subscription->WaitUntilCurrent();
    ASSERT_TRUE(service_.WaitForOpenStreams(1, kWait));
    // Read now because the pointer is null after the reset.
    const std::string stream_id = subscription->stream_id();
    subscription.reset();
    // Read directly after the reset with no wait, so the destructor has to get its terminate
    // request to the service before it returns.
    const auto requests =
        service_.requests(VolumeRegistryService::kTerminateStreamVolumeMappingsProcId);
    ASSERT_EQ(requests.size(), terminates + 1);
    dir::TerminateStreamVolumeMappingsRequest terminate;
    ASSERT_TRUE(terminate.ParseFromString(requests.back().message));
    EXPECT_EQ(terminate.stream_id(), stream_id);
    EXPECT_EQ(service_.open_streams(), 0u);
  }
}

TEST_F(VolumeListSubscriptionTest, PollingIsForcedOrChosenByTheFeatureFlag) {
  const std::string a = Create("a");
  const struct {
    const char* name;
    bool force_polling;
    const char* flag;  // set for the subscription's construction, then back on
  } cases[] = {{"forced", true, "streaming_volume_list"},
               {"flag off", false, "nostreaming_volume_list"}};
  // Running total over both cases, since the service's count is not reset between them: 1 after
  // the first, 2 after the second.
  size_t polls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetFeatureByName(c.flag));
    auto subscription = Make(c.force_polling);
    // Streaming is enabled again before StartStreaming, so the "flag off" case passes only if the
    // choice was made at construction and kept.
    ASSERT_TRUE(SetFeatureByName("streaming_volume_list"));
    subscription->StartStreaming();
    subscription->WaitUntilCurrent();
    EXPECT_EQ(Calls(VolumeRegistryService::kGetVolumeListProcId), ++polls);
    ASSERT_EQ(subscription->GetVolumes().size(), 1u);
    EXPECT_EQ(subscription->GetVolumes()[0].uuid(), a);
  }
  // No stream was opened, so none was terminated.
  EXPECT_EQ(server_.counters().requests, polls);
}

TEST_F(VolumeListSubscriptionTest, TheStreamIdNamesTenantAndClient) {
  auto subscription = Make(false);
  const std::string prefix = std::string("volumeList#") + kTenant + "#client-1#";
  ASSERT_EQ(subscription->stream_id().substr(0, prefix.size()), prefix);
  // std::stoi throws when no digit follows the prefix, which fails the test as well.
  const int number = std::stoi(subscription->stream_id().substr(prefix.size()));
  EXPECT_GE(number, 0);
  EXPECT_LE(number, 8192);
  // Nothing is sent before StartStreaming.
  EXPECT_EQ(server_.counters().requests, 0u);
}

// Polling under a fake clock; the list lives 10 s and is outdated from 5 s on.
class VolumeListPollingTest : public VolumeListSubscriptionTest {
 protected:
  // The member initializer runs before this body, so subscription_ is made before the fake clock
  // is installed; its waits and polls in the tests run under the fake clock.
  VolumeListPollingTest() { FakeClock::Install(); }
  ~VolumeListPollingTest() override {
    // Dropped by hand because members are destroyed only after this body, when the fake clock
    // would already be shut down.
    subscription_.reset();
    FakeClock::Shutdown();
  }

  size_t Polls() { return Calls(VolumeRegistryService::kGetVolumeListProcId); }

  std::shared_ptr<VolumeListSubscription> subscription_ = Make(true);
};

TEST_F(VolumeListPollingTest, TheListIsPolledAtBootThenRefreshedAheadOfExpiryThenPolledAgain) {
  const std::string a = Create("a");
  Listener listener;
  subscription_->RegisterCallback("listener", listener.callback());
  subscription_->StartStreaming();  // polling: nothing is sent
  EXPECT_TRUE(subscription_->IsOutdated());
  // At steady time 0 too the list was never polled.
  subscription_->WaitUntilCurrent();
  EXPECT_EQ(Polls(), 1u);
  EXPECT_TRUE(listener.WaitFor({"a:" + a}));
  EXPECT_EQ(Calls(VolumeRegistryService::kStreamVolumeMappingsProcId), 0u);

  const std::string b = Create("b");
  FakeClock::SetSeconds(5);
  // The boundary belongs to the fresh side: polled at 0, the list is not yet outdated at exactly 5
  // s, but it is at 6 s.
  EXPECT_FALSE(subscription_->IsOutdated());
  subscription_->WaitUntilCurrent();
  EXPECT_EQ(Polls(), 1u);

  // Outdated: one background refresh while the old list is served, however often asked.
  FakeClock::SetSeconds(6);
  EXPECT_TRUE(subscription_->IsOutdated());
  const int64_t polled = TimesPolled();
  // Holding the refresh at the service keeps it in flight, so the second wait below meets a
  // refresh that is already running.
  service_.HoldNext();
  subscription_->WaitUntilCurrent();
  ASSERT_TRUE(service_.WaitUntilHolding(kWait));
  subscription_->WaitUntilCurrent();
  // The counter grows with both waits although only one request is sent; Polls() below shows 2,
  // the one at boot and this refresh.
  EXPECT_EQ(TimesPolled() - polled, 2);
  EXPECT_EQ(subscription_->GetVolumes().size(), 1u);
  service_.Release();
  EXPECT_TRUE(listener.WaitFor({"a:" + a, "b:" + b}));
  EXPECT_EQ(Polls(), 2u);
  EXPECT_FALSE(subscription_->IsOutdated());

  // Expired: the next wait polls synchronously.
  const std::string c = Create("c");
  // The refresh stamped the list at 6 s, so it lives until 16 s and has expired at 17 s.
  FakeClock::SetSeconds(17);
  subscription_->WaitUntilCurrent();
  EXPECT_EQ(Polls(), 3u);
  // Checked without waiting for the listener, because a synchronous poll has stored its list by
  // the time the wait returns.
  EXPECT_EQ(subscription_->GetVolumes().size(), 3u);

  // Marked outdated within its time to live: polled synchronously too.
  service_.DeleteVolume(c);
  // Unlike a list outdated by age, which is still served during a refresh, a marked one makes the
  // next wait block until the poll is done.
  subscription_->MarkOutdated();
  subscription_->WaitUntilCurrent();
  EXPECT_EQ(Polls(), 4u);
  EXPECT_EQ(subscription_->GetVolumes().size(), 2u);
}

TEST_F(VolumeListPollingTest, AFailedSynchronousPollThrowsAndAFailedRefreshKeepsTheOldList) {
  // Errors that are not retried: a retry would wait for the frozen clock.
  service_.Fail(pbrpc::INVALID_ARGUMENTS, "scripted");
  // The scripted failure is used up by this poll, so the next wait succeeds without any reset.
  EXPECT_THROW(subscription_->WaitUntilCurrent(), ErrorResponseException);
  EXPECT_TRUE(subscription_->IsOutdated());

  const std::string a = Create("a");
  subscription_->WaitUntilCurrent();
  ASSERT_EQ(subscription_->GetVolumes().size(), 1u);

  // The refresh ahead of expiry fails: the old list counts as fresh for another 10 s.
  Create("b");
  // At 8 s the list polled at 0 is outdated but not expired, so the wait below starts a background
  // refresh and returns without throwing although that refresh fails.
  FakeClock::SetSeconds(8);
  service_.Fail(pbrpc::INVALID_ARGUMENTS, "scripted");
  subscription_->WaitUntilCurrent();
  // The failure is handled once the refresh stamped the list again.
  EXPECT_TRUE(Eventually([&] { return !subscription_->IsOutdated(); }));
  // Counted from the poll at 0 the list would have expired at 10 s; stamped again at 8 s, it is
  // not outdated until after 13 s.
  FakeClock::SetSeconds(12);
  EXPECT_FALSE(subscription_->IsOutdated());
  ASSERT_EQ(subscription_->GetVolumes().size(), 1u);
  EXPECT_EQ(subscription_->GetVolumes()[0].uuid(), a);
}

}  // namespace volume_list_subscription_test
}  // namespace kelvane
