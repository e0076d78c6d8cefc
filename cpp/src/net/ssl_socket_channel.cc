/*
 * Runs one client connection: TCP connect, a TLS handshake by OpenSSL, then transfers in one of
 * three ways. The connect path is async_connect, HandleConnect, StepHandshake (repeated as the
 * socket becomes ready) and HandleHandshake, which settles the way: the channel's own TLS 1.3
 * record code, OpenSSL's records, or plain text on the bare socket. Transfers test encrypted_ and
 * own_records_, so they may start only after the connect callback reported success. ssl_mutex_
 * keeps close() apart from OpenSSL calls on the descriptor. The reader's buffer and sealed_ are
 * reused between calls, so at most one read and one write may be pending.
 */
#include "net/ssl_socket_channel.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "metrics/gauge_metric.h"
#include "net/ssl_helper.h"
#include "net/ssl_options.h"
#include "net/tcp_keep_alive.h"
#include "net/tls_record_cipher.h"
#include "net/tls_record_reader.h"
#include "net/tls_record_writer.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace ssl_channel_detail {
// What an OpenSSL call that did not complete waits for.
enum class Want { kNothing, kRead, kWrite };
}  // namespace ssl_channel_detail

using ssl_channel_detail::Want;

namespace {

// A TLS record: content type, legacy version 3.3, 16-bit length, at most 2^14 + 256 bytes.
constexpr size_t kTlsRecordHeaderSize = 5;
// 16384 + 256 = 16640; a length of 16641 makes TlsRecordBodyLength return -1, which the skipping
// methods report as protocol_error.
constexpr int kMaxTlsRecordBody = (1 << 14) + 256;
// The records of up to this much plaintext are sealed together and leave with one system
// call.
constexpr size_t kMaxSealedPlaintext = 1 << 20;
// Receives one read makes straight from the socket before it goes through the reactor.
constexpr int kDirectReceives = 16;

// The slot in which each SSL object carries its channel: the constructor stores `this` there and
// OnKeyLogLine reads it back, since OpenSSL's key-log callback has no argument for user data. The
// static local reserves one index for the whole process, on the first call.
int ChannelIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The outcome of a failed OpenSSL call on the socket, in the codes asio's TLS stream gave:
// the queued OpenSSL error in the TLS category, eof for the peer's close_notify, and
// stream_truncated when the TCP stream ends without one. `saved_errno` is errno right after
// the call.
std::error_code OpenSslFailure(SSL* ssl, int result, int saved_errno, Want* want) {
  *want = Want::kNothing;
  // SSL_get_error looks at the thread's error queue, so it must run before the two calls below
  // take the error off and empty the queue.
  const int error = SSL_get_error(ssl, result);
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      *want = Want::kRead;
      return {};
    case SSL_ERROR_WANT_WRITE:
      *want = Want::kWrite;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      // The most specific cause wins: a queued error, then errno, then a bare end of stream. The
      // callers set errno to 0 before the OpenSSL call, so a non-zero value here stems from that
      // call and not from an older failure.
      if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
      if (saved_errno != 0) return {saved_errno, asio::error::get_system_category()};
      return asio::ssl::error::stream_truncated;
    default:
      if (queued == 0) return asio::ssl::error::unexpected_result;
      // OpenSSL 3 reports a TCP stream that ends without close_notify as a protocol error with
      // this reason; it gets the same code as the SSL_ERROR_SYSCALL form above.
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
          ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      return {static_cast<int>(queued), asio::error::get_ssl_category()};
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex text into `out`; the bytes decoded, 0 for text that is not hex or too long.
size_t DecodeHex(std::string_view text, uint8_t* out, size_t capacity) {
  // Checked before anything is written: an odd digit count cannot form bytes, and 96 digits, for
  // example, need a capacity of at least 48.
  if (text.size() % 2 != 0 || text.size() / 2 > capacity) return 0;
  for (size_t i = 0; i < text.size() / 2; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    // Bytes decoded so far stay in `out`, but the returned 0 becomes the secret's size, and
    // TakeOverRecords then declines to use it.
    if (high < 0 || low < 0) return 0;
    // "a7" gives high = 10 and low = 7, so (10 << 4) | 7 = 167.
    out[i] = static_cast<uint8_t>((high << 4) | low);
  }
  return text.size() / 2;
}

// Waits until the descriptor is ready for `events`; EINTR is retried.
void WaitForDescriptor(int fd, short events) {
  // There is no time limit, and revents is not inspected: poll also returns for a hang-up or
  // socket error, and the caller's next receive or OpenSSL call then reports it.
  pollfd wait = {fd, events, 0};
  while (::poll(&wait, 1, -1) < 0 && errno == EINTR) {
  }
}

// The first non-empty buffer of a sequence, alone (a TLS single receive fills only it).
MutableBufferSequence FirstNonEmpty(const MutableBufferSequence& buffers) {
  for (const asio::mutable_buffer& buffer : buffers) {
    if (buffer.size() > 0) return {buffer};
  }
  // With no room at all the result is an empty sequence, for which the encrypted reads finish at
  // once with 0 bytes and no error.
  return {};
}

}  // namespace

// The traffic secrets of the two directions, as OpenSSL reports them during the handshake.
struct SSLSocketChannel::Secrets {
  // A size of 0 means that OpenSSL has not reported the secret, or that its text could not be
  // decoded.
  uint8_t client[TlsRecordCipher::kMaxSecretSize] = {};
  size_t client_size = 0;
  uint8_t server[TlsRecordCipher::kMaxSecretSize] = {};
  size_t server_size = 0;
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away. HandleHandshake destroys the object on each of its paths, so the secrets do not outlast
  // the handshake.
  ~Secrets() {
    OPENSSL_cleanse(client, sizeof(client));
    OPENSSL_cleanse(server, sizeof(server));
  }
};

// State of one asynchronous read. Each pending handler holds it by shared_ptr, which keeps the
// position and the callback alive from one completion to the next. The memory behind `buffers`
// stays the caller's and must remain valid until the callback runs.
struct SSLSocketChannel::ReadOperation {
  MutableBufferSequence buffers;
  size_t index = 0;   // the buffer being filled
  size_t offset = 0;  // bytes of it filled
  size_t total = 0;
  bool some = false;        // complete after the first bytes
  // While true, the callback is posted instead of called, so that the caller never sees it run
  // before its own async call has returned.
  bool initiating = true;   // still inside the initiating call
  Want want = Want::kRead;  // what OpenSSL's records wait for
  TransferCallback callback;
};

// State of one write. `total` grows only when a sealed chunk has left completely: if the socket
// fails after half of a chunk's records, none of that chunk's plaintext is reported as written. On
// OpenSSL's path the chunk fields stay 0 and `total` grows with each accepted piece.
struct SSLSocketChannel::WriteOperation {
  ConstBufferSequence buffers;
  TlsBufferCursor cursor;      // the plaintext not yet sealed (or given to OpenSSL)
  size_t total = 0;            // plaintext whose records are on the socket
  size_t chunk_size = 0;       // bytes of records in `sealed_`
  size_t chunk_sent = 0;       // of them on the socket
  size_t chunk_plaintext = 0;  // plaintext they carry
  bool initiating = true;
  Want want = Want::kWrite;
  TransferCallback callback;
};

// Members are initialised in the order of their declaration, so context_ has to stay declared
// before ssl_options_; otherwise CreateContext would be called through a pointer already moved
// from.
SSLSocketChannel::SSLSocketChannel(asio::io_context& io_context,
                                   std::shared_ptr<SSLOptions> ssl_options, bool traffic_encryption,
                                   std::string target_host)
    : context_(ssl_options->CreateContext(traffic_encryption)),
      socket_(io_context),
      ssl_options_(std::move(ssl_options)),
      target_host_(std::move(target_host)),
      secrets_(std::make_unique<Secrets>()) {
  // CreateContext returns null when TLS is not enabled in the options, and this channel cannot
  // work without it.
  if (context_ == nullptr) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "engine");
  }
  // The context was made for this channel alone, so the callback sees no other connection's
  // secrets. It has to be set before the handshake, when OpenSSL reports them.
  SSL_CTX_set_keylog_callback(context_->native_handle(), &SSLSocketChannel::OnKeyLogLine);
  ERR_clear_error();
  ssl_ = SSL_new(context_->native_handle());
  if (ssl_ == nullptr) {
    const std::error_code ec(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    throw std::system_error(ec, "engine");
  }
  // Partial writes let OpenSSL return once a record is out, so the write loops can advance piece
  // by piece. The second mode lets a retried write pass a different address for the same bytes.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A plain pointer to this object: the channel must stay at its address for as long as ssl_
  // lives.
  SSL_set_ex_data(ssl_, ChannelIndex(), this);
}

