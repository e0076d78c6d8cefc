#include "net/ssl_socket_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <asio/ssl/error.hpp>
#include <gtest/gtest.h>

#include "metrics/gauge_metric.h"
#include "net/asio_service.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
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
  TestCertificateAuthority authority{"Channel Test CA"};
  TestCertificateAuthority stranger{"Unknown CA"};
  IssuedCertificate rsa_server =
      authority.Issue("rsa_server", "localhost", "DNS:localhost,IP:127.0.0.1");
  IssuedCertificate ec_server = authority.Issue("ec_server", "localhost",
                                                "DNS:localhost,IP:127.0.0.1", TestKeyType::kEcdsa);
  IssuedCertificate other_host = authority.Issue("other_host", "other.example",
                                                 "DNS:other.example");
  IssuedCertificate expired =
      authority.Issue("expired", "localhost", "DNS:localhost", TestKeyType::kRsa, -1);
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

const std::vector<std::string> kTls13Aes = {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"};
const std::vector<std::string> kTls12AesGcm = {"-tls1_2", "-cipher",
                                               "ECDHE-ECDSA-AES128-GCM-SHA256"};
const std::vector<std::string> kTls12Null = {"-tls1_2", "-cipher", "NULL-SHA256:@SECLEVEL=0"};

TEST_F(SslSocketChannelTest, EncryptedSessions) {
  const struct {
    const char* name;
    const IssuedCertificate& server;
    std::vector<std::string> arguments;
    const char* target;
    const char* cipher;
  } kCases[] = {
      {"TLS 1.3 AES-GCM", pki_->rsa_server, kTls13Aes, "localhost",
       "TLS_AES_128_GCM_SHA256 (TLSv1.3)"},
      {"TLS 1.2 AES-GCM", pki_->ec_server, kTls12AesGcm, "127.0.0.1",
       "ECDHE-ECDSA-AES128-GCM-SHA256 (TLSv1.2)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.server, c.arguments);
    TcpRelay relay(server->port());
    auto service = std::make_shared<AsioService>(ClientOptions(true), 2);
    const int64_t encrypted = EncryptedConnectionsGauge().Get();
    const int64_t plaintext = PlaintextConnectionsGauge().Get();

    // The target demands encryption, so negotiate mode offers only encrypting suites.
    auto channel = service->CreateChannel(/*traffic_encryption=*/true, c.target);
    ASSERT_NE(dynamic_cast<SSLSocketChannel*>(channel.get()), nullptr);
    const std::error_code ec = ConnectAndWait(*channel, LoopbackEndpoint(relay.port()));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted + 1);
    EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);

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
    EXPECT_EQ(relay.client_bytes().find("secret"), std::string::npos);

    server->Send("from server\n");
    char reply[12];
    std::promise<std::size_t> read;
    channel->async_read(asio::buffer(reply), [&read](const std::error_code& e, std::size_t n) {
      read.set_value(e ? 0 : n);
    });
    ASSERT_EQ(read.get_future().get(), sizeof(reply));
    EXPECT_EQ(std::string(reply, sizeof(reply)), "from server\n");

    channel->close();
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
    channel->close();
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  }
}

// Data after the handshake goes over the bare TCP socket: negotiated suites without
// encryption, and authentication-only mode.
TEST_F(SslSocketChannelTest, UnencryptedSessionsWriteInClear) {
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

    auto channel = service->CreateChannel(false, "localhost");
    const std::error_code connect_ec = ConnectAndWait(*channel, LoopbackEndpoint(relay.port()));
    ASSERT_FALSE(connect_ec) << connect_ec.message();
    EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext + 1);
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
    const ChannelSecurityInformation information = channel->security_information().value();
    EXPECT_TRUE(Print(information).starts_with(std::string("ChannelSecurityInformation{mode=") +
                                               c.mode + ", transport_security=TransportSecurity{"
                                               "cipher=" + c.cipher + ", peer_cert=\"\"CN = localhost\":SHA-256/"))
        << Print(information);
    EXPECT_FALSE(information.data_encryption);

    const std::string text = "written in clear after the handshake";
    std::error_code ec;
    EXPECT_EQ(channel->write({asio::buffer(text)}, ec), text.size());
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
    testing::LogCapture log;

    auto channel = service->CreateChannel(true, c.target);
    const std::error_code ec = ConnectAndWait(*channel, LoopbackEndpoint(server->port()));
    EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
    EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
    EXPECT_EQ(log.Count(std::string("TLS server '") + c.target + "' refused: " + c.reason), 1);
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
    EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
    channel->close();
    EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  }
}

TEST_F(SslSocketChannelTest, ClosedChannelCannotConnectAgain) {
  auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
  auto channel = service->CreateChannel(true, "localhost");
  const int64_t encrypted = EncryptedConnectionsGauge().Get();
  channel->close();
  EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  EXPECT_DEATH(channel->async_connect(LoopbackEndpoint(1), [](const std::error_code&) {}),
               "Assertion has failed !connection_closed_: ");
}

// A server that accepts TCP (in its backlog) and never answers the handshake.
class SilentServer {
 public:
  SilentServer() {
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
  channel->close();
  EXPECT_EQ(done.get_future().get(), asio::error::operation_aborted);
  EXPECT_EQ(EncryptedConnectionsGauge().Get(), encrypted);
  EXPECT_EQ(PlaintextConnectionsGauge().Get(), plaintext);
}

TEST_F(SslSocketChannelTest, TargetWithoutIdentityIsRefused) {
  auto service = std::make_shared<AsioService>(ClientOptions(true), 1);
  auto channel = service->CreateChannel(true, "");
  EXPECT_EQ(ConnectAndWait(*channel, LoopbackEndpoint(1)), std::errc::invalid_argument);
}

}  // namespace ssl_socket_channel_test
}  // namespace kelvane::rpc
