// `BlockMarker`: one bit per block of an object (present, dirty, allocated, padding, consumed
// ...), asked and changed by byte ranges that are rounded to the blocks they touch, with two
// summaries that keep the hot questions cheap. `BlockMarkerView`: a window of a marker over a
// byte range, so that a lower layer of the read path marks and tests in its own coordinates.
// Neither is thread-safe: the owner of the marker (a cached object, a coding row) guards it
// with its own lock. Misuse (ranges beyond the marker, views outside their window) is a fatal
// assertion.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/range.h"

namespace kelvane {

class BlockMarkerView;

class BlockMarker {
 public:
  // object_size / block_size blocks (integer division), none marked. Byte positions are 32-bit:
  // objects handled by a marker are smaller than 2 GiB.
  BlockMarker(int64_t object_size, int32_t block_size);

  // Marks every block the range touches; an empty range does nothing.
  void SetMarkerForRange(const Range& range);
  // Unmarks the blocks the range covers: a first block covered only from its middle stays,
  // and a last block covered only up to its middle is cleared only when no marked byte lies at
  // or behind the range's end. Asserts that the range lies within the marker.
  void ClearMarkerForRange(const Range& range);
  // ClearMarkerForRange of the whole marker.
  void Clear();
  // Clears from min(a, b) up to max(a, b) rounded up to a whole block.
  void ClearMarkerBetween(int64_t a, int64_t b);

  // Every touched block is marked; false for an empty range.
  bool IsRangeMarked(const Range& range) const;
  // At least one touched block is marked; false for an empty range.
  bool IsAnyBlockMarkedInRange(const Range& range) const;
  bool IsAnyBlockMarked() const { return last_marked_byte_ >= 0; }
  // All blocks are marked (true for a marker of no blocks). A successful scan is remembered.
  bool AreAllBlocksMarked();
  bool IsBlockMarked(int32_t block_no) const;
  // Sets one bit; extends the marked prefix and the last marked byte.
  void MarkSingleBlock(int32_t block_no);
  // Clears one bit only, leaving the summaries alone.
  void UnmarkSingleBlock(int32_t block_no);

  // The runs of marked blocks among the touched ones, ascending: they begin on block bounds
  // and end on block bounds except where the marked data ends earlier; not clipped to `range`.
  std::vector<Range> GetMarkedRanges(const Range& range) const;
  // A view over `range` of this marker; asserts that the range lies within the marker.
  BlockMarkerView CreateView(const Range& range);

  // Calls `callback`(word, mask) for each bitmap word the range's blocks occupy, with the mask
  // of those blocks in the word, until it returns false. Asserts that the range's last block
  // lies within the marker.
  using WordCallback = std::function<bool(uint64_t* word, uint64_t mask)>;
  void Iterate(const Range& range, const WordCallback& callback) const;

  // "1| <last marked byte>| " (or "0| ...") followed by each marked block and a blank.
  std::string ToString() const;

  int32_t block_size() const { return block_size_; }
  int64_t number_of_blocks() const { return nr_blocks_; }
  // -1 when nothing is marked; else the last byte of the furthest range marked.
  int32_t last_marked_byte() const { return last_marked_byte_; }

 private:
  int32_t block_size_;
  int64_t nr_blocks_;
  // -1, or k such that blocks 0..k are all marked; reset by every clearing that reaches a
  // marked byte.
  int32_t last_block_of_marked_prefix_ = -1;
  int32_t last_marked_byte_ = -1;
  // The first and last block `range` (non-empty) touches; asserts that both lie within the
  // marker.
  std::pair<int32_t, int32_t> TouchedBlocks(const Range& range) const;
  // -1, or the highest marked block below `block`.
  int32_t HighestMarkedBlockBelow(int32_t block) const;

  // The bitmap's words: inline for markers of up to 128 blocks (the common object sizes), so
  // that making or copying one allocates nothing; on the heap for larger ones. A moved-from
  // set holds no words.
  class Words {
   public:
    Words() = default;
    Words(const Words& other);
    Words& operator=(const Words& other);
    Words(Words&& other) noexcept;
    Words& operator=(Words&& other) noexcept;
    ~Words() = default;

    // `count` words, all zero.
    void Reset(size_t count);
    uint64_t* data() { return heap_ != nullptr ? heap_.get() : inline_; }
    const uint64_t* data() const { return heap_ != nullptr ? heap_.get() : inline_; }
    size_t size() const { return size_; }
    uint64_t& operator[](size_t i) { return data()[i]; }
    uint64_t operator[](size_t i) const { return data()[i]; }

   private:
    static constexpr size_t kInlineWords = 2;
    size_t size_ = 0;
    uint64_t inline_[kInlineWords] = {};
    std::unique_ptr<uint64_t[]> heap_;
  };

  // Mutable so that the const questions can share Iterate with the changing operations.
  mutable Words bitmap_;
};

class BlockMarkerView {
 public:
  // No marker, empty range.
  BlockMarkerView() = default;
  BlockMarkerView(BlockMarker* marker, const Range& view_range);

  // `range` (relative to the view) in the marker's coordinates; asserts that it lies inside
  // the view ("Requested range ... is outside of range of view ...").
  Range GetRangeInUnderlay(const Range& range) const;
  BlockMarkerView CreateView(const Range& range) const;
  void SetMarkerForRange(const Range& range);
  bool IsRangeMarked(const Range& range) const;
  bool IsAnyBlockMarkedInRange(const Range& range) const;
  // "Range: " + the view's range + "; " + the marker's text.
  std::string ToString() const;

  BlockMarker* marker() const { return marker_; }
  const Range& view_range() const { return view_range_; }

 private:
  BlockMarker* marker_ = nullptr;  // not owned
  Range view_range_;
};

}  // namespace kelvane
