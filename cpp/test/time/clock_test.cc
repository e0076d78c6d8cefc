/*
 * Tests the process clock, its fake replacement, and the stopwatch, sleep and saturating
 * arithmetic helpers around them. Installing a fake clock swaps the process-wide instance and
 * shutting it down brings the previous one back, so every install needs its own shutdown. Tests of
 * real sleeping and of real readings run without the fixture that installs a fake.
 */
#include "time/clock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <limits>
#include <sstream>
#include <thread>

namespace kelvane {
namespace {

// The limit is inclusive: 1000000 passes and 1000001 does not. A first argument of 1 fails even
// with 0 beside it.
TEST(ClockTest, CoarseRuleBoundary) {
  EXPECT_TRUE(IsCoarseResolution(0, 1000000));
  EXPECT_TRUE(IsCoarseResolution(0, 1));
  EXPECT_FALSE(IsCoarseResolution(0, 1000001));
  EXPECT_FALSE(IsCoarseResolution(1, 0));
  EXPECT_EQ(Clock::Get()->IsCoarse(), IsCoarseClockAvailable());
}

TEST(ClockTest, RealReadingsAdvance) {
  Clock* clock = Clock::Get();
  int64_t before = clock->GetSteadyNanos();
  int64_t after = clock->GetSteadyNanos();
  // Two readings in a row may be equal, so only going backwards is an error.
  EXPECT_LE(before, after);
  EXPECT_GT(clock->GetRealtimeCoarseSeconds(), 1700000000);
}

// Remembers the clock from before the install, so that TearDown can check that the very same
// object is back, not merely one of the same kind.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = Clock::Get();
    FakeClock::Install();
  }
  void TearDown() override {
    FakeClock::Shutdown();
    EXPECT_EQ(Clock::Get(), original_);
  }
  Clock* original_ = nullptr;
};

TEST_F(FakeClockTest, AllReadingsFollowTheFakeTime) {
  Clock* clock = Clock::Get();
  EXPECT_EQ(clock->SteadyNow(), 0);
  FakeClock::SetMillis(1500);
  EXPECT_EQ(clock->SteadyCoarseNow(), 1500000000);
  EXPECT_EQ(clock->SteadyNow(), 1500000000);
  EXPECT_EQ(clock->RealtimeCoarseNow(), 1500000000);
  EXPECT_EQ(clock->RealtimeNow(), 1500000000);
  EXPECT_EQ(clock->GetSteadyCoarseSeconds(), 1);
  EXPECT_EQ(clock->GetRealtimeCoarseMillis(), 1500);
  FakeClock::SetSeconds(3);
  EXPECT_EQ(clock->GetRealtimeNanos(), 3000000000);
  FakeClock::SetMillis(-1);
  // -1 ms is less than a whole second and division truncates toward zero, giving 0; rounding down
  // would give -1.
  EXPECT_EQ(clock->GetSteadyCoarseSeconds(), 0);
}

TEST_F(FakeClockTest, StopwatchAndConversions) {
  Stopwatch watch;
  FakeClock::SetMillis(2);
  EXPECT_EQ(watch.ElapsedMillis(), 2);
  EXPECT_EQ(watch.ElapsedNanos(), 2000000);
  // Under the fake clock the steady and wall readings are equal, so the conversion adds nothing.
  EXPECT_EQ(SteadyToRealtimeNanos(5000000), 5000000);
  EXPECT_EQ(Clock::steady_coarse_clock::now().time_since_epoch().count(), 2000000);
}

TEST_F(FakeClockTest, InstallNests) {
  Clock* outer = Clock::Get();
  FakeClock::Install();
  EXPECT_NE(Clock::Get(), outer);
  // Undoes only the inner install; the fixture's fake is current again and is left for TearDown to
  // remove.
  FakeClock::Shutdown();
  EXPECT_EQ(Clock::Get(), outer);
}

TEST(ClockDeathTest, ShutdownWithoutFakeClockIsFatal) {
  // The death test runs the call in a child process. The pattern stops at "0x" because the address
  // after it varies.
  EXPECT_DEATH(FakeClock::Shutdown(),
               "Assertion has failed fake_clock != nullptr: Active clock is not a FakeClock 0x");
}

