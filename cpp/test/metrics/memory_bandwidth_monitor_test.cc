/*
 * Checks a monitor that counts bytes read and written in memory and publishes them through metrics
 * on each tick. Recording raises the running totals at once, while UpdateMetrics copies the totals
 * into the metrics and derives the last-second values from what was added since the previous call.
 * The fixture ticks a private monitor by hand; the process tests use the shared one from
 * MemoryBandwidthMonitor::Get, whose totals carry over between tests, so they compare differences
 * or run in a child process.
 */
#include "metrics/memory_bandwidth_monitor.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/openssl_aes_crypt.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace memory_bandwidth_monitor_test {

std::string TextOf(const Metric& metric) { return metric.ToKeyValueText().at(0).second; }

// A monitor of its own with metrics under "/test/membw", ticked by hand.
class MemoryBandwidthMonitorTest : public ::testing::Test {
 protected:
  // Declared before the monitor, which is given its address, so the metrics are built first and
  // destroyed last.
  MemoryBandwidthMetrics metrics_{"/test/membw"};
  MemoryBandwidthMonitor monitor_{&metrics_};
};

// A copy counts as a read and a write of the same size. In the third step 1 + 1024 = 1025 bytes
// are read, shown as 1.00 KiB for the last second, and the total becomes 1023 + 1025 = 2048, or
// 2.00 KiB.
TEST_F(MemoryBandwidthMonitorTest, TicksPublishTotalsAndLastSecond) {
  struct Step {
    uint64_t read, written, copied;
    const char* read_text;
    const char* written_text;
    int64_t last_read, last_written;
    const char* last_read_text;
    const char* last_written_text;
  };
  // Applied in order to one monitor; the counters must follow the totals.
  const Step kSteps[] = {
      {0, 0, 0, "0.00 bytes", "0.00 bytes", 0, 0, "0.00 bytes", "0.00 bytes"},
      {1023, 0, 0, "1023.00 bytes", "0.00 bytes", 1023, 0, "1023.00 bytes", "0.00 bytes"},
      {1, 0, 1024, "2.00 KiB", "1.00 KiB", 1025, 1024, "1.00 KiB", "1.00 KiB"},
      // No traffic: the last second drops to zero, the totals keep their texts.
      {0, 0, 0, "2.00 KiB", "1.00 KiB", 0, 0, "0.00 bytes", "0.00 bytes"},
      {0, 3ULL << 30, 0, "2.00 KiB", "3.00 GiB", 0, 3LL << 30, "0.00 bytes", "3.00 GiB"},
  };
  int64_t read_total = 0;
  int64_t written_total = 0;
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = kSteps[i];
    monitor_.AddRead(step.read);
    monitor_.AddWritten(step.written);
    monitor_.AddRead(step.copied);
    monitor_.AddWritten(step.copied);
    read_total += step.read + step.copied;
    written_total += step.written + step.copied;
    monitor_.UpdateMetrics();

    EXPECT_EQ(TextOf(metrics_.read), step.read_text);
    EXPECT_EQ(TextOf(metrics_.written), step.written_text);
    EXPECT_EQ(metrics_.last_s_read_bytes.Get(), step.last_read);
    EXPECT_EQ(metrics_.last_s_written_bytes.Get(), step.last_written);
    EXPECT_EQ(TextOf(metrics_.last_s_read), step.last_read_text);
    EXPECT_EQ(TextOf(metrics_.last_s_written), step.last_written_text);
    EXPECT_EQ(metrics_.read_bytes.Get(), read_total);
    EXPECT_EQ(metrics_.written_bytes.Get(), written_total);
  }
  // The maximum outlives the tick that set it, unlike the last-second value itself.
  EXPECT_EQ(metrics_.last_s_written_bytes.GetMax(), 3LL << 30);
}

