// `NoWaitScope`: marks the calling thread, while the scope lives, as one that must not wait
// for anything that may take long: an RPC client's I/O thread that runs a completion inline,
// whose wait would stall every call of its connections. Code reached from such a completion
// asks Active() before it would wait, or run code it knows nothing of, and hands that work to
// a pool instead.
//
// Thread safety: the mark is the calling thread's own; scopes nest.
#pragma once

namespace kelvane {

class NoWaitScope {
 public:
  NoWaitScope();
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

  // Whether a scope lives on the calling thread.
  static bool Active();
};

}  // namespace kelvane
