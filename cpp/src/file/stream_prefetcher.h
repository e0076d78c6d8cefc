// `StreamPrefetcher`: the prefetch side of one sequential stream. It holds the stream's
// prefetch horizon, the object cache's prefetch operations the stream started and not yet
// forgotten, how far the finished ones reached, and the moving average of the latency of the
// operations that finished without failure. At each decision the stream lets it sort out
// finished operations (Reap) and asks it for the next range (NextPrefetch), which it creates
// as a new PrefetchOperation and returns as the handle for the file layer to start.
//
// Owned by its stream. Not thread-safe: used under the lock of the stream's owner; the
// PrefetchOperation methods lock each operation themselves. Throws nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "cache/prefetch_operation.h"
#include "file/moving_average.h"

namespace kelvane {

class StreamPrefetcher {
 public:
  // `moving_average_latency_items` >= 1 (fatal otherwise; the configuration checks it).
  explicit StreamPrefetcher(int64_t moving_average_latency_items);
  StreamPrefetcher(const StreamPrefetcher&) = delete;
  StreamPrefetcher& operator=(const StreamPrefetcher&) = delete;

  // Horizon 0, nothing prefetched, both queues emptied, latency average emptied. Releasing
  // the operations does not cancel the cache's work on them.
  void Reset();
  void SetHorizon(int64_t bytes) { horizon_ = bytes; }
  int64_t GetHorizon() const { return horizon_; }
  // Mean latency (ns) of the operations that finished without failure; 0 when none did.
  int64_t GetAveragePrefetchLatency() const { return latency_.Mean(); }
  // Appends an operation the file layer started for the stream itself.
  void AddOperation(std::shared_ptr<PrefetchOperation> operation);
  // Forgets finished operations that end a window behind `current`, then moves the active
  // operations whose sub-operations are all final to the finished ones, recording their
  // latency (without failure only) and how far they reached.
  void Reap(int64_t current, int64_t window_size);
  // The handle of a new operation from max(current, prefetched up to, end of the newest
  // active operation) up to min(file size, current + horizon); the empty handle (id -1) when
  // that is empty or the newest active operation has not been handed on completely yet.
  PrefetchOperation::Range NextPrefetch(int64_t current, int64_t file_size);

  int64_t prefetched_up_to() const { return prefetched_up_to_; }
  size_t active_operations() const { return active_.size(); }
  size_t finished_operations() const { return finished_.size(); }

 private:
  int64_t horizon_ = 0;
  int64_t prefetched_up_to_ = 0;
  std::deque<std::shared_ptr<PrefetchOperation>> active_;    // oldest first
  std::deque<std::shared_ptr<PrefetchOperation>> finished_;  // kept until behind the reader
  MovingAverage<int64_t> latency_;
};

}  // namespace kelvane
