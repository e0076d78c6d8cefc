// `rpc::MessageSorter`: turns numbered messages that arrive out of order, from any thread,
// into callbacks run strictly in the order of their numbers (1, 2, 3 ... without gaps), each
// exactly once and never two at the same time. A message that arrives before its predecessors
// waits until they have been delivered. Owned by whoever numbers the messages (a connection
// handle per streaming request, a transport per connection); all methods are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "threads/mutex.h"

namespace kelvane::rpc {

class MessageSorter {
 public:
  enum class State : int { DELIVERING = 0, IDLE = 1 };

  MessageSorter() = default;
  // Requires State::IDLE (fatal otherwise); pending callbacks are dropped without running.
  ~MessageSorter();
  MessageSorter(const MessageSorter&) = delete;
  MessageSorter& operator=(const MessageSorter&) = delete;

  // Hands over message `number`. When it is the next number and nobody is delivering, the
  // calling thread runs its callback, then those of every message it unblocks, including
  // messages other threads (or the callbacks themselves) add meanwhile. Otherwise the message
  // waits and Add returns at once; it never waits for another thread's callbacks. A number
  // already delivered, or already waiting, is logged as a duplicate and its callback dropped.
  // A callback that throws is logged and delivery goes on. Takes mutex_, never across a
  // callback.
  void Add(int64_t number, std::function<void()> callback);

  // Requires State::IDLE (fatal otherwise): numbering restarts at 1 and pending messages are
  // dropped without running.
  void Reset();

 private:
  // Moves the messages that follow `completed_` without a gap into `batch`. Needs mutex_.
  void TakeReadyUnmutexed(std::vector<std::function<void()>>* batch);
  // Runs one callback; an exception is logged, not propagated.
  static void RunCallback(int64_t number, const std::function<void()>& callback);

  Mutex mutex_;
  State state_ = State::IDLE;  // guarded by mutex_
  // Highest number delivered or taken for delivery. 64 bits so that no number a peer sends
  // can overflow it. Guarded by mutex_.
  int64_t completed_ = 0;
  // Messages that arrived before their predecessors, by number; the key makes a second copy
  // of a waiting number visible as a duplicate. Guarded by mutex_.
  std::map<int64_t, std::function<void()>> pending_;
};

}  // namespace kelvane::rpc