TEST_F(MemoryBandwidthMonitorTest, RecordingBetweenTicksIsNotLostOrCountedTwice) {
  monitor_.AddRead(100);
  monitor_.UpdateMetrics();
  monitor_.AddRead(50);
  EXPECT_EQ(metrics_.read_bytes.Get(), 100);  // not published before the tick
  monitor_.UpdateMetrics();
  // A second tick with nothing recorded in between: the total stays at 150 and the last second
  // falls from 50 to 0, while the maximum remains 100 from the first tick.
  monitor_.UpdateMetrics();
  EXPECT_EQ(metrics_.read_bytes.Get(), 150);
  EXPECT_EQ(metrics_.last_s_read_bytes.Get(), 0);
  EXPECT_EQ(metrics_.last_s_read_bytes.GetMax(), 100);
}

// Threads count into cells of their own; the totals and the ticks see every byte once, also
// while the threads are still recording.
TEST_F(MemoryBandwidthMonitorTest, TotalsOfManyThreadsAddUp) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) {
        monitor_.AddRead(static_cast<uint64_t>(t + 1));
        monitor_.AddWritten(2);
      }
    });
  }
  int64_t last_read = 0;
  for (int tick = 0; tick < 5; ++tick) {
    monitor_.UpdateMetrics();
    // How far the threads have got at a given tick is unknown, so equal values are allowed here.
    // Exact totals are checked after the join.
    EXPECT_GE(metrics_.read_bytes.Get(), last_read);  // never runs backwards
    last_read = metrics_.read_bytes.Get();
  }
  for (std::thread& thread : threads) thread.join();
  monitor_.UpdateMetrics();
  // Thread t adds t + 1 bytes per round, so one round over all eight threads reads 1 + 2 + ... + 8
  // = 36 bytes. Over 20000 rounds that is 720000 read, and 320000 written.
  const int64_t read = int64_t{kRounds} * kThreads * (kThreads + 1) / 2;
  const int64_t written = int64_t{kRounds} * kThreads * 2;
  EXPECT_EQ(monitor_.read_bytes(), read);
  EXPECT_EQ(monitor_.written_bytes(), written);
  EXPECT_EQ(metrics_.read_bytes.Get(), read);
  EXPECT_EQ(metrics_.written_bytes.Get(), written);
}

TEST_F(MemoryBandwidthMonitorTest, TickRearmsTheTimerOneSecondLater) {
  FakeClock::Install();
  FakeClock::SetMillis(5000);
  EXPECT_EQ(monitor_.timer()->name(), std::string("MemoryBandwidthMonitor"));
  EXPECT_TRUE(monitor_.timer()->IsCancelled());  // a monitor of its own is not scheduled
  monitor_.AddWritten(7);
  monitor_.Tick();
  // The next tick is due 1000 ms after the fake time of 5000.
  EXPECT_EQ(monitor_.timer()->GetNextDueMs(), 6000);
  EXPECT_EQ(metrics_.last_s_written_bytes.Get(), 7);
  // Tick has scheduled the timer, and the monitor that owns it goes away with the fixture, so the
  // timer is cancelled first.
  monitor_.timer()->Cancel();
  FakeClock::Shutdown();
}

// The dash in the prefix turns into an underscore, and the fixed "/service/" part follows the
// prefix.
TEST(MemoryBandwidthMetricsTest, PrefixFromRunTimeTextMakesValidNames) {
  MemoryBandwidthMetrics metrics("/test/br-1a2b");
  EXPECT_EQ(metrics.read_bytes.name(), "/test/br_1a2b/service/memory_read_bytes");
  EXPECT_EQ(metrics.last_s_written.name(), "/test/br_1a2b/service/memory_last_s_written");
}