SSLSocketChannel::~SSLSocketChannel() {
  ssl_options_.reset();
  SSL_free(ssl_);  // the socket stays open: OpenSSL does not own the descriptor
}

// Runs inside SSL_connect, on the thread that drives the handshake. Once HandleHandshake has
// dropped secrets_, further lines are ignored.
void SSLSocketChannel::OnKeyLogLine(const SSL* ssl, const char* line) {
  auto* channel = static_cast<SSLSocketChannel*>(SSL_get_ex_data(ssl, ChannelIndex()));
  if (channel == nullptr || channel->secrets_ == nullptr) return;
  // "<label> <client random> <secret>", all hex but the label.
  const std::string_view text(line);
  // For a line starting with "CLIENT_TRAFFIC_SECRET_0" the first blank is at 23; the random's 32
  // bytes take 64 digits, so the second is at 88 and the secret starts at 89. A line with fewer
  // than two blanks is ignored.
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view label = text.substr(0, first);
  const std::string_view secret = text.substr(second + 1);
  Secrets& secrets = *channel->secrets_;
  // Only the first application traffic secrets of TLS 1.3 are kept. The handshake secrets and the
  // TLS 1.2 line carry other labels, so after a TLS 1.2 handshake both sizes are still 0.
  if (label == "CLIENT_TRAFFIC_SECRET_0") {
    secrets.client_size = DecodeHex(secret, secrets.client, sizeof(secrets.client));
  } else if (label == "SERVER_TRAFFIC_SECRET_0") {
    secrets.server_size = DecodeHex(secret, secrets.server, sizeof(secrets.server));
  }
}

// Must succeed before SSL_connect. The context alone accepts any certificate that chains to a
// trusted authority; this ties it to the target. An empty target gives false, and async_connect
// then refuses to connect.
bool SSLSocketChannel::SetExpectedPeer() {
  if (target_host_.empty()) return false;
  std::error_code not_an_address;
  asio::ip::make_address(target_host_, not_an_address);
  if (!not_an_address) {
    // An address target: the certificate must carry it as an IP subject alternative name.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target_host_.c_str()) == 1;
  }
  // The first call tells the server which name is wanted, so that it can choose its certificate;
  // the second makes verification compare the name with that certificate. Address targets skip the
  // first, because server name indication carries host names only.
  return SSL_set_tlsext_host_name(ssl_, target_host_.c_str()) == 1 &&
         SSL_set1_host(ssl_, target_host_.c_str()) == 1;
}

