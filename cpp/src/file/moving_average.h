// `MovingAverage<T>`: the mean of the last n values added (a ring of n values with a running
// sum), used for the read and prefetch latencies of the access-pattern streams. Memory is
// fixed at construction. Not thread-safe; owned by one stream or prefetcher and used under
// its owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "util/logging.h"

namespace kelvane {

template <typename T>
class MovingAverage {
 public:
  // Integral sums are kept in 128 bits: a long ring of large latencies never overflows.
  using Sum = std::conditional_t<std::is_integral_v<T>, __int128, T>;

  // `length` >= 1 (fatal otherwise: the configuration loader checks it).
  explicit MovingAverage(size_t length) : values_(length, T{}) {
    KCHECK(length >= 1) << "a moving average needs at least one slot";
  }

  // Replaces the oldest value once the ring is full.
  void Add(T value) {
    if (count_ == values_.size()) {
      sum_ -= values_[next_];
    } else {
      ++count_;
    }
    values_[next_] = value;
    sum_ += value;
    next_ = next_ + 1 == values_.size() ? 0 : next_ + 1;
  }

  // sum / count; T{} when nothing was added since the last Clear.
  T Mean() const {
    if (count_ == 0) return T{};
    return static_cast<T>(sum_ / static_cast<Sum>(count_));
  }

  // Forgets every value: sum and count 0 (the ring's contents and index stay, unused).
  void Clear() {
    sum_ = Sum{};
    count_ = 0;
  }

  size_t count() const { return count_; }
  size_t length() const { return values_.size(); }

 private:
  std::vector<T> values_;
  size_t next_ = 0;
  size_t count_ = 0;
  Sum sum_{};
};

}  // namespace kelvane
