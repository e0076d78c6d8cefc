#include "net/asio_service.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "base/cpu_set.h"
#include "base/global_constant.h"
#include "net/io_context_loop.h"
#include "net/ssl_options.h"
#include "net/ssl_socket_channel.h"
#include "net/tcp_socket_channel.h"
#include "threads/thread_name.h"
#include "util/logging.h"

namespace kelvane::rpc {

namespace {
// The service whose I/O thread this is, if any.
thread_local const void* current_service_core = nullptr;

GlobalConstant<long> kIdleSpinNs(
    "asio_service_idle_spin_ns", 50000,
    "Nanoseconds an I/O thread keeps looking for new work after its handlers before it sleeps "
    "in the kernel: an answer that comes meanwhile is taken without a wake-up. 0 sleeps at "
    "once. Machines with fewer than 4 usable CPUs never spin: there a spinning thread would "
    "take the CPU from the threads it waits for.");

constexpr int kMinCpusToSpin = 4;
}  // namespace

struct AsioService::Core {
  // One I/O thread's io_context and its standing work. The idle timer is touched only
  // through its strand, so re-arming (on the I/O thread) and the final cancel never run at
  // the same time.
  struct Context {
    asio::io_context io_context{1};  // run by one thread only
    asio::strand<asio::io_context::executor_type> timer_strand{asio::make_strand(io_context)};
    asio::steady_timer idle_timer{timer_strand};
  };

  explicit Core(int nr_contexts) {
    for (int i = 0; i < nr_contexts; ++i) contexts.push_back(std::make_unique<Context>());
  }

  std::vector<std::unique_ptr<Context>> contexts;
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> next{0};

  // Runs on the context's strand (or before any thread runs).
  void ScheduleIdleTimer(Context* context) {
    if (stopped) return;
    context->idle_timer.expires_after(std::chrono::seconds(1));
    context->idle_timer.async_wait(
        [this, context](const std::error_code&) { ScheduleIdleTimer(context); });
  }
};

AsioService::AsioService(const std::shared_ptr<SSLOptions>& ssl_options)
    : AsioService(ssl_options, 2 * GetNumberOfUsableCpus()) {}

AsioService::AsioService(const std::shared_ptr<SSLOptions>& ssl_options, int nr_threads)
    : ssl_options_(ssl_options),
      core_((KCHECK(nr_threads > 0), std::make_shared<Core>(nr_threads))) {
  threads_.reserve(static_cast<size_t>(nr_threads));
  const std::chrono::nanoseconds spin(
      GetNumberOfUsableCpus() >= kMinCpusToSpin ? kIdleSpinNs.Get() : 0);
  for (const auto& context : core_->contexts) core_->ScheduleIdleTimer(context.get());
  try {
    for (int i = 0; i < nr_threads; ++i) {
      std::string name = "K-asio-" + std::to_string(i);
      // Each thread keeps the core alive until it has left the run loop.
      threads_.emplace_back([core = core_, i, name = std::move(name), spin] {
        MaybeSetThreadName(name);
        current_service_core = core.get();
        RunIoContext(core->contexts[static_cast<size_t>(i)]->io_context, spin);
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
  // Raw pointers: when a thread has already left its loop (the idle timer expired just
  // before `stopped` was set), this handler stays queued inside the io_context, and a
  // shared_ptr in it would keep the core alive forever. While it can run, a thread holds it.
  for (const auto& context : core_->contexts) {
    Core::Context* timer = context.get();
    asio::post(timer->timer_strand, [timer] { timer->idle_timer.cancel(); });
  }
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
    bool traffic_encryption, const std::string& target_host, asio::io_context& io_context) {
  if (ssl_options_->enabled()) {
    return std::make_unique<SSLSocketChannel>(io_context, ssl_options_, traffic_encryption,
                                              target_host);
  }
  KCHECK(!traffic_encryption) << "Target requires encryption, but TLS setup";
  return std::make_unique<TCPSocketChannel>(io_context);
}

std::unique_ptr<AbstractSocketChannel> AsioService::CreateChannel(
    bool traffic_encryption, const std::string& target_host) {
  return CreateChannel(traffic_encryption, target_host, NextIoContext());
}

asio::io_context& AsioService::io_context() { return io_context(0); }

asio::io_context& AsioService::io_context(int index) {
  KCHECK(index >= 0 && static_cast<size_t>(index) < core_->contexts.size()) << index;
  return core_->contexts[static_cast<size_t>(index)]->io_context;
}

asio::io_context& AsioService::NextIoContext() {
  const uint64_t index = core_->next.fetch_add(1) % core_->contexts.size();
  return core_->contexts[index]->io_context;
}

int AsioService::threads() const { return static_cast<int>(core_->contexts.size()); }

bool AsioService::RunningInThisThread() const { return current_service_core == core_.get(); }

}  // namespace kelvane::rpc
