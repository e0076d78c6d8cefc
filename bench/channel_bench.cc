// Socket channel throughput and TLS handshake rate against the same machine's baselines:
// a loopback TLS channel (AES-128-GCM) writing 1 MiB transfers and reading 1 MiB responses
// against `openssl speed -evp aes-128-gcm` at 16 KiB blocks (measured before and after each
// run), a plain TCP channel against a raw blocking socket, and channel handshakes against
// `openssl s_time` to the same `openssl s_server` (measured once at start). Each benchmark
// reports its ratio as a counter. Run it pinned (taskset) to three or more CPUs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <future>
#include <map>
#include <mutex>
#include <span>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <benchmark/benchmark.h>

#include "base/exec_and_get_output.h"
#include "net/asio_service.h"
#include "net/ssl_options.h"
#include "net/tls_record_cipher.h"
#include "net/tls_record_reader.h"
#include "net/tls_record_writer.h"
#include "openssl_speed.h"
#include "testing/loopback_socket.h"
#include "testing/openssl_server_fixture.h"
#include "testing/test_certificate_authority.h"

namespace kelvane::rpc {
namespace {

using bench::OpensslAesGcmRate;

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

// A loopback TLS peer, one connection, with OpenSSL's handshake on the socket. As a sink it
// drops the records it receives after the handshake unopened, checking only their framing, so
// that the channel's writing is what is measured. As a responder it answers every 64-byte
// request with a 1 MiB response: with OpenSSL's records gathered in a buffering BIO of 256 KiB
// (an independent peer, which limits the rate), or with the library's own record layer in the
// server's role (a peer as fast as the channel's writer, so that the channel's reading is what
// is measured).
class TlsPeer {
 public:
  enum class Role { kSink, kResponder, kOwnRecordResponder };

  TlsPeer(Role role, const std::string& cert_path, const std::string& key_path,
          const std::string& ca_path)
      : context_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(context_, cert_path.c_str());
    SSL_CTX_use_PrivateKey_file(context_, key_path.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(context_, ca_path.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_ciphersuites(context_, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    if (role == Role::kOwnRecordResponder) {
      // No ticket: the first records under the traffic keys are the record layer's.
      SSL_CTX_set_num_tickets(context_, 0);
      SSL_CTX_set_keylog_callback(context_, &TlsPeer::KeepSecret);
    }
    fd_ = testing::ListenOnLoopback(4, port_);
    thread_ = std::thread([this, role] {
      pthread_setname_np(pthread_self(), role == Role::kSink ? "tls-sink" : "tls-responder");
      const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      const int on = 1;
      setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, peer);
      if (SSL_accept(ssl) == 1) {
        if (role == Role::kSink) {
          DropRecords(peer);
        } else if (role == Role::kResponder) {
          Respond(ssl);
        } else if (SSL_has_pending(ssl) == 0) {
          RespondWithOwnRecords(peer);
        }
      }
      SSL_free(ssl);
      close(peer);
    });
  }
  ~TlsPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(context_);
  }
  uint16_t port() const { return port_; }

  // CPU time of the peer's thread so far.
  double cpu_seconds() {
    clockid_t clock;
    timespec now{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &now) != 0) {
      return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

 private:
  // Reads the raw stream and walks its record headers until the connection ends or a header
  // is not one of an application-data record.
  static void DropRecords(int fd) {
    std::vector<uint8_t> buffer(1 << 18);
    size_t skip = 0;  // bytes of the current record body still to come
    uint8_t header[5];
    size_t header_bytes = 0;
    for (;;) {
      const ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got <= 0) return;
      for (size_t at = 0; at < static_cast<size_t>(got);) {
        if (skip > 0) {
          const size_t step = std::min(skip, static_cast<size_t>(got) - at);
          skip -= step;
          at += step;
          continue;
        }
        header[header_bytes++] = buffer[at++];
        if (header_bytes < sizeof(header)) continue;
        header_bytes = 0;
        if (header[0] != 23 || header[1] != 3 || header[2] != 3) return;
        skip = (size_t{header[3]} << 8) | header[4];
      }
    }
  }

