/*
 * Exercises the endpoint monitor and its records of single servers: how requests, responses, pings
 * and TCP statistics decide whether a server counts as alive, who is told, and when a record is
 * dropped. Most tests call Refresh themselves. A pass that finds requests in flight but no
 * response sends a ping and counts it as lost at once; an answer sets the count back to 0, and a
 * pass that finds the ping still unanswered declares the endpoint dead and notifies the
 * subscribers. Ping answers arrive on their own time, so tests that need one wait for the
 * responder or the subscriber. Metrics outlive a single test, so most are compared as differences.
 */
#include "net/endpoint_monitor.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/exec_and_get_output.h"
#include "base/string_util.h"
#include "net/asio_service.h"
#include "net/scoped_global_buffer_pool.h"
#include "standin/ping_responder.h"
#include "testing/log_capture.h"
#include "testing/loopback_connection.h"
#include "testing/metric_values.h"
#include "time/time_sync.h"

namespace kelvane::rpc {
namespace endpoint_monitor_test {

// Long enough that the monitor's own timer never fires during a test: the tests drive the
// refresh passes themselves.
constexpr int64_t kNeverMs = 3600 * 1000;

using Event = std::pair<bool, bool>;  // (alive, restarted)

// A connection as the monitor sees it: records every notification.
class FakeSubscriber : public EndpointSubscriber {
 public:
  // The event is stored under the mutex, but the hook runs after its release, so a hook may call
  // events() or go back into the monitor. Storing comes first, so an event stays on record even
  // when the hook throws.
  void OnEndpointStateChanged(bool alive, bool restarted) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(alive, restarted);
    }
    changed_.notify_all();
    if (on_change) on_change(alive, restarted);
  }
  // An unset port plays a connection without a socket. Unsubscribe then gets an error instead of a
  // port and can't tell which socket entry belongs to the subscriber.
  std::expected<uint16_t, std::string> GetLocalPort() override {
    if (local_port) return *local_port;
    return std::unexpected<std::string>("No socket");
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (bounded) until `n` notifications have arrived; false on timeout.
  bool WaitForEvents(size_t n) {
    std::unique_lock lock(mutex_);
    // Events from before the call count too, and more than `n` also satisfy the wait, so a
    // notification that comes early is not missed.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
  }

  // This and the hook are not guarded by the mutex. Tests set them while no notification can be
  // under way.
  std::optional<uint16_t> local_port;
  std::function<void(bool, bool)> on_change;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;  // guarded by mutex_
};

class EndpointMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<MonitoredEndpoint> Subscribe(const std::string& host, uint16_t port,
                                               const std::shared_ptr<FakeSubscriber>& s) {
    // The subscriber's address is its key. The monitor doesn't keep the subscriber alive, so a
    // test ends a subscription by dropping its last shared_ptr.
    return monitor_->GetAndSubscribe(host, port, s.get(), s);
  }

  // Declared first and so destroyed last, after the monitor and the service that may still use its
  // buffers.
  ScopedGlobalBufferPool pool_;  // the ping frames are built in pooled buffers
  std::shared_ptr<AsioService> service_ = std::make_shared<AsioService>(nullptr, 1);
  std::unique_ptr<EndpointMonitor> monitor_ =
      std::make_unique<EndpointMonitor>(service_, kNeverMs, kNeverMs);
};

TEST_F(EndpointMonitorTest, IsDeadOnlyForMonitoredEndpointsThatAreNotAlive) {
  auto subscriber = std::make_shared<FakeSubscriber>();
  // An endpoint that nobody monitors is reported as not dead, so callers can't take false as proof
  // of life.
  EXPECT_FALSE(monitor_->IsDead("127.0.0.1", 7001));
  auto endpoint = Subscribe("127.0.0.1", 7001, subscriber);
  // A new record starts out alive, before any traffic.
  EXPECT_FALSE(monitor_->IsDead("127.0.0.1", 7001));
  endpoint->MarkDead();
  EXPECT_TRUE(monitor_->IsDead("127.0.0.1", 7001));
  EXPECT_FALSE(monitor_->IsDead("127.0.0.1", 7002));
  EXPECT_FALSE(monitor_->IsDead("127.0.0.2", 7001));
  EXPECT_EQ(subscriber->events(), (std::vector<Event>{{false, false}}));
  // The same endpoint again: the same record.
  auto other = std::make_shared<FakeSubscriber>();
  EXPECT_EQ(Subscribe("127.0.0.1", 7001, other), endpoint);
  // The second subscriber joined the existing record under its own key.
  EXPECT_EQ(endpoint->subscriber_count(), 2u);
}

TEST_F(EndpointMonitorTest, IdleEndpointKeepsItsStateWithoutPings) {
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto endpoint = Subscribe("127.0.0.1", 7001, subscriber);
  // Without requests in flight a pass sends no ping, so none can be lost. Two passes are enough to
  // kill a silent endpoint that has requests; three leave this one alive.
  for (int pass = 0; pass < 3; ++pass) monitor_->Refresh();
  EXPECT_TRUE(endpoint->IsAlive());
  EXPECT_EQ(endpoint->lost_pings(), 0);
  EXPECT_TRUE(subscriber->events().empty());
}

