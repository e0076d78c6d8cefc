#include "net/io_context_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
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

// Bytes that another thread writes after the loop's last handler are taken by the spinning
// thread without it sleeping in between. The writer shares no lock with the loop; a trial may
// still see a switch (a sanitizer's own locks), so most trials, not all, must show none. A loop
// that sleeps after its handlers shows a switch in every one.
TEST(RunIoContextTest, BytesArrivingDuringTheSpinAreTakenWithoutSleeping) {
  asio::io_context io_context(1);
  asio::local::stream_protocol::socket reader(io_context);
  asio::local::stream_protocol::socket writer(io_context);
  asio::local::connect_pair(reader, writer);
  auto guard = asio::make_work_guard(io_context);
  std::thread loop([&] { RunIoContext(io_context, hours(1)); });
  constexpr int kTrials = 100;
  int without_sleep = 0;
  char byte = 0;
  for (int i = 0; i < kTrials; ++i) {
    std::promise<long> armed;
    std::promise<long> read;
    asio::post(io_context, [&] {
      reader.async_read_some(asio::buffer(&byte, 1), [&](const std::error_code&, size_t) {
        read.set_value(VoluntarySwitchesOfThisThread());
      });
      armed.set_value(VoluntarySwitchesOfThisThread());
    });
    // Written only once the read is armed and the loop is idle again.
    const long before = armed.get_future().get();
    if (::write(writer.native_handle(), "x", 1) != 1) {
      ADD_FAILURE() << "write: " << errno;
      break;
    }
    if (read.get_future().get() == before) without_sleep++;
  }
  // A read may still be armed after a failed write.
  io_context.stop();
  loop.join();
  EXPECT_GE(without_sleep, kTrials / 2);
}

// A spinning loop lets a thread that waits for this CPU run before the spin ends. Both
// threads share one CPU at the same real-time priority, where the kernel never takes the CPU
// from a thread that does not give it up: without that the test thread could not post its
// second handler and the test would hang. Skipped where real-time priorities are not allowed.
TEST(RunIoContextTest, TheSpinLetsAThreadWaitingForItsCpuRun) {
  cpu_set_t old_cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof(old_cpus), &old_cpus), 0);
  int old_policy = 0;
  sched_param old_param{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &old_policy, &old_param), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &old_cpus)) cpu++;
  cpu_set_t one_cpu;
  CPU_ZERO(&one_cpu);
  CPU_SET(cpu, &one_cpu);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one_cpu), &one_cpu), 0);
  sched_param fifo{};
  fifo.sched_priority = 1;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
    sched_setaffinity(0, sizeof(old_cpus), &old_cpus);
    GTEST_SKIP() << "real-time priority not allowed here";
  }
  {
    asio::io_context io_context(1);
    auto guard = asio::make_work_guard(io_context);
    // Inherits the CPU and the priority.
    std::thread loop([&] { RunIoContext(io_context, hours(1)); });
    std::promise<void> first;
    std::promise<void> second;
    asio::post(io_context, [&] { first.set_value(); });
    first.get_future().wait();
    // Runs only when the loop, spinning after the first handler, gives the CPU up.
    asio::post(io_context, [&] { second.set_value(); });
    second.get_future().wait();
    guard.reset();
    loop.join();
  }
  pthread_setschedparam(pthread_self(), old_policy, &old_param);
  sched_setaffinity(0, sizeof(old_cpus), &old_cpus);
}

}  // namespace io_context_loop_test
}  // namespace kelvane::rpc
