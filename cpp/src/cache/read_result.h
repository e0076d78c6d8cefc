// The destination of one read request and the windows through which every layer of the data
// path (file, segment, stripe, cache, direct and quorum reads, coding recovery) delivers its
// bytes. A `ReadResultCollector` either writes into memory the caller owns (buffer-backed) or
// keeps the pooled buffers it is handed, by reference and without copying (list mode), and
// turns them into one ordered list of pieces at the end. In list mode the pieces are views on
// buffers that may be shared with the object cache: the bytes belong to the cache as well until
// the reader has consumed them and the collector is destroyed, so the reader must not write
// into them.
//
// A staging collector (`Staged`) keeps its deliveries by reference, unconverted, for
// `DeliverTo` to hand on later: the object cache fills one under an object's lock and copies
// out after giving the lock up.
//
// Threads: any number of producers may deliver into one collector at once (list pushes are
// lock-free; buffer-backed deliveries write disjoint ranges), except into a staging one, which
// takes one producer. Conversion, `Clear` and
// destruction run only after every producer has finished. Views own nothing and must not
// outlive their collector; the caller's buffer must outlive the collector. Every broken bound
// is a fatal assertion.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "net/buffer_view.h"

namespace kelvane {

class ReadResultCollector;

// A window of a collector: contiguous, or strided, its bytes then lying in pieces of equal
// length a fixed step apart in the collector (a striped segment reads each stripe's chunks of
// a range through one strided view, the chunks landing `width` chunks apart). A window of a
// strided view is strided too.
class ReadResultView {
 public:
  // The window [offset, offset + size) of `collector`.
  ReadResultView(ReadResultCollector* collector, int64_t offset, int64_t size);
  // The window [offset, offset + size) of `other` (relative to it).
  ReadResultView(const ReadResultView& other, int64_t offset, int64_t size);
  // `size` bytes in pieces of `piece` bytes, `step` bytes apart (step >= piece > 0), in the
  // contiguous view `parent` from `offset` on: byte x of the new view is byte
  // offset + (x / piece) * step + x % piece of `parent`.
  static ReadResultView Strided(const ReadResultView& parent, int64_t offset, int64_t piece,
                                int64_t step, int64_t size);
  ReadResultView(const ReadResultView&) = default;
  ReadResultView& operator=(const ReadResultView&) = default;

  int64_t size() const { return size_; }
  // The collector offset of the view's first byte.
  int64_t offset() const { return Map(0); }
  ReadResultCollector* collector() const { return collector_; }
  bool strided() const { return piece_ != 0; }

  // Offsets below are relative to the view. A range of a strided view that spans pieces is
  // handed a buffer of its own, whose bytes reach the collector when it is added.
  BufferView AllocateOrGetRange(int64_t offset, int64_t size);
  void AddRangeOfByte(int64_t offset, int64_t size, uint8_t byte);
  // Holes and bytes past the end of file.
  void AddZeros(int64_t offset, int64_t size) { AddRangeOfByte(offset, size, 0); }
  // Takes a reference on the view's buffer.
  void Add(int64_t offset, const BufferView& buffer);
  uint8_t* MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size, uint8_t byte);
  // Frees every item of the whole collector (a reader abandoning a failed attempt); bytes
  // already written into a caller buffer stay.
  void Clear();

 private:
  // The collector offset of view byte x.
  int64_t Map(int64_t x) const {
    if (piece_ == 0) return offset_ + x;
    const int64_t p = phase_ + x;
    return offset_ + (p / piece_) * step_ + p % piece_;
  }
  // Calls fn(view offset, collector offset, length) for each part of [offset, offset + size)
  // that lies within one piece (once for a contiguous view).
  template <typename Fn>
  void ForEachPart(int64_t offset, int64_t size, Fn fn) const {
    if (piece_ == 0) {
      fn(offset, offset_ + offset, size);
      return;
    }
    while (size > 0) {
      const int64_t length = std::min(size, piece_ - (phase_ + offset) % piece_);
      fn(offset, Map(offset), length);
      offset += length;
      size -= length;
    }
  }
  // Whether [offset, offset + size) lies within one piece (always for a contiguous view).
  bool WithinOnePiece(int64_t offset, int64_t size) const {
    return piece_ == 0 || size <= piece_ - (phase_ + offset) % piece_;
  }