void SSLSocketChannel::async_connect(const asio::ip::tcp::endpoint& endpoint,
                                     const ConnectCallback& callback) {
  // A channel serves one connection; it cannot be connected again after close().
  KCHECK(!connection_closed_);
  if (!SetExpectedPeer()) {
    ERR_clear_error();
    KLOG_ERROR << "Cannot check the identity of TLS server '" << target_host_
               << "': not a usable host name or address";
    // Posted, so that the callback does not run before async_connect has returned.
    asio::post(socket_.get_executor(),
               [callback] { callback(std::make_error_code(std::errc::invalid_argument)); });
    return;
  }
  // close() takes the same mutex, so it cannot close the socket between opening it and starting
  // the connect.
  MutexLock lock(&ssl_mutex_);
  internal::OpenForConnect(socket_, endpoint);
  // The handlers of this class capture `this` without owning it: the channel has to outlive its
  // pending operations.
  socket_.async_connect(
      endpoint, [this, callback](const std::error_code& ec) { HandleConnect(ec, callback); });
}

void SSLSocketChannel::HandleConnect(const std::error_code& ec, const ConnectCallback& callback) {
  // Whatever the socket reports once its owner closed it is the consequence of that close.
  if (connection_closed_) {
    callback(asio::error::operation_aborted);
    return;
  }
  if (ec) {
    callback(ec);
    return;
  }
  {
    // close() may have run since the test above, so the flag is read again under the mutex. When
    // it is set the setup is skipped and StepHandshake reports the abort.
    MutexLock lock(&ssl_mutex_);
    if (!connection_closed_) {
      ConfigureTcpKeepAlive(socket_);
      std::error_code mode_ec;
      // OpenSSL must never block an I/O thread; asio's own blocking calls still wait.
      socket_.native_non_blocking(true, mode_ec);
      if (mode_ec || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
        ERR_clear_error();
        // Callbacks run without the mutex, since they may call close(), which takes it.
        lock.unlock();
        callback(mode_ec ? mode_ec : std::make_error_code(std::errc::bad_file_descriptor));
        return;
      }
    }
  }
  StepHandshake(callback);
}

// Makes one SSL_connect attempt. When OpenSSL needs the socket, it waits for the requested
// direction and the handler calls this method again; OpenSSL keeps the handshake's progress in
// ssl_. Success or a real failure goes to HandleHandshake.
void SSLSocketChannel::StepHandshake(const ConnectCallback& callback) {
  MutexLock lock(&ssl_mutex_);
  if (connection_closed_) {
    lock.unlock();
    callback(asio::error::operation_aborted);
    return;
  }
  // Both resets belong to the call below: a stale queued error would mislead SSL_get_error, and a
  // stale errno would be reported as the cause of a plain end of stream.
  ERR_clear_error();
  errno = 0;
  const int result = SSL_connect(ssl_);
  // Saved at once, because later calls may change errno.
  const int saved_errno = errno;
  if (result == 1) {
    lock.unlock();
    HandleHandshake(std::error_code(), callback);
    return;
  }
  Want want = Want::kNothing;
  const std::error_code ec = OpenSslFailure(ssl_, result, saved_errno, &want);
  if (want != Want::kNothing) {
    // Started with the mutex still held, so that close() cannot come between the attempt and the
    // wait. The handler runs later from the executor and locks for itself.
    socket_.async_wait(
        want == Want::kRead ? asio::socket_base::wait_read : asio::socket_base::wait_write,
        [this, callback](const std::error_code& wait_ec) {
          if (wait_ec) {
            HandleHandshake(wait_ec, callback);
          } else {
            StepHandshake(callback);
          }
        });
    return;
  }
  lock.unlock();
  HandleHandshake(ec, callback);
}

void SSLSocketChannel::HandleHandshake(const std::error_code& ec, const ConnectCallback& callback) {
  // A failure after close() is taken as its consequence and reported as an abort, with no
  // certificate message in the log.
  if (ec && connection_closed_) {
    secrets_.reset();
    callback(asio::error::operation_aborted);
    return;
  }
  if (ec) {
    secrets_.reset();
    // The handshake error only says that verification failed; the verify result tells why, such as
    // an expired certificate or a name that does not match.
    const long verify_result = SSL_get_verify_result(ssl_);
    if (verify_result != X509_V_OK) {
      KLOG_ERROR << "TLS server '" << target_host_
                 << "' refused: " << X509_verify_cert_error_string(verify_result) << " ("
                 << DescribeTlsError(ec) << ")";
    }
    callback(ec);
    return;
  }
  if (connection_closed_) {
    secrets_.reset();
    callback(asio::error::operation_aborted);
    return;
  }
  // Only negotiate mode lets the cipher decide. Otherwise encrypted_ keeps its initial value,
  // whatever was negotiated.
  if (ssl_options_->negotiate_mode()) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
    encrypted_ = cipher != nullptr && CipherProvidesEncryption(cipher);
  }
  // Has to precede the reset of secrets_, from which the record keys are made.
  if (encrypted_) TakeOverRecords();
  secrets_.reset();
  // A TLS 1.3 server sends its tickets after the handshake, in TLS, even when the
  // connection goes on in plain text: they lead the stream and are skipped. TLS 1.2 sends
  // its ticket inside the handshake.
  skip_tls_records_ = !encrypted_ && SSL_version(ssl_) == TLS1_3_VERSION;
  (encrypted_ ? EncryptedConnectionsGauge() : PlaintextConnectionsGauge()).IncrementBy(1);
  // close() may run on another thread before this line and then finds nothing to decrement. The
  // check below catches that: the gauge went up by 1, the flag is set, UncountIfClosed sees the
  // closed connection and takes the 1 back. If close() comes later, it does so itself.
  connection_counted_ = true;
  if (UncountIfClosed()) {
    callback(asio::error::operation_aborted);
    return;
  }
  callback(std::error_code());
}

