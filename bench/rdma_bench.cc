// The kernel route lookup of the RDMA connection set-up: GetRouteToHost against `ip` answering
// `route get` for the same address from a batch file. ip's time per lookup is the difference
// between a long and a one-line batch, so that its process start is not counted. And the
// device contexts' lookup of the context for a peer, which adds the address map and a counter
// to the route lookup.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/exec_and_get_output.h"
#include "net/ip_address.h"
#include "rdma/netlink_interfaces.h"
#include "rdma/verbs_contexts.h"

namespace kelvane::rdma::rdma_bench {
namespace {

constexpr char kDestination[] = "127.0.0.1";

void BM_GetRouteToHost(benchmark::State& state) {
  const rpc::IpAddress remote{std::string(kDestination)};
  rpc::IpAddress local;
  for (auto _ : state) {
    GetRouteToHost(remote, &local);
    benchmark::DoNotOptimize(local);
  }
  if (!local.IsValid()) state.SkipWithError("no route source");
}
BENCHMARK(BM_GetRouteToHost);

// A set without contexts maps no address: every lookup takes the route, misses the map and
// counts the fallback, the longest way a lookup goes.
void BM_GetContextIdForAddress(benchmark::State& state) {
  const rpc::IpAddress remote{std::string(kDestination)};
  VerbsContexts contexts;
  for (auto _ : state) {
    VerbsContextId id = contexts.GetContextIdForAddress(remote);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_GetContextIdForAddress);

// A batch file of `lines` route lookups; removed by the caller.
std::string WriteBatch(int lines) {
  const std::string path =
      "/tmp/kelvane-route-batch-" + std::to_string(getpid()) + "-" + std::to_string(lines);
  std::ofstream out(path);
  for (int i = 0; i < lines; ++i) out << "route get " << kDestination << "\n";
  return path;
}

double SecondsToRun(const std::string& batch) {
  const auto start = std::chrono::steady_clock::now();
  const ExecOutput output = ExecAndGetOutput({"ip", "-batch", batch}, std::chrono::seconds(120));
  const auto end = std::chrono::steady_clock::now();
  if (output.status != 0) return -1;
  return std::chrono::duration<double>(end - start).count();
}

void BM_IpBatchRouteGet(benchmark::State& state) {
  constexpr int kLookups = 4001;
  const std::string one = WriteBatch(1);
  const std::string many = WriteBatch(kLookups);
  for (auto _ : state) {
    const double t_many = SecondsToRun(many);
    const double t_one = SecondsToRun(one);
    if (t_many < 0 || t_one < 0) {
      state.SkipWithError("ip -batch failed");
      break;
    }
    state.SetIterationTime((t_many - t_one) / (kLookups - 1));
  }
  std::remove(one.c_str());
  std::remove(many.c_str());
}
BENCHMARK(BM_IpBatchRouteGet)->UseManualTime()->Iterations(30);

}  // namespace
}  // namespace kelvane::rdma::rdma_bench

BENCHMARK_MAIN();