TEST_F(EndpointMonitorTest, ResponsesReviveADeadEndpointWithTheCurrentTimeAsStart) {
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto endpoint = Subscribe("127.0.0.1", 7001, subscriber);
  endpoint->OnPingResponse(0, 1000);  // an old, real start time replaces the creation time
  ASSERT_EQ(endpoint->service_start_ms(), 1000);
  endpoint->MarkDead();
  endpoint->AddRequestsInFlight(2);
  // Both calls count as a sign of life, but only the one with false lowers the requests in flight:
  // 2 stays 2 after the first and becomes 1 after the second.
  endpoint->OnResponse(true);
  EXPECT_EQ(endpoint->requests_in_flight(), 2);
  endpoint->OnResponse(false);
  EXPECT_EQ(endpoint->requests_in_flight(), 1);
  EXPECT_EQ(endpoint->responses_since_refresh(), 2);
  // Taken before the pass, so the start time that the pass sets can't be earlier.
  const int64_t before_ms = TimeSync::GetInstance()->GetGlobalTimeMs();
  monitor_->Refresh();
  EXPECT_TRUE(endpoint->IsAlive());
  // The pass uses up the counted responses, so the next one judges only by what arrives after it.
  EXPECT_EQ(endpoint->responses_since_refresh(), 0);
  // A response carries no start time, so the revival replaces 1000 with the current time.
  EXPECT_GE(endpoint->service_start_ms(), before_ms);
  EXPECT_EQ(subscriber->events(), (std::vector<Event>{{false, false}, {true, false}}));
  // The real, older start time lowers it again without a restart.
  endpoint->OnPingResponse(0, 1000);
  EXPECT_EQ(endpoint->service_start_ms(), 1000);
  EXPECT_EQ(subscriber->events().size(), 2u);
}

// Ping answers, as the ping client delivers them, in every state.
TEST_F(EndpointMonitorTest, PingAnswersDetectRestarts) {
  // `events` holds only the notifications caused by the answer under test, not those of the
  // set-up.
  struct Case {
    const char* name;
    bool dead_before;
    int64_t known_start_ms;     // 0: the creation time stays
    int64_t reported_start_ms;  // what the answer carries
    std::vector<Event> events;
    bool restart_logged;
  };
  // A minute is added to this in the last case, to get past the creation time of a record made
  // shortly afterwards.
  const int64_t now_ms = TimeSync::GetInstance()->GetGlobalTimeMs();
  // A restart is an answer whose start time is later than the known one: 2000 after 1000 is
  // logged, 1000 after 1000 is not. An endpoint that was alive reports it as (true, true). One
  // that was dead reports only its revival, (true, false), even though the restart is logged. A
  // reported 0 never counts as a restart.
  const Case cases[] = {
      {"first answer with an older start", false, 0, 1000, {}, false},
      {"alive, later start", false, 1000, 2000, {{true, true}}, true},
      {"alive, same start", false, 1000, 1000, {}, false},
      {"alive, no start known", false, 1000, 0, {}, false},
      {"dead, later start", true, 1000, 2000, {{true, false}}, true},
      {"dead, same start", true, 1000, 1000, {{true, false}}, false},
      {"dead, no start known", true, 1000, 0, {{true, false}}, false},
      {"alive, start after the creation time", false, 0, now_ms + 60000, {{true, true}}, true},
  };
  uint16_t port = 7100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto subscriber = std::make_shared<FakeSubscriber>();
    // Each case gets a port of its own, starting at 7101, and with it a new record without earlier
    // state.
    auto endpoint = Subscribe("127.0.0.1", ++port, subscriber);
    // 1000 is older than the creation time, so this sets the known start time without an event.
    if (c.known_start_ms != 0) endpoint->OnPingResponse(0, c.known_start_ms);
    if (c.dead_before) endpoint->MarkDead();
    // In the dead cases this counts the event from MarkDead, which is cut off below.
    const size_t events_before = subscriber->events().size();
    // Capturing starts after the set-up, so only messages about the tested answer are counted.
    testing::LogCapture log;
    endpoint->OnPingResponse(0, c.reported_start_ms);
    std::vector<Event> events = subscriber->events();
    events.erase(events.begin(), events.begin() + static_cast<ptrdiff_t>(events_before));
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(endpoint->IsAlive());
    EXPECT_EQ(endpoint->lost_pings(), 0);
    EXPECT_EQ(log.Count("has been restarted. Previous start time"), c.restart_logged ? 1 : 0);
    // An answer with 0 carries no start time, so there is no reported value to expect.
    if (c.reported_start_ms != 0) {
      EXPECT_EQ(endpoint->service_start_ms(), c.reported_start_ms);
    }
  }
}