// Switches the connection to the channel's own record code when each condition holds, and
// otherwise leaves the records to OpenSSL, so an unsupported suite or an older protocol is no
// error. Must run right after the handshake, before any application data moves, because the fresh
// ciphers start with the first secrets.
void SSLSocketChannel::TakeOverRecords() {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  const std::optional<TlsRecordCipher::Suite> suite =
      cipher != nullptr ? TlsRecordCipher::SuiteOf(SSL_CIPHER_get_protocol_id(cipher))
                        : std::nullopt;
  // OpenSSL must not hold bytes of its own beyond the handshake: it reads record by record.
  if (SSL_version(ssl_) == TLS1_3_VERSION && suite.has_value() && secrets_ != nullptr &&
      secrets_->client_size == TlsRecordCipher::SecretSize(*suite) &&
      secrets_->server_size == TlsRecordCipher::SecretSize(*suite) && SSL_has_pending(ssl_) == 0) {
    // The client's secret protects what this side sends and the server's what it receives; the
    // last argument tells sealing from opening.
    std::unique_ptr<TlsRecordCipher> seal = TlsRecordCipher::Make(
        *suite, std::span<const uint8_t>(secrets_->client, secrets_->client_size), true);
    std::unique_ptr<TlsRecordCipher> open = TlsRecordCipher::Make(
        *suite, std::span<const uint8_t>(secrets_->server, secrets_->server_size), false);
    if (seal != nullptr && open != nullptr) {
      writer_ = std::make_unique<TlsRecordWriter>(std::move(seal));
      // The callback holds a raw pointer to the writer, so writer_ must not be replaced or
      // destroyed while reader_ can still call it.
      reader_ = std::make_unique<TlsRecordReader>(
          std::move(open), [writer = writer_.get()] { writer->RequestKeyUpdate(); });
      // From here on ssl_ must not read or write the socket, since it knows nothing of the records
      // handled outside it. It is kept to describe the cipher and the peer.
      own_records_ = true;
      return;
    }
    // Making a cipher may have failed inside OpenSSL; its errors must not be blamed on the first
    // transfer.
    ERR_clear_error();
  }
  // OpenSSL's records: let it take what the socket has, not one record header at a time.
  SSL_set_read_ahead(ssl_, 1);
}

bool SSLSocketChannel::UncountIfClosed() {
  if (!connection_closed_) return false;
  // The exchange gives true to one caller only, so this method and close() cannot both decrement
  // for the same connection.
  if (connection_counted_.exchange(false)) {
    (encrypted_ ? EncryptedConnectionsGauge() : PlaintextConnectionsGauge()).DecrementBy(1);
  }
  return true;
}

// ---- Plain text after an authentication-only handshake ----

int SSLSocketChannel::TlsRecordBodyLength(const uint8_t* header) {
  // change_cipher_spec, alert, handshake and application_data.
  if (header[0] < 20 || header[0] > 23 || header[1] != 3 || header[2] != 3) return -1;
  // The length is big-endian: bytes 0x01 0x2C give (1 << 8) | 44 = 300.
  const int length = (header[3] << 8) | header[4];
  return length <= kMaxTlsRecordBody ? length : -1;
}

// Takes leading TLS records off the stream, one per round, until plain text begins, then calls
// `done`. A record's first byte is its type, 20 to 23, so a first byte of 0 marks the start of
// plain text. Any other value is read as a record header and yields protocol_error if it is none.
void SSLSocketChannel::AsyncSkipTlsRecords(std::function<void(const std::error_code&)> done) {
  if (!skip_tls_records_) {
    done(std::error_code());
    return;
  }
  // On the heap and held by the handler, because the receive finishes after this method has
  // returned.
  auto first = std::make_shared<uint8_t>(0);
  // Peeking leaves the byte in the stream; if it belongs to plain text, the caller's read still
  // has to get it.
  tcp_socket().async_receive(
      asio::buffer(first.get(), 1), asio::socket_base::message_peek,
      [this, first, done = std::move(done)](const std::error_code& ec, std::size_t) mutable {
        if (ec) return done(ec);
        if (*first == 0) {
          // Cleared for good: later reads go straight to the socket and do not peek.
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
                           // The same buffer takes the body, which is dropped unread. A length of
                           // 0 makes the next read complete without data.
                           record->resize(static_cast<size_t>(length));
                           asio::async_read(
                               tcp_socket(), asio::buffer(*record),
                               [this, record, done = std::move(done)](
                                   const std::error_code& body_ec, std::size_t) mutable {
                                 if (body_ec) return done(body_ec);
                                 // The server may have sent several tickets, so the next first
                                 // byte is examined as well.
                                 AsyncSkipTlsRecords(std::move(done));
                               });
                         });
      });
}

// Blocking twin of AsyncSkipTlsRecords with the same rules. Returns false with `ec` set on failure
// and true with `ec` clear once plain text is next.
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

// ---- Encrypted transfers ----

std::error_code SSLSocketChannel::SocketError(const std::error_code& ec) const {
  // Errors seen after close() are its consequence, whatever the socket called them.
  if (connection_closed_) return asio::error::operation_aborted;
  // The TCP stream ended without the peer's close_notify.
  if (ec == asio::error::eof && !(reader_ != nullptr && reader_->peer_closed())) {
    return asio::ssl::error::stream_truncated;
  }
  return ec;
}

