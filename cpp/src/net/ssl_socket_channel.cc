#include "net/ssl_socket_channel.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "metrics/gauge_metric.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "net/tcp_keep_alive.h"
#include "util/logging.h"

namespace kelvane::rpc {

SSLSocketChannel::SSLSocketChannel(asio::io_context& io_context,
                                   std::shared_ptr<SSLOptions> ssl_options,
                                   bool traffic_encryption, std::string target_host)
    : context_(ssl_options->CreateContext(traffic_encryption)),
      stream_(io_context, *context_),
      strand_(asio::make_strand(io_context)),
      ssl_options_(std::move(ssl_options)),
      target_host_(std::move(target_host)) {}

SSLSocketChannel::~SSLSocketChannel() = default;

bool SSLSocketChannel::SetExpectedPeer() {
  if (target_host_.empty()) return false;
  SSL* ssl = stream_.native_handle();
  std::error_code not_an_address;
  asio::ip::make_address(target_host_, not_an_address);
  if (!not_an_address) {
    // An address target: the certificate must carry it as an IP subject alternative name.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_host_.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, target_host_.c_str()) == 1 &&
         SSL_set1_host(ssl, target_host_.c_str()) == 1;
}

void SSLSocketChannel::async_connect(const asio::ip::tcp::endpoint& endpoint,
                                     const ConnectCallback& callback) {
  KCHECK(!connection_closed_);
  if (!SetExpectedPeer()) {
    ERR_clear_error();
    KLOG_ERROR << "Cannot check the identity of TLS server '" << target_host_
               << "': not a usable host name or address";
    asio::post(stream_.get_executor(),
               [callback] { callback(std::make_error_code(std::errc::invalid_argument)); });
    return;
  }
  internal::OpenForConnect(tcp_socket(), endpoint);
  tcp_socket().async_connect(endpoint, [this, callback](const std::error_code& ec) {
    HandleConnect(ec, callback);
  });
}

void SSLSocketChannel::HandleConnect(const std::error_code& ec,
                                     const ConnectCallback& callback) {
  // Whatever the socket reports once its owner closed it is the consequence of that close.
  if (connection_closed_) {
    callback(asio::error::operation_aborted);
    return;
  }
  if (ec) {
    callback(ec);
    return;
  }
  ConfigureTcpKeepAlive(tcp_socket());
  stream_.async_handshake(asio::ssl::stream_base::client,
                          [this, callback](const std::error_code& handshake_ec) {
                            HandleHandshake(handshake_ec, callback);
                          });
}

void SSLSocketChannel::HandleHandshake(const std::error_code& ec,
                                       const ConnectCallback& callback) {
  if (ec && connection_closed_) {
    callback(asio::error::operation_aborted);
    return;
  }
  if (ec) {
    const long verify_result = SSL_get_verify_result(stream_.native_handle());
    if (verify_result != X509_V_OK) {
      KLOG_ERROR << "TLS server '" << target_host_ << "' refused: "
                 << X509_verify_cert_error_string(verify_result) << " ("
                 << DescribeTlsError(ec) << ")";
    }
    callback(ec);
    return;
  }
  if (connection_closed_) {
    callback(asio::error::operation_aborted);
    return;
  }
  if (ssl_options_->negotiate_mode()) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(stream_.native_handle());
    encrypted_ = cipher != nullptr && CipherProvidesEncryption(cipher);
  }
  // A TLS 1.3 server sends its tickets after the handshake, in TLS, even when the
  // connection goes on in plain text: they lead the stream and are skipped. TLS 1.2 sends
  // its ticket inside the handshake.
  skip_tls_records_ = !encrypted_ && SSL_version(stream_.native_handle()) == TLS1_3_VERSION;
  (encrypted_ ? EncryptedConnectionsGauge() : PlaintextConnectionsGauge()).IncrementBy(1);
  connection_counted_ = true;
  if (UncountIfClosed()) {
    callback(asio::error::operation_aborted);
    return;
  }
  callback(std::error_code());
}

bool SSLSocketChannel::UncountIfClosed() {
  if (!connection_closed_) return false;
  if (connection_counted_.exchange(false)) {
    (encrypted_ ? EncryptedConnectionsGauge() : PlaintextConnectionsGauge()).DecrementBy(1);
  }
  return true;
}

namespace {
// A TLS record: content type, legacy version 3.3, 16-bit length, at most 2^14 + 256 bytes.
constexpr size_t kTlsRecordHeaderSize = 5;
constexpr int kMaxTlsRecordBody = (1 << 14) + 256;
}  // namespace

int SSLSocketChannel::TlsRecordBodyLength(const uint8_t* header) {
  // change_cipher_spec, alert, handshake and application_data.
  if (header[0] < 20 || header[0] > 23 || header[1] != 3 || header[2] != 3) return -1;
  const int length = (header[3] << 8) | header[4];
  return length <= kMaxTlsRecordBody ? length : -1;
}

void SSLSocketChannel::AsyncSkipTlsRecords(std::function<void(const std::error_code&)> done) {
  if (!skip_tls_records_) {
    done(std::error_code());
    return;
  }
  auto first = std::make_shared<uint8_t>(0);
  tcp_socket().async_receive(
      asio::buffer(first.get(), 1), asio::socket_base::message_peek,
      [this, first, done = std::move(done)](const std::error_code& ec, std::size_t) mutable {
        if (ec) return done(ec);
        if (*first == 0) {
          skip_tls_records_ = false;
          return done(std::error_code());
        }
        // Not a frame: the whole record header may be taken off the stream.
        auto record = std::make_shared<std::vector<uint8_t>>(kTlsRecordHeaderSize);
        asio::async_read(tcp_socket(), asio::buffer(*record),
                         [this, record, done = std::move(done)](const std::error_code& header_ec,
                                                                std::size_t) mutable {
                           if (header_ec) return done(header_ec);
                           const int length = TlsRecordBodyLength(record->data());
                           if (length < 0)
                             return done(std::make_error_code(std::errc::protocol_error));
                           record->resize(static_cast<size_t>(length));
                           asio::async_read(
                               tcp_socket(), asio::buffer(*record),
                               [this, record, done = std::move(done)](
                                   const std::error_code& body_ec, std::size_t) mutable {
                                 if (body_ec) return done(body_ec);
                                 AsyncSkipTlsRecords(std::move(done));
                               });
                         });
      });
}

bool SSLSocketChannel::SkipTlsRecords(std::error_code& ec) {
  while (skip_tls_records_) {
    uint8_t header[kTlsRecordHeaderSize];
    tcp_socket().receive(asio::buffer(header, 1), asio::socket_base::message_peek, ec);
    if (ec) return false;
    if (header[0] == 0) {
      skip_tls_records_ = false;
      break;
    }
    asio::read(tcp_socket(), asio::buffer(header), ec);
    if (ec) return false;
    const int length = TlsRecordBodyLength(header);
    if (length < 0) {
      ec = std::make_error_code(std::errc::protocol_error);
      return false;
    }
    std::vector<uint8_t> body(static_cast<size_t>(length));
    asio::read(tcp_socket(), asio::buffer(body), ec);
    if (ec) return false;
  }
  ec = std::error_code();
  return true;
}

void SSLSocketChannel::async_read(const MutableBufferSequence& buffers,
                                  const TransferCallback& callback) {
  if (encrypted_) {
    asio::dispatch(strand_, [this, buffers, callback] {
      asio::async_read(stream_, buffers, asio::bind_executor(strand_, callback));
    });
  } else {
    AsyncSkipTlsRecords([this, buffers, callback](const std::error_code& ec) {
      if (ec) return callback(ec, 0);
      asio::async_read(tcp_socket(), buffers, callback);
    });
  }
}

void SSLSocketChannel::async_read(const asio::mutable_buffer& buffer,
                                  const TransferCallback& callback) {
  if (encrypted_) {
    asio::dispatch(strand_, [this, buffer, callback] {
      asio::async_read(stream_, asio::mutable_buffers_1(buffer),
                       asio::bind_executor(strand_, callback));
    });
  } else {
    AsyncSkipTlsRecords([this, buffer, callback](const std::error_code& ec) {
      if (ec) return callback(ec, 0);
      asio::async_read(tcp_socket(), asio::mutable_buffers_1(buffer), callback);
    });
  }
}

std::size_t SSLSocketChannel::read(const MutableBufferSequence& buffers, std::error_code& ec) {
  if (encrypted_) return asio::read(stream_, buffers, ec);
  return SkipTlsRecords(ec) ? asio::read(tcp_socket(), buffers, ec) : 0;
}

std::size_t SSLSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& ec) {
  if (encrypted_) return asio::read(stream_, asio::mutable_buffers_1(buffer), ec);
  return SkipTlsRecords(ec) ? asio::read(tcp_socket(), asio::mutable_buffers_1(buffer), ec) : 0;
}