// Over a real UDP ping to the stand-in: an endpoint with requests outstanding and no
// response is pinged, declared dead when the ping stays unanswered until the next pass, and
// pinged again.
TEST_F(EndpointMonitorTest, SilentEndpointWithRequestsInFlightDies) {
  standin::PingResponder responder;
  responder.set_silent(true);
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto endpoint = Subscribe(responder.host(), responder.port(), subscriber);
  // Without a request in flight the passes would send no ping, and the endpoint would stay alive.
  endpoint->AddRequestsInFlight(1);
  const int64_t lost_before = testing::MetricValue("/rpc_client/lost_pings");
  monitor_->Refresh();
  ASSERT_TRUE(responder.WaitForPings(1, 30000));
  // One ping without an answer is not enough. It counts as lost from the moment it is sent, so the
  // count is 1 while the endpoint still lives.
  EXPECT_TRUE(endpoint->IsAlive());
  EXPECT_EQ(endpoint->lost_pings(), 1);
  EXPECT_TRUE(subscriber->events().empty());
  testing::LogCapture log;
  // The second pass finds the first ping unanswered. It notifies before it returns, so the checks
  // below need no waiting.
  monitor_->Refresh();
  EXPECT_FALSE(endpoint->IsAlive());
  EXPECT_TRUE(monitor_->IsDead(responder.host(), responder.port()));
  EXPECT_EQ(subscriber->events(), (std::vector<Event>{{false, false}}));
  // The metric rises by 1 although the endpoint's own count reaches 2: it takes in the ping that
  // the second pass found unanswered, but not the one just sent.
  EXPECT_EQ(testing::MetricValue("/rpc_client/lost_pings") - lost_before, 1);
  EXPECT_EQ(log.Count("Server " + responder.host() + ":" + std::to_string(responder.port()) +
                      " did not respond to requests or pings, considering dead. Notifying 1 "
                      "connections with 1 requests in flight."),
            1);
  // A dead endpoint is still pinged, which gives it the chance to answer and come back.
  ASSERT_TRUE(responder.WaitForPings(2, 30000));
  EXPECT_EQ(endpoint->lost_pings(), 2);
}

TEST_F(EndpointMonitorTest, PingAnswerWithALaterStartTimeReportsARestart) {
  standin::PingResponder responder;
  // A minute ahead is later than the creation time of the record below, so the first answer
  // already reads as a restart.
  responder.set_service_start_timestamp_ms(TimeSync::GetInstance()->GetGlobalTimeMs() + 60000);
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto endpoint = Subscribe(responder.host(), responder.port(), subscriber);
  endpoint->AddRequestsInFlight(1);
  monitor_->Refresh();
  // The answer comes in asynchronously, so the test waits for its event before looking at the
  // state.
  ASSERT_TRUE(subscriber->WaitForEvents(1));
  EXPECT_EQ(subscriber->events(), (std::vector<Event>{{true, true}}));
  EXPECT_EQ(endpoint->lost_pings(), 0);
  EXPECT_TRUE(endpoint->IsAlive());
}

// A ping answer that arrives after its record was dropped and released finds nothing to
// touch.
TEST_F(EndpointMonitorTest, LateAnswerForADroppedRecordIsIgnored) {
  standin::PingResponder responder;
  responder.set_delay_ms(kNeverMs);  // hold the answers until released below
  responder.set_service_start_timestamp_ms(TimeSync::GetInstance()->GetGlobalTimeMs() + 60000);
  auto dropped_subscriber = std::make_shared<FakeSubscriber>();
  // Only a weak reference, so that the test doesn't keep the record alive itself. The shared_ptr
  // returned by Subscribe ends with this statement.
  std::weak_ptr<MonitoredEndpoint> dropped =
      Subscribe(responder.host(), responder.port(), dropped_subscriber);
  dropped.lock()->AddRequestsInFlight(1);
  monitor_->Refresh();
  ASSERT_TRUE(responder.WaitForPings(1, 30000));
  dropped_subscriber.reset();
  // The request is still in flight and the ping unanswered, yet the endpoint is dropped and not
  // declared dead: a missing subscriber counts first while the state is still alive.
  monitor_->Refresh();  // alive without subscribers: dropped, and with it the last reference
  EXPECT_EQ(monitor_->endpoint_count(), 0);
  EXPECT_TRUE(dropped.expired());

  // A second endpoint on the same responder: its answer comes after the first one, on the
  // same socket, so its notification shows that the first answer has been handled.
  auto witness = std::make_shared<FakeSubscriber>();
  // The old record is gone, so this makes a new one for the same address, with its own state and
  // its own ping.
  auto endpoint = Subscribe(responder.host(), responder.port(), witness);
  endpoint->AddRequestsInFlight(1);
  monitor_->Refresh();
  ASSERT_TRUE(responder.WaitForPings(2, 30000));
  // Releases the answer to the dropped record's ping as well as the one to the new ping.
  EXPECT_EQ(responder.SendHeldAnswersNow(), 2);
  ASSERT_TRUE(witness->WaitForEvents(1));
  EXPECT_EQ(witness->events(), (std::vector<Event>{{true, true}}));
}

