#include "net/ping_service_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/asio_service.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "standin/ping_responder.h"
#include "testing/metric_values.h"
#include "time/clock.h"

namespace kelvane::rpc {

// Drives the send loop's hand-off by hand.
class PingServiceClientTestPeer {
 public:
  explicit PingServiceClientTestPeer(PingServiceClient* client) : client_(client) {}
  // As when a send is in flight.
  bool TakeSendingFlag() {
    bool idle = false;
    return client_->sending_.compare_exchange_strong(idle, true);
  }
  // As when the send loop has just found the queue empty.
  void ReleaseSendingFlag() { client_->ReleaseSendingFlag(); }

 private:
  PingServiceClient* const client_;
};

namespace ping_service_client_test {

using standin::PingResponder;
using testing::HistogramCount;
using testing::MetricValue;

// Long enough for loopback on a busy machine; only reached when a test fails.
constexpr int64_t kWaitMs = 20000;
// Answers held until the test releases them.
constexpr int64_t kHoldMs = 3600 * 1000;

// Records the calls of the callbacks it hands out.
class Answers {
 public:
  PingServiceClient::Callback Callback(int id) {
    return [this, id](int64_t created_ms, int64_t start_ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({id, created_ms, start_ms});
      changed_.notify_all();
    };
  }
  // Waits for a call of callback `id`; false on timeout.
  bool WaitFor(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                             [&] { return CountUnlocked(id) > 0; });
  }
  int Count(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountUnlocked(id);
  }
  struct Call {
    int id;
    int64_t created_ms;
    int64_t start_ms;
  };
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  int CountUnlocked(int id) const {
    int count = 0;
    for (const Call& call : calls_) count += call.id == id;
    return count;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// A process clock whose wall-clock and monotonic readings are set apart, as when the wall
// clock is stepped. Installed while it lives.
class SplitClock : public Clock {
 public:
  static SplitClock* Install() {
    auto clock = std::make_unique<SplitClock>();
    SplitClock* installed = clock.get();
    installed->previous_ = Exchange(std::move(clock));
    return installed;
  }
  // Puts back the clock it replaced; this one is kept, since a reader may still be inside.
  void Uninstall() {
    static std::vector<std::unique_ptr<Clock>>* const kept =
        new std::vector<std::unique_ptr<Clock>>();
    kept->push_back(Exchange(std::move(previous_)));
  }

  int64_t SteadyCoarseNow() const override { return steady_ms.load() * 1000000; }
  int64_t SteadyNow() const override { return steady_ms.load() * 1000000; }
  int64_t RealtimeCoarseNow() const override { return wall_ms.load() * 1000000; }
  int64_t RealtimeNow() const override { return wall_ms.load() * 1000000; }

  std::atomic<int64_t> steady_ms{5000};
  std::atomic<int64_t> wall_ms{1700000000000};

 private:
  std::unique_ptr<Clock> previous_;
};

class PingServiceClientTest : public ::testing::Test {
 protected:
  PingServiceClientTest()
      : service_(std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 2)),
        client_(std::make_unique<PingServiceClient>(service_)) {}

  void Ping(int id, const PingResponder& responder) {
    client_->SendPing(responder.host(), responder.port(), answers_.Callback(id));
  }

  ScopedGlobalBufferPool pool_;
  std::shared_ptr<AsioService> service_;
  PingResponder responder_;
  Answers answers_;
  std::unique_ptr<PingServiceClient> client_;
};

TEST_F(PingServiceClientTest, AnAnswerCallsTheCallbackOnceWithTheServiceStartTime) {
  const int64_t sent = MetricValue("/udp_client/pings_sent");
  const int64_t received = MetricValue("/udp_client/ping_responses_received");
  const int64_t round_trips = HistogramCount("/rpc_client/ping_rtt");
  responder_.set_service_start_timestamp_ms(1234567);
  const int64_t before_ms = Clock::Get()->GetRealtimeCoarseMillis();
  Ping(1, responder_);
  ASSERT_TRUE(answers_.WaitFor(1));
  const int64_t after_ms = Clock::Get()->GetRealtimeCoarseMillis();

  // A second ping's answer comes after any repetition of the first.
  Ping(2, responder_);
  ASSERT_TRUE(answers_.WaitFor(2));
  EXPECT_EQ(answers_.Count(1), 1);
  const Answers::Call first = answers_.calls()[0];
  EXPECT_EQ(first.start_ms, 1234567);
  EXPECT_GE(first.created_ms, before_ms);
  EXPECT_LE(first.created_ms, after_ms);
  EXPECT_EQ(client_->pending_pings(), 0);
  EXPECT_EQ(MetricValue("/udp_client/pings_sent") - sent, 2);
  EXPECT_EQ(MetricValue("/udp_client/ping_responses_received") - received, 2);
  EXPECT_EQ(HistogramCount("/rpc_client/ping_rtt") - round_trips, 2);
}

TEST_F(PingServiceClientTest, AnIpv6ServiceIsPingedThroughTheSameSocket) {
  std::unique_ptr<PingResponder> responder;
  try {
    responder = std::make_unique<PingResponder>(PingResponder::Family::kIPv6);
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  responder->set_service_start_timestamp_ms(99);
  Ping(1, *responder);
  Ping(2, responder_);
  ASSERT_TRUE(answers_.WaitFor(1));
  ASSERT_TRUE(answers_.WaitFor(2));
  EXPECT_EQ(answers_.calls().size(), 2u);
  EXPECT_EQ(client_->pending_pings(), 0);
}

TEST_F(PingServiceClientTest, FramesCarryTheServicePingMethodAndCallIdsFromTwo) {
  responder_.set_silent(true);
  Ping(1, responder_);
  Ping(2, responder_);
  ASSERT_TRUE(responder_.WaitForPings(2, kWaitMs));
  const std::vector<PingResponder::Ping> pings = responder_.pings();
  EXPECT_EQ(pings[0].call_id, 2u);
  EXPECT_EQ(pings[1].call_id, 3u);
  const std::string prefix = "127.0.0.1-" + std::to_string(responder_.port()) + ";";
  for (const PingResponder::Ping& ping : pings) {
    EXPECT_EQ(ping.interface_id, 10001u);
    EXPECT_EQ(ping.proc_id, 1u);
    EXPECT_EQ(ping.local_timestamp_ms, 0);
    EXPECT_EQ(ping.sender_port, client_->local_port());
    ASSERT_TRUE(ping.token.starts_with(prefix)) << ping.token;
    EXPECT_GT(ping.token.size(), prefix.size());
    EXPECT_EQ(ping.token.find_first_not_of("0123456789", prefix.size()), std::string::npos)
        << ping.token;
  }
  EXPECT_NE(pings[0].token, pings[1].token);
}

// Only the endpoint the ping went to may answer it, and only with the call id it carried; an
// answer that fails either test leaves the ping pending and calls nothing.
TEST_F(PingServiceClientTest, AnswersFromElsewhereOrWithAnotherCallIdAreDropped) {
  struct Case {
    const char* name;
    void (PingResponder::*set)(bool);
  };
  const Case cases[] = {
      {"from another port", &PingResponder::set_answer_from_other_port},
      {"with another call id", &PingResponder::set_wrong_call_id},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t pending = client_->pending_pings();
    responder_.set_delay_ms(kHoldMs);
    (responder_.*c.set)(true);
    const int bad = ++id;
    Ping(bad, responder_);
    ASSERT_TRUE(responder_.WaitForPings(id, kWaitMs));
    (responder_.*c.set)(false);
    // Its answer leaves the responder after the bad one, from the same thread.
    const int good = ++id;
    Ping(good, responder_);
    ASSERT_TRUE(responder_.WaitForPings(id, kWaitMs));
    ASSERT_EQ(responder_.SendHeldAnswersNow(), 2);
    ASSERT_TRUE(answers_.WaitFor(good));
    EXPECT_EQ(answers_.Count(bad), 0);
    EXPECT_EQ(client_->pending_pings(), pending + 1);
  }
}

// A datagram whose lengths reach past its end must not be completed from what an earlier
// datagram left in the receive buffer.
TEST_F(PingServiceClientTest, ATruncatedAnswerIsNotCompletedFromStaleBytes) {
  responder_.set_delay_ms(kHoldMs);
  PingResponder::Ping first;
  int answered = 0;
  responder_.set_answer_rewriter(
      [&](const PingResponder::Ping& ping, const std::string& answer) -> std::string {
        switch (answered++) {
          case 0:
            // Same length and message as the real answer, but an error response: dropped.
            first = ping;
            return PingResponder::BuildAnswer(ping.call_id, ping.token, 77,
                                              pbrpc::RPC_RESPONSE_ERROR);
          case 1: {
            // The first ping's real answer cut after its header.
            const std::string full = PingResponder::BuildAnswer(first.call_id, first.token, 77);
            const uint32_t header_len = (uint32_t{static_cast<uint8_t>(full[2])} << 8) |
                                        static_cast<uint8_t>(full[3]);
            return full.substr(0, 12 + header_len);
          }
          default:
            return answer;
        }
      });
  const int64_t received = MetricValue("/udp_client/ping_responses_received");
  Ping(1, responder_);
  Ping(2, responder_);
  Ping(3, responder_);
  ASSERT_TRUE(responder_.WaitForPings(3, kWaitMs));
  ASSERT_EQ(responder_.SendHeldAnswersNow(), 3);
  ASSERT_TRUE(answers_.WaitFor(3));
  EXPECT_EQ(answers_.Count(1), 0);
  EXPECT_EQ(answers_.Count(2), 0);
  EXPECT_EQ(client_->pending_pings(), 2);
  EXPECT_EQ(MetricValue("/udp_client/ping_responses_received") - received, 3);
}

// Tokens are echoed by the service, so their text is outside data: none may complete a ping
// or end the process, whatever number follows the ';'.
TEST_F(PingServiceClientTest, AnswersWithForeignTokensCompleteNothing) {
  const std::vector<std::string> tokens = {"no-semicolon", "a;b;c", "h-1;x",
                                           "h-1;-9223372036854775808", "h-1;9223372036854775807"};
  const int64_t too_late = MetricValue("/rpc_client/ping_too_late");
  responder_.set_delay_ms(kHoldMs);
  std::atomic<size_t> answered{0};
  responder_.set_answer_rewriter(
      [&](const PingResponder::Ping& ping, const std::string& answer) -> std::string {
        const size_t index = answered++;
        if (index == tokens.size()) return answer;
        return PingResponder::BuildAnswer(ping.call_id, tokens[index], 1);
      });
  const int last = static_cast<int>(tokens.size());
  for (int id = 0; id <= last; ++id) Ping(id, responder_);
  ASSERT_TRUE(responder_.WaitForPings(last + 1, kWaitMs));
  ASSERT_EQ(responder_.SendHeldAnswersNow(), last + 1);
  ASSERT_TRUE(answers_.WaitFor(last));
  EXPECT_EQ(answers_.calls().size(), 1u);
  EXPECT_EQ(client_->pending_pings(), last);
  // The most negative time is the one past every limit.
  EXPECT_EQ(MetricValue("/rpc_client/ping_too_late") - too_late, 1);
}

TEST_F(PingServiceClientTest, AHostThatIsNoAddressLiteralThrowsAndRegistersNothing) {
  // An IPv6 literal takes any text as its scope, but the token must fit one datagram.
  const std::string long_scope = "fe80::1%" + std::string(70000, 'x');
  for (const std::string& host : {std::string("localhost"), std::string(""),
                                  std::string("10.1.2"), std::string("1.2.3.4.5"),
                                  std::string("::1::2"), std::string("example.com"),
                                  long_scope}) {
    SCOPED_TRACE(host.substr(0, 20));
    EXPECT_THROW(client_->SendPing(host, 80, answers_.Callback(1)), std::system_error);
    EXPECT_EQ(client_->pending_pings(), 0);
  }
}

TEST_F(PingServiceClientTest, AnEmptyCallbackIsFatal) {
  EXPECT_DEATH(client_->SendPing("127.0.0.1", 80, {}), "Assertion has failed cb");
}

TEST_F(PingServiceClientTest, DestroyingTheClientDropsPendingCallbacksUncalled) {
  responder_.set_delay_ms(kHoldMs);
  auto held_by_callback = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held_by_callback;
  std::atomic<int> calls{0};
  client_->SendPing(responder_.host(), responder_.port(),
                    [held = std::move(held_by_callback), &calls](int64_t, int64_t) { ++calls; });
  ASSERT_TRUE(responder_.WaitForPings(1, kWaitMs));
  client_.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(responder_.SendHeldAnswersNow(), 1);  // to a port nobody listens on any more
  EXPECT_EQ(calls.load(), 0);
}

// A ping queued while the send loop, having found the queue empty, still holds the sending
// flag is left to that loop; the loop must take it up when it lets go of the flag.
TEST_F(PingServiceClientTest, APingQueuedWhileTheLoopStopsIsStillSent) {
  responder_.set_silent(true);
  PingServiceClientTestPeer peer(client_.get());
  ASSERT_TRUE(peer.TakeSendingFlag());
  Ping(1, responder_);  // finds the flag taken
  peer.ReleaseSendingFlag();
  EXPECT_TRUE(responder_.WaitForPings(1, kWaitMs));
}

// Pushes are paced so that the send loop keeps going idle and starting again while others
// push; no ping may stay behind in the queue.
TEST_F(PingServiceClientTest, EveryPingOfConcurrentSendersGoesOut) {
  responder_.set_silent(true);
  const int64_t sent = MetricValue("/udp_client/pings_sent");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(static_cast<unsigned>(t + 1));
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        Ping(0, responder_);
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::nanoseconds(random() % 30000);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(responder_.WaitForPings(kThreads * kPerThread, kWaitMs))
      << responder_.pings_received() << " received, "
      << MetricValue("/udp_client/pings_sent") - sent << " sent";
}

class PingServiceClientClockTest : public PingServiceClientTest {
 protected:
  PingServiceClientClockTest() : clock_(SplitClock::Install()) {}
  ~PingServiceClientClockTest() override {
    client_.reset();
    clock_->Uninstall();
  }

  SplitClock* const clock_;
};

// Expiry follows the monotonic clock, whatever the wall clock does meanwhile.
TEST_F(PingServiceClientClockTest, UnansweredPingsExpireOnTheMonotonicClock) {
  responder_.set_silent(true);
  struct Case {
    const char* name;
    int64_t wall_step_ms;
    int64_t steady_step_ms;
    bool expired;
  };
  const Case cases[] = {
      {"at the limit", 15000, 15000, false},
      {"past the limit", 15001, 15001, true},
      {"wall clock stepped back", -3600 * 1000, 15001, true},
      {"wall clock stepped forward", 3600 * 1000, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->steady_ms += 100000;  // a fresh token
    auto held_by_callback = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held_by_callback;
    client_->SendPing(responder_.host(), responder_.port(),
                      [held = std::move(held_by_callback)](int64_t, int64_t) {});
    clock_->wall_ms += c.wall_step_ms;
    clock_->steady_ms += c.steady_step_ms;
    client_->RemoveExpiredPings(15000);
    EXPECT_EQ(client_->pending_pings(), c.expired ? 0 : 1);
    EXPECT_EQ(watch.expired(), c.expired);
    // Clear the table for the next case.
    clock_->steady_ms += 100000;
    client_->RemoveExpiredPings(15000);
    EXPECT_TRUE(watch.expired());
  }
}

TEST_F(PingServiceClientClockTest, TheCallbackGetsTheWallClockCreationTime) {
  clock_->wall_ms = 1700000123456;
  responder_.set_service_start_timestamp_ms(42);
  Ping(1, responder_);
  ASSERT_TRUE(answers_.WaitFor(1));
  EXPECT_EQ(answers_.calls()[0].created_ms, 1700000123456);
  EXPECT_EQ(answers_.calls()[0].start_ms, 42);
}

TEST_F(PingServiceClientClockTest, AnAnswerAfterFifteenSecondsIsCountedAndDropped) {
  const int64_t too_late = MetricValue("/rpc_client/ping_too_late");
  responder_.set_delay_ms(kHoldMs);
  Ping(1, responder_);
  ASSERT_TRUE(responder_.WaitForPings(1, kWaitMs));
  clock_->steady_ms += 15001;
  Ping(2, responder_);
  ASSERT_TRUE(responder_.WaitForPings(2, kWaitMs));
  ASSERT_EQ(responder_.SendHeldAnswersNow(), 2);
  ASSERT_TRUE(answers_.WaitFor(2));
  EXPECT_EQ(answers_.Count(1), 0);
  EXPECT_EQ(client_->pending_pings(), 0);
  EXPECT_EQ(MetricValue("/rpc_client/ping_too_late") - too_late, 1);
}

}  // namespace ping_service_client_test
}  // namespace kelvane::rpc
