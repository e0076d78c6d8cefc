// Socket channel throughput and TLS handshake rate against the same machine's baselines:
// a loopback TLS channel (AES-128-GCM) against `openssl speed -evp aes-128-gcm`, a plain TCP
// channel against a raw blocking socket, and channel handshakes against `openssl s_time`
// to the same `openssl s_server`. The baselines are measured once at start; each benchmark
// reports its ratio as a counter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include "base/exec_and_get_output.h"
#include "net/asio_service.h"
#include "net/ssl_options.h"
#include "testing/loopback_socket.h"
#include "testing/openssl_server_fixture.h"
#include "testing/test_certificate_authority.h"

namespace kelvane::rpc {
namespace {

using testing::ConnectAndWait;
using testing::LoopbackEndpoint;

constexpr size_t kTransferSize = 1 << 20;

// A loopback TCP server that reads and drops everything, one thread per connection.
class Sink {
 public:
  Sink() {
    fd_ = testing::ListenOnLoopback(16, port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        readers_.emplace_back([peer] {
          std::vector<char> buffer(1 << 20);
          while (read(peer, buffer.data(), buffer.size()) > 0) {
          }
          close(peer);
        });
      }
    });
  }
  ~Sink() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& reader : readers_) reader.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> readers_;  // touched by the acceptor only, then joined
};

// A loopback TLS server that reads and drops everything, with plain OpenSSL on the socket,
// so that the receiving side is never the bottleneck of the client's transfers.
class TlsSink {
 public:
  TlsSink(const std::string& cert_path, const std::string& key_path, const std::string& ca_path)
      : context_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(context_, cert_path.c_str());
    SSL_CTX_use_PrivateKey_file(context_, key_path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(context_, ca_path.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_ciphersuites(context_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    fd_ = testing::ListenOnLoopback(4, port_);
    reader_ = std::thread([this] {
      const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, peer);
      if (SSL_accept(ssl) == 1) {
        std::vector<char> buffer(1 << 16);
        while (SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size())) > 0) {
        }
      }
      SSL_free(ssl);
      close(peer);
    });
  }
  ~TlsSink() {
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    close(fd_);
    SSL_CTX_free(context_);
  }
  uint16_t port() const { return port_; }

 private:
  SSL_CTX* context_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
};

// The machine's baselines and the TLS peers, made once.
struct Environment {
  testing::TestCertificateAuthority authority{"Bench CA"};
  testing::IssuedCertificate server = authority.Issue("server", "localhost", "DNS:localhost");
  testing::IssuedCertificate client = authority.Issue("client", "client", "");
  std::vector<std::string> server_arguments = {
      "-cert", server.cert_path, "-key", server.key_path, "-CAfile", authority.cert_path(),
      "-Verify", "1", "-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"};
  std::shared_ptr<SSLOptions> options = std::make_shared<SSLOptions>(
      true, "", "", "", "", "", "", authority.cert_pem(), client.cert_pem, client.key_pem, "",
      true);
  double aes_gcm_bytes_per_second = 0;
  double s_time_handshakes_per_second = 0;

  Environment() {
    InitializeOpenSsl();
    // "aes-128-gcm  ...  <16384-byte rate>k" on the last line.
    ExecOutput speed = ExecAndGetOutput(
        {"/usr/bin/openssl", "speed", "-seconds", "2", "-bytes", "16384", "-evp", "aes-128-gcm"},
        std::chrono::seconds(60));
    std::smatch match;
    if (std::regex_search(speed.stdout_text, match, std::regex(R"(AES-128-GCM\s+([0-9.]+)k)"))) {
      aes_gcm_bytes_per_second = std::stod(match[1]) * 1000;
    }
    testing::OpenSslServer handshake_server(server_arguments, true);
    ExecOutput timing = ExecAndGetOutput(
        {"/usr/bin/openssl", "s_time", "-connect",
         "127.0.0.1:" + std::to_string(handshake_server.port()), "-new", "-time", "3", "-cert",
         client.cert_path, "-key", client.key_path, "-CAfile", authority.cert_path()},
        std::chrono::seconds(60));
    if (std::regex_search(timing.stdout_text, match,
                          std::regex(R"(([0-9]+) connections in ([0-9.]+) real seconds)"))) {
      s_time_handshakes_per_second = std::stod(match[1]) / std::stod(match[2]);
    }
  }
};