// Without a test driving it, the monitor's own timer runs the passes and re-arms itself.
TEST(EndpointMonitorTimerTest, TimerRunsTheRefreshPasses) {
  ScopedGlobalBufferPool pool;
  standin::PingResponder responder;
  responder.set_silent(true);
  // The first interval, 50 ms, sets the pace of the passes; the bounds on the waits below are far
  // longer, to suit a slow machine.
  auto monitor =
      std::make_unique<EndpointMonitor>(std::make_shared<AsioService>(nullptr, 1), 50, 10000);
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto endpoint =
      monitor->GetAndSubscribe(responder.host(), responder.port(), subscriber.get(), subscriber);
  endpoint->AddRequestsInFlight(1);
  // Each pass pings the silent endpoint once; the second pass declares it dead.
  ASSERT_TRUE(responder.WaitForPings(3, 60000));
  // The third ping shows that the timer was armed again after each pass, as one run alone would
  // have sent a single ping.
  ASSERT_TRUE(subscriber->WaitForEvents(1));
  EXPECT_EQ(subscriber->events().front(), Event(false, false));
  monitor.reset();  // cancels the timer, waiting for a pass in progress
  // The shared_ptr keeps the record usable after the monitor is gone. More passes than the three
  // awaited may have run, so the count is a lower bound.
  EXPECT_GE(endpoint->lost_pings(), 3);
}

TEST_F(EndpointMonitorTest, SecondSubscriptionUnderOneKeyKeepsTheFirst) {
  auto first = std::make_shared<FakeSubscriber>();
  auto second = std::make_shared<FakeSubscriber>();
  // The key alone identifies a subscription, so the second call counts as a repeat although it
  // brings another subscriber.
  const void* key = first.get();
  auto endpoint = monitor_->GetAndSubscribe("127.0.0.1", 7001, key, first);
  monitor_->GetAndSubscribe("127.0.0.1", 7001, key, second);
  EXPECT_EQ(endpoint->subscriber_count(), 1u);
  endpoint->MarkDead();
  EXPECT_EQ(first->events().size(), 1u);
  // The repeated subscription was ignored and didn't replace the first, so `second` never hears of
  // the death.
  EXPECT_TRUE(second->events().empty());
}

TEST_F(EndpointMonitorTest, ConnectionInformationAndUnsubscribe) {
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto gone = std::make_shared<FakeSubscriber>();
  auto endpoint = Subscribe("127.0.0.1", 7001, subscriber);
  Subscribe("127.0.0.1", 7001, gone);
  // Makes the endpoint dead first, so that the revival by a connected socket can be seen.
  endpoint->MarkDead();
  ChannelSecurityInformation tls;
  tls.mode = ChannelSecurityMode::Negotiate;
  tls.transport_security.cipher = "AES (TLSv1.3)";
  // A connected socket proves the endpoint alive.
  endpoint->AddConnectionInformation(subscriber.get(), 40001, "first", tls);
  EXPECT_TRUE(endpoint->IsAlive());
  EXPECT_EQ(subscriber->events(), (std::vector<Event>{{false, false}, {true, false}}));
  // Port 40001 is already registered, so its first entry stays; the new target and the empty
  // security data are discarded.
  endpoint->AddConnectionInformation(subscriber.get(), 40001, "second", {});
  endpoint->AddConnectionInformation(gone.get(), 40002, "other", {});
  // A copy of the map, so the lookups with [] below can't add entries to the endpoint.
  auto connections = endpoint->connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[40001].target, "first");
  EXPECT_EQ(connections[40001].security.transport_security.cipher, "AES (TLSv1.3)");
  // A socket without statistics has the default port 0 inside them; its real port is known only
  // from the map key.
  EXPECT_EQ(connections[40001].statistics.local_port, 0);

  // Unknown key: nothing changes.
  int unknown = 0;
  endpoint->Unsubscribe(&unknown);
  EXPECT_EQ(endpoint->subscriber_count(), 2u);
  // A subscriber without a socket leaves its entry; one with a socket takes it along.
  endpoint->Unsubscribe(gone.get());
  EXPECT_EQ(endpoint->subscriber_count(), 1u);
  EXPECT_EQ(endpoint->connections().size(), 2u);
  // From here on the subscriber can name its socket, so Unsubscribe also removes the entry for
  // 40001.
  subscriber->local_port = 40001;
  endpoint->Unsubscribe(subscriber.get());
  EXPECT_EQ(endpoint->subscriber_count(), 0u);
  connections = endpoint->connections();
  ASSERT_EQ(connections.size(), 1u);
  // What remains is the socket of `gone`, which had no port to name when it unsubscribed.
  EXPECT_EQ(connections.begin()->first, 40002);
}

