#include "net/asio_service.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/cpu_set.h"
#include "net/ssl_options.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "threads/thread_name.h"
#include "util/logging.h"

namespace kelvane::rpc {

// The io_context and its standing work. The idle timer is touched only through its strand,
// so re-arming (on an I/O thread) and the final cancel never run at the same time.
struct AsioService::Core {
  asio::io_context io_context;
  asio::strand<asio::io_context::executor_type> timer_strand{asio::make_strand(io_context)};
  asio::steady_timer idle_timer{timer_strand};
  std::atomic<bool> stopped{false};

  // Runs on the strand (or before any thread runs).
  void ScheduleIdleTimer() {
    if (stopped) return;
    idle_timer.expires_after(std::chrono::seconds(1));
    idle_timer.async_wait([this](const std::error_code&) { ScheduleIdleTimer(); });
  }
};

AsioService::AsioService(const std::shared_ptr<SSLOptions>& ssl_options)
    : AsioService(ssl_options, 2 * GetNumberOfUsableCpus()) {}

AsioService::AsioService(const std::shared_ptr<SSLOptions>& ssl_options, int nr_threads)
    : ssl_options_(ssl_options), core_(std::make_shared<Core>()) {
  KCHECK(nr_threads > 0);
  threads_.reserve(static_cast<size_t>(nr_threads));
  core_->ScheduleIdleTimer();
  try {
    for (int i = 0; i < nr_threads; ++i) {
      std::string name = "K-asio-" + std::to_string(i);
      // Each thread keeps the core alive until it has left the run loop.
      threads_.emplace_back([core = core_, name = std::move(name)] {
        MaybeSetThreadName(name);
        core->io_context.run();
      });
    }
  } catch (...) {
    // The threads already started leave once the idle timer is gone.
    Stop();
    throw;
  }
}

AsioService::~AsioService() { Stop(); }

void AsioService::Stop() {
  core_->stopped.exchange(true);
  // A raw pointer: when the threads have already left the loop (the idle timer expired just
  // before `stopped` was set), this handler stays queued inside the io_context, and a
  // shared_ptr in it would keep the core alive forever. While it can run, a thread holds it.
  Core* core = core_.get();
  asio::post(core_->timer_strand, [core] { core->idle_timer.cancel(); });
  const std::thread::id self = std::this_thread::get_id();
  bool on_own_thread = false;
  for (const std::thread& thread : threads_) on_own_thread |= thread.get_id() == self;
  for (std::thread& thread : threads_) {
    // An I/O thread cannot wait for the loop it is running in.
    if (on_own_thread) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::unique_ptr<AbstractSocketChannel> AsioService::CreateChannel(
    bool traffic_encryption, const std::string& target_host) {
  if (ssl_options_->enabled()) {
    return std::make_unique<SSLSocketChannel>(core_->io_context, ssl_options_,
                                              traffic_encryption, target_host);
  }
  KCHECK(!traffic_encryption) << "Target requires encryption, but TLS setup";
  return std::make_unique<TCPSocketChannel>(core_->io_context);
}

asio::io_context& AsioService::io_context() { return core_->io_context; }

}  // namespace kelvane::rpc