Environment& Env() {
  // The plain OpenSSL sink writes to sockets whose peer may be gone.
  signal(SIGPIPE, SIG_IGN);
  static Environment* environment = new Environment();
  return *environment;
}

// Writes one transfer per iteration; returns the bytes per second of the whole loop.
double WriteTransfers(benchmark::State& state, AbstractSocketChannel& channel) {
  std::vector<char> block(kTransferSize, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::error_code ec;
  for (auto _ : state) {
    channel.write({asio::buffer(block)}, ec);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferSize));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(state.iterations() * kTransferSize) / seconds;
}

void BM_TlsChannelAes128Gcm(benchmark::State& state) {
  Environment& env = Env();
  TlsSink server(env.server.cert_path, env.server.key_path, env.authority.cert_path());
  auto service = std::make_shared<AsioService>(env.options, 1);
  auto channel = service->CreateChannel(true, "localhost");
  if (const std::error_code ec = ConnectAndWait(*channel, LoopbackEndpoint(server.port()))) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  const double rate = WriteTransfers(state, *channel);
  state.counters["openssl_speed_MBps"] = env.aes_gcm_bytes_per_second / 1e6;
  state.counters["ratio_to_openssl_speed"] = rate / env.aes_gcm_bytes_per_second;
  channel->close();
}
BENCHMARK(BM_TlsChannelAes128Gcm)->UseRealTime()->MinTime(2);

// Blocking sends of `iterations` transfers over a plain loopback socket; bytes per second.
double RawSocketRate(int64_t iterations) {
  Sink sink;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(sink.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return 0;
  }
  std::vector<char> block(kTransferSize, 'x');
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < iterations; ++i) {
    size_t offset = 0;
    while (offset < block.size()) {
      const ssize_t sent = send(fd, block.data() + offset, block.size() - offset, MSG_NOSIGNAL);
      if (sent <= 0) break;
      offset += static_cast<size_t>(sent);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  return static_cast<double>(iterations * static_cast<int64_t>(kTransferSize)) / seconds;
}

// The channel's transfers, then as many raw blocking transfers right after, for the ratio.
void BM_TcpChannel(benchmark::State& state) {
  double rate = 0;
  {
    Sink sink;
    auto service = std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1);
    auto channel = service->CreateChannel(false, "127.0.0.1");
    if (ConnectAndWait(*channel, LoopbackEndpoint(sink.port()))) {
      state.SkipWithError("connect failed");
      return;
    }
    rate = WriteTransfers(state, *channel);
    channel->close();
  }
  const double raw = RawSocketRate(static_cast<int64_t>(state.iterations()));
  state.counters["raw_socket_MBps"] = raw / 1e6;
  state.counters["ratio_to_raw_socket"] = rate / raw;
}
BENCHMARK(BM_TcpChannel)->UseRealTime()->MinTime(2);

void BM_TlsHandshake(benchmark::State& state) {
  Environment& env = Env();
  testing::OpenSslServer server(env.server_arguments, true);
  auto service = std::make_shared<AsioService>(env.options, 1);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // A new context per connection, as every channel gets.
    auto channel = service->CreateChannel(true, "localhost");
    if (ConnectAndWait(*channel, LoopbackEndpoint(server.port()))) {
      state.SkipWithError("handshake failed");
      break;
    }
    channel->close();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) / seconds;
  state.counters["handshakes_per_second"] = rate;
  state.counters["s_time_per_second"] = env.s_time_handshakes_per_second;
  state.counters["ratio_to_s_time"] = rate / env.s_time_handshakes_per_second;
}
BENCHMARK(BM_TlsHandshake)->UseRealTime()->MinTime(3);

// The cost of building one client context (credentials included) without a connection.
void BM_CreateContext(benchmark::State& state) {
  Environment& env = Env();
  for (auto _ : state) benchmark::DoNotOptimize(env.options->CreateContext(true));
}
BENCHMARK(BM_CreateContext);

}  // namespace
}  // namespace kelvane::rpc

BENCHMARK_MAIN();