// Subscribers may use the endpoint and the monitor from inside a notification: no lock of
// the monitor is held then, also not during a refresh pass.
TEST_F(EndpointMonitorTest, SubscribersMayCallBackIntoTheMonitor) {
  auto subscriber = std::make_shared<FakeSubscriber>();
  subscriber->local_port = 40001;
  auto endpoint = Subscribe("127.0.0.1", 7001, subscriber);
  endpoint->AddConnectionInformation(subscriber.get(), 40001, "t", {});
  std::vector<bool> dead_seen;
  // Runs in the middle of MarkDead. The queries would hang if a lock were held here, and by
  // unsubscribing itself the subscriber changes the list of subscribers while it is being
  // notified.
  subscriber->on_change = [&](bool alive, bool) {
    dead_seen.push_back(monitor_->IsDead("127.0.0.1", 7001));
    if (!alive) endpoint->Unsubscribe(subscriber.get());
  };
  endpoint->MarkDead();
  EXPECT_EQ(endpoint->subscriber_count(), 0u);
  // Now the refresh pass revives it through a counted response and notifies a new subscriber.
  auto next = std::make_shared<FakeSubscriber>();
  // Runs inside the refresh pass. Subscribing again under the same key has to return the same
  // record from there too.
  next->on_change = [&](bool, bool) {
    dead_seen.push_back(monitor_->IsDead("127.0.0.1", 7001));
    auto again = monitor_->GetAndSubscribe("127.0.0.1", 7001, next.get(), next);
    EXPECT_EQ(again, endpoint);
  };
  Subscribe("127.0.0.1", 7001, next);
  // Counts as a sign of life, but the state changes only in the next pass, which is the one that
  // has to notify without a lock.
  endpoint->OnResponse(true);
  monitor_->Refresh();
  EXPECT_EQ(next->events(), (std::vector<Event>{{true, false}}));
  // The state is changed before the subscribers are told: the first hook already sees the endpoint
  // dead, the second already sees it alive.
  EXPECT_EQ(dead_seen, (std::vector<bool>{true, false}));
}

TEST_F(EndpointMonitorTest, FailingSubscribersAndPingsDoNotStopTheRefreshPass) {
  // A host that is not an address literal makes the ping throw.
  auto throwing = std::make_shared<FakeSubscriber>();
  // The event is stored before the hook throws, so this subscriber's record shows that it was
  // reached.
  throwing->on_change = [](bool, bool) { throw std::runtime_error("subscriber failure"); };
  auto bad_host = Subscribe("no-such-host.invalid", 7001, throwing);
  // A request in flight is needed for the passes to ping the host at all.
  bad_host->AddRequestsInFlight(1);
  auto listener = std::make_shared<FakeSubscriber>();
  // A healthy endpoint next to the failing one shows that a pass goes on to the others.
  auto good = Subscribe("127.0.0.1", 7002, listener);
  auto also_listening = std::make_shared<FakeSubscriber>();
  Subscribe("no-such-host.invalid", 7001, also_listening);
  // Dead with a counted response, so the first pass has to revive it even though the other
  // endpoint's ping throws in the same pass.
  good->MarkDead();
  good->OnResponse(true);

  testing::LogCapture log;
  monitor_->Refresh();  // pass 1: the ping of the bad host throws
  monitor_->Refresh();  // pass 2: the bad host dies; its first subscriber throws
  EXPECT_FALSE(bad_host->IsAlive());
  // A ping that throws counts as unanswered like any other, so the host dies in the second pass.
  EXPECT_EQ(bad_host->lost_pings(), 2);
  EXPECT_TRUE(good->IsAlive());
  EXPECT_EQ(listener->events(), (std::vector<Event>{{false, false}, {true, false}}));
  EXPECT_EQ(throwing->events(), (std::vector<Event>{{false, false}}));
  // Shares the endpoint with the throwing subscriber and gets its notification all the same.
  EXPECT_EQ(also_listening->events(), (std::vector<Event>{{false, false}}));
  // Logged once for each pass. The endpoint is tried again in the second pass although the first
  // one failed.
  EXPECT_EQ(log.Count("Failed to check endpoint no-such-host.invalid:7001"), 2);
  EXPECT_EQ(log.Count("subscriber failure"), 1);
}

TEST_F(EndpointMonitorTest, RecordsAreDroppedWhenNoLongerNeeded) {
  auto alive_subscriber = std::make_shared<FakeSubscriber>();
  auto alive = Subscribe("127.0.0.1", 7001, alive_subscriber);
  auto dead_subscriber = std::make_shared<FakeSubscriber>();
  // Pings of this host fail at once, which counts as unanswered.
  auto dead = Subscribe("no-such-host.invalid", 7002, dead_subscriber);
  // Makes the passes ping the endpoint, so the two below are enough to declare it dead.
  dead->AddRequestsInFlight(1);
  monitor_->Refresh();
  monitor_->Refresh();
  ASSERT_FALSE(dead->IsAlive());
  EXPECT_EQ(monitor_->endpoint_count(), 2);

  alive_subscriber.reset();
  dead_subscriber.reset();
  monitor_->Refresh();  // the alive one goes at once; the dead one stays
  EXPECT_EQ(monitor_->endpoint_count(), 1);
  // The dead subscriber no longer counts, but the endpoint outlasts it, to be pinged for a while
  // longer.
  EXPECT_EQ(dead->subscriber_count(), 0u);
  // The Refresh calls made so far: two until the death and one after the subscribers were dropped.
  int passes = 3;
  // The bound of 200 ends the loop if the record is never dropped; the checks after it then fail
  // instead of the test hanging.
  while (monitor_->endpoint_count() != 0 && passes < 200) {
    EXPECT_LE(dead->lost_pings(), 101);
    monitor_->Refresh();
    ++passes;
  }
  // Dropped at the first pass that finds more than 100 lost pings.
  EXPECT_EQ(passes, 102);
  // Each pass sends one ping, so the count is 101 after pass 101. Pass 102 finds more than 100,
  // drops the record and sends no further ping, which leaves the count at 101.
  EXPECT_EQ(dead->lost_pings(), 101);

  // A new subscription makes a new record.
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto fresh = Subscribe("127.0.0.1", 7001, subscriber);
  // The test still holds the dropped record through `alive`, so the new one can't have been given
  // the same address.
  EXPECT_NE(fresh, alive);
  EXPECT_EQ(monitor_->endpoint_count(), 1);
}