TEST(MemoryBandwidthMonitorProcessTest, RecordOperationsRaiseTheProcessTotals) {
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::Get();
  ASSERT_EQ(monitor, MemoryBandwidthMonitor::Get());
  // The Get call above is enough to bring up the default timer that drives the process ticks.
  ASSERT_NE(GetDefaultTimerIfSet(), nullptr);
  // The process tick may run meanwhile; it never changes the totals.
  const int64_t read_before = monitor->read_bytes();
  const int64_t written_before = monitor->written_bytes();
  MemoryBandwidthMonitor::RecordRead(3);
  MemoryBandwidthMonitor::RecordWrite(5);
  MemoryBandwidthMonitor::RecordCopy(1000);
  // The copy of 1000 bytes counts on both sides, giving 3 + 1000 and 5 + 1000.
  EXPECT_EQ(monitor->read_bytes() - read_before, 1003);
  EXPECT_EQ(monitor->written_bytes() - written_before, 1005);

  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  for (const char* name :
       {"/service/memory_read_bytes", "/service/memory_written_bytes", "/service/memory_read",
        "/service/memory_written", "/service/memory_last_s_read_bytes",
        "/service/memory_last_s_written_bytes", "/service/memory_last_s_read",
        "/service/memory_last_s_written"}) {
    EXPECT_NE(snapshot.find(name), snapshot.end()) << name;
  }
}

TEST(MemoryBandwidthMonitorProcessTest, EachCipherBlockCountsAsOneCopy) {
  MemoryBandwidthMonitor* monitor = MemoryBandwidthMonitor::Get();
  // XTS with AES-128 uses two 16-byte keys, hence the 32 bytes.
  OpenSslAesCrypt crypt(std::string(16, 'k') + std::string(16, 'q'), pbrpc::AES_XTS_128);
  std::vector<unsigned char> plain(4096, 'p');
  std::vector<unsigned char> cipher(plain.size());
  const int64_t read_before = monitor->read_bytes();
  const int64_t written_before = monitor->written_bytes();
  crypt.Encrypt(7, cipher.data(), plain.data(), plain.size());
  // Decrypts just the first 16 bytes, so the two calls differ in size and the expected total of
  // 4112 shows that each counts its own length, once as read and once as written.
  crypt.Decrypt(7, plain.data(), cipher.data(), 16);
  EXPECT_EQ(monitor->read_bytes() - read_before, 4096 + 16);
  EXPECT_EQ(monitor->written_bytes() - written_before, 4096 + 16);
}

// The child's exit code names the failed step: 1 if a timer existed before first use, 2 if
// recording a copy did not create one.
TEST(MemoryBandwidthMonitorProcessTest, NoTimerRunsBeforeFirstUse) {
  // A fresh process: loading the library must not build the timer wheel.
  EXPECT_EXIT(
      {
        if (GetDefaultTimerIfSet() != nullptr) _exit(1);
        MemoryBandwidthMonitor::RecordCopy(1);
        _exit(GetDefaultTimerIfSet() == nullptr ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Built before the monitor, so static destruction reaches it after the monitor would have
// gone if the monitor were an ordinary static.
struct RecordAtExit {
  // Runs during static destruction, so recording, ticking and looking up the registry must all
  // still work at that point. The tick is needed because the metric text changes only when totals
  // are published. Exit code 3 marks a registry that has lost the metric.
  ~RecordAtExit() {
    MemoryBandwidthMonitor::RecordCopy(2048);
    MemoryBandwidthMonitor::Get()->Tick();  // what the timer does
    MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
    auto it = snapshot.find("/service/memory_written");
    if (it == snapshot.end()) {
      std::fputs("memory metrics gone at exit\n", stderr);
      _exit(3);
    }
    std::fprintf(stderr, "written at exit: %s\n", TextOf(*it->second).c_str());
  }
};

// The child uses std::exit, which runs static destructors, where _exit would skip them. The 1024
// bytes recorded here and 2048 in the destructor add up to 3072, the 3.00 KiB expected on stderr.
TEST(MemoryBandwidthMonitorProcessTest, RecordingAndTickingDuringExitAreSafe) {
  EXPECT_EXIT(
      {
        static RecordAtExit record_at_exit;
        MemoryBandwidthMonitor::RecordCopy(1024);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "written at exit: 3.00 KiB");
}

}  // namespace memory_bandwidth_monitor_test
}  // namespace kelvane
