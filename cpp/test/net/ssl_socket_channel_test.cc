/*
 * Runs the client side of a TLS channel against OpenSSL peers on the loopback interface and checks
 * the handshake, the identity check, the data in both directions and the closing. A test normally
 * builds an AsioService from client options, creates a channel for a target name, connects it with
 * ConnectAndWait and then reads and writes through it. The other end is an OpenSslServer, a
 * scripted OpenSslPeer on a thread of its own, or a SilentServer; a TcpRelay in between shows what
 * the client really sent. The suite shares one set of certificates, and the connection gauges
 * outlive a channel, so tests compare them with values taken beforehand.
 */
#include "net/ssl_socket_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "metrics/gauge_metric.h"
#include "net/asio_service.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "testing/byte_pattern.h"
#include "testing/log_capture.h"
#include "testing/loopback_socket.h"
#include "testing/openssl_server_fixture.h"
#include "testing/tcp_relay.h"
#include "testing/test_certificate_authority.h"

namespace kelvane::rpc {
namespace ssl_socket_channel_test {

using testing::IssuedCertificate;
using testing::OpenSslServer;
using testing::TcpRelay;
using testing::TestCertificateAuthority;
using testing::TestKeyType;
using testing::ConnectAndWait;
using testing::LoopbackEndpoint;

std::string Print(const ChannelSecurityInformation& information) {
  std::ostringstream out;
  out << information;
  return out.str();
}

// The peers' certificates: one authority for the client and the good servers, another one
// that the client does not trust.
struct Pki {
  // Members are initialized in the order they are declared, so both authorities must stay above
  // the certificates they issue.
  TestCertificateAuthority authority{"Channel Test CA"};
  TestCertificateAuthority stranger{"Unknown CA"};
  IssuedCertificate rsa_server =
      authority.Issue("rsa_server", "localhost", "DNS:localhost,IP:127.0.0.1");
  // The ECDHE-ECDSA suites used for TLS 1.2 need a server certificate with an ECDSA key.
  IssuedCertificate ec_server = authority.Issue("ec_server", "localhost",
                                                "DNS:localhost,IP:127.0.0.1", TestKeyType::kEcdsa);
  // Issued by the authority the client trusts, so only the comparison with the target name can
  // refuse it.
  IssuedCertificate other_host = authority.Issue("other_host", "other.example",
                                                 "DNS:other.example");
  IssuedCertificate expired =
      authority.Issue("expired", "localhost", "DNS:localhost", TestKeyType::kRsa, -1);
  // Carries the right host name, so the unknown issuer is the only ground for refusing it.
  IssuedCertificate foreign = stranger.Issue("foreign", "localhost", "DNS:localhost");
  IssuedCertificate client = authority.Issue("client", "client", "");
};

class SslSocketChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }

