// One asio io_context with a fixed set of I/O threads ("K-asio-0", "K-asio-1", ...) that run
// it, and the factory of socket channels bound to it. Shared (std::shared_ptr) by everything
// that does asynchronous network I/O on it; it lives as long as its last owner, which may
// release it on one of its own I/O threads. All methods are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "net/abstract_socket_channel.h"

namespace kelvane::rpc {

class SSLOptions;

class AsioService {
 public:
  // Starts `nr_threads` I/O threads (fatal when not positive) before returning.
  AsioService(const std::shared_ptr<SSLOptions>& ssl_options, int nr_threads);
  // Two threads per usable CPU.
  explicit AsioService(const std::shared_ptr<SSLOptions>& ssl_options);
  // Stops re-arming the idle timer and cancels it on the io_context. From another thread it
  // joins the I/O threads, which leave once the remaining operations have completed; from
  // an I/O thread it detaches them, and the last one to leave destroys the io_context.
  ~AsioService();

  AsioService(const AsioService&) = delete;
  AsioService& operator=(const AsioService&) = delete;

  // A new unconnected channel on the io_context: TLS when the TLS settings are enabled (the
  // server's certificate must name `target_host`, a host name or IP address text), else
  // plain TCP. Asking for encryption without TLS settings is fatal. Throws what the TLS
  // channel's constructor throws.
  std::unique_ptr<AbstractSocketChannel> CreateChannel(bool traffic_encryption,
                                                       const std::string& target_host);

  asio::io_context& io_context();

 private:
  struct Core;

  // Ends the idle timer and joins or detaches the I/O threads.
  void Stop();

  std::shared_ptr<SSLOptions> ssl_options_;
  // Shared with the I/O threads, so that it outlives a destructor running on one of them.
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvane::rpc
