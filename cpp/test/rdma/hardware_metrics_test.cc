// The drivers' counter files as metrics: readings of single files, this host without RDMA
// devices, and a device tree mounted over the real sysfs path in a child process with its own
// mount namespace, updated by manual timer runs on a fake clock.
#include "rdma/hardware_metrics.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/prometheus_exporter.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "testing/mount_namespace_child.h"
#include "testing/scoped_temp_dir.h"
#include "testing/timer_test_support.h"
#include "threads/timer_executor.h"

namespace kelvane::rdma::hardware_metrics_test {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::MetricValue;
using kelvane::testing::RecordingTimerExecutor;
using kelvane::testing::ScopedTempDir;
using kelvane::testing::ScopedTimerFakeClock;

// Checks that counter files become metrics showing the change since the first good reading. The
// HardwareCounter tests rewrite files in a temporary directory and call Read or Update directly.
// The HardwareMetrics tests look at the scan of the sysfs tree, which happens in the constructor
// and also schedules the periodic update; the recording timer, the fake clock and the log capture
// therefore have to exist before it.
constexpr char kTimerName[] = "rdma_hardware_metrics_update";

// Creates missing parent directories and replaces old content. The stream closes on return, so a
// following Update reads the new text.
void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit, so "42 trailing text" gives 42. No digits at all, or a number beyond INT64_MAX, makes
// Read throw.
TEST(HardwareCounterTest, ReadsTheLeadingNumber) {
  ScopedTempDir dir;
  const struct {
    const char* content;
    std::optional<int64_t> value;  // none: the reading fails
  } kCases[] = {
      {"1000\n", 1000},
      {"  \t-5\n", -5},
      {"+7", 7},
      {"9223372036854775807\n", INT64_MAX},
      {"42 trailing text", 42},
      {"", std::nullopt},
      {"n/a\n", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999\n", std::nullopt},
  };
  int file_number = 0;
  for (const auto& test_case : kCases) {
    SCOPED_TRACE(std::string("content \"") + test_case.content + "\"");
    const std::string path = dir.WriteFile("c" + std::to_string(file_number++),
                                           test_case.content);
    // Every counter gets its own metric name. The number was already incremented for the file
    // name, so file c0 goes with metric reads_1.
    auto counter = std::make_unique<HardwareCounter>(
        path, "/rdma/hardware_counter_test/reads_" + std::to_string(file_number));
    if (test_case.value.has_value()) {
      EXPECT_EQ(counter->Read(), *test_case.value);
    } else {
      EXPECT_THROW(counter->Read(), std::runtime_error);
    }
  }
  // Building a counter for a missing file is allowed; it is the reading that throws.
  HardwareCounter missing(dir.path() + "/missing", "/rdma/hardware_counter_test/missing");
  EXPECT_THROW(missing.Read(), std::runtime_error);
}

// The base is the 5000 found at creation, so 5100 gives 100 and 5150 gives 150. Going back to 5000
// gives 0: the metric is set to the difference and can fall. A failed Update throws and leaves the
// last value in place.
TEST(HardwareCounterTest, CountsChangesFromCreationAndSurvivesBadReadings) {
  ScopedTempDir dir;
  const std::string path = dir.WriteFile("port_rcv_data", "5000\n");
  const std::string name = "/rdma/hardware_counter_test/changes";
  HardwareCounter counter(path, name);
  EXPECT_EQ(counter.GetName(), name);
  EXPECT_EQ(MetricValue(name), 0);

  const struct {
    const char* content;  // null: the file is removed
    bool fails;
    int64_t metric;
  } kSteps[] = {
      {"5100\n", false, 100}, {"garbage", true, 100}, {nullptr, true, 100},
      {"5150\n", false, 150}, {"5000\n", false, 0},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.content == nullptr ? "removed" : step.content);
    if (step.content == nullptr) {
      ASSERT_EQ(std::remove(path.c_str()), 0);
    } else {
      dir.WriteFile("port_rcv_data", step.content);
    }
    if (step.fails) {
      EXPECT_THROW(counter.Update(), std::runtime_error);
    } else {
      counter.Update();
    }
    EXPECT_EQ(MetricValue(name), step.metric);
  }
}

// The content at creation is no number, so the first good reading, 700, becomes the base and the
// metric stays at 0. Otherwise it would jump by the counter's whole past. 710 then gives 10.
TEST(HardwareCounterTest, AFirstReadingThatFailsLeavesTheBaseToTheNextGoodOne) {
  ScopedTempDir dir;
  const std::string path = dir.WriteFile("late", "not yet");
  const std::string name = "/rdma/hardware_counter_test/late";
  HardwareCounter counter(path, name);
  dir.WriteFile("late", "700\n");
  counter.Update();
  EXPECT_EQ(MetricValue(name), 0);
  dir.WriteFile("late", "710\n");
  counter.Update();
  EXPECT_EQ(MetricValue(name), 10);
}

TEST(HardwareCounterTest, MetricNamesTheRegistryWouldRefuseAreNotUsable) {
  // Stays alive for the whole test, which keeps its name registered for the last row. The
  // temporary directory is gone after this statement, and the counter does not need its file.
  HardwareCounter taken(ScopedTempDir().path() + "/none", "/rdma/hardware_counter_test/taken");
  const struct {
    std::string name;
    bool usable;
  } kCases[] = {
      {"/rdma/mlx5_0/port_1/counters/port_xmit_data", true},
      {"/rdma/mlx5_0/port_1/hw_counters/rx-dropped", false},
      {"rdma/no_slash", false},
      {"", false},
      {"/rdma/hardware_counter_test/taken", false},
  };
  for (const auto& test_case : kCases) {
    EXPECT_EQ(IsUsableHardwareMetricName(test_case.name), test_case.usable) << test_case.name;
  }
}

TEST(HardwareMetricsTest, HostWithoutRdmaDevices) {
  // The log texts below are those of a missing directory, so the test makes sense only where there
  // is none.
  if (access(kRdmaSysfsRoot, F_OK) == 0) GTEST_SKIP() << "this host has RDMA devices";
  RecordingTimerExecutor timers(kTimerName, RecordingTimerExecutor::Arming::kNone);
  ScopedDefaultTimer scoped_timer(&timers);
  LogCapture log;
  {
    // Destroyed at the end of the block, so the checks after it cover construction and destruction
    // together.
    HardwareMetrics metrics;
    EXPECT_EQ(metrics.counter_count(), 0u);
  }
  EXPECT_EQ(log.Count("Failed to open /sys/class/infiniband. RDMA hardware metrics will not be "
                      "supported: "),
            1);
  EXPECT_EQ(log.Count("No RDMA hardware metrics found"), 1);
  // With nothing to read, no periodic run may be scheduled.
  EXPECT_EQ(timers.size(), 0u);
}

// The prometheus text passes promtool's checks.
void ExpectPromtoolAccepts(const std::string& text) {
  ScopedTempDir dir;
  const std::string path = dir.WriteFile("metrics.txt", text);
  // promtool reads the metrics from standard input. Its error stream is merged because popen
  // delivers only standard output.
  const std::string command = "/usr/bin/promtool check metrics < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  // pclose returns a wait status, not the exit code, so it has to be taken apart with the W
  // macros.
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  // 3: only style remarks (our counters carry no "_total" suffix).
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << output;
  EXPECT_EQ(output.find("parsing error"), std::string::npos) << output;
}

// Runs in the child, which has a mount namespace of its own.
void RunWithFakeDeviceTree() {
  // The empty tmpfs hides the real /sys/class, so the scan sees only what is written below.
  ASSERT_EQ(mount("none", "/sys/class", "tmpfs", 0, nullptr), 0) << errno;
  const std::string port = std::string(kRdmaSysfsRoot) + "/mlx5_0/ports/1";
  WriteText(port + "/counters/port_xmit_data", "1000\n");
  WriteText(port + "/hw_counters/out_of_sequence", "77\n");
  WriteText(port + "/hw_counters/rx-dropped", "3\n");  // an unusable metric name
  WriteText(port + "/gid_attrs/types/0", "RoCE v2\n");
  WriteText(port + "/gid_attrs/types/1", "IB/RoCE v1\n");
  // A device without ports: its warning, and the other device still counts.
  std::filesystem::create_directories(std::string(kRdmaSysfsRoot) + "/mlx5_1");

  ScopedTimerFakeClock clock(1000000);
  RecordingTimerExecutor timers(kTimerName, RecordingTimerExecutor::Arming::kNone);
  ScopedDefaultTimer scoped_timer(&timers);
  LogCapture log;
  HardwareMetrics metrics;
  // port_xmit_data and out_of_sequence; the gid_attrs files are not taken for counters.
  EXPECT_EQ(metrics.counter_count(), 2u);
  EXPECT_EQ(log.Count("rx-dropped is not a usable metric name"), 1);
  EXPECT_EQ(log.Count("Failed to open /sys/class/infiniband/mlx5_1/ports."), 1);
  EXPECT_EQ(log.Count("No RDMA hardware metrics found"), 0);

  const std::string xmit = "/rdma/mlx5_0/port_1/counters/port_xmit_data";
  const std::string sequence = "/rdma/mlx5_0/port_1/hw_counters/out_of_sequence";
  // The files hold 1000 and 77, but those readings are the bases, so both metrics start at 0.
  EXPECT_EQ(MetricValue(xmit), 0);
  EXPECT_EQ(MetricValue(sequence), 0);

  auto scheduled = timers.entries();
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(scheduled[0].delay_ms, 15000);
  EXPECT_EQ(scheduled[0].jitter_ms, 50);

  WriteText(port + "/counters/port_xmit_data", "1100\n");
  WriteText(port + "/hw_counters/out_of_sequence", "80\n");
  // Runs the one scheduled entry by hand: 1100 - 1000 = 100 and 80 - 77 = 3.
  auto fired = timers.FireNext();
  EXPECT_EQ(MetricValue(xmit), 100);
  EXPECT_EQ(MetricValue(sequence), 3);
  // The next run comes 15 s after the end of this one, without jitter.
  EXPECT_EQ(fired.timer->GetNextDueMs(), ScopedTimerFakeClock::NowMillis() + 15000);

  // A file that turns unreadable keeps its value and is logged once; the other counter and
  // later runs go on.
  ASSERT_EQ(std::remove((port + "/counters/port_xmit_data").c_str()), 0);
  WriteText(port + "/hw_counters/out_of_sequence", "81\n");
  metrics.Update();
  // The second run fails in the same way and must add no log line, or a lost file would fill the
  // log every 15 seconds.
  metrics.Update();
  const std::string failure = "Failed to update RDMA hardware metric " + xmit + ": ";
  EXPECT_EQ(log.Count(failure), 1);
  EXPECT_EQ(MetricValue(xmit), 100);
  EXPECT_EQ(MetricValue(sequence), 4);
  WriteText(port + "/counters/port_xmit_data", "1130\n");
  metrics.Update();
  // Still measured from 1000: the failed runs in between did not reset the base.
  EXPECT_EQ(MetricValue(xmit), 130);

  const std::string text = PrometheusMetricsExporterPage::GetInstance()->GenerateText("");
  EXPECT_NE(text.find("port_xmit_data"), std::string::npos);
  EXPECT_NE(text.find("out_of_sequence"), std::string::npos);
  EXPECT_EQ(text.find("rx_dropped"), std::string::npos);
  ExpectPromtoolAccepts(text);
}

TEST(HardwareMetricsTest, FakeDeviceTree) {
  if (!kelvane::testing::IsMountNamespaceChild()) {
    // Tested in the parent, before a child is started, so that the skip is reported by the test
    // itself.
    if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
    kelvane::testing::RunCurrentTestInMountNamespace();
    return;
  }
  RunWithFakeDeviceTree();
}

}  // namespace
}  // namespace kelvane::rdma::hardware_metrics_test
