// The TLS socket channel (client role) over a TCP socket, with a client context made for this
// one channel by `SSLOptions::CreateContext`. OpenSSL runs on the socket itself (no memory
// BIO in between). The handshake authenticates the server: its certificate must verify
// against the configured authorities and name the target host (or IP address), which is also
// sent as the server name. After the handshake the data goes through TLS only when the
// negotiated suite encrypts and negotiate mode is on; otherwise it travels in plain text over
// the TCP socket (authentication-only mode, which the services speak). In that mode a TLS 1.3
// server may still send records after the handshake (session tickets, a key update) ahead of
// its first frame; they are read and dropped, told apart from frame bytes by their first byte
// (a frame's is always 0).
//
// Encrypted TLS 1.3 with an AEAD suite (AES-GCM, ChaCha20-Poly1305) goes through the channel's
// own record layer (TlsRecordWriter, TlsRecordReader) keyed from the handshake's traffic
// secrets: a gather write is sealed straight from the caller's buffers into records that
// leave with one system call per chunk, and records are opened straight into the reader's
// buffers. The secrets never leave the channel and are wiped once the keys are derived. Any
// other encrypted session (TLS 1.2) reads and writes through OpenSSL's records on the socket.
//
// A channel serves at most one connection. Not thread-safe: the owner serialises calls,
// except that `close` may end a connect in progress; completions run on the io_context's
// threads. One read and one write may be in flight at once, also on several I/O threads: the
// record layer keeps the directions apart, and calls into OpenSSL are serialised by
// `ssl_mutex_`. The blocking transfers do not mix with asynchronous ones of their direction.
// Lock order: `ssl_mutex_` only (no other lock of ours is taken under it).
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/abstract_socket_channel.h"
#include "threads/mutex.h"

using SSL = struct ssl_st;

namespace kelvane::rpc {

class SSLOptions;
class TlsRecordReader;
class TlsRecordWriter;

class SSLSocketChannel : public AbstractSocketChannel {
 public:
  // `target_host` is the host name or IP address text the server's certificate must name.
  // Throws KelvaneException for unusable credentials and std::system_error ("engine") when
  // OpenSSL cannot make its connection object.
  SSLSocketChannel(asio::io_context& io_context, std::shared_ptr<SSLOptions> ssl_options,
                   bool traffic_encryption, std::string target_host);
  // Releases the options, the connection object and then the context; no gauge changes.
  ~SSLSocketChannel() override;

  // Fatal when the channel was closed before. An empty target host fails the connect with
  // invalid_argument: the server's identity could not be checked.
  void async_connect(const asio::ip::tcp::endpoint& endpoint,
                     const ConnectCallback& callback) override;
  void async_read(const MutableBufferSequence& buffers, const TransferCallback& callback) override;
  void async_read(const asio::mutable_buffer& buffer, TransferCallback callback) override;
  std::size_t read(const MutableBufferSequence& buffers, std::error_code& ec) override;
  std::size_t read(const asio::mutable_buffer& buffer, std::error_code& ec) override;
  std::size_t read_some(const MutableBufferSequence& buffers, std::error_code& ec) override;
  std::size_t read_some(const asio::mutable_buffer& buffer, std::error_code& ec) override;
  void async_read_some(const MutableBufferSequence& buffers,
                       const TransferCallback& callback) override;
  void async_read_some(const asio::mutable_buffer& buffer, TransferCallback callback) override;
  void async_write(const ConstBufferSequence& buffers, const TransferCallback& callback) override;
  std::size_t write(const ConstBufferSequence& buffers, std::error_code& ec) override;
  // Negotiate (with the channel's own data encryption) when negotiate mode is on, else
  // Authenticate; with the negotiated cipher and the peer certificate. Ask after connecting.
  std::expected<ChannelSecurityInformation, std::string> security_information() override;

  void close() override;

  // True when the encrypted data goes through the channel's own record layer (decided at
  // handshake completion).
  bool uses_own_record_layer() const { return own_records_.load(); }

 protected:
  asio::ip::tcp::socket& tcp_socket() override { return socket_; }

 private:
  struct Secrets;
  struct ReadOperation;
  struct WriteOperation;

