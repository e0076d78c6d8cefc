#include "net/io_context_loop.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

namespace kelvane::rpc {
namespace io_context_loop_test {

using std::chrono::hours;
using std::chrono::nanoseconds;

// The idle periods a policy spins ('S') or sleeps through ('-'), the spins finding work as
// `found` says in turn (the last answer repeats).
std::string Pattern(const std::string& found, int periods) {
  IdleSpinPolicy policy;
  std::string pattern;
  size_t spins = 0;
  for (int i = 0; i < periods; ++i) {
    if (!policy.ShouldSpin()) {
      pattern += '-';
      continue;
    }
    pattern += 'S';
    policy.Record(found[std::min(spins++, found.size() - 1)] == 'y');
  }
  return pattern;
}

TEST(IdleSpinPolicyTest, FruitlessSpinsSleepThroughDoublingRuns) {
  struct Case {
    std::string found;
    int periods;
    std::string expected;
  };
  const Case cases[] = {
      {"y", 6, "SSSSSS"},
      {"n", 16, "S-S--S----S-----"},
      // Work found again: every period spins, and the next miss starts over at one.
      {"nnyyn", 12, "S-S--SSS-S--"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pattern(c.found, c.periods), c.expected) << c.found;
  }
  // The run of sleeping periods stops growing at its limit.
  const std::string never = Pattern("n", 400);
  EXPECT_NE(never.find(std::string(IdleSpinPolicy::kMaxSkipped, '-')), std::string::npos);
  EXPECT_EQ(never.find(std::string(IdleSpinPolicy::kMaxSkipped + 1, '-')), std::string::npos);
}

// Every handler runs, also those that handlers and other threads post while the loop spins,
// and the loop returns once the work has run out.
TEST(RunIoContextTest, RunsAllWorkAndReturnsWhenItRunsOut) {
  for (const nanoseconds spin : {nanoseconds(0), nanoseconds(1'000'000), nanoseconds(hours(1))}) {
    asio::io_context io_context(1);
    auto guard = asio::make_work_guard(io_context);
    std::atomic<int> ran{0};
    std::thread loop([&] { RunIoContext(io_context, spin); });
    std::promise<void> chained;
    asio::post(io_context, [&] {
      ran++;
      asio::post(io_context, [&] {
        ran++;
        chained.set_value();
      });
    });
    chained.get_future().wait();
    for (int i = 0; i < 100; ++i) asio::post(io_context, [&] { ran++; });
    guard.reset();
    loop.join();
    EXPECT_EQ(ran.load(), 102) << spin.count();
  }
}

TEST(RunIoContextTest, AStopEndsALongSpin) {
  asio::io_context io_context(1);
  auto guard = asio::make_work_guard(io_context);
  std::promise<void> started;
  std::thread loop([&] { RunIoContext(io_context, hours(1)); });
  asio::post(io_context, [&] { started.set_value(); });
  started.get_future().wait();
  io_context.stop();
  loop.join();
  EXPECT_TRUE(io_context.stopped());
}

long VoluntarySwitchesOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Work that another thread posts after the loop's last handler is taken by the spinning
// thread without it sleeping in between. A trial may still see a switch (a lock the poster
// holds), so most trials, not all, must show none.
TEST(RunIoContextTest, WorkPostedDuringTheSpinIsTakenWithoutSleeping) {
  asio::io_context io_context(1);
  auto guard = asio::make_work_guard(io_context);
  std::thread loop([&] { RunIoContext(io_context, hours(1)); });
  constexpr int kTrials = 20;
  int without_sleep = 0;
  for (int i = 0; i < kTrials; ++i) {
    std::promise<long> first;
    std::promise<long> second;
    asio::post(io_context, [&] { first.set_value(VoluntarySwitchesOfThisThread()); });
    // Posted only once the first handler has run and the loop is idle again.
    const long before = first.get_future().get();
    asio::post(io_context, [&] { second.set_value(VoluntarySwitchesOfThisThread()); });
    if (second.get_future().get() == before) without_sleep++;
  }
  guard.reset();
  loop.join();
  EXPECT_GE(without_sleep, kTrials / 2);
}

}  // namespace io_context_loop_test
}  // namespace kelvane::rpc