  // An s_server that demands a client certificate of our authority.
  static std::unique_ptr<OpenSslServer> StartServer(const IssuedCertificate& server,
                                                    std::vector<std::string> arguments) {
    // With the capital letter, -Verify makes the handshake fail if the client sends no
    // certificate; the lower-case option would merely ask for one.
    std::vector<std::string> all = {"-cert", server.cert_path, "-key", server.key_path,
                                    "-CAfile", pki_->authority.cert_path(), "-Verify", "1"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<OpenSslServer>(all);
  }

  static std::shared_ptr<SSLOptions> ClientOptions(bool negotiate_mode) {
    return std::make_shared<SSLOptions>(true, "", "", "", "", "", "",
                                        pki_->authority.cert_pem(), pki_->client.cert_pem,
                                        pki_->client.key_pem, "", negotiate_mode);
  }

  static Pki* pki_;
};

Pki* SslSocketChannelTest::pki_ = nullptr;

// OpenSSL keeps the TLS 1.3 suites apart from the older cipher list, hence -ciphersuites here and
// -cipher for TLS 1.2 below.
const std::vector<std::string> kTls13Aes = {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"};
const std::vector<std::string> kTls12AesGcm = {"-tls1_2", "-cipher",
                                               "ECDHE-ECDSA-AES128-GCM-SHA256"};
// OpenSSL does not offer suites without encryption at higher security levels, so the server has to
// be lowered to level 0 as well.
const std::vector<std::string> kTls12Null = {"-tls1_2", "-cipher", "NULL-SHA256:@SECLEVEL=0"};

TEST_F(SslSocketChannelTest, EncryptedSessions) {
  // The second row uses an address as target, so it also covers a successful match against the IP
  // entry of the certificate.
  const struct {
    const char* name;
    const IssuedCertificate& server;
    std::vector<std::string> arguments;
    const char* target;
    const char* cipher;
    bool own_record_layer;
  } kCases[] = {
      {"TLS 1.3 AES-GCM", pki_->rsa_server, kTls13Aes, "localhost",
       "TLS_AES_128_GCM_SHA256 (TLSv1.3)", true},
      {"TLS 1.2 AES-GCM", pki_->ec_server, kTls12AesGcm, "127.0.0.1",
       "ECDHE-ECDSA-AES128-GCM-SHA256 (TLSv1.2)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server, c.arguments);
    // The channel connects to the relay, not to the server, so that the bytes it puts on the wire
    // can be examined.
    TcpRelay relay(server->port());
    auto service = std::make_shared<AsioService>(ClientOptions(true), 2);
    const int64_t encrypted = EncryptedConnectionsGauge().Get();
    const int64_t plaintext = PlaintextConnectionsGauge().Get();

    // The target demands encryption, so negotiate mode offers only encrypting suites.
    auto channel = service->CreateChannel(/*traffic_encryption=*/true, c.target);
    // Once this check has passed, the static_cast further down is valid.
    ASSERT_NE(dynamic_cast<SSLSocketChannel*>(channel.get()), nullptr);
    const std::error_code ec = ConnectAndWait(*channel, LoopbackEndpoint(relay.port()));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted + 1);
    EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
    // TLS 1.3 records go through the channel's own record layer, TLS 1.2 through OpenSSL's.
    EXPECT_EQ(static_cast<SSLSocketChannel*>(channel.get())->uses_own_record_layer(),
              c.own_record_layer);

    // The expected text is built from the server's own certificate, so the channel must report the
    // certificate it was actually shown.
    X509Ptr certificate = ReadX509FromConfiguration(c.server.cert_pem);
    EXPECT_EQ(Print(channel->security_information().value()),
              std::string("ChannelSecurityInformation{mode=Negotiate, transport_security="
                          "TransportSecurity{cipher=") +
                  c.cipher + ", peer_cert=\"" + DescribeCertificate(certificate.get()) +
                  "\"}, data_encryption=1}");

    const std::string secret = "the secret travels encrypted\n";
    std::error_code write_ec;
    EXPECT_EQ(channel->write({asio::buffer(secret)}, write_ec), secret.size());
    EXPECT_TRUE(server->WaitForOutput(secret));
    // Checked after the server has printed the text. Before that, the search could come up empty
    // simply because nothing had passed through the relay yet.
    EXPECT_EQ(relay.client_bytes().find("secret"), std::string::npos);

    server->Send("from server\n");
    // Exactly the 12 bytes of "from server\n", so the read completes without waiting for more.
    // There is no room for a terminating zero, which is why the string below is built with an
    // explicit length.
    char reply[12];
    std::promise<std::size_t> read;
    channel->async_read(asio::buffer(reply), [&read](const std::error_code& e, std::size_t n) {
      // An error is turned into a count of 0, which then fails the comparison with the buffer
      // size.
      read.set_value(e ? 0 : n);
    });
    ASSERT_EQ(read.get_future().get(), sizeof(reply));
    EXPECT_EQ(std::string(reply, sizeof(reply)), "from server\n");
    // The records are only read and written through the channel's own operations.
    server->Send("more\n");
    std::error_code now_ec;
    EXPECT_EQ(channel->read_some_now(asio::buffer(reply), now_ec), 0u);
    EXPECT_EQ(now_ec, asio::error::operation_not_supported);
    EXPECT_EQ(channel->write_some_now({asio::buffer(secret)}, now_ec), 0u);
    EXPECT_EQ(now_ec, asio::error::operation_not_supported);

    channel->close();
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
    // A second close must not lower the gauge again.
    channel->close();
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  }
}

// Data after the handshake goes over the bare TCP socket: negotiated suites without
// encryption, and authentication-only mode.
TEST_F(SslSocketChannelTest, UnencryptedSessionsWriteInClear) {
  // In the first row the negotiated suite itself has no encryption. In the second the handshake
  // uses an encrypting suite, yet the data that follows is still sent in clear.
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    bool negotiate_mode;
    const char* mode;
    const char* cipher;
  } kCases[] = {
      {"negotiated NULL-SHA256", kTls12Null, true, "Negotiate", "NULL-SHA256 (TLSv1.2)"},
      {"authentication only", kTls13Aes, false, "Authenticate",
       "TLS_AES_128_GCM_SHA256 (TLSv1.3)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(pki_->rsa_server, c.arguments);
    TcpRelay relay(server->port());
    auto service = std::make_shared<AsioService>(ClientOptions(c.negotiate_mode), 1);
    const int64_t encrypted = EncryptedConnectionsGauge().Get();
    const int64_t plaintext = PlaintextConnectionsGauge().Get();

    // Encryption is not demanded here, which is what lets negotiate mode settle on NULL-SHA256.
    auto channel = service->CreateChannel(false, "localhost");
    const std::error_code connect_ec = ConnectAndWait(*channel, LoopbackEndpoint(relay.port()));
    ASSERT_FALSE(connect_ec) << connect_ec.message();
    EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext + 1);
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
    const ChannelSecurityInformation information = channel->security_information().value();
    // Compares only the beginning, because the part after "SHA-256/" depends on the certificate
    // issued for this run.
    EXPECT_TRUE(Print(information).starts_with(std::string("ChannelSecurityInformation{mode=") +
                                               c.mode + ", transport_security=TransportSecurity{"
                                               "cipher=" + c.cipher + ", peer_cert=\"\"CN = localhost\":SHA-256/"))
        << Print(information);
    EXPECT_FALSE(information.data_encryption);

    const std::string text = "written in clear after the handshake";
    std::error_code ec;
    EXPECT_EQ(channel->write({asio::buffer(text)}, ec), text.size());
    // Finding the text unchanged in the relayed bytes shows that the client did not encrypt it.
    EXPECT_TRUE(relay.WaitForClientBytes(text));
    if (!c.negotiate_mode) {
      // The TLS 1.3 server sent its session tickets after the handshake, and refuses the
      // clear text with an alert before it closes: all of it is TLS records, none of it
      // reaches the reader as data.
      char byte = 0;
      std::error_code read_ec;
      EXPECT_EQ(channel->read(asio::buffer(&byte, 1), read_ec), 0u);
      EXPECT_EQ(read_ec, asio::error::eof) << read_ec.message();
    }
    channel->close();
    EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
  }
}

// The server must prove the identity of the target, not just any certificate of the CA.
TEST_F(SslSocketChannelTest, RefusedServers) {
  // Each certificate has one defect for its target, and reason is the text expected in the log for
  // it. A name and an address are matched differently, so the same certificate gives two different
  // reasons.
  const struct {
    const char* name;
    const IssuedCertificate& server;
    const char* target;
    const char* reason;
  } kCases[] = {
      {"certificate of another host", pki_->other_host, "localhost", "hostname mismatch"},
      {"certificate without the target address", pki_->other_host, "127.0.0.1",
       "IP address mismatch"},
      {"expired certificate", pki_->expired, "localhost", "certificate has expired"},
      {"certificate of an unknown CA", pki_->foreign, "localhost",
       "unable to get local issuer certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server, kTls13Aes);
    auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
    const int64_t encrypted = EncryptedConnectionsGauge().Get();
    const int64_t plaintext = PlaintextConnectionsGauge().Get();
    // Must exist before the connection attempt, or the refusal would be logged unseen.
    testing::LogCapture log;

    auto channel = service->CreateChannel(true, c.target);
    const std::error_code ec = ConnectAndWait(*channel, LoopbackEndpoint(server->port()));
    // The caller only learns that verification failed, through an error of the TLS category. The
    // precise reason appears in the log, exactly once.
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
    EXPECT_EQ(log.Count(std::string("TLS server '") + c.target + "' refused: " + c.reason), 1);
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
    EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
    channel->close();
    // The failed handshake never raised the gauge, so closing must not lower it either.
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  }
}

TEST_F(SslSocketChannelTest, ClosedChannelCannotConnectAgain) {
  auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
  auto channel = service->CreateChannel(true, "localhost");
  const int64_t encrypted = EncryptedConnectionsGauge().Get();
  channel->close();
  EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  // The statement runs in a child process, so the failed assertion ends the child and not the test
  // program. The port does not matter, because the closed channel is expected to stop before
  // connecting.
  EXPECT_DEATH(channel->async_connect(LoopbackEndpoint(1), [](const std::error_code&) {}),
               "Assertion has failed !connection_closed_: ");
}

// A server that accepts TCP (in its backlog) and never answers the handshake.
class SilentServer {
 public:
  SilentServer() {
    // Called in the constructor body, after the member initializers have run. In the initializer
    // of fd_ it would fill port_ too early, and the default of port_ would then overwrite the
    // number with 0.
    fd_ = testing::ListenOnLoopback(4, port_);
  }
  ~SilentServer() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(SslSocketChannelTest, CloseDuringTheHandshakeCountsNothing) {
  SilentServer server;
  auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
  auto channel = service->CreateChannel(true, "localhost");
  const int64_t encrypted = EncryptedConnectionsGauge().Get();
  const int64_t plaintext = PlaintextConnectionsGauge().Get();
  std::promise<std::error_code> done;
  channel->async_connect(LoopbackEndpoint(server.port()),
                         [&done](const std::error_code& ec) { done.set_value(ec); });
  // The server never answers, so the connect is still pending here, whether or not TCP is already
  // established. The close therefore has to be what completes it.
  channel->close();
  EXPECT_EQ(done.get_future().get(), asio::error::operation_aborted);
  EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
}

TEST_F(SslSocketChannelTest, TargetWithoutIdentityIsRefused) {
  auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
  auto channel = service->CreateChannel(true, "");
  // Expects invalid_argument, so the refusal comes from the empty target name and not from a
  // failed attempt to reach the port.
  EXPECT_EQ(ConnectAndWait(*channel, LoopbackEndpoint(1)), std::errc::invalid_argument);
}

// A TLS 1.3 (or 1.2) server with plain OpenSSL on a thread of its own, for one connection:
// after the handshake it runs `script` on the connection and keeps its outcome ("ok" or what
// went wrong).
class OpenSslPeer {
 public:
  // An aggregate that the test tables fill in this order: {TLS1_3_VERSION,
  // "TLS_AES_128_GCM_SHA256", 700, 1000} means fragments of at most 700 bytes, padded to multiples
  // of 1000. Reordering the fields would change the meaning of those rows.
  struct Settings {
    int version = TLS1_3_VERSION;
    const char* suites = "TLS_AES_128_GCM_SHA256";  // TLS 1.3 suites, or the TLS 1.2 list
    size_t max_fragment = 0;                        // 0: 16 KiB records
    size_t block_padding = 0;                       // 0: no padding
  };
  using Script = std::function<std::string(SSL* ssl, int fd)>;

  OpenSslPeer(const IssuedCertificate& certificate, const Settings& settings, Script script)
      : context_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_chain_file(context_, certificate.cert_path.c_str());
    SSL_CTX_use_PrivateKey_file(context_, certificate.key_path.c_str(), SSL_FILETYPE_PEM);
    // The same minimum and maximum pin the handshake to one version.
    SSL_CTX_set_min_proto_version(context_, settings.version);
    SSL_CTX_set_max_proto_version(context_, settings.version);
    // The suites string goes to a different call for each version, because OpenSSL configures TLS
    // 1.3 suites separately from the older cipher list.
    if (settings.version == TLS1_3_VERSION) {
      SSL_CTX_set_ciphersuites(context_, settings.suites);
    } else {
      SSL_CTX_set_cipher_list(context_, settings.suites);
    }
    // Listening starts before the thread does, so port() is valid once the constructor returns and
    // a client may connect before accept4 is reached.
    fd_ = testing::ListenOnLoopback(1, port_);
    // The settings are copied because the caller may have passed a temporary, as with {}. A script
    // that captures test variables by reference needs them declared before the peer, so that they
    // outlive the join in the destructor.
    thread_ = std::thread([this, settings, script = std::move(script)] {
      std::string outcome = "no connection";
      const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, peer);
        if (settings.max_fragment > 0) SSL_set_max_send_fragment(ssl, settings.max_fragment);
        if (settings.block_padding > 0) SSL_set_block_padding(ssl, settings.block_padding);
        outcome = SSL_accept(ssl) == 1 ? script(ssl, peer) : "handshake failed";
        SSL_free(ssl);
        close(peer);
      }
      // Set after the connection has been freed and closed, so whoever gets the outcome knows that
      // the peer sends nothing more.
      outcome_.set_value(outcome);
    });
  }
  // Shutting down the listening socket wakes an accept4 that is still waiting, and the thread then
  // reports "no connection". The join has to come before the close and the SSL_CTX_free, because
  // the thread uses both. An accepted connection is not touched, so a script waiting for data ends
  // only when the client sends it or goes away.
  ~OpenSslPeer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(context_);
  }
  uint16_t port() const { return port_; }
  // Waits for the script's outcome.
  std::string outcome() { return future_.get(); }

 private:
  SSL_CTX* context_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::promise<std::string> outcome_;
  // Must stay below outcome_, whose promise has to exist when this initializer runs.
  std::future<std::string> future_ = outcome_.get_future();
  std::thread thread_;
};