std::size_t SSLSocketChannel::read_some(const MutableBufferSequence& buffers,
                                        std::error_code& ec) {
  if (encrypted_) return stream_.read_some(buffers, ec);
  return SkipTlsRecords(ec) ? tcp_socket().read_some(buffers, ec) : 0;
}

std::size_t SSLSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& ec) {
  if (encrypted_) return stream_.read_some(asio::mutable_buffers_1(buffer), ec);
  return SkipTlsRecords(ec) ? tcp_socket().read_some(asio::mutable_buffers_1(buffer), ec) : 0;
}

void SSLSocketChannel::async_read_some(const MutableBufferSequence& buffers,
                                       const TransferCallback& callback) {
  if (encrypted_) {
    asio::dispatch(strand_, [this, buffers, callback] {
      stream_.async_read_some(buffers, asio::bind_executor(strand_, callback));
    });
  } else {
    AsyncSkipTlsRecords([this, buffers, callback](const std::error_code& ec) {
      if (ec) return callback(ec, 0);
      tcp_socket().async_read_some(buffers, callback);
    });
  }
}

void SSLSocketChannel::async_read_some(const asio::mutable_buffer& buffer,
                                       const TransferCallback& callback) {
  if (encrypted_) {
    asio::dispatch(strand_, [this, buffer, callback] {
      stream_.async_read_some(asio::mutable_buffers_1(buffer),
                              asio::bind_executor(strand_, callback));
    });
  } else {
    AsyncSkipTlsRecords([this, buffer, callback](const std::error_code& ec) {
      if (ec) return callback(ec, 0);
      tcp_socket().async_read_some(asio::mutable_buffers_1(buffer), callback);
    });
  }
}

