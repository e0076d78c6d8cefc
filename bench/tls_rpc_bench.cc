// 1 MiB RPC responses over TLS 1.3 with AES-128-GCM from the stand-in RPC server's TLS face,
// through the socket client and the multi-core client, one call in flight, against
// `openssl speed -evp aes-128-gcm` at 16 KiB blocks measured right before and after each run.
// Beside the rate: the CPU per call of the client's threads and of the stand-in's (which seals
// its records with the library's record writer), to show which side limits it, and the rate
// of the same responses over raw loopback TCP, the transport's own bound. Run it pinned
// (taskset) to four or more CPUs. The scheduler tends to wake a socket's reader on its writer's
// CPU, so on a busy machine the two ends take turns on one CPU; the rows "...StandinApart" run
// the stand-in's threads on the first half of the CPUs and the client's (and `openssl speed`)
// on the other half, as on two hosts, so that they seal and open at the same time. The label
// says where each side ran.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "base/exec_and_get_output.h"
#include "base/global_constant.h"
#include "cpu_sides.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "openssl_speed.h"
#include "rpc_bench_support.h"
#include "testing/test_certificate_authority.h"
#include "thread_cpu.h"

namespace kelvane {
namespace {

using namespace bench;

constexpr int64_t kCallsPerIteration = 20;

struct Pki {
  testing::TestCertificateAuthority authority{"TLS RPC Bench CA"};
  testing::IssuedCertificate server = authority.Issue("server", "localhost", "IP:127.0.0.1");
};

// Destroyed at exit, which removes the authority's directory and keys; every server and client
// that reads them lives inside one benchmark.
Pki& Certificates() {
  static Pki pki;
  return pki;
}

// 1 MiB responses to 64-byte requests over raw loopback TCP, one at a time, in bytes per
// second: what the transport alone allows, beside the cipher's rate.
double RawTcpMebibyteRate(int calls, const CpuSides& sides) {
  std::optional<RawServer> server_on_its_side;
  {
    ScopedCpus on_standin(sides.standin);
    server_on_its_side.emplace(kLargeSize);
  }
  RawServer& server = *server_on_its_side;
  const int fd = ConnectLoopback(server.port());
  const std::string request(kSmallSize, 'q');
  std::string response(kLargeSize, '\0');
  int done = 0;
  const auto start = Clock::now();
  while (done < calls && WriteAll(fd, request.data(), request.size()) &&
         ReadAll(fd, response.data(), response.size())) {
    ++done;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  return done == calls && seconds > 0 ? done * static_cast<double>(kLargeSize) / seconds : 0;
}

template <typename Client, typename... Args>
void MebibyteResponsesOverTls(benchmark::State& state, bool standin_apart,
                              const std::string& client_threads, Args&&... args) {
  // The suite of the peer: TLS 1.3 with AES-128-GCM.
  SetGlobalConstantValue("rpc.tls.cipher_suites_tls13", "TLS_AES_128_GCM_SHA256");
  Pki& pki = Certificates();
  ScopedGlobalBufferPool pool;
  const CpuSides sides = standin_apart ? SplitUsableCpus() : SameCpus();
  state.SetLabel(sides.Describe());
  standin::RpcServerOptions options;
  options.keep_alive_period = std::chrono::milliseconds(0);
  options.record = false;
  options.tls = standin::TlsServerSettings{pki.server.cert_path, pki.server.key_path, "", ""};
  std::optional<standin::RpcServer> server_on_its_side;
  {
    ScopedCpus on_standin(sides.standin);
    server_on_its_side.emplace(options);
  }
  ScopedCpus on_client(sides.client);
  standin::RpcServer& server = *server_on_its_side;
  server.SetHandler(kBenchInterface, kMebibyteProc,
                    standin::RpcServer::FixedHandler(standin::ScriptedReply::Answer(
                        "", std::make_shared<const std::string>(kLargeSize, 'r'))));
  const rpc::TargetDescriptor target("127.0.0.1", server.port(), "bench", true, false);
  auto ssl = std::make_shared<rpc::SSLOptions>(true, "", "", "", "", "", "",
                                               pki.authority.cert_pem(), "", "", "", true);
  Client client(std::forward<Args>(args)..., ssl);
  client.Start();
  std::optional<ClientAndStandInCpu> cpu;
  double before = 0;
  const auto start = std::chrono::steady_clock::now();
  auto measured_from = start;
  ClientPingPong(state, client, target, kMebibyteProc, 0, 1, kCallsPerIteration,
                 static_cast<int64_t>(kLargeSize), [&] {
                   before = OpensslAesGcmRate();
                   cpu.emplace(client_threads);
                   measured_from = std::chrono::steady_clock::now();
                 });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - measured_from).count();
  const double calls = static_cast<double>(state.iterations() * kCallsPerIteration);
  if (cpu) cpu->Report(state, calls);
  const double after = OpensslAesGcmRate();
  const double speed = (before + after) / 2;
  const double rate = calls * static_cast<double>(kLargeSize) / seconds;
  state.counters["openssl_speed_MBps"] = speed / 1e6;
  state.counters["response_MBps"] = rate / 1e6;
  state.counters["ratio_to_openssl_speed"] = speed > 0 ? rate / speed : 0;
  const double raw_tcp = RawTcpMebibyteRate(200, sides);
  state.counters["raw_tcp_MBps"] = raw_tcp / 1e6;
  state.counters["ratio_to_raw_tcp"] = raw_tcp > 0 ? rate / raw_tcp : 0;
  client.Stop();
}

void SocketClient(benchmark::State& state, bool standin_apart) {
  MebibyteResponsesOverTls<rpc::MultiClient>(state, standin_apart, "K-rpc-wrk", nullptr, nullptr,
                                             nullptr, 10, 10, 600);
}

void MultiCoreClient(benchmark::State& state, bool standin_apart) {
  MebibyteResponsesOverTls<rpc::MultiCoreClient>(state, standin_apart, "K-asio-", 10, 10, 600);
}

void BM_SocketClientTlsMebibyteResponses(benchmark::State& state) { SocketClient(state, false); }
BENCHMARK(BM_SocketClientTlsMebibyteResponses)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MultiCoreClientTlsMebibyteResponses(benchmark::State& state) {
  MultiCoreClient(state, false);
}
BENCHMARK(BM_MultiCoreClientTlsMebibyteResponses)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SocketClientTlsMebibyteResponsesStandinApart(benchmark::State& state) {
  SocketClient(state, true);
}
BENCHMARK(BM_SocketClientTlsMebibyteResponsesStandinApart)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_MultiCoreClientTlsMebibyteResponsesStandinApart(benchmark::State& state) {
  MultiCoreClient(state, true);
}
BENCHMARK(BM_MultiCoreClientTlsMebibyteResponsesStandinApart)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvane

BENCHMARK_MAIN();
