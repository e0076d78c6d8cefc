// RPC over RDMA against RPC over TCP, in one process and one run: the same stand-in storage
// device, reached through one channel factory once by a "direct:" target (TCP on loopback) and
// once by an "rdma:" target (queue pairs of the loopback verbs provider, loaded by path; the
// factory sets RDMA up from the buffer pool's device contexts):
// - an empty call (getFileSize), one at a time: the round trip's latency and the context
//   switches it costs; over RDMA also with completion threads that sleep at once when their
//   queues are empty;
// - a 1 MiB read, one at a time: the throughput;
// - getFileSize calls from 8 threads at once: the rate;
// - the provider's own 64-byte ping-pong (busy polling, no thread woken, no code of the
//   library): the floor under every call over the provider, beside them, so that the RDMA
//   stack's software cost reads off directly.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/dynamic_library.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "loopback_ping_pong.h"
#include "storage_transport_calls.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/completion_handler.h"
#include "rdma/ib_verbs.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_context.h"
#include "rdma/verbs_contexts.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "standin/storage_service.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::rpc_over_rdma_bench {
namespace {

constexpr char kProviderPath[] = KELVANE_LOOPBACK_VERBS_DIR "/libibverbs.so.1";
constexpr const char* kFile = bench::kTransportBenchFile;
constexpr int64_t kObjectSize = bench::kTransportBenchObjectSize;
constexpr int32_t kBlockSize = bench::kTransportBenchBlockSize;
constexpr int32_t kReadSize = bench::kTransportBenchReadSize;
using bench::Transport;

standin::StorageCluster* cluster = nullptr;
RpcChannelFactory* factory = nullptr;

std::string TargetOf(Transport transport) {
  return bench::TransportTarget(transport, "127.0.0.1:" + std::to_string(cluster->port(1)));
}

// The context switches of this process's threads so far: the sleeps (voluntary switches, the
// hand-offs) of the provider's progress thread ("loopback-verbs", which a device does in
// hardware or the kernel) and of the other threads (client, stand-in), and all switches (with
// preemptions by the load). Threads that ended meanwhile are not counted.
struct Switches {
  int64_t provider_sleeps = 0;
  int64_t other_sleeps = 0;
  int64_t all = -1;
};
Switches ProcessContextSwitches() {
  Switches switches;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) switches.all = usage.ru_nvcsw + usage.ru_nivcsw;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) != 0) continue;
      const int64_t count = std::atoll(line.c_str() + line.find(':') + 1);
      (name == "loopback-verbs" ? switches.provider_sleeps : switches.other_sleeps) += count;
    }
  }
  return switches;
}

