#include "net/io_context_loop.h"

#include <sched.h>

#include <algorithm>

namespace kelvane::rpc {

bool IdleSpinPolicy::ShouldSpin() {
  if (skip_next_ == 0) return true;
  skip_next_--;
  return false;
}

void IdleSpinPolicy::Record(bool found_work) {
  if (found_work) {
    last_skip_ = 0;
    return;
  }
  last_skip_ = std::min(last_skip_ == 0 ? 1 : 2 * last_skip_, kMaxSkipped);
  skip_next_ = last_skip_;
}

void RunIoContext(asio::io_context& io_context, std::chrono::nanoseconds spin) {
  if (spin <= std::chrono::nanoseconds::zero()) {
    io_context.run();
    return;
  }
  using SteadyClock = std::chrono::steady_clock;
  IdleSpinPolicy policy;
  while (true) {
    bool found = false;
    if (policy.ShouldSpin()) {
      // Each poll runs what is ready, asking the reactor without waiting.
      const SteadyClock::time_point until = SteadyClock::now() + spin;
      while (true) {
        found = io_context.poll() > 0;
        if (found || io_context.stopped() || SteadyClock::now() >= until) break;
        // A thread woken on this CPU (often the very peer whose answer this one waits for)
        // runs at once instead of waiting for the spin to end.
        sched_yield();
      }
      policy.Record(found);
    }
    if (found) continue;
    // Sleeps until the next handler is ready; 0 once the work has run out or on a stop.
    if (io_context.run_one() == 0) return;
  }
}

}  // namespace kelvane::rpc
