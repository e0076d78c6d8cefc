// `StreamProgressTracker`: which bytes of a file a stream of reads touched recently, when, and
// in which order, in bounded memory. A stack of rings of blocks: the finest ring covers the
// bytes just behind the stream's current position, each coarser ring the bytes behind the
// next finer one. From it the stream derives access percentages of its analysis regions and
// the real and estimated consumer rate.
//
// Owned by one sequential stream. Not thread-safe: used under the lock of its stream. Only
// construction throws; the other checks are fatal assertions of the stream's own invariants.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "base/range.h"
#include "file/pattern_detector_ng_config.h"

namespace kelvane {

class StreamProgressTracker {
 public:
  // One block of a ring: 16 bytes. Marked bytes 0 means empty (time and id meaningless).
  struct Block {
    int64_t last_access_ns = 0;
    uint32_t marked_bytes = 0;
    int32_t access_id = 0;
  };

  // A circular array of 2^nr_blocks_exponent blocks of 2^block_size_exponent bytes; position
  // p lives in block (p mod N·B) / B.
  class Ring {
   public:
    explicit Ring(const HistoryTrackerRing& configuration);

    // (N - 1) · B: one block is the partly filled block of the newest positions.
    int64_t GetCoveredSize() const { return covered_size_; }
    int64_t GetBlockSize() const { return block_mask_ + 1; }
    int64_t GetNumberOfBlocks() const { return index_mask_ + 1; }
    const std::vector<Block>& blocks() const { return blocks_; }

    // Calls f(block, bytes of `range` in it) for each block of `range`; the range's size
    // must not exceed the covered size (fatal). Nothing for an empty range.
    template <typename F>
    void ForEachBlockInRange(const Range& range, F&& f);
    void Mark(const Range& range, int64_t time_ns, int32_t access_id);
    // Merges `source` into the block holding `position`: later time, newer id, summed bytes.
    void Merge(int64_t position, const Block& source);
    // The blocks of `range` become empty.
    void Unmark(const Range& range);
    // Moves the ring's newest end from `from` to `to`; blocks that leave it are handed to
    // `merge` (with the first position they held), except the oldest one, which is emptied.
    // `merge` is called as merge(int64_t position, const Block&); with `may_merge` false
    // nothing could take them (coarsest ring, or a jump past everything) and they are only
    // emptied.
    template <typename MergeFn>
    void Rotate(int64_t from, int64_t to, bool may_merge, MergeFn&& merge);

    int64_t IndexOf(int64_t position) const { return (position & covered_mask_) >> exponent_; }

   private:
    const HistoryTrackerRing configuration_;
    const int32_t exponent_;
    std::vector<Block> blocks_;
    const int64_t covered_mask_;
    const int64_t block_mask_;
    const int64_t covered_size_;
    const int64_t index_mask_;
  };

  // Throws KelvaneException (logged first) for a negative start or ring block sizes that do
  // not strictly decrease.
  StreamProgressTracker(int64_t starting_position, const std::vector<HistoryTrackerRing>& rings);

  // Records a read of `range` at `time_ns` (steady clock); moves the current position first
  // when the range ends beyond it.
  void MarkAccessed(const Range& range, int64_t time_ns);
  // `position` must not be below the current position (fatal).
  void UpdateCurrentPosition(int64_t position);
  // Bytes of `range` that were read (re-reads of a byte count once per block's share); the
  // range must not end beyond the current position (fatal).
  int64_t SumMarked(const Range& range);
  // SumMarked · 100 / size; 0 for an empty range.
  int64_t AccessPercent(const Range& range);
  // 0 when no block of the range holds anything.
  int64_t OldestAccessTime(const Range& range);
  int64_t NewestAccessTime(const Range& range);
  // 0 when no block of the range holds anything; compared wrap-safely.
  int32_t OldestAccessId(const Range& range);
  int32_t NewestAccessId(const Range& range);

  struct Rates {
    int64_t estimated_per_second = 0;
    int64_t real_per_second = 0;
  };
  // The real consumer rate over `range` and the estimated one, which discounts the time the
  // reader waited for I/O; {0, 0} when the range's reads all share one time.
  Rates GetRealAndEstimatedRatePerSecond(const Range& range, int64_t average_io_latency_ns,
                                         int64_t average_prefetch_latency_ns);

  void Unmark(const Range& range);
  // Empties everything tracked and restarts at (offset, size): start = offset, current =
  // offset + size - 1. The access counter keeps running.
  void Reset(int64_t offset, int64_t size);

  int64_t start_position() const { return start_position_; }
  int64_t current_position() const { return current_position_; }
  int64_t total_coverage() const { return total_coverage_; }
  const std::vector<Ring>& rings() const { return rings_; }

  // Wrap-safe: a is newer than b when the 32-bit difference a - b is positive.
  static bool IsNewer(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) > 0;
  }

 private:
  // Calls f(ring, share of `range`) for each ring whose coverage meets the range, finest
  // first; every byte of the range inside the total coverage lands in exactly one share.
  template <typename F>
  void ForEachRingShare(const Range& range, F&& f);
  // Merges a block leaving a ring into the ring that now covers `position`, if tracked.
  void MergeIntoTracker(int64_t position, const Block& block);

  std::vector<Ring> rings_;  // biggest block size first; the last ring is the finest
  int64_t start_position_;
  int64_t current_position_;
  int64_t total_coverage_ = 0;
  int32_t access_id_counter_ = 0;
};

std::ostream& operator<<(std::ostream& out, const StreamProgressTracker& tracker);

}  // namespace kelvane
