// Request/response latency and throughput on loopback. The baselines: a raw TCP ping-pong
// (64-byte request, 64-byte response, no framing) with 1, 8 and 64 calls in flight, raw
// 1 MiB responses, and the stand-in RPC server driven by a blocking framed client, which
// shows what the server side adds. Client benchmarks run against MakeBenchServer and report
// their ratio to these figures measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "net/multi_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc_bench_support.h"
#include "standin/rpc_frames.h"
#include "standin/rpc_server.h"
#include "standin_cpu_reporter.h"

namespace kelvane {
namespace {

using namespace bench;

void BM_RawTcpPingPong(benchmark::State& state) {
  RawTcpPingPong(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_RawTcpPingPong)->ArgName("in_flight")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

void BM_RawTcpMebibyteResponse(benchmark::State& state) { RawTcpMebibyteResponse(state); }
BENCHMARK(BM_RawTcpMebibyteResponse)->UseRealTime();

// The stand-in server with a blocking client sending prebuilt frames; every call reuses one
// call id, which the server echoes, so all responses have the same size.
void BM_StandinServerPingPong(benchmark::State& state) {
  const auto server = MakeBenchServer();
  const int fd = ConnectLoopback(server->port());
  // A 64-byte request frame: header and checksum records take part of the 64 bytes.
  const pbrpc::RPCHeader header = standin::RequestHeader(1, kBenchInterface, kEchoProc);
  const size_t overhead = standin::BuildFrame(header, "").size();
  const std::string message(kSmallSize - overhead, 'q');
  const std::string request = standin::BuildFrame(header, message);
  const int64_t standin_before = StandinCpuNanos();
  PingPong(state, fd, request, ResponseFrameSize(1, message, 0), static_cast<int>(state.range(0)));
  ReportStandinCpu(state, standin_before, state.iterations());
  close(fd);
}
BENCHMARK(BM_StandinServerPingPong)->ArgName("in_flight")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

void BM_StandinServerMebibyteResponse(benchmark::State& state) {
  const auto server = MakeBenchServer();
  const int fd = ConnectLoopback(server->port());
  const std::string request =
      standin::BuildFrame(standin::RequestHeader(1, kBenchInterface, kMebibyteProc), "");
  PingPong(state, fd, request, ResponseFrameSize(1, "", kLargeSize), 1);
  close(fd);
}
BENCHMARK(BM_StandinServerMebibyteResponse)->UseRealTime();

// ---- The client half: rpc::MultiClient to the stand-in server ----

void BM_MultiClientPingPong(benchmark::State& state) {
  MultiClientPingPong(state, kEchoProc, kSmallSize, static_cast<int>(state.range(0)), 1000,
                      static_cast<int64_t>(kSmallSize));
}
BENCHMARK(BM_MultiClientPingPong)->ArgName("in_flight")->Arg(1)->Arg(8)->Arg(64)->UseRealTime();

void BM_MultiClientMebibyteResponse(benchmark::State& state) {
  MultiClientPingPong(state, kMebibyteProc, 0, 1, 20, static_cast<int64_t>(kLargeSize));
}
BENCHMARK(BM_MultiClientMebibyteResponse)->UseRealTime();

}  // namespace
}  // namespace kelvane

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