// One SSL_read_ex returns data from at most one record, so an upload of 3 MiB takes at least 192
// calls with 16 KiB records. Asking only for what is still missing leaves any later bytes for the
// next call.
std::string PeerReads(SSL* ssl, const std::string& expected) {
  std::string got(expected.size(), '\0');
  size_t at = 0;
  while (at < got.size()) {
    size_t n = 0;
    if (SSL_read_ex(ssl, got.data() + at, got.size() - at, &n) != 1) {
      return "peer read failed after " + std::to_string(at) + " bytes";
    }
    at += n;
  }
  return got == expected ? "ok" : "peer read other bytes";
}

// On a blocking socket and without partial writes enabled, one call splits the bytes into records
// and returns when all of them are written, so no loop is needed.
std::string PeerWrites(SSL* ssl, std::string_view bytes) {
  size_t n = 0;
  return SSL_write_ex(ssl, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size()
             ? "ok"
             : "peer write failed";
}

// How the client reads: as the socket client reads frames (a marker, then the rest), as the
// transport reads chunks, or blocking.
enum class ReadShape { kFrames, kChunks, kBlocking };

// Turns an asynchronous read into a waiting call: start receives the callback, and the future
// blocks until it has run. This also keeps everything the lambdas capture by reference alive until
// then. The count is passed on with an error too, as a failed read may have moved bytes first.
std::error_code WaitForRead(const std::function<void(TransferCallback)>& start, size_t* bytes) {
  std::promise<std::pair<std::error_code, size_t>> done;
  start([&done](const std::error_code& ec, std::size_t n) { done.set_value({ec, n}); });
  const auto [ec, n] = done.get_future().get();
  *bytes = n;
  return ec;
}

// Reads `size` bytes in `shape`; the bytes and the first error.
std::pair<std::string, std::error_code> ReadAll(AbstractSocketChannel& channel, size_t size,
                                                ReadShape shape) {
  std::string got(size, '\0');
  size_t at = 0;
  std::error_code ec;
  while (at < size && !ec) {
    size_t n = 0;
    char* data = got.data() + at;
    switch (shape) {
      case ReadShape::kFrames: {
        // A download of 3 MiB is read as 31 frames of 100000 bytes and a last one of 45728. Each
        // is split into 12 bytes and the rest, for example 12 and 99988.
        const size_t frame = std::min<size_t>(size - at, 100000);
        MutableBufferSequence parts = {asio::buffer(data, std::min<size_t>(frame, 12))};
        // A frame of 12 bytes or fewer fits the first buffer. For a shorter one, frame - 12 would
        // wrap around to a huge size.
        if (frame > 12) parts.push_back(asio::buffer(data + 12, frame - 12));
        ec = WaitForRead([&](TransferCallback done) { channel.async_read(parts, done); }, &n);
        break;
      }
      case ReadShape::kChunks:
        // With at most 4000 bytes per call, a full 16 KiB record has to be handed out over several
        // reads.
        ec = WaitForRead(
            [&](TransferCallback done) {
              channel.async_read_some(asio::buffer(data, std::min<size_t>(size - at, 4000)),
                                      done);
            },
            &n);
        break;
      case ReadShape::kBlocking:
        // May return less than was asked for; the loop then continues behind the bytes already
        // received.
        n = channel.read_some(asio::buffer(data, size - at), ec);
        break;
    }
    // Counted before the loop looks at the error, so bytes that arrive together with an error are
    // kept.
    at += n;
  }
  got.resize(at);
  return {got, ec};
}

std::error_code WriteAll(AbstractSocketChannel& channel, const std::string& bytes, bool blocking) {
  // A gather of unequal pieces, as a frame is written.
  ConstBufferSequence parts;
  // The step first moves past the current piece and then enlarges it. For 300000 bytes the pieces
  // are 12, 89, 628, 4401, 30812, 215689 and the remaining 48369; the minimum cuts the last one to
  // size. A single byte gives one piece of 1.
  for (size_t at = 0, piece = 12; at < bytes.size(); at += piece, piece = piece * 7 + 5) {
    parts.push_back(asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)));
  }
  std::error_code ec;
  if (blocking) {
    EXPECT_EQ(channel.write(parts, ec), bytes.size());
    return ec;
  }
  std::promise<std::pair<std::error_code, size_t>> done;
  channel.async_write(parts, [&done](const std::error_code& e, std::size_t n) {
    done.set_value({e, n});
  });
  const auto [write_ec, n] = done.get_future().get();
  // The write has to report the full size, so a partial write fails here even if it came without
  // an error.
  EXPECT_EQ(n, bytes.size());
  return write_ec;
}