// One locked OpenSSL transfer. Returns the bytes moved, or 0 with `ec` set. A need to wait travels
// in `ec` as well: would_block for readable, in_progress for writable. The direction is OpenSSL's
// choice, so a write may ask to wait for reading.
std::size_t SSLSocketChannel::CallOpenSsl(int (*call)(SSL*, void*, std::size_t, std::size_t*),
                                          void* data, std::size_t size, std::error_code& ec) {
  // An SSL object must not be used by two threads at once, and a read and a write may be under way
  // together.
  MutexLock lock(&ssl_mutex_);
  ec.clear();
  if (connection_closed_) {
    ec = asio::error::operation_aborted;
    return 0;
  }
  ERR_clear_error();
  errno = 0;
  std::size_t done = 0;
  const int result = call(ssl_, data, size, &done);
  const int saved_errno = errno;
  if (result == 1) return done;
  Want want = Want::kNothing;
  ec = OpenSslFailure(ssl_, result, saved_errno, &want);
  if (want == Want::kRead) ec = asio::error::would_block;
  if (want == Want::kWrite) ec = asio::error::in_progress;
  return 0;
}

std::size_t SSLSocketChannel::OpenSslRead(void* data, std::size_t size, std::error_code& ec) {
  return CallOpenSsl(&SSL_read_ex, data, size, ec);
}

std::size_t SSLSocketChannel::OpenSslWrite(const void* data, std::size_t size,
                                           std::error_code& ec) {
  // The lambda fits SSL_write_ex to the signature shared with reading. Casting const away is
  // harmless, because OpenSSL only reads the bytes.
  return CallOpenSsl([](SSL* ssl, void* bytes, std::size_t count,
                        std::size_t* written) { return SSL_write_ex(ssl, bytes, count, written); },
                     const_cast<void*>(data), size, ec);
}

namespace {

// OpenSSL asks to wait for the socket: would_block for readable, in_progress for writable.
bool IsWait(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::in_progress;
}

}  // namespace

// Moves plaintext into the caller's buffers until the read is complete or the source runs dry.
// Returns true when more must come from the socket, with `want` naming the direction. Returns
// false when the callback has been called or posted, after which the operation must be left alone.
bool SSLSocketChannel::DeliverRead(ReadOperation& operation) {
  const auto finish = [this, &operation](const std::error_code& ec) {
    if (operation.initiating) {
      asio::post(socket_.get_executor(), [callback = operation.callback, ec,
                                          total = operation.total] { callback(ec, total); });
    } else {
      operation.callback(ec, operation.total);
    }
    return false;
  };
  while (operation.index < operation.buffers.size()) {
    const asio::mutable_buffer& buffer = operation.buffers[operation.index];
    // Steps over full and empty buffers. With buffers of 4 and 10 bytes and 6 bytes of plaintext,
    // the first takes 4, index becomes 1, the second takes 2, and the read stops with offset = 2
    // and total = 6.
    if (operation.offset == buffer.size()) {
      ++operation.index;
      operation.offset = 0;
      continue;
    }
    uint8_t* data = static_cast<uint8_t*>(buffer.data()) + operation.offset;
    const size_t size = buffer.size() - operation.offset;
    std::error_code ec;
    size_t moved = 0;
    if (own_records_) {
      moved = reader_->Read(std::span<uint8_t>(data, size), ec);
    } else {
      moved = OpenSslRead(data, size, ec);
      if (IsWait(ec)) {
        operation.want = ec == asio::error::would_block ? Want::kRead : Want::kWrite;
        return true;
      }
    }
    // Counted before the error is examined, so that the callback learns of bytes delivered ahead
    // of the failure.
    operation.offset += moved;
    operation.total += moved;
    if (ec) return finish(ec);
    // The reader has no complete record to open and needs more bytes from the socket.
    if (moved == 0) {
      operation.want = Want::kRead;
      return true;
    }
    if (operation.some) return finish(std::error_code());
  }
  return finish(std::error_code());
}

void SSLSocketChannel::StartEncryptedRead(std::shared_ptr<ReadOperation> operation) {
  ContinueRead(operation);
}

