// The CPU time the stand-in RPC servers of this process have used, per call: benchmarks that
// talk to a stand-in take StandinCpuNanos before and after their measured calls and report the
// difference per call beside their result, so that a reader sees how much of a round trip is
// the stand-in's and not the library's. The count is the servers' own
// (standin::RpcServer::CpuTimeOfAllServers), as standin_cpu_reporter.h's share is.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "standin/rpc_server.h"

namespace kelvane::bench {

inline int64_t StandinCpuNanos() { return standin::RpcServer::CpuTimeOfAllServers().count(); }

// "standin_cpu_us_per_call": the stand-in's CPU time since `before_ns` per call, when there
// was one.
inline void ReportStandinCpu(benchmark::State& state, int64_t before_ns, int64_t calls) {
  const int64_t used_ns = StandinCpuNanos() - before_ns;
  if (calls <= 0 || used_ns <= 0) return;
  state.counters["standin_cpu_us_per_call"] =
      static_cast<double>(used_ns) / 1000.0 / static_cast<double>(calls);
}

}  // namespace kelvane::bench
