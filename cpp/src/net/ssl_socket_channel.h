// The TLS socket channel: an asio TLS stream (client role) over a TCP socket, with a client
// context made for this one channel by `SSLOptions::CreateContext`. The handshake
// authenticates the server: its certificate must verify against the configured authorities
// and name the target host (or IP address), which is also sent as the server name. After the
// handshake the data goes through TLS only when the negotiated suite encrypts and negotiate
// mode is on; otherwise it travels in plain text over the TCP socket (authentication-only
// mode, which the services speak). In that mode a TLS 1.3 server may still send records
// after the handshake (session tickets, a key update) ahead of its first frame; they are read
// and dropped, told apart from frame bytes by their first byte (a frame's is always 0).
// A channel serves at most one connection. Not thread-safe:
// the owner serialises calls, except that `close` may end a connect in progress; completions
// run on the io_context's threads. With encrypted traffic every asynchronous transfer starts,
// steps and completes on the channel's strand, because the TLS records of a read and a write
// in flight together go through one OpenSSL object: so one read and one write may be in
// flight at once also on an io_context with several threads. The blocking transfers are not
// on the strand; an owner on several threads does not mix them with asynchronous ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/strand.hpp>

#include "net/abstract_socket_channel.h"

namespace kelvane::rpc {

class SSLOptions;

class SSLSocketChannel : public AbstractSocketChannel {
 public:
  // `target_host` is the host name or IP address text the server's certificate must name.
  // Throws KelvaneException for unusable credentials and std::system_error ("engine") when
  // OpenSSL cannot make its connection object.
  SSLSocketChannel(asio::io_context& io_context, std::shared_ptr<SSLOptions> ssl_options,
                   bool traffic_encryption, std::string target_host);
  // Releases the options, the stream and then the context; no gauge changes.
  ~SSLSocketChannel() override;

  // Fatal when the channel was closed before. An empty target host fails the connect with
  // invalid_argument: the server's identity could not be checked.
  void async_connect(const asio::ip::tcp::endpoint& endpoint,
                     const ConnectCallback& callback) override;
  void async_read(const MutableBufferSequence& buffers,
                  const TransferCallback& callback) override;
  void async_read(const asio::mutable_buffer& buffer, const TransferCallback& callback) override;
  std::size_t read(const MutableBufferSequence& buffers, std::error_code& ec) override;
  std::size_t read(const asio::mutable_buffer& buffer, std::error_code& ec) override;
  std::size_t read_some(const MutableBufferSequence& buffers, std::error_code& ec) override;
  std::size_t read_some(const asio::mutable_buffer& buffer, std::error_code& ec) override;
  void async_read_some(const MutableBufferSequence& buffers,
                       const TransferCallback& callback) override;
  void async_read_some(const asio::mutable_buffer& buffer,
                       const TransferCallback& callback) override;
  void async_write(const ConstBufferSequence& buffers, const TransferCallback& callback) override;
  std::size_t write(const ConstBufferSequence& buffers, std::error_code& ec) override;
  // Negotiate (with the channel's own data encryption) when negotiate mode is on, else
  // Authenticate; with the negotiated cipher and the peer certificate. Ask after connecting.
  std::expected<ChannelSecurityInformation, std::string> security_information() override;

  void close() override;

 protected:
  asio::ip::tcp::socket& tcp_socket() override { return stream_.next_layer(); }

 private:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  // Sets the server name and the identity the certificate must carry; false when the target
  // host is unusable.
  bool SetExpectedPeer();
  void HandleConnect(const std::error_code& ec, const ConnectCallback& callback);
  void HandleHandshake(const std::error_code& ec, const ConnectCallback& callback);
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

  std::unique_ptr<asio::ssl::context> context_;
  Stream stream_;
  // Runs the TLS record work of the asynchronous transfers of encrypted traffic.
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<SSLOptions> ssl_options_;
  const std::string target_host_;
  // Flags are atomic because `close` may run on the owner's thread while a connect step
  // completes on an I/O thread; `connection_counted_` is exchanged so the gauge drops once.
  std::atomic<bool> connection_counted_{false};
  std::atomic<bool> encrypted_{false};  // decided at handshake completion, never reset
  std::atomic<bool> connection_closed_{false};  // set by close, never cleared
  // Set at an authentication-only TLS 1.3 handshake, cleared at the first frame byte; read
  // and cleared only by the one read in flight.
  std::atomic<bool> skip_tls_records_{false};
};

}  // namespace kelvane::rpc
