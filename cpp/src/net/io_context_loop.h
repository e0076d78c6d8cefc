// The run loop of one I/O thread over its own asio io_context (run by that thread only).
// `RunIoContext` runs handlers until the io_context runs out of work or is stopped, as
// io_context.run() does, but after its handlers it keeps polling without blocking for up to
// `spin` before it sleeps in the kernel: an answer that arrives meanwhile is taken at once,
// without the wake-up of a sleeping thread. Between its polls it yields the CPU, so that a
// thread woken on the same CPU (often the peer it waits for) is not held up by the spin. A
// spin that finds nothing makes the thread sleep at once in the idle periods after it
// (`IdleSpinPolicy`), so that a thread whose work comes rarely spends little CPU on spinning.
// Exceptions of handlers pass through, as from run().
#pragma once

#include <chrono>
#include <cstdint>

#include <asio/io_context.hpp>

namespace kelvane::rpc {

// Which idle periods are spun: all while spins find work; after a spin that found nothing the
// next 1, then (after each further fruitless spin) 2, 4 ... up to kMaxSkipped periods sleep at
// once. A spin that finds work resets it. Not thread-safe: one per loop.
class IdleSpinPolicy {
 public:
  static constexpr int32_t kMaxSkipped = 64;

  // Whether the idle period that begins now is spun.
  bool ShouldSpin();
  // The outcome of the spin ShouldSpin allowed.
  void Record(bool found_work);

 private:
  int32_t skip_next_ = 0;   // periods to sleep through before the next spin
  int32_t last_skip_ = 0;   // what the last fruitless spin imposed; 0 after a fruitful one
};

// `spin` zero or negative: io_context.run().
void RunIoContext(asio::io_context& io_context, std::chrono::nanoseconds spin);

}  // namespace kelvane::rpc
