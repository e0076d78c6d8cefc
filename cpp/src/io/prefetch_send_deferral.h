// `PrefetchSendDeferral`: while one lives on a thread, the read-aheads that striped segments
// decide on that thread are kept instead of being handed to the "prefetch" pool, and `Send`
// sends them from this thread. A read's prefetch decision is made under the pattern
// detector's mutex, which the report of an eviction (that a send may cause) takes again: the
// decision is taken under the mutex and sent once it is released, without a pool task and
// the wake-up of a pool thread per object.
//
// One thread's object, never shared; instances nest (the innermost keeps). Whoever keeps an
// entry counts it where its segment's close waits, so a kept entry must be sent before the
// segment may close: the owner sends before it lets go of what keeps the segment open.
#pragma once

#include <functional>
#include <vector>

namespace kelvane {

class PrefetchSendDeferral {
 public:
  PrefetchSendDeferral();
  // Sends what is still kept.
  ~PrefetchSendDeferral();
  PrefetchSendDeferral(const PrefetchSendDeferral&) = delete;
  PrefetchSendDeferral& operator=(const PrefetchSendDeferral&) = delete;

  // The innermost deferral of the calling thread, or null.
  static PrefetchSendDeferral* Current();

  // `send` runs once, from Send, with no operation context set on the thread and no lock
  // of this class held; it must not throw.
  void Keep(std::function<void()> send);
  // Runs the kept sends in the order kept; entries kept meanwhile run too.
  void Send();

 private:
  PrefetchSendDeferral* const previous_;
  std::vector<std::function<void()>> kept_;
};

}  // namespace kelvane