// The count is given in units of `unit` nanoseconds: 1500 units of 1000000 make 1.5 s, split into
// 1 s and 500000000 ns. The nanoseconds must stay below one second, or nanosleep rejects the
// request.
TEST(ClockTest, SleepRequestSplitsUnits) {
  struct Case {
    int64_t n, unit;
    time_t seconds;
    long nanos;
  } cases[] = {{1500, 1000000, 1, 500000000},
               {2500000, 1000, 2, 500000000},
               {3, 1000000000, 3, 0},
               {999, 1000000, 0, 999000000}};
  for (const Case& c : cases) {
    struct timespec request = SleepRequest(c.n, c.unit);
    EXPECT_EQ(request.tv_sec, c.seconds);
    EXPECT_EQ(request.tv_nsec, c.nanos);
  }
}

// Results that fit stay exact, such as kMin + kMax = -1. Others stop at the limit on their own
// side: kMin * -1 is one more than kMax can hold and gives kMax, while -2 * kMax gives kMin.
TEST(ClockTest, SaturatingArithmeticStopsAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, sum, product;
  } cases[] = {{5, 7, 12, 35},
               {-5, 7, 2, -35},
               {1700000000, kMax, kMax, kMax},
               {kMax, 1000, kMax, kMax},
               {kMin, -1, kMin, kMax},
               {-2, kMax, kMax - 2, kMin},
               {kMin, kMax, -1, kMin}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << ", " << c.b);
    EXPECT_EQ(SaturatingAdd(c.a, c.b), c.sum);
    EXPECT_EQ(SaturatingMultiply(c.a, c.b), c.product);
  }
}

TEST(ClockTest, NonPositiveSleepsReturnAtOnce) {
  FakeClock::Install();  // a sleep never reads the clock; time stays put
  SleepMillis(0);
  SleepMillis(-5);
  SleepSeconds(-1);
  SleepMicros(0);
  FakeClock::Shutdown();
}

// A real handler is needed: by default SIGALRM ends the process, and an ignored signal would not
// interrupt a sleep.
void IgnoreSignal(int) {}

TEST(ClockTest, SignalDoesNotShortenSleep) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  struct sigaction previous {};
  sigaction(SIGALRM, &action, &previous);
  struct itimerval timer {};
  // Fires once, 20 ms into the 100 ms sleep, so the sleep has to carry on with the time that
  // remains.
  timer.it_value.tv_usec = 20000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  Stopwatch watch;
  SleepMillis(100);
  EXPECT_GE(watch.ElapsedMillis(), 100);
  sigaction(SIGALRM, &previous, nullptr);
}

TEST(ClockTest, DurationsPrintWithUnits) {
  std::ostringstream out;
  out << std::chrono::seconds(0) << " " << std::chrono::milliseconds(-5) << " "
      << std::chrono::microseconds(3) << " " << std::chrono::nanoseconds(7);
  EXPECT_EQ(out.str(), "0s -5ms 3us 7ns");
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Pool workers and timers read the clock while tests install and remove fake clocks: a reader
// must always find a clock, and never one that was destroyed under it.
TEST(ClockTest, ReadersRunSafelyWhileTheClockIsReplaced) {
  std::atomic<bool> done{false};
  std::atomic<int64_t> readings{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Uses the clock right after fetching it, the moment when a replacement could pull it away.
      if (Clock::Get()->SteadyNow() >= 0) readings.fetch_add(1);
    }
  });
  // Replacements overlap readings: go on until the reader has read many times meanwhile.
  while (readings.load() == 0) std::this_thread::yield();
  const int64_t first = readings.load();
  // At least 2000 replacements, and more until the reader has managed 1000 further readings.
  for (int i = 0; i < 2000 || readings.load() < first + 1000; ++i) {
    FakeClock::Install();
    FakeClock::SetMillis(i);
    FakeClock::Shutdown();
    // Replaces the underlying clock now and then too, not just the fake on top of it.
    if (i % 100 == 0) Clock::Reset();
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(dynamic_cast<FakeClock*>(Clock::Get()), nullptr);
}

}  // namespace
}  // namespace kelvane