void BM_EmptyCall(benchmark::State& state, Transport transport) {
  osd::StorageService storage(factory->CreateRpcChannel({TargetOf(transport)}));
  const osd::StorageServiceRequest request = bench::TransportBenchEnvelope();
  const Switches before = ProcessContextSwitches();
  for (auto _ : state) {
    if (!bench::EmptyStorageCall(&storage, request)) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  const Switches after = ProcessContextSwitches();
  if (before.all >= 0 && after.all >= 0 && state.iterations() > 0) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["sleeps_per_iteration"] =
        static_cast<double>(after.other_sleeps - before.other_sleeps) / iterations;
    state.counters["provider_sleeps_per_iteration"] =
        static_cast<double>(after.provider_sleeps - before.provider_sleeps) / iterations;
    state.counters["context_switches_per_iteration"] =
        static_cast<double>(after.all - before.all) / iterations;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_EmptyCall, tcp, Transport::kTcp)->UseRealTime();
BENCHMARK_CAPTURE(BM_EmptyCall, rdma, Transport::kRdma)->UseRealTime();

// The same over RDMA with completion threads that sleep as soon as their queues are empty:
// every completion wakes one (the peer of the polling loops).
void BM_EmptyCallSleepingLoops(benchmark::State& state) {
  const int32_t saved = rdma::RdmaCompletionPollMicros().Get();
  rdma::RdmaCompletionPollMicros().Set(0);
  BM_EmptyCall(state, Transport::kRdma);
  rdma::RdmaCompletionPollMicros().Set(saved);
}
BENCHMARK(BM_EmptyCallSleepingLoops)->UseRealTime();

void BM_Read1MiB(benchmark::State& state, Transport transport) {
  osd::StorageService storage(factory->CreateRpcChannel({TargetOf(transport)}));
  const osd::StorageServiceRequest request = bench::TransportBenchRead();
  for (auto _ : state) {
    const std::string error = bench::StorageReadCall(&storage, request);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kReadSize);
}
BENCHMARK_CAPTURE(BM_Read1MiB, tcp, Transport::kTcp)->UseRealTime();
BENCHMARK_CAPTURE(BM_Read1MiB, rdma, Transport::kRdma)->UseRealTime();

// Each of the threads calls through a client of its own, all over the one factory.
void BM_SmallCallsFromEightThreads(benchmark::State& state, Transport transport) {
  osd::StorageService storage(factory->CreateRpcChannel({TargetOf(transport)}));
  const osd::StorageServiceRequest request = bench::TransportBenchEnvelope();
  for (auto _ : state) {
    if (!bench::EmptyStorageCall(&storage, request)) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_SmallCallsFromEightThreads, tcp, Transport::kTcp)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallCallsFromEightThreads, rdma, Transport::kRdma)
    ->Threads(8)
    ->UseRealTime();

void BM_ProviderPingPong64(benchmark::State& state) {
  rdma::VerbsContext* context = rdma::VerbsContexts::Get()->GetContext(rdma::VerbsContextId(0));
  bench::LoopbackPingPong pair(context->context(), context->pd());
  for (auto _ : state) {
    if (!pair.RoundTrip()) {
      state.SkipWithError("a completion failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProviderPingPong64);

}  // namespace
}  // namespace kelvane::rpc_over_rdma_bench

int main(int argc, char** argv) {
  using namespace kelvane;
  using namespace kelvane::rpc_over_rdma_bench;
  // The provider's memory is not locked memory: its limit says nothing here.
  rdma::kMemlockLimitCheckBytes.Set(0);
  rdma::VerbsHostAccess host;
  host.load_verbs = [] {
    return std::make_unique<rdma::IbVerbs>(std::make_unique<DynamicLibrary>(kProviderPath));
  };
  host.read_interfaces = [] { return std::vector<rdma::NetworkInterface>{}; };
  ScopedGlobalBufferPool pool(
      rdma::RdmaConfig(true, "", rdma::RdmaConfig::PORT_UNSPECIFIED, -1, rdma::FlowLabelConfig{}),
      host);
  if (rdma::VerbsContexts::Get() == nullptr) {
    std::fprintf(stderr, "the loopback provider gave no device context\n");
    return 1;
  }
  {
    standin::StorageCluster devices(1, nullptr, /*record=*/false);
    cluster = &devices;
    devices.Store({1}, kFile, kObjectSize, kBlockSize, pbrpc::OnDiskFormat::CRC_32C, 0,
                  std::string(kReadSize, 'b'));
    std::unique_ptr<RpcChannelFactory> channels(
        CreateStandaloneRpcChannelFactory(RpcConnectionTimeouts{5, 600}, {}, nullptr));
    channels->Start();
    factory = channels.get();
    for (Transport transport : {Transport::kTcp, Transport::kRdma}) {
      osd::StorageService storage(factory->CreateRpcChannel({TargetOf(transport)}));
      if (!bench::EmptyStorageCall(&storage, bench::TransportBenchEnvelope())) {
        std::fprintf(stderr, "the first call over %s failed\n", TargetOf(transport).c_str());
        return 1;
      }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    channels->Stop();
    factory = nullptr;
  }
  cluster = nullptr;
  return 0;
}
