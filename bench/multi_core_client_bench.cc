// The multi-core network client against the socket client and raw TCP, all measured in one
// run against the same peers on loopback: 64-byte calls with 1, 8 and 64 in flight, and 1 MiB
// responses one at a time. The raw baselines are a blocking ping-pong without framing to a
// thread-per-connection server; both clients call the stand-in RPC server through
// RpcClient::SendRequest with real ClientRequests. The transport alone (no connection
// handle, no pool) shows what the layers above it add.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/asio_service.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/transport_asio.h"
#include "rpc_bench_support.h"
#include "thread_cpu.h"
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

// Raw frames to the stand-in server: the client's prebuilt request frame written and its
// response read with blocking calls, as the raw baseline does, to the server the clients
// talk to. What the clients take beyond this is theirs; what this takes beyond raw TCP is the
// stand-in's.
void BM_RawFramesToStandInPingPong(benchmark::State& state) {
  ScopedGlobalBufferPool pool;
  const auto server = MakeBenchServer();
  const rpc::TargetDescriptor target("127.0.0.1", server->port(), "bench", false, false);
  const BenchFrame frame(target, 1, kEchoProc, TextForFrameSize(kSmallSize));
  std::string request;
  for (const BufferView& view : frame.buffers) {
    request.append(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.size()));
  }
  const size_t response_size =
      ResponseFrameSize(1, frame.message.SerializeAsString(), 0);
  const int fd = ConnectLoopback(server->port());
  const ClientAndStandInCpu cpu("K-asio-");
  PingPong(state, fd, request, response_size, static_cast<int>(state.range(0)));
  cpu.Report(state, static_cast<double>(state.iterations()));
  close(fd);
}
BENCHMARK(BM_RawFramesToStandInPingPong)->ArgName("in_flight")->Arg(1)->Arg(64)->UseRealTime();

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

// With the CPU per call of the client's I/O threads and of the stand-in server beside it.
void MultiCoreClientPingPong(benchmark::State& state, uint32_t proc, size_t request_frame_size,
                             int in_flight, int64_t calls_per_iteration, int64_t response_size) {
  ScopedGlobalBufferPool pool;
  const auto server = MakeBenchServer();
  const rpc::TargetDescriptor target("127.0.0.1", server->port(), "bench", false, false);
  rpc::MultiCoreClient client(10, 10, 600, std::make_shared<rpc::SSLOptions>());
  client.Start();
  std::optional<ClientAndStandInCpu> cpu;
  ClientPingPong(state, client, target, proc, request_frame_size, in_flight, calls_per_iteration,
                 response_size, [&cpu] { cpu.emplace("K-asio-"); });
  if (cpu) cpu->Report(state, static_cast<double>(state.iterations() * calls_per_iteration));
  client.Stop();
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