  ReadResultCollector* collector_;
  int64_t offset_;
  int64_t size_;
  int64_t piece_ = 0;  // 0: contiguous
  int64_t step_ = 0;
  int64_t phase_ = 0;  // view byte 0 is byte `phase_` of the pattern that starts at offset_
};

class ReadResultCollector {
 public:
  // One piece of the converted result: {data, length}.
  using Piece = std::pair<const uint8_t*, uint64_t>;

  // A collector of `size` bytes (>= 0, asserted) over `buffer` (at least `size` bytes, not
  // owned) or, with a null buffer, in list mode.
  ReadResultCollector(int64_t size, uint8_t* buffer);
  // A staging collector of `size` bytes.
  struct Staged {};
  ReadResultCollector(int64_t size, Staged);
  // Frees the items and with them the buffer references they hold.
  ~ReadResultCollector();
  ReadResultCollector(const ReadResultCollector&) = delete;
  ReadResultCollector& operator=(const ReadResultCollector&) = delete;

  int64_t size() const { return size_; }
  bool IsBufferBacked() const { return buffer_ != nullptr; }
  // The view over the whole collector.
  ReadResultView* GetView() { return &root_view_; }

  // Memory for [offset, offset + size) into which a producer writes before it calls Add with
  // the result: the caller's memory (buffer-backed) or a new pooled buffer (list mode).
  BufferView AllocateOrGetRange(int64_t offset, int64_t size);
  void AddRangeOfByte(int64_t offset, int64_t size, uint8_t byte);
  // Delivers the view's bytes at offset: copied (decrypting) into the caller's memory unless
  // they are already in place; in list mode kept by reference when plain, else copied into a
  // plain pooled buffer. An empty view is ignored.
  void Add(int64_t offset, BufferView buffer);
  // Buffer-backed only: delivers bytes [from, from + length) of `buffer` at `offset`, as Add of
  // that part would, without making a view of it.
  void AddPart(int64_t offset, const BufferView& buffer, int64_t from, int64_t length);
  // Buffer-backed: fills the caller's memory and returns it; else null. Delivers nothing.
  uint8_t* MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size, uint8_t byte);

  // The pieces covering [0, size()) in order, the newest delivery winning where deliveries
  // overlap, each piece then cut to what fits under `limit` bytes (later ones to length 0; a
  // negative limit cuts nothing). Buffer-backed: the caller's buffer as one piece, whatever
  // the limit. A byte that no delivery covered is a fatal assertion. The pieces stay valid
  // while the collector lives.
  std::vector<Piece> ConvertAlreadySortedList(int32_t limit);

  // Frees all items (see ReadResultView::Clear).
  void ClearItems();

  // Staging only: adds every delivery, in the order they came, to `target` at the same
  // offsets (`target` is at least size() bytes), then forgets them. Copies (and decrypts)
  // when `target` is buffer-backed.
  void DeliverTo(const ReadResultView& target);

 private:
  struct Item;

  void Push(Item* item);
  // Counts the items of a non-empty list and tells whether they were delivered in ascending
  // order, contiguous and without overlap, covering [0, size_).
  int64_t AssessInput(bool* sorted) const;
  // Numbers the items (the newest highest) and returns them ordered by offset.
  std::vector<Item*> SortItemsByStart();
  // Resolves unordered and overlapping items into `pieces`.
  void ConvertArbitraryList(std::vector<Piece>* pieces);

  const int64_t size_;
  uint8_t* const buffer_;
  const bool staging_ = false;
  std::vector<std::pair<int64_t, BufferView>> staged_;  // staging only, oldest first
  std::atomic<Item*> list_head_{nullptr};  // newest first
  ReadResultView root_view_;
};

}  // namespace kelvane
