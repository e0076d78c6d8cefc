/*
 * Walks the sysfs tree device by device and port by port, and turns each counter file with a
 * usable name into a metric that grows by the difference between successive readings. Construction
 * does the whole walk before the timer is scheduled, so the timer's thread finds a finished list.
 * From then on each update reads the files again and schedules the next one itself. Failures stay
 * local: an unreadable directory, a refused name or a bad reading costs only its own counters and
 * a log line.
 */
#include "rdma/hardware_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <functional>
#include <stdexcept>
#include <utility>

#include "base/string_util.h"
#include "metrics/metric_registry.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

constexpr char kHardwareMetricHelp[] = "Metric from RDMA device driver";
constexpr char kHardwareMetricsTimerName[] = "rdma_hardware_metrics_update";

// Calls `callback` with every entry name of `directory` but "." and "..", in directory order.
void ForEachDirectoryEntry(const std::string& directory,
                           const std::function<void(const std::string&)>& callback) {
  // A directory that cannot be opened is logged and yields no entries, so a port without
  // "hw_counters" still gets its "counters".
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) {
    KLOG_WARNING << "Failed to open " << directory
                 << ". RDMA hardware metrics will not be supported: " << ErrnoToString(errno);
    return;
  }
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) KLOG_WARNING << "Failed read /sys/devices: " << ErrnoToString(errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // A walk started here sets errno of its own; ours is read only right after readdir.
    callback(name);
  }
  closedir(dir);
}

// Reads the start of `path` with one read(2): counter files hold one short line.
int64_t ReadCounterFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("cannot open " + path + ": " + ErrnoToString(errno));
  }
  char buffer[64];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof(buffer));
  } while (got < 0 && errno == EINTR);
  // Saved because close may overwrite errno before the message is built.
  const int read_errno = errno;
  close(fd);
  if (got < 0) throw std::runtime_error("cannot read " + path + ": " + ErrnoToString(read_errno));
  // As a stream extracts a number: leading white space, an optional sign, decimal digits.
  const char* at = buffer;
  const char* end = buffer + got;
  // std::from_chars skips no white space and rejects a leading '+', so both are consumed by hand.
  while (at < end && (*at == ' ' || *at == '\n' || *at == '\t' || *at == '\r' || *at == '\v' ||
                      *at == '\f')) {
    ++at;
  }
  if (at < end && *at == '+') ++at;
  int64_t value = 0;
  // "42\n" gives 42 and stops at the newline. An empty file or a number beyond 64 bits sets
  // `error` and ends in the throw.
  auto [stop, error] = std::from_chars(at, end, value);
  if (error != std::errc() || (stop < end && *stop >= '0' && *stop <= '9')) {
    throw std::runtime_error("no 64-bit number at the start of " + path);
  }
  return value;
}

}  // namespace

bool IsUsableHardwareMetricName(const std::string& name) {
  if (name.empty() || name[0] != '/' || name.find('-') != std::string::npos) return false;
  return !MetricRegistry::Get()->IsRegistered(name);
}

HardwareCounter::HardwareCounter(std::string file_path, const std::string& metric_name)
    : file_path_(std::move(file_path)), metric_(metric_name, kHardwareMetricHelp) {
  try {
    last_reading_ = Read();
  } catch (const std::exception& e) {
    // The first good reading becomes the base.
    KLOG_WARNING << "Failed to read RDMA hardware metric " << metric_name << ": " << e.what();
    failure_logged_ = true;
  }
}

int64_t HardwareCounter::Read() const { return ReadCounterFile(file_path_); }

// With a base of 1000, a reading of 1040 adds 40. If the next read throws, nothing changes, and a
// later 1100 adds 60. Without a base the first good reading adds nothing.
void HardwareCounter::Update() {
  const int64_t reading = Read();
  if (last_reading_.has_value()) metric_.IncrementBy(reading - *last_reading_);
  last_reading_ = reading;
  failure_logged_ = false;
}

HardwareMetrics::HardwareMetrics() {
  timer_ = std::make_shared<RegisteredTimer>(kHardwareMetricsTimerName, [this] { Update(); });
  DiscoverMellanoxMetrics();
  if (counters_.empty()) {
    KLOG_WARNING << "No RDMA hardware metrics found";
    return;
  }
  // Comes last: a callback running earlier would iterate `counters_` while discovery still appends
  // to it.
  GetDefaultTimer()->ScheduleWithDefaultJitter(timer_, kHardwareMetricsUpdateMs);
}

HardwareMetrics::~HardwareMetrics() {
  // The callback captures `this`, so it must be stopped before any member goes. The timer exists
  // even when no counter was found, so no null check is needed.
  timer_->Cancel();
  timer_.reset();
  counters_.clear();
}

void HardwareMetrics::DiscoverMellanoxMetrics() {
  const std::string root = kRdmaSysfsRoot;
  ForEachDirectoryEntry(root, [&](const std::string& device) {
    const std::string ports = root + "/" + device + "/ports";
    ForEachDirectoryEntry(ports, [&](const std::string& port) {
      const std::string port_directory = ports + "/" + port;
      // Device "mlx5_0", port "1" and file "symbol_error" give
      // "/rdma/mlx5_0/port_1/counters/symbol_error". A '-' in the device name makes every counter
      // of that device unusable.
      const std::string name_prefix = "/rdma/" + device + "/port_" + port;
      AddCountersOf(port_directory + "/counters", name_prefix + "/counters/");
      AddCountersOf(port_directory + "/hw_counters", name_prefix + "/hw_counters/");
    });
  });
}

void HardwareMetrics::AddCountersOf(const std::string& directory,
                                    const std::string& name_prefix) {
  ForEachDirectoryEntry(directory, [&](const std::string& file) {
    const std::string name = name_prefix + file;
    // Names come from the drivers: one the registry would refuse is left out, not fatal.
    if (!IsUsableHardwareMetricName(name)) {
      KLOG_WARNING << "Skipping RDMA hardware counter " << directory << "/" << file
                   << ": " << name << " is not a usable metric name";
      return;
    }
    counters_.push_back(std::make_unique<HardwareCounter>(directory + "/" + file, name));
  });
}

void HardwareMetrics::Update() {
  for (auto& counter : counters_) {
    try {
      counter->Update();
    } catch (const std::exception& e) {
      // The constructor sets the same flag, so a counter that failed there is not logged again
      // here.
      if (!counter->failure_logged()) {
        KLOG_WARNING << "Failed to update RDMA hardware metric " << counter->GetName() << ": "
                     << e.what();
        counter->set_failure_logged(true);
      }
    }
  }
  // Reached even when counters fail, since their exceptions are caught inside the loop; without
  // this call the updates would stop.
  timer_->Reschedule(kHardwareMetricsUpdateMs);
}

}  // namespace kelvane::rdma