void SSLSocketChannel::async_write(const ConstBufferSequence& buffers,
                                   const TransferCallback& callback) {
  if (encrypted_) {
    asio::dispatch(strand_, [this, buffers, callback] {
      asio::async_write(stream_, buffers, asio::bind_executor(strand_, callback));
    });
  } else {
    internal::AsyncWriteAll(tcp_socket(), buffers, callback);
  }
}

std::size_t SSLSocketChannel::write(const ConstBufferSequence& buffers, std::error_code& ec) {
  return encrypted_ ? asio::write(stream_, buffers, ec) : internal::WriteAll(tcp_socket(), buffers, ec);
}

std::expected<ChannelSecurityInformation, std::string> SSLSocketChannel::security_information() {
  ChannelSecurityInformation information;
  const bool negotiate = ssl_options_->negotiate_mode();
  information.mode = negotiate ? ChannelSecurityMode::Negotiate : ChannelSecurityMode::Authenticate;
  information.data_encryption = negotiate && encrypted_;
  information.transport_security.cipher = DescribeNegotiatedCipher(stream_.native_handle());
  information.transport_security.peer_cert = DescribePeerCertificate(stream_.native_handle());
  return information;
}

void SSLSocketChannel::close() {
  connection_closed_ = true;
  internal::ShutdownAndClose(tcp_socket());
  // No TLS shutdown: the socket is closed, so no close notification could reach the peer,
  // and a handshake step may still be running on an I/O thread.
  if (connection_counted_.exchange(false)) {
    (encrypted_ ? EncryptedConnectionsGauge() : PlaintextConnectionsGauge()).DecrementBy(1);
  }
}

}  // namespace kelvane::rpc