TEST_F(EndpointMonitorTest, TcpRecordsFeedTheMetricsOfMonitoredEndpointsOnly) {
  struct Case {
    const char* host;
    uint8_t retransmits;
    uint32_t rtt_us;
    bool monitored;
    bool retransmit_target;
    bool high_rtt_target;
  };
  // The first row is just below both limits, the second exactly at them, the third just above.
  // Here a value at the limit already counts, unlike in the log warnings, which need more than 10
  // retransmits or 500000 us. The last row exceeds both but is not monitored, so it must leave no
  // trace.
  const Case cases[] = {
      {"10.9.0.1", 9, 499999, true, false, false},
      {"10.9.0.2", 10, 500000, true, true, true},
      {"10.9.0.3", 11, 500001, true, true, true},
      {"10.9.0.4", 50, 900000, false, false, false},
  };
  // Holds the subscribers for the whole test; without it each would end with its loop iteration.
  std::vector<std::shared_ptr<FakeSubscriber>> subscribers;
  for (const Case& c : cases) {
    if (!c.monitored) continue;
    subscribers.push_back(std::make_shared<FakeSubscriber>());
    Subscribe(c.host, 7001, subscribers.back());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The histogram and the counter are shared with the earlier cases, so each case looks only at
    // what it adds.
    const int64_t rtts_before = testing::HistogramCount("/rpc_client/connection_rtts");
    const int64_t high_before = testing::MetricValue("/rpc_client/targets_with_high_rtt_count");
    NetlinkTargetData data;
    data.retransmits = c.retransmits;
    data.rtt_us = c.rtt_us;
    data.delivery_rate = ~uint64_t{0};  // held at the largest int64
    // Called directly with a made-up record, so no socket to these addresses is needed.
    monitor_->NetlinkCallback({c.host, 7001}, data);
    const std::string target = std::string(c.host) + ":7001";
    EXPECT_EQ(testing::HistogramCount("/rpc_client/connection_rtts") - rtts_before,
              c.monitored ? 1 : 0);
    EXPECT_EQ(testing::MetricText("/rpc_client/targets_with_retransmit_timeouts").find(target) !=
                  std::string::npos,
              c.retransmit_target);
    EXPECT_EQ(testing::MetricText("/rpc_client/targets_with_high_rtt").find(target) !=
                  std::string::npos,
              c.high_rtt_target);
    EXPECT_EQ(testing::MetricValue("/rpc_client/targets_with_high_rtt_count") - high_before,
              c.high_rtt_target ? 1 : 0);
  }
}

TEST(MonitoredEndpointTest, TcpWarningsAtMostOncePerWindow) {
  // Built without a monitor and without a ping client. The time is handed to UpdateTcpStatistics
  // as an argument, so the windows pass without waiting.
  MonitoredEndpoint endpoint(nullptr, "10.1.2.3", 7001);
  struct Step {
    int64_t now_s;
    uint8_t retransmits;
    uint32_t rtt_us;
    int rtt_warnings;
    int retransmit_warnings;
  };
  // A window lasts 850 seconds: opened at 1000 it covers 1849, and 1850 is examined again. Inside
  // a window even high values are passed over. An examined record opens the next window whether or
  // not it led to a warning, so the normal values at 2700 silence the high ones at 3549.
  const Step steps[] = {
      {1000, 10, 500000, 0, 0},  // examined: at the limits, no warning; the window starts
      {1849, 50, 900000, 0, 0},  // inside the window
      {1850, 11, 500001, 1, 1},  // the next window
      {2699, 50, 900000, 0, 0},
      {2700, 0, 100, 0, 0},  // examined though normal: starts a new window
      {3549, 50, 900000, 0, 0},
      {3550, 0, 600000, 1, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now_s);
    NetlinkTargetData data;
    data.retransmits = step.retransmits;
    data.rtt_us = step.rtt_us;
    // A new capture for each step, so the counts below cover that step only.
    testing::LogCapture log;
    endpoint.UpdateTcpStatistics(data, step.now_s);
    EXPECT_EQ(log.Count("TCP RoundTripTime to 10.1.2.3:7001 is higher than usual with " +
                        FormatDuration(int64_t{step.rtt_us} * 1000) +
                        ". Please check your network for optimal performance."),
              step.rtt_warnings);
    EXPECT_EQ(log.Count("TCP retransmit timeouts (" + std::to_string(step.retransmits) +
                        ") occurred on a connection to 10.1.2.3:7001. Please check your "
                        "network for optimal performance."),
              step.retransmit_warnings);
  }
}