// Feeds the reader with what the socket holds, without waiting. Returns the bytes received; 0 with
// `ec` clear means that the socket is empty for now, and 0 with `ec` set that it ended, failed or
// was closed.
std::size_t SSLSocketChannel::ReceiveNow(std::error_code& ec) {
  const std::span<uint8_t> space = reader_->ReceiveSpace();
  ssize_t received = -1;
  int saved_errno = 0;
  {
    // Under the mutex so that `close` cannot hand the descriptor to another socket meanwhile.
    MutexLock lock(&ssl_mutex_);
    if (connection_closed_) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    do {
      received = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    // Copied before the mutex is released, since unlocking may change errno.
    saved_errno = errno;
  }
  ec.clear();
  if (received > 0) {
    reader_->Received(static_cast<size_t>(received));
    return static_cast<size_t>(received);
  }
  // A receive of 0 bytes is the end of the TCP stream. SocketError keeps it as eof only if the
  // reader has seen the peer's close_notify, and otherwise reports truncation.
  if (received == 0) {
    ec = SocketError(asio::error::eof);
  } else if (saved_errno != EAGAIN && saved_errno != EWOULDBLOCK) {
    ec = SocketError(std::error_code(saved_errno, asio::error::get_system_category()));
  }
  return 0;
}

void SSLSocketChannel::ContinueRead(const std::shared_ptr<ReadOperation>& operation) {
  // Plaintext left from an earlier record is handed out first; a read it can satisfy never touches
  // the socket.
  if (!DeliverRead(*operation)) return;
  // Own records: bytes already on the socket are taken here rather than through the
  // reactor, which costs a completion and a poll per chunk; a few chunks at most, so that one
  // fast connection does not hold its I/O thread from the others.
  bool socket_empty = false;
  // Up to 16 rounds of receiving and delivering. The loop ends early when the read completes, when
  // an error is reported or when the socket is empty; that last case decides below which kind of
  // wait follows.
  for (int round = 0; own_records_ && !socket_empty && round < kDirectReceives; ++round) {
    std::error_code ec;
    if (ReceiveNow(ec) == 0) {
      if (!ec) {
        socket_empty = true;
        break;
      }
      if (operation->initiating) {
        asio::post(socket_.get_executor(), [callback = operation->callback, ec,
                                            total = operation->total] { callback(ec, total); });
      } else {
        operation->callback(ec, operation->total);
      }
      return;
    }
    if (!DeliverRead(*operation)) return;
  }
  // The completions run on the I/O threads from here on.
  operation->initiating = false;
  // All the direct receives brought data, so more is probably there. The receive goes into the
  // reader's own space, which must stay untouched until the handler has reported the bytes through
  // Received.
  if (own_records_ && !socket_empty) {
    // Through the reactor's queue, so that the thread's other work gets its turn.
    const std::span<uint8_t> space = reader_->ReceiveSpace();
    socket_.async_read_some(asio::buffer(space.data(), space.size()),
                            [this, operation](const std::error_code& ec, std::size_t bytes) {
                              if (ec) {
                                operation->callback(SocketError(ec), operation->total);
                                return;
                              }
                              reader_->Received(bytes);
                              ContinueRead(operation);
                            });
    return;
  }
  // Own records wait for readability only: the receive follows in ContinueRead.
  socket_.async_wait(own_records_ || operation->want != Want::kWrite
                         ? asio::socket_base::wait_read
                         : asio::socket_base::wait_write,
                     [this, operation](const std::error_code& ec) {
                       if (ec) {
                         operation->callback(SocketError(ec), operation->total);
                         return;
                       }
                       ContinueRead(operation);
                     });
}

// Encrypts the next piece of the write into sealed_ and moves the cursor past it. Returns false
// with `ec` set, and an empty chunk, when sealing fails. The previous chunk must be fully sent,
// because its bytes are overwritten.
bool SSLSocketChannel::SealNextChunk(WriteOperation& operation, std::error_code& ec) {
  const size_t left = BytesAfter(operation.buffers, operation.cursor);
  const size_t plaintext = std::min(left, kMaxSealedPlaintext);
  // Rounds up, as a partly filled record costs the full overhead: if kMaxRecordPlaintext is 16384,
  // then 20000 bytes give (20000 + 16383) / 16384 = 2 records.
  const size_t records =
      (plaintext + TlsRecordWriter::kMaxRecordPlaintext - 1) / TlsRecordWriter::kMaxRecordPlaintext;
  // Room for the records and a key update ahead of them.
  const size_t room = std::max(
      plaintext + records * TlsRecordWriter::kRecordOverhead + TlsRecordWriter::kKeyUpdateRecord,
      TlsRecordWriter::kMinOutput);
  // The buffer only grows and is reused, so it may exceed this chunk's need; the span passed below
  // limits the writer to `room`.
  if (sealed_.size() < room) sealed_.resize(room);
  const TlsRecordWriter::Sealed sealed = writer_->Seal(
      operation.buffers, &operation.cursor, std::span<uint8_t>(sealed_.data(), room), ec);
  operation.chunk_size = ec ? 0 : sealed.output;
  operation.chunk_sent = 0;
  operation.chunk_plaintext = ec ? 0 : sealed.plaintext;
  return !ec;
}

void SSLSocketChannel::StartEncryptedWrite(std::shared_ptr<WriteOperation> operation) {
  ContinueWrite(operation);
}

// Called once to start and again after each completion. With own records each call seals a new
// chunk or sends the rest of the current one; with OpenSSL it writes until everything is taken or
// the socket makes it wait.
void SSLSocketChannel::ContinueWrite(const std::shared_ptr<WriteOperation>& operation) {
  const auto finish = [this, &operation](const std::error_code& ec) {
    if (operation->initiating) {
      asio::post(socket_.get_executor(), [callback = operation->callback, ec,
                                          total = operation->total] { callback(ec, total); });
    } else {
      operation->callback(ec, operation->total);
    }
  };
  if (own_records_) {
    // Also true on the first call, when both are 0 and nothing is added to `total`. If Seal takes
    // all it is offered, a write of 2.5 MiB goes out in chunks of 1, 1 and 0.5 MiB, each counted
    // on the call after its last byte was sent.
    if (operation->chunk_sent == operation->chunk_size) {
      operation->total += operation->chunk_plaintext;
      operation->chunk_plaintext = 0;
      std::error_code ec;
      // The order matters: with nothing left, sealing is not attempted and `ec` stays clear, so
      // finish reports success; if sealing fails, finish gets its error.
      if (BytesAfter(operation->buffers, operation->cursor) == 0 ||
          !SealNextChunk(*operation, ec)) {
        finish(ec);
        return;
      }
    }
    SendChunk(operation);
    return;
  }
  while (operation->cursor.index < operation->buffers.size()) {
    const asio::const_buffer& buffer = operation->buffers[operation->cursor.index];
    if (operation->cursor.offset == buffer.size()) {
      ++operation->cursor.index;
      operation->cursor.offset = 0;
      continue;
    }
    std::error_code ec;
    const size_t written =
        OpenSslWrite(static_cast<const uint8_t*>(buffer.data()) + operation->cursor.offset,
                     buffer.size() - operation->cursor.offset, ec);
    // OpenSSL may take only part of the buffer; the loop then offers the rest.
    operation->cursor.offset += written;
    operation->total += written;
    if (IsWait(ec)) {
      operation->initiating = false;
      // The cursor has not moved, so the next call repeats the write with the same address and
      // size, as OpenSSL requires after an interrupted write.
      socket_.async_wait(ec == asio::error::would_block ? asio::socket_base::wait_read
                                                        : asio::socket_base::wait_write,
                         [this, operation](const std::error_code& wait_ec) {
                           if (wait_ec) {
                             operation->callback(SocketError(wait_ec), operation->total);
                             return;
                           }
                           ContinueWrite(operation);
                         });
      return;
    }
    if (ec) {
      finish(ec);
      return;
    }
  }
  finish(std::error_code());
}

// sealed_ must not change while the send is pending, which is why only one write may run at a
// time.
void SSLSocketChannel::SendChunk(const std::shared_ptr<WriteOperation>& operation) {
  operation->initiating = false;
  socket_.async_write_some(asio::buffer(sealed_.data() + operation->chunk_sent,
                                        operation->chunk_size - operation->chunk_sent),
                           [this, operation](const std::error_code& ec, std::size_t bytes) {
                             // The socket may take only part of the chunk. ContinueWrite then
                             // finds chunk_sent below chunk_size and sends the remainder without
                             // sealing anew.
                             operation->chunk_sent += bytes;
                             if (ec) {
                               operation->callback(SocketError(ec), operation->total);
                               return;
                             }
                             ContinueWrite(operation);
                           });
}

// Blocking read: fills the buffers, or with `some` returns after the first bytes. On an error the
// result is the count delivered before it, with `ec` set.
std::size_t SSLSocketChannel::EncryptedRead(const MutableBufferSequence& buffers, bool some,
                                            std::error_code& ec) {
  ec.clear();
  const int fd = socket_.native_handle();
  size_t total = 0;
  for (const asio::mutable_buffer& buffer : buffers) {
    size_t offset = 0;
    while (offset < buffer.size()) {
      uint8_t* data = static_cast<uint8_t*>(buffer.data()) + offset;
      const size_t size = buffer.size() - offset;
      size_t moved = 0;
      if (own_records_) {
        moved = reader_->Read(std::span<uint8_t>(data, size), ec);
        // No complete record yet: take what the socket has, or wait until it has something. In
        // both cases, and after EINTR, nothing was moved and the loop asks the reader again.
        if (!ec && moved == 0) {
          const std::span<uint8_t> space = reader_->ReceiveSpace();
          const ssize_t received = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
          if (received > 0) {
            reader_->Received(static_cast<size_t>(received));
          } else if (received == 0) {
            ec = SocketError(asio::error::eof);
          } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            WaitForDescriptor(fd, POLLIN);
          } else if (errno != EINTR) {
            ec = SocketError(std::error_code(errno, asio::error::get_system_category()));
          }
        }
      } else {
        moved = OpenSslRead(data, size, ec);
        if (IsWait(ec)) {
          WaitForDescriptor(fd, ec == asio::error::would_block ? POLLIN : POLLOUT);
          // Waiting is not a failure to the caller, so the marker is removed before the error test
          // below.
          ec.clear();
        }
      }
      offset += moved;
      total += moved;
      if (ec) return total;
      if (some && total > 0) return total;
    }
  }
  return total;
}

