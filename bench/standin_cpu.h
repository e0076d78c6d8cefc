// The CPU time the stand-in RPC servers of this process have used so far: the run time of
// every thread named as their connection threads are, read from the kernel's scheduler
// statistics (nanoseconds). Benchmarks that talk to a stand-in take it before and after their
// measured calls and report the difference per call beside their result, so that a reader sees
// how much of a round trip is the stand-in's and not the library's. Threads that ended are no
// longer counted: take both readings while the server runs.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "standin/rpc_server.h"

namespace kelvane::bench {

inline int64_t StandinCpuNanos() {
  int64_t total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    if (name != standin::kConnectionThreadName) continue;
    // The first field of schedstat is the time spent on a CPU, in nanoseconds.
    int64_t run_ns = 0;
    std::ifstream(task + "/schedstat") >> run_ns;
    total += run_ns;
  }
  closedir(tasks);
  return total;
}

// "standin_cpu_us_per_call": the stand-in's CPU time since `before_ns` per call, when there
// was one.
inline void ReportStandinCpu(benchmark::State& state, int64_t before_ns, int64_t calls) {
  const int64_t used_ns = StandinCpuNanos() - before_ns;
  if (calls <= 0 || used_ns <= 0) return;
  state.counters["standin_cpu_us_per_call"] =
      static_cast<double>(used_ns) / 1000.0 / static_cast<double>(calls);
}

}  // namespace kelvane::bench
