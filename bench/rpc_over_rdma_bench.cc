// RPC over RDMA against RPC over TCP, in one process and one run: the same stand-in storage
// device, reached through one channel factory once by a "direct:" target (TCP on loopback) and
// once by an "rdma:" target (queue pairs of the loopback verbs provider, loaded by path; the
// factory sets RDMA up from the buffer pool's device contexts):
// - an empty call (getFileSize), one at a time: the round trip's latency;
// - a 1 MiB read, one at a time: the throughput;
// - getFileSize calls from 8 threads at once: the rate;
// - the provider's own 64-byte ping-pong (busy polling, no thread woken, no code of the
//   library): the floor under every call over the provider, beside them, so that the RDMA
//   stack's software cost reads off directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/dynamic_library.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.rpc.h"
#include "loopback_ping_pong.h"
#include "storage_transport_calls.h"
#include "net/scoped_global_buffer_pool.h"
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

void BM_EmptyCall(benchmark::State& state, Transport transport) {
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
BENCHMARK_CAPTURE(BM_EmptyCall, tcp, Transport::kTcp)->UseRealTime();
BENCHMARK_CAPTURE(BM_EmptyCall, rdma, Transport::kRdma)->UseRealTime();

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