  // The keylog line of a traffic secret: "<label> <client random> <secret>".
  static void KeepSecret(const SSL*, const char* line) {
    const std::string text(line);
    const size_t first = text.find(' ');
    const size_t second = text.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    std::vector<uint8_t> secret;
    for (size_t i = second + 1; i + 1 < text.size(); i += 2) {
      secret.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    std::lock_guard lock(secrets_mutex());
    secrets()[text.substr(0, first)] = std::move(secret);
  }
  static std::mutex& secrets_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::string, std::vector<uint8_t>>& secrets() {
    static auto* secrets = new std::map<std::string, std::vector<uint8_t>>();
    return *secrets;
  }

  static void RespondWithOwnRecords(int fd) {
    std::vector<uint8_t> client_secret;
    std::vector<uint8_t> server_secret;
    {
      std::lock_guard lock(secrets_mutex());
      client_secret = secrets()["CLIENT_TRAFFIC_SECRET_0"];
      server_secret = secrets()["SERVER_TRAFFIC_SECRET_0"];
    }
    constexpr auto kSuite = TlsRecordCipher::Suite::kAes128GcmSha256;
    TlsRecordWriter writer(TlsRecordCipher::Make(kSuite, server_secret, true));
    TlsRecordReader reader(TlsRecordCipher::Make(kSuite, client_secret, false),
                           [&writer] { writer.RequestKeyUpdate(); });
    const std::vector<char> response(kTransferSize, 'r');
    const std::vector<asio::const_buffer> gather = {asio::buffer(response)};
    std::vector<uint8_t> sealed(256 << 10);  // 256 KiB of records per send
    uint8_t request[64];
    for (;;) {
      size_t got = 0;
      while (got < sizeof(request)) {
        std::error_code ec;
        got += reader.Read(std::span<uint8_t>(request + got, sizeof(request) - got), ec);
        if (ec) return;
        if (got == sizeof(request)) break;
        const std::span<uint8_t> space = reader.ReceiveSpace();
        const ssize_t n = read(fd, space.data(), space.size());
        if (n <= 0) return;
        reader.Received(static_cast<size_t>(n));
      }
      TlsBufferCursor cursor;
      while (BytesAfter(gather, cursor) > 0) {
        std::error_code ec;
        const TlsRecordWriter::Sealed chunk = writer.Seal(gather, &cursor, sealed, ec);
        if (ec) return;
        for (size_t at = 0; at < chunk.output;) {
          const ssize_t n = send(fd, sealed.data() + at, chunk.output - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<size_t>(n);
        }
      }
    }
  }

  static void Respond(SSL* ssl) {
    BIO* buffered = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(buffered, 256 << 10);
    BIO* socket = SSL_get_wbio(ssl);
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl, BIO_push(buffered, socket));
    const std::vector<char> response(kTransferSize, 'r');
    char request[64];
    for (;;) {
      size_t got = 0;
      while (got < sizeof(request)) {
        const int n = SSL_read(ssl, request + got, static_cast<int>(sizeof(request) - got));
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      if (SSL_write(ssl, response.data(), static_cast<int>(response.size())) <= 0 ||
          BIO_flush(SSL_get_wbio(ssl)) != 1) {
        return;
      }
    }
  }

  SSL_CTX* context_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The machine's handshake baseline and the TLS peers' credentials, made once.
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
  double s_time_handshakes_per_second = 0;

  Environment() {
    InitializeOpenSsl();
    testing::OpenSslServer handshake_server(server_arguments, true);
    ExecOutput timing = ExecAndGetOutput(
        {"/usr/bin/openssl", "s_time", "-connect",
         "127.0.0.1:" + std::to_string(handshake_server.port()), "-new", "-time", "3", "-cert",
         client.cert_path, "-key", client.key_path, "-CAfile", authority.cert_path()},
        std::chrono::seconds(60));
    std::smatch match;
    if (std::regex_search(timing.stdout_text, match,
                          std::regex(R"(([0-9]+) connections in ([0-9.]+) real seconds)"))) {
      s_time_handshakes_per_second = std::stod(match[1]) / std::stod(match[2]);
    }
  }
};

Environment& Env() {
  // The plain OpenSSL peers write to sockets whose peer may be gone.
  signal(SIGPIPE, SIG_IGN);
  static Environment* environment = new Environment();
  return *environment;
}

// Runs `transfer` (one MiB, an error code back) once per iteration; returns the bytes per
// second of the whole loop.
template <typename Transfer>
double MebibytePerIteration(benchmark::State& state, Transfer transfer) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (const std::error_code ec = transfer()) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferSize));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(state.iterations() * kTransferSize) / seconds;
}

// Writes one transfer per iteration.
double WriteTransfers(benchmark::State& state, AbstractSocketChannel& channel) {
  std::vector<char> block(kTransferSize, 'x');
  return MebibytePerIteration(state, [&] {
    std::error_code ec;
    channel.write({asio::buffer(block)}, ec);
    return ec;
  });
}

// Sends a 64-byte request and reads its 1 MiB response with one asynchronous read, as the
// clients read a frame, per iteration.
double ReadResponses(benchmark::State& state, AbstractSocketChannel& channel) {
  std::vector<char> response(kTransferSize);
  const std::string request(64, 'q');
  return MebibytePerIteration(state, [&] {
    std::error_code ec;
    channel.write({asio::buffer(request)}, ec);
    if (ec) return ec;
    std::promise<std::error_code> read;
    channel.async_read(asio::buffer(response), [&read](const std::error_code& e, std::size_t) {
      read.set_value(e);
    });
    return read.get_future().get();
  });
}

// A TLS 1.3 AES-128-GCM channel against its peer, with `openssl speed` measured right before
// and after the transfers (so interleaved with every repetition), for the ratio. The CPU per
// MiB of the process without the peer (the channel, its I/O thread and the driving loop) and
// of the peer show which side limits the rate.
template <typename Transfers>
void TlsChannelAgainstOpensslSpeed(benchmark::State& state, TlsPeer::Role role,
                                   Transfers transfers) {
  Environment& env = Env();
  TlsPeer peer(role, env.server.cert_path, env.server.key_path, env.authority.cert_path());
  auto service = std::make_shared<AsioService>(env.options, 1);
  auto channel = service->CreateChannel(true, "localhost");
  if (const std::error_code ec = ConnectAndWait(*channel, LoopbackEndpoint(peer.port()))) {
    state.SkipWithError(ec.message().c_str());
    return;
  }
  const double before = OpensslAesGcmRate();
  const double process_start = ProcessCpuSeconds();
  const double peer_start = peer.cpu_seconds();
  const double rate = transfers(state, *channel);
  const double peer_cpu = peer.cpu_seconds() - peer_start;
  const double process_cpu = ProcessCpuSeconds() - process_start;
  const double after = OpensslAesGcmRate();
  const double speed = (before + after) / 2;
  const double mebibytes = static_cast<double>(state.iterations());
  state.counters["openssl_speed_MBps"] = speed / 1e6;
  state.counters["ratio_to_openssl_speed"] = speed > 0 ? rate / speed : 0;
  state.counters["channel_cpu_us_per_MiB"] = (process_cpu - peer_cpu) / mebibytes * 1e6;
  state.counters["peer_cpu_us_per_MiB"] = peer_cpu / mebibytes * 1e6;
  channel->close();
}

void BM_TlsChannelAes128Gcm(benchmark::State& state) {
  TlsChannelAgainstOpensslSpeed(state, TlsPeer::Role::kSink, WriteTransfers);
}
BENCHMARK(BM_TlsChannelAes128Gcm)->UseRealTime()->MinTime(2);

void BM_TlsChannelAes128GcmResponses(benchmark::State& state) {
  TlsChannelAgainstOpensslSpeed(state, TlsPeer::Role::kResponder, ReadResponses);
}
BENCHMARK(BM_TlsChannelAes128GcmResponses)->UseRealTime()->MinTime(2);

void BM_TlsChannelAes128GcmResponsesFromOwnRecords(benchmark::State& state) {
  TlsChannelAgainstOpensslSpeed(state, TlsPeer::Role::kOwnRecordResponder, ReadResponses);
}
BENCHMARK(BM_TlsChannelAes128GcmResponsesFromOwnRecords)->UseRealTime()->MinTime(2);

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