// Encrypted data in both directions with OpenSSL on the other side, a read in flight while
// the client writes: every TLS 1.3 suite, small and padded records, a key update the server
// asks the client to follow (the client's later records must come under its next key), and
// the server's close_notify at the end.
TEST_F(SslSocketChannelTest, EncryptedDataBothWaysWithOpenSsl) {
  using Settings = OpenSslPeer::Settings;
  // The own record layer is expected for every TLS 1.3 row and not for TLS 1.2. Fields a row
  // leaves out keep the defaults of Settings.
  const struct {
    const char* name;
    Settings settings;
    bool own_record_layer;
  } kCases[] = {
      {"AES-128-GCM", {}, true},
      {"AES-256-GCM", {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384"}, true},
      {"ChaCha20-Poly1305", {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256"}, true},
      {"small padded records", {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", 700, 1000}, true},
      {"TLS 1.2 through OpenSSL's records", {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
       false},
  };
  // Each transfer has a pattern letter of its own, so bytes delivered to the wrong side or in the
  // wrong phase do not compare equal.
  const std::string upload = testing::Pattern('b', 3 << 20);
  const std::string download = testing::Pattern('c', 3 << 20);
  const std::string after_update = testing::Pattern('d', 300000);
  for (const auto& c : kCases) {
    for (const ReadShape shape : {ReadShape::kFrames, ReadShape::kChunks, ReadShape::kBlocking}) {
      SCOPED_TRACE(std::string(c.name) + ", read shape " +
                   std::to_string(static_cast<int>(shape)));
      const bool tls13 = c.settings.version == TLS1_3_VERSION;
      const IssuedCertificate& certificate = tls13 ? pki_->rsa_server : pki_->ec_server;
      OpenSslPeer peer(certificate, c.settings, [&](SSL* ssl, int) {
        // The peer sends nothing until it has read the whole upload, so the client's read stays
        // pending while the client writes.
        std::string outcome = PeerReads(ssl, upload);
        if (outcome != "ok") return outcome;
        outcome = PeerWrites(ssl, std::string_view(download).substr(0, download.size() / 2));
        if (outcome != "ok") return outcome;
        // Key updates exist only in TLS 1.3. The request goes out with the next write, ahead of
        // the second half of the download, so the client meets it in the middle of its read.
        if (tls13 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) {
          return std::string("no key update");
        }
        outcome = PeerWrites(ssl, std::string_view(download).substr(download.size() / 2));
        if (outcome != "ok") return outcome;
        // Read under the client's next key.
        outcome = PeerReads(ssl, after_update);
        if (outcome != "ok") return outcome;
        // Sends the close_notify, which lets the client tell a proper end from a broken
        // connection.
        SSL_shutdown(ssl);
        return std::string("ok");
      });
      auto service = std::make_shared<AsioService>(ClientOptions(true), 2);
      auto channel = service->CreateChannel(true, "localhost");
      ASSERT_FALSE(ConnectAndWait(*channel, LoopbackEndpoint(peer.port())));
      EXPECT_EQ(static_cast<SSLSocketChannel*>(channel.get())->uses_own_record_layer(),
                c.own_record_layer);
      const bool blocking = shape == ReadShape::kBlocking;
      // The read is in flight (on another thread) while the upload is written.
      auto reading = std::async(std::launch::async, [&channel, &download, shape] {
        return ReadAll(*channel, download.size(), shape);
      });
      EXPECT_FALSE(WriteAll(*channel, upload, blocking));
      auto [got, read_ec] = reading.get();
      EXPECT_FALSE(read_ec) << read_ec.message();
      EXPECT_TRUE(got == download) << got.size();
      // The whole download has been read by now, including the key update in its middle, so these
      // records must already use the client's next key. Negating the flag makes every read shape
      // exercise both the blocking and the asynchronous write.
      EXPECT_FALSE(WriteAll(*channel, after_update, !blocking));
      // Nothing after the close_notify.
      std::tie(got, read_ec) = ReadAll(*channel, 1, shape);
      EXPECT_EQ(read_ec, asio::error::eof) << read_ec.message();
      EXPECT_EQ(peer.outcome(), "ok");
      channel->close();
    }
  }
}

// A read of exactly the bytes the peer sends ends when the last of them arrive, however few
// they are and whatever records came before, while the read waits for them on the socket.
// The peer keeps the connection open after them, so only their bytes can end the read.
TEST_F(SslSocketChannelTest, AnExactReadEndsWhenItsLastBytesArrive) {
  using Settings = OpenSslPeer::Settings;
  // A tail of (1 << 14) + 1 is 16385 bytes, one full 16 KiB record and a single byte in a second
  // one.
  const struct {
    const char* name;
    size_t head;  // sent at once
    size_t tail;  // sent once the client asks for it, while its read waits
    Settings settings;
    bool key_update;  // before the tail
  } kCases[] = {
      {"one byte after a large head", 1 << 20, 1, {}, false},
      {"a record and a byte", 300000, (1 << 14) + 1, {}, false},
      {"small padded records", 100000, 5, {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", 700, 1000},
       false},
      {"a key update before the tail", 500000, 3, {}, true},
  };
  for (const auto& c : kCases) {
    for (const bool blocking : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? ", blocking" : ", asynchronous"));
      const std::string sent = testing::Pattern('f', c.head + c.tail);
      // The script and the client take turns: the peer sends the head, waits for "t", sends the
      // tail and waits for "b". The first wait holds the tail back until the client asks for it,
      // and the second keeps the end of the connection from finishing the read.
      OpenSslPeer peer(pki_->rsa_server, c.settings, [&](SSL* ssl, int) {
        std::string outcome = PeerWrites(ssl, std::string_view(sent).substr(0, c.head));
        if (outcome == "ok") outcome = PeerReads(ssl, "t");
        if (outcome == "ok" && c.key_update &&
            SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) {
          outcome = "no key update";
        }
        if (outcome == "ok") outcome = PeerWrites(ssl, std::string_view(sent).substr(c.head));
        // The connection stays open until the client has read everything.
        if (outcome == "ok") outcome = PeerReads(ssl, "b");
        return outcome;
      });
      auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
      auto channel = service->CreateChannel(true, "localhost");
      ASSERT_FALSE(ConnectAndWait(*channel, LoopbackEndpoint(peer.port())));
      ASSERT_TRUE(static_cast<SSLSocketChannel*>(channel.get())->uses_own_record_layer());
      std::string got(sent.size(), '\0');
      // A frame's marker and the rest, as the socket client reads a response.
      const MutableBufferSequence parts = {asio::buffer(got.data(), 12),
                                           asio::buffer(got.data() + 12, got.size() - 12)};
      std::promise<std::pair<std::error_code, size_t>> done;
      std::thread reader;
      if (blocking) {
        reader = std::thread([&] {
          std::error_code ec;
          const size_t n = channel->read(parts, ec);
          done.set_value({ec, n});
        });
      } else {
        channel->async_read(parts, [&done](const std::error_code& ec, std::size_t n) {
          done.set_value({ec, n});
        });
      }
      // Written while the read is pending, so the channel has to carry a write and a read at the
      // same time.
      EXPECT_FALSE(WriteAll(*channel, "t", true));
      auto finished = done.get_future();
      // Only against a hang: the read ends as soon as the tail is there.
      if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the read did not end";
        // Closing ends the pending read, so the wait below can return. The callback refers to
        // local variables, which must not go away before it has run.
        channel->close();
        finished.wait();
        // Needed before leaving the iteration, because destroying a thread that is still joinable
        // terminates the program.
        if (reader.joinable()) reader.join();
        continue;
      }
      const auto [ec, n] = finished.get();
      if (reader.joinable()) reader.join();
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, sent.size());
      EXPECT_TRUE(got == sent);
      // Sent only after the read has finished and been checked; it releases the peer, which then
      // reports its outcome.
      EXPECT_FALSE(WriteAll(*channel, "b", true));
      EXPECT_EQ(peer.outcome(), "ok");
      channel->close();
    }
  }
}

// The end of the TCP stream without a close_notify is a truncation, as TLS streams report it.
TEST_F(SslSocketChannelTest, ConnectionEndingWithoutCloseNotifyIsTruncated) {
  // TLS 1.3 and TLS 1.2 records take different paths through the channel, and both must report the
  // missing close_notify with the same error.
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    OpenSslPeer::Settings settings;
    settings.version = version;
    // The default suite name is valid only for TLS 1.3. The ECDSA suite chosen here in turn
    // requires the ec_server certificate below.
    if (version == TLS1_2_VERSION) settings.suites = "ECDHE-ECDSA-AES128-GCM-SHA256";
    const IssuedCertificate& certificate =
        version == TLS1_3_VERSION ? pki_->rsa_server : pki_->ec_server;
    // Shuts down the socket itself rather than the TLS session, so no close_notify is sent.
    OpenSslPeer peer(certificate, settings, [](SSL* ssl, int fd) {
      const std::string outcome = PeerWrites(ssl, "partial");
      ::shutdown(fd, SHUT_RDWR);
      return outcome;
    });
    auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
    auto channel = service->CreateChannel(true, "localhost");
    ASSERT_FALSE(ConnectAndWait(*channel, LoopbackEndpoint(peer.port())));
    // Waiting for the outcome first ensures that the data and the end of the stream have both been
    // sent before the client starts to read.
    EXPECT_EQ(peer.outcome(), "ok");
    // Asks for 100 bytes although only 7 come. The end of the stream falls within the first
    // 12-byte buffer, and the bytes received must still be returned along with the error.
    const auto [got, ec] = ReadAll(*channel, 100, ReadShape::kFrames);
    EXPECT_EQ(got, "partial");
    EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
    channel->close();
  }
}

// Closing the channel ends an encrypted read in flight once, with operation_aborted and the
// bytes moved before, whether its first records were already on the socket when it started
// (taken at once) or it waits for more.
TEST_F(SslSocketChannelTest, CloseEndsAnEncryptedReadInFlight) {
  const std::string sent = testing::Pattern('e', 100000);
  for (const bool gather : {false, true}) {
    SCOPED_TRACE(gather ? "a marker and the rest" : "one buffer");
    std::promise<void> written;
    OpenSslPeer peer(pki_->rsa_server, {}, [&](SSL* ssl, int) {
      const std::string outcome = PeerWrites(ssl, sent);
      // Signals after the write has returned, so the client can start its read when records are
      // already on their way.
      written.set_value();
      // Until the client goes away.
      char byte = 0;
      size_t n = 0;
      // The result is ignored, because this read only keeps the connection open until the client
      // closes it.
      SSL_read_ex(ssl, &byte, 1, &n);
      return outcome;
    });
    auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
    auto channel = service->CreateChannel(true, "localhost");
    ASSERT_FALSE(ConnectAndWait(*channel, LoopbackEndpoint(peer.port())));
    ASSERT_TRUE(static_cast<SSLSocketChannel*>(channel.get())->uses_own_record_layer());
    // No read has been started yet, so a much larger pattern could fill the socket buffers and
    // keep the peer's write from returning.
    written.get_future().wait();
    // Twice as large as what the peer sends, so the read cannot complete on its own and only the
    // close can end it.
    std::string got(2 * sent.size(), '\0');
    MutableBufferSequence parts = {asio::buffer(got)};
    if (gather) {
      parts = {asio::buffer(got.data(), 12), asio::buffer(got.data() + 12, got.size() - 12)};
    }
    std::promise<std::pair<std::error_code, size_t>> done;
    // A promise accepts one value and set_value throws on a second, so it also guards the rule
    // that the read ends once.
    channel->async_read(parts, [&done](const std::error_code& ec, std::size_t n) {
      done.set_value({ec, n});
    });
    channel->close();
    const auto [ec, n] = done.get_future().get();
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
    // How much was read before the close depends on timing, so any count from 0 to 100000 is
    // accepted. The bytes that were counted must be the beginning of the pattern, and the bound
    // has to hold before they are compared.
    ASSERT_LE(n, sent.size());
    EXPECT_TRUE(got.compare(0, n, sent, 0, n) == 0);
    EXPECT_EQ(peer.outcome(), "ok");
  }
}

}  // namespace ssl_socket_channel_test
}  // namespace kelvane::rpc
