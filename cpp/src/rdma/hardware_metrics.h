// `rdma::HardwareMetrics`: the per-port counters that RDMA drivers publish under
// /sys/class/infiniband (one number per file in each port's "counters" and "hw_counters"
// directories) as counter metrics "/rdma/<device>/port_<port>/<directory>/<file>", refreshed
// every 15 seconds on the default timer. A metric counts from its creation: it shows the
// growth of the file since then, never the kernel's absolute value.
//
// Discovery runs once, in the constructor, on the creating thread; updates run on the timer's
// thread, one at a time. The counter list never changes after construction, so updates need no
// lock; the metrics are atomic. The destructor cancels the timer (waiting for a running
// update) before the counters go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/counter_metric.h"

namespace kelvane {
class RegisteredTimer;
}  // namespace kelvane

namespace kelvane::rdma {

// The drivers' counter tree.
inline constexpr char kRdmaSysfsRoot[] = "/sys/class/infiniband";
// The period of the updates.
inline constexpr int64_t kHardwareMetricsUpdateMs = 15000;

// One counter file and its metric. Updated by one thread at a time.
class HardwareCounter {
 public:
  // Registers the metric (at 0) and takes the first reading as the base. Precondition: the
  // name is valid and not registered (see IsUsableHardwareMetricName).
  HardwareCounter(std::string file_path, const std::string& metric_name);

  // The file's number. Throws std::runtime_error naming the file when it cannot be read or
  // does not start with a signed decimal 64-bit number.
  int64_t Read() const;
  // Adds the change since the last good reading. A failed reading throws (as Read) and
  // leaves the base as it was, so the next good reading continues from there.
  void Update();
  const std::string& GetName() const { return metric_.name(); }
  const std::string& file_path() const { return file_path_; }
  int64_t value() const { return metric_.Get(); }

  // Whether the failure of this counter was logged since its last good reading.
  bool failure_logged() const { return failure_logged_; }
  void set_failure_logged(bool logged) { failure_logged_ = logged; }

 private:
  const std::string file_path_;
  CounterMetric metric_;
  std::optional<int64_t> last_reading_;  // none until a reading succeeded
  bool failure_logged_ = false;
};

// Whether `name` may be registered as a counter's metric: the registry's naming rules (starts
// with '/', no '-') and not taken.
bool IsUsableHardwareMetricName(const std::string& name);

class HardwareMetrics {
 public:
  // Discovers the counters and, when there are any, schedules the first update 15 s (give or
  // take 25 ms) later; otherwise logs "No RDMA hardware metrics found".
  HardwareMetrics();
  ~HardwareMetrics();
  HardwareMetrics(const HardwareMetrics&) = delete;
  HardwareMetrics& operator=(const HardwareMetrics&) = delete;

  // The timer's callback: updates every counter, then runs again 15 s after it ends. A counter
  // that fails is logged once (until it reads again) and the others go on.
  void Update();

  size_t counter_count() const { return counters_.size(); }

 private:
  void DiscoverMellanoxMetrics();
  void AddCountersOf(const std::string& directory, const std::string& name_prefix);

  std::vector<std::unique_ptr<HardwareCounter>> counters_;
  std::shared_ptr<RegisteredTimer> timer_;
};

}  // namespace kelvane::rdma