  // Sets the server name and the identity the certificate must carry; false when the target
  // host is unusable.
  bool SetExpectedPeer();
  void HandleConnect(const std::error_code& ec, const ConnectCallback& callback);
  // One step of the handshake; waits for the socket and comes back until it ends.
  void StepHandshake(const ConnectCallback& callback);
  void HandleHandshake(const std::error_code& ec, const ConnectCallback& callback);
  // Keys the own record layer from the captured secrets when the session allows it.
  void TakeOverRecords();
  // Keeps a traffic secret OpenSSL reports while it runs the handshake.
  static void OnKeyLogLine(const SSL* ssl, const char* line);
  // Undoes a count made while `close` ran; true when the channel was closed meanwhile.
  bool UncountIfClosed();
  // While records of the handshake's protocol may still lead the plain stream: drops whole
  // TLS records until the next byte is a frame's, then calls `done` (with the socket's error,
  // or protocol_error for bytes that are neither). Otherwise calls `done` at once.
  void AsyncSkipTlsRecords(std::function<void(const std::error_code&)> done);
  // The same, blocking; false with `ec` set on failure.
  bool SkipTlsRecords(std::error_code& ec);
  // Checks a TLS record header; its body length, or -1 when the bytes are no record header.
  static int TlsRecordBodyLength(const uint8_t* header);

  // Encrypted transfers. The operation completes through `Complete`, which posts the callback
  // when it is still inside the initiating call.
  void StartEncryptedRead(std::shared_ptr<ReadOperation> operation);
  void ContinueRead(const std::shared_ptr<ReadOperation>& operation);
  // Moves what is there into the operation's buffers; false when the operation is over.
  bool DeliverRead(ReadOperation& operation);
  // Own records: one non-blocking receive into the reader; the bytes, or 0 with `ec` clear
  // when the socket has none yet, or set when it failed or ended.
  std::size_t ReceiveNow(std::error_code& ec);
  void StartEncryptedWrite(std::shared_ptr<WriteOperation> operation);
  void ContinueWrite(const std::shared_ptr<WriteOperation>& operation);
  // Record layer: seals the next chunk of records into `sealed_`; false with `ec` set when
  // the cipher fails.
  bool SealNextChunk(WriteOperation& operation, std::error_code& ec);
  void SendChunk(const std::shared_ptr<WriteOperation>& operation);
  // OpenSSL's records: one SSL_read_ex / SSL_write_ex under `ssl_mutex_`; the bytes moved, or
  // 0 with `ec` set, where would_block / try_again say which readiness it waits for.
  std::size_t OpenSslRead(void* data, std::size_t size, std::error_code& ec);
  std::size_t OpenSslWrite(const void* data, std::size_t size, std::error_code& ec);
  std::size_t CallOpenSsl(int (*call)(SSL*, void*, std::size_t, std::size_t*), void* data,
                          std::size_t size, std::error_code& ec);
  // What a failed socket transfer of an encrypted session reports.
  std::error_code SocketError(const std::error_code& ec) const;

  // Blocking encrypted transfers; `some` stops after the first bytes.
  std::size_t EncryptedRead(const MutableBufferSequence& buffers, bool some, std::error_code& ec);
  std::size_t EncryptedWrite(const ConstBufferSequence& buffers, std::error_code& ec);

  std::unique_ptr<asio::ssl::context> context_;
  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;  // owned
  std::shared_ptr<SSLOptions> ssl_options_;
  const std::string target_host_;
  // Serialises calls into `ssl_` (the handshake and OpenSSL's records) and the own records'
  // direct receives with the close of the socket under them.
  Mutex ssl_mutex_;
  // Flags are atomic because `close` may run on the owner's thread while a connect step
  // completes on an I/O thread; `connection_counted_` is exchanged so the gauge drops once.
  std::atomic<bool> connection_counted_{false};
  std::atomic<bool> encrypted_{false};          // decided at handshake completion, never reset
  std::atomic<bool> connection_closed_{false};  // set by close, never cleared
  std::atomic<bool> own_records_{false};        // decided at handshake completion
  // Set at an authentication-only TLS 1.3 handshake, cleared at the first frame byte; read
  // and cleared only by the one read in flight.
  std::atomic<bool> skip_tls_records_{false};
  // The traffic secrets reported during the handshake; released (wiped) at its end.
  std::unique_ptr<Secrets> secrets_;
  // The own record layer, made at handshake completion; the reader is used by the one read
  // in flight, the writer and `sealed_` by the one write in flight.
  std::unique_ptr<TlsRecordWriter> writer_;
  std::unique_ptr<TlsRecordReader> reader_;
  std::vector<uint8_t> sealed_;
};

}  // namespace kelvane::rpc
