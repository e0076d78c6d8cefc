// The byte channel of one client connection over one asio socket: connect, blocking and
// asynchronous transfers, the readable byte count, endpoint facts, the security information
// and close. Implemented by `TCPSocketChannel` (plain TCP) and `SSLSocketChannel` (TLS).
// Not thread-safe: the owner serialises its calls; completions run on the threads of the
// io_context the channel was made on. At most one read-type and one write-type operation may
// be in flight at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include "net/channel_security_information.h"

namespace kelvane {
class GaugeMetric;
}  // namespace kelvane

namespace kelvane::rpc {

// Called exactly once per `async_connect`, never inside the initiating call.
using ConnectCallback = std::function<void(const std::error_code&)>;
// Called exactly once per transfer with the error and the bytes moved before it.
using TransferCallback = std::function<void(const std::error_code&, std::size_t)>;
// Buffer sequences filled or drained front to back; the operations copy the vector, the
// memory it points to stays the caller's until the callback has run.
using MutableBufferSequence = std::vector<asio::mutable_buffer>;
using ConstBufferSequence = std::vector<asio::const_buffer>;

class AbstractSocketChannel {
 public:
  virtual ~AbstractSocketChannel() = default;

  // Opens the socket (TCP_NODELAY), connects, applies keep-alive and, for TLS, completes the
  // handshake; then counts the channel in "/rpc_client/connections_plaintext" or
  // "/rpc_client/connections_encrypted".
  virtual void async_connect(const asio::ip::tcp::endpoint& endpoint,
                             const ConnectCallback& callback) = 0;
  // Completes when every buffer is full, on an error or at the end of the stream.
  virtual void async_read(const MutableBufferSequence& buffers,
                          const TransferCallback& callback) = 0;
  // The one-buffer forms take the callback by value: the reader's hot path moves it through.
  virtual void async_read(const asio::mutable_buffer& buffer, TransferCallback callback) = 0;
  // Blocking transfers: report through `ec` only and return the bytes moved. No time limit.
  virtual std::size_t read(const MutableBufferSequence& buffers, std::error_code& ec) = 0;
  virtual std::size_t read(const asio::mutable_buffer& buffer, std::error_code& ec) = 0;
  virtual std::size_t read_some(const MutableBufferSequence& buffers, std::error_code& ec) = 0;
  virtual std::size_t read_some(const asio::mutable_buffer& buffer, std::error_code& ec) = 0;
  // One receive.
  virtual void async_read_some(const MutableBufferSequence& buffers,
                               const TransferCallback& callback) = 0;
  virtual void async_read_some(const asio::mutable_buffer& buffer, TransferCallback callback) = 0;
  // Completes when everything is written or on an error; never raises SIGPIPE.
  virtual void async_write(const ConstBufferSequence& buffers,
                           const TransferCallback& callback) = 0;
  virtual std::size_t write(const ConstBufferSequence& buffers, std::error_code& ec) = 0;
  // One non-blocking gather write (one system call) of what the socket takes at once: the
  // bytes written, with `would_block` when it takes none. The owner may call it from any
  // thread while it serialises its calls. Channels whose stream cannot be written outside
  // their I/O threads (TLS) report operation_not_supported and write nothing.
  virtual std::size_t write_some_now(const ConstBufferSequence& buffers, std::error_code& ec);
  // One non-blocking receive (one system call) of what is already there: the bytes read, with
  // `would_block` when nothing is and `eof` at the end of the stream. Called like
  // write_some_now, never while an asynchronous read is in flight. TLS channels report
  // operation_not_supported and read nothing.
  virtual std::size_t read_some_now(const asio::mutable_buffer& buffer, std::error_code& ec);
  // Bytes waiting on the TCP socket (TLS records, for an encrypted channel).
  virtual std::size_t available(std::error_code& ec);

  // Endpoint facts of the TCP socket; never throw: an error is "local_endpoint: <message>"
  // and the like.
  virtual std::expected<uint16_t, std::string> local_port();
  virtual std::expected<std::string, std::string> local_address();
  virtual std::expected<uint16_t, std::string> remote_port();
  virtual std::expected<std::string, std::string> remote_address();
  // The descriptor number as text; "-1" when the socket is not open.
  virtual std::expected<std::string, std::string> filehandle();
  virtual std::expected<ChannelSecurityInformation, std::string> security_information() = 0;

  // Shuts down and closes the socket; pending operations end with operation_aborted. Lowers
  // the connection gauge once for a counted channel. Never fails; may be repeated.
  virtual void close() = 0;
  // Ends the transfers in flight (they complete with operation_aborted) and shuts the
  // connection down, but keeps the descriptor until `close`. Unlike `close`, it may be
  // called while a transfer is between two steps on another thread.
  void shutdown();

 protected:
  // The TCP socket under the channel, which the endpoint facts and `available` read.
  virtual asio::ip::tcp::socket& tcp_socket() = 0;
};

// The gauges of established connections, shared by both channel kinds.
GaugeMetric& PlaintextConnectionsGauge();
GaugeMetric& EncryptedConnectionsGauge();

namespace internal {
// Opens `socket` for the endpoint's family and sets TCP_NODELAY, logging (not failing) what
// cannot be done; a socket already open is left as it is.
void OpenForConnect(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& endpoint);
// Shutdown of both directions and close, errors ignored.
void ShutdownAndClose(asio::ip::tcp::socket& socket);

// Gather writes straight on the socket's descriptor: each system call takes up to IOV_MAX
// buffers (asio's own writes take at most 16 or 64), and none raises SIGPIPE.
// One non-blocking sendmsg; `would_block` when the socket takes nothing.
std::size_t SendNow(asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                    std::error_code& ec);
// One non-blocking recv into `buffer`; `would_block` when nothing waits, `eof` when the peer
// has closed.
std::size_t ReceiveNow(asio::ip::tcp::socket& socket, const asio::mutable_buffer& buffer,
                       std::error_code& ec);
// Blocking: loops on partial writes until everything is written or an error.
std::size_t WriteAll(asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                     std::error_code& ec);
// Tries the whole sequence at once, then completes what the socket did not take with
// asynchronous writes; the callback always runs on an I/O thread, never inside this call.
void AsyncWriteAll(asio::ip::tcp::socket& socket, const ConstBufferSequence& buffers,
                   const TransferCallback& callback);
// What is left of `buffers` after its first `bytes` bytes.
ConstBufferSequence BuffersAfter(const ConstBufferSequence& buffers, std::size_t bytes);
}  // namespace internal

}  // namespace kelvane::rpc