std::size_t SSLSocketChannel::EncryptedWrite(const ConstBufferSequence& buffers,
                                             std::error_code& ec) {
  ec.clear();
  if (own_records_) {
    // Serves only as the chunk bookkeeping that SealNextChunk expects; its callback and flags are
    // not used.
    WriteOperation operation;
    operation.buffers = buffers;
    while (BytesAfter(buffers, operation.cursor) > 0) {
      if (!SealNextChunk(operation, ec)) return operation.total;
      internal::WriteAll(socket_, {asio::buffer(sealed_.data(), operation.chunk_size)}, ec);
      if (ec) {
        ec = SocketError(ec);
        return operation.total;
      }
      // Reached only when the whole chunk is on the socket, so a failed write reports the
      // plaintext of the chunks before it.
      operation.total += operation.chunk_plaintext;
    }
    return operation.total;
  }
  const int fd = socket_.native_handle();
  size_t total = 0;
  for (const asio::const_buffer& buffer : buffers) {
    size_t offset = 0;
    while (offset < buffer.size()) {
      const size_t written = OpenSslWrite(static_cast<const uint8_t*>(buffer.data()) + offset,
                                          buffer.size() - offset, ec);
      offset += written;
      total += written;
      if (IsWait(ec)) {
        // The offset is unchanged, so the loop repeats the same write once the socket is ready.
        WaitForDescriptor(fd, ec == asio::error::would_block ? POLLIN : POLLOUT);
        ec.clear();
      } else if (ec) {
        return total;
      }
    }
  }
  return total;
}

// ---- The transfers ----

void SSLSocketChannel::async_read(const MutableBufferSequence& buffers,
                                  const TransferCallback& callback) {
  // The transfers choose their path here: encrypted ones become an operation object, plain ones go
  // to the bare socket once leading TLS records are gone. Only the list of buffers is copied; the
  // memory must stay valid until the callback.
  if (encrypted_) {
    auto operation = std::make_shared<ReadOperation>();
    operation->buffers = buffers;
    operation->callback = callback;
    StartEncryptedRead(std::move(operation));
  } else {
    AsyncSkipTlsRecords([this, buffers, callback](const std::error_code& ec) {
      if (ec) return callback(ec, 0);
      asio::async_read(tcp_socket(), buffers, callback);
    });
  }
}