TEST(MonitoredEndpointTest, StatisticsAreKeptOnlyForRegisteredSockets) {
  MonitoredEndpoint endpoint(nullptr, "10.1.2.3", 7001);
  // A null key is accepted: a socket can be registered without a subscriber.
  endpoint.AddConnectionInformation(nullptr, 40001, "target", {});
  NetlinkTargetData data;
  data.local_address = "10.0.0.9";
  data.rtt_us = 250;
  // This port is not registered, so the update is dropped and must not create an entry.
  data.local_port = 40002;
  endpoint.UpdateTcpStatistics(data, 1);
  data.local_port = 40001;
  endpoint.UpdateTcpStatistics(data, 2);
  const auto connections = endpoint.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections.at(40001).statistics.rtt_us, 250u);
  EXPECT_EQ(connections.at(40001).statistics.local_address, "10.0.0.9");
  EXPECT_EQ(connections.at(40001).target, "target");
}

TEST(MonitoredEndpointTest, WithoutPingClientLostPingsAreStillCounted) {
  // The null pointer takes the place of the ping client, so no ping can go out.
  auto endpoint = std::make_shared<MonitoredEndpoint>(nullptr, "127.0.0.1", 7001);
  auto subscriber = std::make_shared<FakeSubscriber>();
  endpoint->Subscribe(subscriber.get(), subscriber);
  endpoint->AddRequestsInFlight(1);
  const int64_t lost_before = testing::MetricValue("/rpc_client/lost_pings");
  testing::LogCapture log;
  // The missing client is logged, but the pass counts a lost ping as if one had been sent.
  EXPECT_FALSE(endpoint->Refresh());
  EXPECT_TRUE(endpoint->IsAlive());
  EXPECT_EQ(log.Count("No ping service registered"), 1);
  // The second pass finds the first ping unanswered, as with a silent server, and declares the
  // endpoint dead.
  EXPECT_FALSE(endpoint->Refresh());
  EXPECT_FALSE(endpoint->IsAlive());
  EXPECT_EQ(endpoint->lost_pings(), 2);
  EXPECT_EQ(testing::MetricValue("/rpc_client/lost_pings") - lost_before, 1);
  EXPECT_EQ(subscriber->events(), (std::vector<Event>{{false, false}}));
}

TEST(MonitoredEndpointTest, ToStringShowsTheNonZeroFieldsOfTheSocket) {
  MonitoredEndpoint endpoint(nullptr, "10.1.2.3", 7001);
  auto subscriber = std::make_shared<FakeSubscriber>();
  endpoint.Subscribe(subscriber.get(), subscriber);
  // Both sockets are registered under a null key, so the number of connections in the text stays
  // at the one subscriber.
  endpoint.AddConnectionInformation(nullptr, 40001, "t", {});
  endpoint.AddConnectionInformation(nullptr, 40002, "t", {});
  NetlinkTargetData data;
  data.local_port = 40001;
  data.retransmits = 2;
  data.rtt_us = 1500;
  data.rtt_var_us = 250;
  data.delivery_rate_app_limited = true;
  data.received_bytes = 2048;
  endpoint.UpdateTcpStatistics(data, 1);
  // The struct is reused: retransmits of 2 and a deviation of 250 stay set, so the second socket
  // has a deviation without an RTT.
  data.local_port = 40002;
  data.rtt_us = 0;  // the deviation is shown only with an RTT
  data.received_bytes = 0;
  data.delivery_rate_app_limited = false;
  endpoint.UpdateTcpStatistics(data, 2);
  struct Case {
    int local_port;
    std::string text;
  };
  // 40003 is a possible port but not registered, which gives a message of its own. -1 and 65536
  // lie outside the range of ports and leave out the whole socket part. Times are converted from
  // microseconds to nanoseconds, so 1500 is formatted as 1500000. The space at the end belongs to
  // the format.
  const Case cases[] = {
      {40001, "10.1.2.3:7001 alive #connections: 1 Local port: 40001 Retrans: 2 RTT: " +
                  FormatDuration(1500000) + " +-" + FormatDuration(250000) +
                  " App limited: 1 Recv: " + FormatByteSize(2048, 2) + " "},
      {40002, "10.1.2.3:7001 alive #connections: 1 Local port: 40002 Retrans: 2 "},
      {40003, "10.1.2.3:7001 alive #connections: 1 No detailed information for local port 40003"},
      {-1, "10.1.2.3:7001 alive "},
      {65536, "10.1.2.3:7001 alive "},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint.ToString(c.local_port), c.text);
  endpoint.MarkDead();
  EXPECT_EQ(endpoint.ToString(-1), "10.1.2.3:7001 dead ");
}

