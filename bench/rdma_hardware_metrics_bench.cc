// One update of the RDMA hardware metrics over 200 counter files (2 ports of 100 files) against
// a plain loop that opens, reads and closes the same files with read(2). The files sit in a
// tmpfs mounted over the drivers' directory in a mount namespace of this process's own, so
// the program must run as root; the metrics' timer is replaced by one that never fires.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rdma/hardware_metrics.h"
#include "threads/timer_executor.h"

namespace kelvane::rdma::rdma_hardware_metrics_bench {
namespace {

constexpr int kPorts = 2;
constexpr int kFilesPerPort = 100;

// Keeps no timer: the benchmark runs the updates itself.
class IdleTimerExecutor : public TimerExecutor {
 public:
  void Start() override {}
  void Stop() override {}
  void ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>&, int64_t) override {}
  void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>&, int64_t, int64_t) override {}
  void Schedule(const std::shared_ptr<RegisteredTimer>&, int64_t) override {}
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() override { return {}; }
};

std::vector<std::string>& CounterPaths() {
  static std::vector<std::string> paths;
  return paths;
}

// A tmpfs over /sys/class, visible to this process only, with the counter files.
bool MountCounterTree() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/sys/class", "tmpfs", 0, nullptr) != 0) {
    std::fprintf(stderr, "cannot mount the counter tree: %s\n", std::strerror(errno));
    return false;
  }
  for (int p = 1; p <= kPorts; ++p) {
    const std::string directory =
        std::string(kRdmaSysfsRoot) + "/mlx5_0/ports/" + std::to_string(p) + "/counters";
    std::filesystem::create_directories(directory);
    for (int f = 0; f < kFilesPerPort; ++f) {
      const std::string path = directory + "/counter_" + std::to_string(f);
      std::ofstream(path) << 1234567890123LL + f << "\n";
      CounterPaths().push_back(path);
    }
  }
  return true;
}

void BM_HardwareMetricsUpdate(benchmark::State& state) {
  HardwareMetrics metrics;
  if (metrics.counter_count() != CounterPaths().size()) {
    state.SkipWithError("counters not found");
    return;
  }
  for (auto _ : state) metrics.Update();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(CounterPaths().size()));
}
BENCHMARK(BM_HardwareMetricsUpdate);

void BM_ReadLoop(benchmark::State& state) {
  int64_t sum = 0;
  for (auto _ : state) {
    for (const std::string& path : CounterPaths()) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[64];
      ssize_t got = read(fd, buffer, sizeof(buffer) - 1);
      close(fd);
      buffer[got > 0 ? got : 0] = '\0';
      sum += std::strtoll(buffer, nullptr, 10);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(CounterPaths().size()));
}
BENCHMARK(BM_ReadLoop);

}  // namespace
}  // namespace kelvane::rdma::rdma_hardware_metrics_bench

int main(int argc, char** argv) {
  using namespace kelvane::rdma::rdma_hardware_metrics_bench;
  // Before any thread starts: the namespace is per thread until then.
  if (!MountCounterTree()) return 1;
  static IdleTimerExecutor idle_timers;
  kelvane::SetDefaultTimer(&idle_timers);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
