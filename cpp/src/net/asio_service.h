// A fixed set of I/O threads ("K-asio-0", "K-asio-1", ...), each running an asio io_context of
// its own, and the factory of socket channels bound to them. A connection's work stays on one
// thread: its owner takes one io_context (NextIoContext, in turn) and makes its channels on
// it, so its completions never hand over to another thread. After its handlers a thread polls
// for new work for "asio_service_idle_spin_ns" before it sleeps (RunIoContext; never with
// fewer than 4 usable CPUs), read when the service starts. Shared (std::shared_ptr) by
// everything that does asynchronous network I/O on it; it lives as long as its last owner,
// which may release it on one of its own I/O threads. All methods are thread-safe.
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

  // A new unconnected channel on `io_context` (one of this service's), or on the next
  // io_context in turn: TLS when the TLS settings are enabled (the server's certificate must
  // name `target_host`, a host name or IP address text), else plain TCP. Asking for
  // encryption without TLS settings is fatal. Throws what the TLS channel's constructor
  // throws.
  std::unique_ptr<AbstractSocketChannel> CreateChannel(bool traffic_encryption,
                                                       const std::string& target_host,
                                                       asio::io_context& io_context);
  std::unique_ptr<AbstractSocketChannel> CreateChannel(bool traffic_encryption,
                                                       const std::string& target_host);

  // The first thread's io_context.
  asio::io_context& io_context();
  // The io_contexts in turn, one per call: where a new connection's work goes.
  asio::io_context& NextIoContext();
  // The io_context of thread `index` (0 <= index < threads()).
  asio::io_context& io_context(int index);
  int threads() const;
  // True on any of the service's I/O threads.
  bool RunningInThisThread() const;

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
