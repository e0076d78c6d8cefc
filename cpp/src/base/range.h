// `Range`: a run of bytes given by its begin and its length (not its end), shared by the
// buffer, file, segment, cache and prefetch layers. A plain value; it checks nothing itself,
// its users assert what they need.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kelvane {

class Range {
 public:
  constexpr Range() = default;
  constexpr Range(int64_t begin, int64_t size) : begin_(begin), size_(size) {}

  constexpr int64_t Begin() const { return begin_; }
  constexpr int64_t size() const { return size_; }
  // One past the last byte.
  constexpr int64_t End() const { return begin_ + size_; }
  // The last byte; Begin() - 1 for an empty range.
  constexpr int64_t last() const { return End() - 1; }
  constexpr bool empty() const { return size_ == 0; }

  // True when `other` lies within this range; an empty range anywhere in [Begin(), End()]
  // counts as contained.
  constexpr bool contains(const Range& other) const {
    return other.Begin() >= Begin() && other.End() <= End();
  }
  // Begin and size are both multiples of `block_size`.
  constexpr bool IsAligned(int64_t block_size) const {
    return begin_ % block_size == 0 && size_ % block_size == 0;
  }

  constexpr bool operator==(const Range&) const = default;

  // "Range{begin,size}".
  std::string ToString() const;

 private:
  int64_t begin_ = 0;
  int64_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Range& range);

}  // namespace kelvane
