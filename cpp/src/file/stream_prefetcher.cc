#include "file/stream_prefetcher.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "util/logging.h"

namespace kelvane {

StreamPrefetcher::StreamPrefetcher(int64_t moving_average_latency_items)
    : latency_(static_cast<size_t>(std::max<int64_t>(moving_average_latency_items, 0))) {
  Reset();
}

void StreamPrefetcher::Reset() {
  horizon_ = 0;
  prefetched_up_to_ = 0;
  active_.clear();
  finished_.clear();
  latency_.Clear();
}

void StreamPrefetcher::AddOperation(std::shared_ptr<PrefetchOperation> operation) {
  KCHECK(operation != nullptr) << "a stream's prefetch operation";
  active_.push_back(std::move(operation));
}

void StreamPrefetcher::Reap(int64_t current, int64_t window_size) {
  const int64_t behind = current - window_size;
  while (!finished_.empty() && finished_.front()->GetAbsoluteRange().End() <= behind) {
    finished_.pop_front();
  }
  // Moves the finished ones out in place, keeping the order of both queues.
  auto kept = active_.begin();
  for (auto it = active_.begin(); it != active_.end(); ++it) {
    PrefetchOperation& operation = **it;
    if (!operation.AllSubOperationsFinished()) {
      if (kept != it) *kept = std::move(*it);
      ++kept;
      continue;
    }
    if (operation.AllSubOperationsSucceeded()) latency_.Add(operation.GetAverageLatency());
    prefetched_up_to_ = std::max(prefetched_up_to_, operation.GetAbsoluteRange().End());
    finished_.push_back(std::move(*it));
  }
  active_.erase(kept, active_.end());
}

PrefetchOperation::Range StreamPrefetcher::NextPrefetch(int64_t current, int64_t file_size) {
  int64_t start = std::max(current, prefetched_up_to_);
  if (!active_.empty()) {
    const PrefetchOperation& newest = *active_.back();
    // One operation at a time is handed on: the next waits until the cache took this one.
    if (!newest.AllSubOperationsIssued()) return PrefetchOperation::Range();
    start = std::max(start, newest.GetAbsoluteRange().End());
  }
  // current + horizon saturates: a huge horizon only means "up to the end of the file".
  int64_t reach = 0;
  if (__builtin_add_overflow(current, horizon_, &reach)) reach = std::numeric_limits<int64_t>::max();
  const int64_t end = std::min(file_size, reach);
  if (end <= start) return PrefetchOperation::Range();
  auto operation = std::make_shared<PrefetchOperation>(Range(start, end - start));
  PrefetchOperation::Range handle = operation->CreateRange();
  active_.push_back(std::move(operation));
  return handle;
}

}  // namespace kelvane