void SSLSocketChannel::async_read(const asio::mutable_buffer& buffer, TransferCallback callback) {
  if (encrypted_) {
    auto operation = std::make_shared<ReadOperation>();
    operation->buffers = {buffer};
    operation->callback = std::move(callback);
    StartEncryptedRead(std::move(operation));
  } else {
    AsyncSkipTlsRecords([this, buffer, callback = std::move(callback)](const std::error_code& ec) {
      if (ec) return callback(ec, 0);
      asio::async_read(tcp_socket(), asio::mutable_buffers_1(buffer), callback);
    });
  }
}

std::size_t SSLSocketChannel::read(const MutableBufferSequence& buffers, std::error_code& ec) {
  if (encrypted_) return EncryptedRead(buffers, false, ec);
  // When skipping fails, `ec` already holds the reason and nothing was read.
  return SkipTlsRecords(ec) ? asio::read(tcp_socket(), buffers, ec) : 0;
}

std::size_t SSLSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& ec) {
  if (encrypted_) return EncryptedRead({buffer}, false, ec);
  return SkipTlsRecords(ec) ? asio::read(tcp_socket(), asio::mutable_buffers_1(buffer), ec) : 0;
}

std::size_t SSLSocketChannel::read_some(const MutableBufferSequence& buffers, std::error_code& ec) {
  // Encrypted reads fill the first non-empty buffer only, while the plain-text path below may
  // spread one receive over the whole sequence.
  if (encrypted_) return EncryptedRead(FirstNonEmpty(buffers), true, ec);
  return SkipTlsRecords(ec) ? tcp_socket().read_some(buffers, ec) : 0;
}

std::size_t SSLSocketChannel::read_some(const asio::mutable_buffer& buffer, std::error_code& ec) {
  if (encrypted_) return EncryptedRead({buffer}, true, ec);
  return SkipTlsRecords(ec) ? tcp_socket().read_some(asio::mutable_buffers_1(buffer), ec) : 0;
}

void SSLSocketChannel::async_read_some(const MutableBufferSequence& buffers,
                                       const TransferCallback& callback) {
  if (encrypted_) {
    auto operation = std::make_shared<ReadOperation>();
    operation->buffers = FirstNonEmpty(buffers);
    // Completes after the first plaintext delivered, even if the buffer has room left.
    operation->some = true;
    operation->callback = callback;
    StartEncryptedRead(std::move(operation));
  } else {
    AsyncSkipTlsRecords([this, buffers, callback](const std::error_code& ec) {
      if (ec) return callback(ec, 0);
      tcp_socket().async_read_some(buffers, callback);
    });
  }
}

void SSLSocketChannel::async_read_some(const asio::mutable_buffer& buffer,
                                       TransferCallback callback) {
  if (encrypted_) {
    auto operation = std::make_shared<ReadOperation>();
    operation->buffers = {buffer};
    operation->some = true;
    operation->callback = std::move(callback);
    StartEncryptedRead(std::move(operation));
  } else {
    AsyncSkipTlsRecords([this, buffer, callback = std::move(callback)](const std::error_code& ec) {
      if (ec) return callback(ec, 0);
      tcp_socket().async_read_some(asio::mutable_buffers_1(buffer), callback);
    });
  }
}

void SSLSocketChannel::async_write(const ConstBufferSequence& buffers,
                                   const TransferCallback& callback) {
  if (encrypted_) {
    auto operation = std::make_shared<WriteOperation>();
    operation->buffers = buffers;
    operation->callback = callback;
    StartEncryptedWrite(std::move(operation));
  } else {
    // Writing skips nothing: the server's tickets lie in the incoming direction only.
    internal::AsyncWriteAll(tcp_socket(), buffers, callback);
  }
}

std::size_t SSLSocketChannel::write(const ConstBufferSequence& buffers, std::error_code& ec) {
  return encrypted_ ? EncryptedWrite(buffers, ec) : internal::WriteAll(tcp_socket(), buffers, ec);
}

// Needs a finished handshake for its texts. ssl_ still knows the cipher and the peer's certificate
// when the channel handles the records itself. The result holds a value on every path.
std::expected<ChannelSecurityInformation, std::string> SSLSocketChannel::security_information() {
  ChannelSecurityInformation information;
  const bool negotiate = ssl_options_->negotiate_mode();
  information.mode = negotiate ? ChannelSecurityMode::Negotiate : ChannelSecurityMode::Authenticate;
  // Outside negotiate mode this is false regardless of encrypted_.
  information.data_encryption = negotiate && encrypted_;
  information.transport_security.cipher = DescribeNegotiatedCipher(ssl_);
  information.transport_security.peer_cert = DescribePeerCertificate(ssl_);
  return information;
}

void SSLSocketChannel::close() {
  // Set before the mutex is taken, so that handlers woken by the closing socket, and OpenSSL calls
  // still waiting for the mutex, find the flag and report operation_aborted.
  connection_closed_ = true;
  {
    // Waits for an OpenSSL call in progress, so the descriptor is not closed, and perhaps reused
    // by another socket, beneath it.
    MutexLock lock(&ssl_mutex_);
    internal::ShutdownAndClose(socket_);
  }
  // No TLS shutdown: the socket is closed, so no close notification could reach the peer.
  if (connection_counted_.exchange(false)) {
    (encrypted_ ? EncryptedConnectionsGauge() : PlaintextConnectionsGauge()).DecrementBy(1);
  }
}

}  // namespace kelvane::rpc
