// The multi-core network client against the socket client and raw TCP, all measured in one
// run against the same peers on loopback: 64-byte calls with 1, 8 and 64 in flight, and 1 MiB
// responses one at a time. The raw baselines are a blocking ping-pong without framing to a
// thread-per-connection server; both clients call the stand-in RPC server through
// RpcClient::SendRequest with real ClientRequests. The transport alone (no connection
// handle, no pool) shows what the layers above it add.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/asio_service.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/transport_asio.h"
#include "rpc_bench_support.h"
#include "transport_calls.h"

namespace kelvane {
namespace {

using namespace bench;

void BM_RawTcpPingPong(benchmark::State& state) {
  RawTcpPingPong(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_RawTcpPingPong)->ArgName("in_flight")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

void BM_RawTcpMebibyteResponse(benchmark::State& state) { RawTcpMebibyteResponse(state); }
BENCHMARK(BM_RawTcpMebibyteResponse)->UseRealTime();

// ---- The socket client ----

void BM_MultiClientPingPong(benchmark::State& state) {
  MultiClientPingPong(state, kEchoProc, kSmallSize, static_cast<int>(state.range(0)), 1000,
                      static_cast<int64_t>(kSmallSize));
}
BENCHMARK(BM_MultiClientPingPong)->ArgName("in_flight")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

void BM_MultiClientMebibyteResponse(benchmark::State& state) {
  MultiClientPingPong(state, kMebibyteProc, 0, 1, 20, static_cast<int64_t>(kLargeSize));
}
BENCHMARK(BM_MultiClientMebibyteResponse)->UseRealTime();

// ---- The multi-core client ----

void MultiCoreClientPingPong(benchmark::State& state, uint32_t proc, size_t request_frame_size,
                             int in_flight, int64_t calls_per_iteration, int64_t response_size) {
  ClientAgainstBenchServer<rpc::MultiCoreClient>(state, proc, request_frame_size, in_flight,
                                                 calls_per_iteration, response_size, 10, 10, 600,
                                                 std::make_shared<rpc::SSLOptions>());
}

void BM_MultiCoreClientPingPong(benchmark::State& state) {
  MultiCoreClientPingPong(state, kEchoProc, kSmallSize, static_cast<int>(state.range(0)), 1000,
                          static_cast<int64_t>(kSmallSize));
}
BENCHMARK(BM_MultiCoreClientPingPong)
    ->ArgName("in_flight")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseRealTime();

void BM_MultiCoreClientMebibyteResponse(benchmark::State& state) {
  MultiCoreClientPingPong(state, kMebibyteProc, 0, 1, 20, static_cast<int64_t>(kLargeSize));
}
BENCHMARK(BM_MultiCoreClientMebibyteResponse)->UseRealTime();

// ---- The transport alone, on an asio service with as many I/O threads as the client's ----

void TransportAlonePingPong(benchmark::State& state, uint32_t proc, size_t request_frame_size,
                            int in_flight, int64_t calls_per_iteration, int64_t response_size) {
  ScopedGlobalBufferPool pool;
  const auto server = MakeBenchServer();
  const rpc::TargetDescriptor target("127.0.0.1", server->port(), "bench", false, false);
  const BenchFrame frame(target, 1, proc,
                         request_frame_size > 0 ? TextForFrameSize(request_frame_size) : "");
  auto service = std::make_shared<rpc::AsioService>(std::make_shared<rpc::SSLOptions>());
  rpc::TransportAsioImplementation transport(service, target, 10);
  TransportPingPong(state, &transport, target, frame, in_flight, calls_per_iteration,
                    response_size);
}

void BM_TransportPingPong(benchmark::State& state) {
  TransportAlonePingPong(state, kEchoProc, kSmallSize, static_cast<int>(state.range(0)), 1000,
                         static_cast<int64_t>(kSmallSize));
}
BENCHMARK(BM_TransportPingPong)->ArgName("in_flight")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

void BM_TransportMebibyteResponse(benchmark::State& state) {
  TransportAlonePingPong(state, kMebibyteProc, 0, 1, 20, static_cast<int64_t>(kLargeSize));
}
BENCHMARK(BM_TransportMebibyteResponse)->UseRealTime();

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