// The statistics of a real socket arrive through the kernel's dump and agree with what the
// kernel reports for the socket itself.
TEST_F(EndpointMonitorTest, TcpStatisticsOfARealConnection) {
  testing::LoopbackConnection connection;
  // 1000 bytes to the server, 500 back.
  auto transfer = [](int from, int to, size_t size) {
    // The payload is small enough for the socket buffers, so one thread can write all of it before
    // reading.
    const std::string payload(size, 'x');
    ASSERT_EQ(write(from, payload.data(), payload.size()), static_cast<ssize_t>(size));
    std::string received(size, '\0');
    size_t got = 0;
    // A stream socket may hand over the bytes in pieces, so the loop reads until all of them are
    // there. That way the transfer is complete before any statistics are compared.
    while (got < size) {
      const ssize_t n = read(to, received.data() + got, size - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
  };
  transfer(connection.client, connection.accepted, 1000);
  transfer(connection.accepted, connection.client, 500);
  auto subscriber = std::make_shared<FakeSubscriber>();
  auto endpoint =
      Subscribe("127.0.0.1", static_cast<uint16_t>(connection.server_port), subscriber);
  // Registers the client's end, without which the statistics from the kernel's dump would not be
  // kept.
  endpoint->AddConnectionInformation(subscriber.get(), connection.client_port, "loopback", {});
  auto tcp_info_of = [](int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    return info;
  };
  // The acknowledgement may still be on its way; retry until the socket holds still.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The socket is read before and after the refresh. If both readings agree, the dump in between
    // saw the same values and can be compared exactly.
    const tcp_info before = tcp_info_of(connection.client);
    monitor_->RefreshTcpStatistics();
    const tcp_info after = tcp_info_of(connection.client);
    // Any difference, or data still without acknowledgement, means that the socket was changing,
    // so the attempt is thrown away without a failure.
    if (before.tcpi_rtt != after.tcpi_rtt || before.tcpi_rttvar != after.tcpi_rttvar ||
        before.tcpi_rto != after.tcpi_rto || after.tcpi_unacked != 0) {
      continue;
    }
    const NetlinkTargetData s = endpoint->connections().at(connection.client_port).statistics;
    EXPECT_EQ(s.local_address, "127.0.0.1");
    EXPECT_EQ(s.local_port, connection.client_port);
    EXPECT_GT(s.rtt_us, 0u);
    EXPECT_EQ(s.rtt_us, after.tcpi_rtt);
    EXPECT_EQ(s.rtt_var_us, after.tcpi_rttvar);
    EXPECT_EQ(s.rto_us, after.tcpi_rto);
    EXPECT_EQ(s.total_retransmits, after.tcpi_total_retrans);
    EXPECT_EQ(s.reorderings, after.tcpi_reordering);
    EXPECT_EQ(s.received_bytes, 500u);
    // A lower bound, because the kernel's count may include the sequence number taken up by the
    // connection's SYN besides the 1000 bytes.
    EXPECT_GE(s.acked_bytes, 1000u);
    // Only the monitored socket went into the histograms, which the refresh emptied first.
    EXPECT_EQ(testing::HistogramCount("/rpc_client/connection_rtts"), 1);
    // With a single sample in the histogram its sum is that sample, the RTT in nanoseconds.
    EXPECT_EQ(testing::HistogramSum("/rpc_client/connection_rtts"),
              int64_t{after.tcpi_rtt} * 1000);
    EXPECT_NE(endpoint->ToString(connection.client_port)
                  .find("RTT: " + FormatDuration(int64_t{after.tcpi_rtt} * 1000) + " "),
              std::string::npos);
    // What the administrator's tool shows for the same socket (times in ms there).
    const ExecOutput ss = ExecAndGetOutput(
        {"ss", "-tinH", "src", "127.0.0.1:" + std::to_string(connection.client_port)},
        std::chrono::seconds(10));
    ASSERT_EQ(ss.status, 0) << ss.stderr_text;
    // Returns the text behind " name:". The leading space keeps "rtt" from matching inside a
    // longer name such as "minrtt". The rest of the line comes along, which does no harm because
    // the number parsers stop at the first character that doesn't fit.
    auto field = [&](const std::string& name) {
      const size_t at = ss.stdout_text.find(" " + name + ":");
      EXPECT_NE(at, std::string::npos) << name << " in " << ss.stdout_text;
      return at == std::string::npos ? std::string()
                                      : ss.stdout_text.substr(at + name.size() + 2);
    };
    const std::string rtt = field("rtt");  // "<rtt>/<rttvar> ..."
    // The tool prints milliseconds, so 0.25 stands for 250 us; the tolerance of 1 us covers the
    // rounding of its output.
    EXPECT_NEAR(std::stod(rtt) * 1000, s.rtt_us, 1);
    EXPECT_NEAR(std::stod(rtt.substr(rtt.find('/') + 1)) * 1000, s.rtt_var_us, 1);
    // The RTO gets a wider tolerance of 1000 us, one millisecond in the tool's unit.
    EXPECT_NEAR(std::stod(field("rto")) * 1000, s.rto_us, 1000);
    EXPECT_EQ(std::stoull(field("bytes_received")), s.received_bytes);
    EXPECT_EQ(std::stoull(field("bytes_acked")), s.acked_bytes);
    // One attempt with a still socket is enough, so the test ends here.
    return;
  }
  // Reached only when all 20 attempts found the socket changing. Without it the test would pass
  // without having compared anything.
  FAIL() << "the connection's statistics never held still";
}

}  // namespace endpoint_monitor_test
}  // namespace kelvane::rpc
