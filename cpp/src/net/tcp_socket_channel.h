// The plain TCP socket channel: an asio TCP socket on the io_context given at construction.
// Created unopened by the asio service; connected by `async_connect`, which counts it in
// "/rpc_client/connections_plaintext" until `close`. Not thread-safe: the owner serialises
// calls; completions run on the io_context's threads.
#pragma once

#include <atomic>
#include <memory>

#include <asio/io_context.hpp>

#include "net/abstract_socket_channel.h"

namespace kelvane::rpc {

class TCPSocketChannel : public AbstractSocketChannel {
 public:
  explicit TCPSocketChannel(asio::io_context& io_context);
  // Closes the descriptor without a shutdown and without touching the gauge.
  ~TCPSocketChannel() override;

  void async_connect(const asio::ip::tcp::endpoint& endpoint,
                     const ConnectCallback& callback) override;
  void async_read(const MutableBufferSequence& buffers,
                  const TransferCallback& callback) override;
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
  std::size_t write_some_now(const ConstBufferSequence& buffers, std::error_code& ec) override;
  std::size_t read_some_now(const asio::mutable_buffer& buffer, std::error_code& ec) override;
  // Always Plaintext, no cipher, no certificate, no data encryption.
  std::expected<ChannelSecurityInformation, std::string> security_information() override;

  void close() override;

 protected:
  asio::ip::tcp::socket& tcp_socket() override { return *socket_; }

 private:
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  // Set while the connection is counted; exchanged so that the gauge drops exactly once.
  std::atomic<bool> connection_counted_{false};
};

}  // namespace kelvane::rpc
