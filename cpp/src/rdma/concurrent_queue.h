// `ConcurrentQueue`: the pending store in front of a queue pair's verb queues and the per-worker
// message queues of the RDMA bridge. A multi-producer, multi-consumer FIFO over the tree's
// striped queue: one lock per stripe, stripes chosen round-robin by ticket, so the k-th pop
// serves the stripe of the k-th push. Owned by its verb queue or worker. All methods are
// thread-safe.
#pragma once

#include <cstdint>
#include <utility>

#include "threads/striped_queue.h"

namespace kelvane::rdma {

template <typename T>
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(int64_t nr_stripes) : queue_(static_cast<size_t>(nr_stripes)) {}
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // Appends `entry`; `was_empty` (when given) is set to whether nothing was queued before.
  void Push(T entry, bool* was_empty = nullptr) { queue_.Push(std::move(entry), was_empty); }

  // False at once when empty; otherwise the oldest entry moves into `*out` (destroyed when
  // `out` is null). May wait for a push that has taken its place but not yet stored it. A
  // push that completes during the call may be missed: pushers that need a consumer re-check.
  bool TryPop(T* out) {
    if (out != nullptr) return queue_.Pop(out);
    T discarded;
    return queue_.Pop(&discarded);
  }

  // Entries queued; 0 while a pop that found nothing backs out.
  int64_t size() const { return static_cast<int64_t>(queue_.size()); }

 private:
  StripedQueue<T> queue_;
};

}  // namespace kelvane::rdma
