// Write system calls per batch of requests, for the multi-core client's transport alone, the
// multi-core client and the socket client, against the stand-in RPC server on loopback. The
// counts are exact, the times are not figures to compare: every counted call also costs a
// getpeername.
//
// How it counts: this program defines the socket write functions of the C library (send,
// sendto, sendmsg, sendmmsg, write, writev); the ones linked in from the library and asio
// resolve to these, which count a call when its descriptor is connected to the port under
// test, then make the real one. The server's own writes go out on sockets whose peer is the
// client's port, so only the client's writes to the server count, on whichever thread they
// happen (the caller's synchronous send or an I/O thread), and nothing else the process writes
// (logs, pipes, other sockets).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "metrics/histogram_metric.h"
#include "metrics/metric_registry.h"
#include "net/asio_service.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "net/transport_asio.h"
#include "rpc_bench_support.h"
#include "transport_calls.h"
#include "standin_cpu_reporter.h"

namespace kelvane::bench {
namespace {

std::atomic<int> counted_port{0};  // the peer port whose writes count; 0: none
std::atomic<int64_t> write_calls{0};

void CountIfToCountedPort(int fd) {
  const int port = counted_port.load(std::memory_order_relaxed);
  if (port == 0) return;
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
  int peer_port = 0;
  if (peer.ss_family == AF_INET) {
    peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  }
  if (peer_port == port) write_calls.fetch_add(1, std::memory_order_relaxed);
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace
}  // namespace kelvane::bench

extern "C" {

ssize_t send(int fd, const void* bytes, size_t size, int flags) {
  static const auto next = kelvane::bench::Next<ssize_t (*)(int, const void*, size_t, int)>("send");
  kelvane::bench::CountIfToCountedPort(fd);
  return next(fd, bytes, size, flags);
}

ssize_t sendto(int fd, const void* bytes, size_t size, int flags, const sockaddr* address,
               socklen_t address_length) {
  static const auto next = kelvane::bench::Next<ssize_t (*)(
      int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  kelvane::bench::CountIfToCountedPort(fd);
  return next(fd, bytes, size, flags, address, address_length);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  static const auto next =
      kelvane::bench::Next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  kelvane::bench::CountIfToCountedPort(fd);
  return next(fd, message, flags);
}

int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  static const auto next =
      kelvane::bench::Next<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
  kelvane::bench::CountIfToCountedPort(fd);
  return next(fd, messages, count, flags);
}

ssize_t write(int fd, const void* bytes, size_t size) {
  static const auto next = kelvane::bench::Next<ssize_t (*)(int, const void*, size_t)>("write");
  kelvane::bench::CountIfToCountedPort(fd);
  return next(fd, bytes, size);
}

ssize_t writev(int fd, const iovec* vectors, int count) {
  static const auto next = kelvane::bench::Next<ssize_t (*)(int, const iovec*, int)>("writev");
  kelvane::bench::CountIfToCountedPort(fd);
  return next(fd, vectors, count);
}

}  // extern "C"

namespace kelvane {
namespace {

using namespace bench;

// ---- The transport alone ----

// One iteration is one batch of `requests` echo calls, each a frame prefix and two 256-byte
// payload views (three buffers), handed to the transport in one send (synchronous or
// asynchronous), then its responses.
void BM_TransportBatchWriteCalls(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  const bool sync = state.range(1) != 0;
  constexpr int kDataParts = 2;
  ScopedGlobalBufferPool pool;
  const auto server = MakeBenchServer();
  const rpc::TargetDescriptor target("127.0.0.1", server->port(), "bench", false, false);
  const BenchFrame frame(target, 1, kEchoProc, "", kDataParts, 256);
  auto service = std::make_shared<rpc::AsioService>(std::make_shared<rpc::SSLOptions>());
  rpc::TransportAsioImplementation transport(service, target, 10);
  TransportCalls calls(&transport, target, &frame, 1);
  const CloseOnExit close_first{&transport};
  const std::string connected = calls.Connect();
  if (!connected.empty()) {
    state.SkipWithError(connected.c_str());
    return;
  }
  if (!calls.Run(requests, requests, sync)) {
    state.SkipWithError(("warm-up batch failed: " + calls.failure()).c_str());
    return;
  }
  counted_port.store(server->port());
  const int64_t writes_before = write_calls.load();
  for (auto _ : state) {
    if (!calls.Run(requests, requests, sync)) {
      state.SkipWithError(("batch failed: " + calls.failure()).c_str());
      break;
    }
  }
  const int64_t writes = write_calls.load() - writes_before;
  counted_port.store(0);
  state.counters["buffers_per_batch"] = static_cast<double>(frame.buffers.size()) * requests;
  state.counters["write_calls_per_batch"] =
      static_cast<double>(writes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TransportBatchWriteCalls)
    ->ArgNames({"requests", "sync"})
    ->ArgsProduct({{1, 8, 21, 22, 32, 64}, {0, 1}})
    ->UseRealTime();

// The number of samples in a registered histogram; -1 when there is none.
int64_t HistogramSamples(const std::string& path) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find(path);
  const auto* histogram =
      it == snapshot.end() ? nullptr : dynamic_cast<const HistogramMetric*>(it->second);
  if (histogram == nullptr) return -1;
  int64_t count = 0;
  for (size_t i = 0; i < histogram->bounds().size(); ++i) count += histogram->GetBucketCount(i);
  return count;
}

// ---- The multi-core client ----

// Write calls and send batches (samples of "/rpc/batch_send") per call through the
// multi-core client with `in_flight` calls outstanding.
void BM_MultiCoreClientWriteCalls(benchmark::State& state) {
  constexpr int64_t kCalls = 1000;
  ScopedGlobalBufferPool pool;
  const auto server = MakeBenchServer();
  const rpc::TargetDescriptor target("127.0.0.1", server->port(), "bench", false, false);
  rpc::MultiCoreClient client(10, 10, 600, std::make_shared<rpc::SSLOptions>());
  client.Start();
  int64_t writes = 0;
  int64_t batches = 0;
  ClientPingPong(state, client, target, kEchoProc, kSmallSize, static_cast<int>(state.range(0)),
                 kCalls, static_cast<int64_t>(kSmallSize), [&] {
                   counted_port.store(server->port());
                   writes = write_calls.load();
                   batches = HistogramSamples("/rpc/batch_send");
                 });
  writes = write_calls.load() - writes;
  batches = HistogramSamples("/rpc/batch_send") - batches;
  counted_port.store(0);
  client.Stop();
  const double calls = static_cast<double>(state.iterations() * kCalls);
  state.counters["write_calls_per_call"] = static_cast<double>(writes) / calls;
  state.counters["batches_per_call"] = static_cast<double>(batches) / calls;
  if (batches > 0) {
    state.counters["write_calls_per_batch"] =
        static_cast<double>(writes) / static_cast<double>(batches);
  }
}
BENCHMARK(BM_MultiCoreClientWriteCalls)->ArgName("in_flight")->Arg(1)->Arg(64)->UseRealTime();

// ---- The socket client ----

// Write calls per call through the socket client with `in_flight` calls outstanding.
void BM_MultiClientWriteCalls(benchmark::State& state) {
  constexpr int64_t kCalls = 1000;
  ScopedGlobalBufferPool pool;
  const auto server = MakeBenchServer();
  const rpc::TargetDescriptor target("127.0.0.1", server->port(), "bench", false, false);
  rpc::MultiClient client(nullptr, nullptr, nullptr, 10, 10, 600,
                          std::make_shared<rpc::SSLOptions>());
  client.Start();
  int64_t writes = 0;
  ClientPingPong(state, client, target, kEchoProc, kSmallSize, static_cast<int>(state.range(0)),
                 kCalls, static_cast<int64_t>(kSmallSize), [&] {
                   counted_port.store(server->port());
                   writes = write_calls.load();
                 });
  writes = write_calls.load() - writes;
  counted_port.store(0);
  client.Stop();
  state.counters["write_calls_per_call"] =
      static_cast<double>(writes) / static_cast<double>(state.iterations() * kCalls);
}
BENCHMARK(BM_MultiClientWriteCalls)->ArgName("in_flight")->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace kelvane

KELVANE_BENCHMARK_MAIN_WITH_STANDIN_CPU();
