/*
 * Carries RPC bytes over a plain TCP socket by passing each read and write on to asio or to the
 * `internal` helpers. The connect path opens the socket, connects it, counts the connection in the
 * plaintext gauge and applies keep-alive, all before the caller hears of success. close() shuts
 * the socket and takes the connection out of the gauge again; `connection_counted_` links the two.
 */
#include "net/tcp_socket_channel.h"

#include <asio/read.hpp>

#include "metrics/gauge_metric.h"
#include "net/tcp_keep_alive.h"

namespace kelvane::rpc {

TCPSocketChannel::TCPSocketChannel(asio::io_context& io_context)
    : socket_(std::make_unique<asio::ip::tcp::socket>(io_context)) {}

TCPSocketChannel::~TCPSocketChannel() = default;

void TCPSocketChannel::async_connect(const asio::ip::tcp::endpoint& endpoint,
                                     const ConnectCallback& callback) {
  internal::OpenForConnect(*socket_, endpoint);
  // The handler holds a bare `this` and its own copy of the callback, so the channel must outlive
  // the pending connect.
  socket_->async_connect(endpoint, [this, callback](const std::error_code& ec) {
    if (!ec) {
      connection_counted_ = true;
      PlaintextConnectionsGauge().IncrementBy(1);
      ConfigureTcpKeepAlive(*socket_);
    }
    // Runs last, and on failure too; a failed connect leaves the gauge and the flag unchanged.
    callback(ec);
  });
}

void TCPSocketChannel::async_read(const MutableBufferSequence& buffers,
                                  const TransferCallback& callback) {
  // Completes once the buffers are full or an error ends the read, while async_read_some may
  // complete with fewer bytes.
  asio::async_read(*socket_, buffers, callback);
}

void TCPSocketChannel::async_read(const asio::mutable_buffer& buffer, TransferCallback callback) {
  asio::async_read(*socket_, asio::mutable_buffers_1(buffer), std::move(callback));
}

std::size_t TCPSocketChannel::read(const MutableBufferSequence& buffers, std::error_code& ec) {
  return asio::read(*socket_, buffers, ec);
}

std::size_t TCPSocketChannel::read(const asio::mutable_buffer& buffer, std::error_code& ec) {
  return asio::read(*socket_, asio::mutable_buffers_1(buffer), ec);
}

std::size_t TCPSocketChannel::read_some(const MutableBufferSequence& buffers,
                                        std::error_code& ec) {
  // May return with fewer bytes than the buffers hold, so the caller must go by the count; read()
  // carries on until they are full or `ec` is set.
  return socket_->read_some(buffers, ec);
}

std::size_t TCPSocketChannel::read_some(const asio::mutable_buffer& buffer,
                                        std::error_code& ec) {
  return socket_->read_some(asio::mutable_buffers_1(buffer), ec);
}

void TCPSocketChannel::async_read_some(const MutableBufferSequence& buffers,
                                       const TransferCallback& callback) {
  socket_->async_read_some(buffers, callback);
}

void TCPSocketChannel::async_read_some(const asio::mutable_buffer& buffer,
                                       TransferCallback callback) {
  socket_->async_read_some(asio::mutable_buffers_1(buffer), std::move(callback));
}

void TCPSocketChannel::async_write(const ConstBufferSequence& buffers,
                                   const TransferCallback& callback) {
  internal::AsyncWriteAll(*socket_, buffers, callback);
}

std::size_t TCPSocketChannel::write(const ConstBufferSequence& buffers, std::error_code& ec) {
  return internal::WriteAll(*socket_, buffers, ec);
}

std::size_t TCPSocketChannel::write_some_now(const ConstBufferSequence& buffers,
                                             std::error_code& ec) {
  return internal::SendNow(*socket_, buffers, ec);
}

std::size_t TCPSocketChannel::read_some_now(const asio::mutable_buffer& buffer,
                                            std::error_code& ec) {
  return internal::ReceiveNow(*socket_, buffer, ec);
}

std::expected<ChannelSecurityInformation, std::string> TCPSocketChannel::security_information() {
  ChannelSecurityInformation information;
  information.mode = ChannelSecurityMode::Plaintext;
  return information;
}

void TCPSocketChannel::close() {
  internal::ShutdownAndClose(*socket_);
  // A second close() finds false here and leaves the gauge alone, as does a close() after a
  // connect that failed.
  if (connection_counted_.exchange(false)) PlaintextConnectionsGauge().DecrementBy(1);
}

}  // namespace kelvane::rpc
