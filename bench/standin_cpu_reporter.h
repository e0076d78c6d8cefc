// The stand-ins' share of each benchmark's CPU time, for programs that run stand-in servers in
// their own process: they end with KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU() instead of
// BENCHMARK_MAIN() (programs with a main of their own call RunBenchmarksWithStandinCpu), and
// every result line then carries "standin_cpu_share": the CPU time
// (user and system) that the stand-in servers' threads used while the benchmark ran, over the
// CPU time of the whole process in that time. The time counted runs from the end of the
// previous benchmark's report to the end of this one's, so a benchmark's set-up and the
// framework's trial runs count too. What the share does not cover is the library's (and, in a
// program that embeds one, the JVM's). Header-only; benchmarks only.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "standin/rpc_server.h"

namespace kelvane::bench {

class StandinCpuReporter : public benchmark::ConsoleReporter {
 public:
  // Colours on a terminal, counters as name=value pairs, as the default reporter prints them.
  StandinCpuReporter() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Color : OO_None) {}

  bool ReportContext(const Context& context) override {
    Mark();
    return ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    const int64_t process_before = process_ns_;
    const int64_t standin_before = standin_ns_;
    Mark();
    const int64_t process = process_ns_ - process_before;
    const int64_t standin = standin_ns_ - standin_before;
    // Aggregates of repetitions come in a report of their own, right after the runs'.
    const bool aggregates = !runs.empty() && runs.front().run_type == Run::RT_Aggregate;
    if (!aggregates) {
      share_ = process > 0 ? static_cast<double>(standin) / static_cast<double>(process) : 0.0;
      share_known_ = true;
    }
    std::vector<Run> reported = runs;
    // Aggregates reported without their runs (interleaved repetitions) have no share of their
    // own: none is shown rather than a wrong one.
    if (share_known_) {
      for (Run& run : reported) run.counters["standin_cpu_share"] = share_;
    }
    if (aggregates) share_known_ = false;
    ConsoleReporter::ReportRuns(reported);
  }

 private:
  static int64_t ProcessCpuNs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& time) {
      return int64_t{time.tv_sec} * 1'000'000'000 + int64_t{time.tv_usec} * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
  }
  void Mark() {
    process_ns_ = ProcessCpuNs();
    standin_ns_ = standin::RpcServer::CpuTimeOfAllServers().count();
  }

  int64_t process_ns_ = 0;
  int64_t standin_ns_ = 0;
  double share_ = 0;  // of the last runs reported
  bool share_known_ = false;  // runs were reported since the last aggregates
};

// Runs the benchmarks the flags select, reporting on the console with the stand-ins' share.
inline void RunBenchmarksWithStandinCpu() {
  StandinCpuReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace kelvane::bench

#define KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU()                          \
  int main(int argc, char** argv) {                                        \
    ::benchmark::Initialize(&argc, argv);                                  \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;    \
    ::kelvane::bench::RunBenchmarksWithStandinCpu();                       \
    ::benchmark::Shutdown();                                               \
    return 0;                                                              \
  }                                                                        \
  int main(int, char**)
