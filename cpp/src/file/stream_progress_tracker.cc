/*
 * Records which parts of a stream were read, when and by which access, in rings of blocks that get
 * coarser with distance from the current position. The finest ring ends at that position and each
 * coarser one continues where the finer one begins, so ForEachRingShare can cut a range into one
 * share per ring for marking, clearing and queries alike. MarkAccessed first moves the position
 * forward, which rotates the rings, and then marks. A block with marked_bytes 0 is empty, and its
 * other fields are stale. The rates come from the times and ids in the blocks, so they are only as
 * fine as a block.
 */
#include "file/stream_progress_tracker.h"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// A failed check of the tracker's construction: logged, then raised.
[[noreturn]] void RefuseTrackerLayout(const std::string& condition, const std::string& message) {
  const std::string text = condition + " has failed: " + message;
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

// Caps the upper end only: the rates passed in are not negative, as the byte count is raised to 0
// and the divisors are above 0.
int64_t ClampTrackerRate(__int128 value) {
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::min(value, kMax));
}

}  // namespace

// Covers one block less than it allocates, because an unaligned range touches one block more than
// its size suggests: four blocks of 16 bytes cover 48, and 10..57 is 48 bytes spread over all
// four.
StreamProgressTracker::Ring::Ring(const HistoryTrackerRing& configuration)
    : configuration_(configuration),
      exponent_(configuration.block_size_exponent),
      blocks_(size_t{1} << configuration.nr_blocks_exponent),
      covered_mask_((int64_t{1} << (configuration.nr_blocks_exponent +
                                    configuration.block_size_exponent)) -
                    1),
      block_mask_((int64_t{1} << configuration.block_size_exponent) - 1),
      covered_size_(((int64_t{1} << configuration.nr_blocks_exponent) - 1)
                    << configuration.block_size_exponent),
      index_mask_((int64_t{1} << configuration.nr_blocks_exponent) - 1) {}

// Calls f with each touched block and the number of range bytes in it: the last block, then the
// first, then those between. With 16-byte blocks, 10..57 gives 10, 6, 16 and 16.
template <typename F>
void StreamProgressTracker::Ring::ForEachBlockInRange(const Range& range, F&& f) {
  // A longer range could come round to a block it has already visited.
  KCHECK_AS(range.size() <= GetCoveredSize(), "range.size() <= GetCoveredSize()")
      << range << " > " << GetCoveredSize();
  if (range.size() <= 0) return;
  const int64_t first = range.Begin();
  const int64_t last = range.last();
  const int64_t last_index = IndexOf(last);
  f(blocks_[static_cast<size_t>(last_index)],
    std::min(range.size(), (last & block_mask_) + 1));
  if ((first >> exponent_) == (last >> exponent_)) return;
  const int64_t first_index = IndexOf(first);
  f(blocks_[static_cast<size_t>(first_index)], block_mask_ + 1 - (first & block_mask_));
  const int64_t block_size = block_mask_ + 1;
  for (int64_t i = (first_index + 1) & index_mask_; i != last_index; i = (i + 1) & index_mask_) {
    f(blocks_[static_cast<size_t>(i)], block_size);
  }
}

namespace {

uint32_t AddMarkedBytes(uint32_t marked, int64_t bytes) {
  // Re-reads count again; a block read more than 4 GiB times over stays at the maximum.
  const uint64_t sum = uint64_t{marked} + static_cast<uint64_t>(bytes);
  return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

void StreamProgressTracker::Ring::Mark(const Range& range, int64_t time_ns, int32_t access_id) {
  ForEachBlockInRange(range, [time_ns, access_id](Block& block, int64_t bytes) {
    // In an occupied block, time and id only move forward, so an access reported late does not
    // make it look older. An empty block may hold values from before it was cleared, so they are
    // overwritten, not compared.
    if (block.marked_bytes != 0) {
      block.last_access_ns = std::max(block.last_access_ns, time_ns);
      if (IsNewer(access_id, block.access_id)) block.access_id = access_id;
    } else {
      block.last_access_ns = time_ns;
      block.access_id = access_id;
    }
    block.marked_bytes = AddMarkedBytes(block.marked_bytes, bytes);
  });
}

// Takes in a finer block whole: it fits inside one block here, since block sizes are powers of two
// and grow towards the coarser rings.
void StreamProgressTracker::Ring::Merge(int64_t position, const Block& source) {
  Block& target = blocks_[static_cast<size_t>(IndexOf(position))];
  if (target.marked_bytes == 0) {
    target = source;
    return;
  }
  target.last_access_ns = std::max(target.last_access_ns, source.last_access_ns);
  if (IsNewer(source.access_id, target.access_id)) target.access_id = source.access_id;
  target.marked_bytes = AddMarkedBytes(target.marked_bytes, source.marked_bytes);
}

// Clears whole blocks, even those the range only touches: unmarking 4 bytes of a 16-byte block
// forgets all its marks.
void StreamProgressTracker::Ring::Unmark(const Range& range) {
  ForEachBlockInRange(range, [](Block& block, int64_t) { block.marked_bytes = 0; });
}

// `from` and `to` are the ring's newest position before and after the move. `merge` receives a
// block's first position and its contents, and must run before the block is cleared.
template <typename MergeFn>
void StreamProgressTracker::Ring::Rotate(int64_t from, int64_t to, bool may_merge,
                                         MergeFn&& merge) {
  KCHECK_AS(to >= from, "rotate_by >= 0") << "Rotating by negative number from " << from
                                          << " to " << to;
  // Both ends lie within [-total coverage, int64 max]: the difference fits 64 unsigned bits.
  const uint64_t shift = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  // Counts block boundaries, not bytes: with 16-byte blocks, 57 to 63 crosses none and the ring
  // stays as it is, while 57 to 70 crosses one.
  const uint64_t crossed = static_cast<uint64_t>(to >> exponent_) -
                           static_cast<uint64_t>(from >> exponent_);
  if (crossed == 0) return;
  const int64_t blocks = index_mask_ + 1;
  // A shift above the covered size leaves `from` itself outside the ring, so its block goes too:
  // with four blocks of 16 bytes, 0 to 49 crosses three boundaries but reuses four blocks.
  const int64_t reused = shift > static_cast<uint64_t>(covered_size_)
                             ? blocks
                             : static_cast<int64_t>(std::min<uint64_t>(crossed, blocks));
  if (reused == blocks && !may_merge) {
    // A jump past the whole ring: one clear of the array.
    std::memset(static_cast<void*>(blocks_.data()), 0, blocks_.size() * sizeof(Block));
    return;
  }
  const int64_t from_index = IndexOf(from);
  // The oldest block becomes the newest one and starts empty.
  blocks_[static_cast<size_t>((from_index + 1) & index_mask_)].marked_bytes = 0;
  // The blocks after it leave the ring: what they held goes to the coarser rings.
  const int64_t first_held = ((from - (covered_mask_ + 1)) >> exponent_) << exponent_;
  for (int64_t step = 2; step <= reused; ++step) {
    Block& block = blocks_[static_cast<size_t>((from_index + step) & index_mask_)];
    if (block.marked_bytes != 0) {
      // With four blocks of 16 bytes and `from` at 57, first_held is -16, so step 2 merges at
      // position 16.
      if (may_merge) merge(first_held + (step << exponent_), block);
      block.marked_bytes = 0;
    }
  }
}

// Rings come coarsest first with strictly falling block sizes; ForEachRingShare and the rotation
// rely on that order.
StreamProgressTracker::StreamProgressTracker(int64_t starting_position,
                                             const std::vector<HistoryTrackerRing>& rings)
    : start_position_(starting_position), current_position_(starting_position) {
  if (starting_position < 0) {
    RefuseTrackerLayout("starting_position >= 0",
                        "StreamProgressTracker start position may not be negative");
  }
  rings_.reserve(rings.size());
  int64_t last_ring_block_size = std::numeric_limits<int64_t>::max();
  for (const HistoryTrackerRing& configuration : rings) {
    if (!IsUsableHistoryTrackerRing(configuration)) {
      RefuseTrackerLayout("ring exponents within limits",
                          "StreamProgressTracker ring of 2^" +
                              std::to_string(configuration.nr_blocks_exponent) + " blocks of 2^" +
                              std::to_string(configuration.block_size_exponent) + " bytes");
    }
    const int64_t block_size = int64_t{1} << configuration.block_size_exponent;
    if (!(last_ring_block_size > block_size)) {
      RefuseTrackerLayout(
          "last_ring_block_size > block_size",
          "StreamProgressTracker block sizes have to be ordered from biggest to smallest");
    }
    last_ring_block_size = block_size;
    rings_.emplace_back(configuration);
    total_coverage_ += rings_.back().GetCoveredSize();
  }
}

// Walks from the finest ring to the coarsest. If the finest covers 48 bytes and the position is
// 99, it holds 52..99, so 40..70 becomes 52..70 there and 40..51 in the next ring. Parts past the
// current position or older than the coarsest ring get no call.
template <typename F>
void StreamProgressTracker::ForEachRingShare(const Range& range, F&& f) {
  if (range.size() <= 0) return;
  const int64_t first = range.Begin();
  const int64_t last = range.last();
  int64_t newest = current_position_;
  for (auto ring = rings_.rbegin(); ring != rings_.rend(); ++ring) {
    const int64_t oldest = newest - ring->GetCoveredSize() + 1;
    const int64_t share_first = std::max(first, oldest);
    const int64_t share_last = std::min(last, newest);
    if (share_first <= share_last) f(*ring, Range(share_first, share_last - share_first + 1));
    // The rest of the range is newer than everything the coarser rings hold.
    if (first >= oldest) return;
    newest = oldest - 1;
  }
}

void StreamProgressTracker::MarkAccessed(const Range& range, int64_t time_ns) {
  if (range.size() <= 0) return;
  // The position moves first, because ForEachRingShare skips whatever lies past it.
  if (range.last() > current_position_) UpdateCurrentPosition(range.last());
  // One id serves the whole range, so the distance between ids counts accesses. The unsigned
  // addition lets the counter wrap from 2147483647 to -2147483648 without signed overflow.
  const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(access_id_counter_) + 1);
  access_id_counter_ = id;
  ForEachRingShare(range,
                   [time_ns, id](Ring& ring, const Range& share) { ring.Mark(share, time_ns, id); });
}

void StreamProgressTracker::MergeIntoTracker(int64_t position, const Block& block) {
  // The block's first position alone decides: before the start or outside the coverage, the block
  // is dropped.
  const int64_t tracked_from = std::max(current_position_ - total_coverage_ + 1, start_position_);
  if (position < tracked_from || position > current_position_) return;
  ForEachRingShare(Range(position, 1),
                   [&block, position](Ring& ring, const Range&) { ring.Merge(position, block); });
}

void StreamProgressTracker::UpdateCurrentPosition(int64_t position) {
  KCHECK_AS(position >= current_position_, "position >= current_position_")
      << "Trying to move current position back from " << current_position_ << " to "
      << position;
  const int64_t old = current_position_;
  // Set before the rotation, because MergeIntoTracker places the leaving blocks by the new
  // position.
  current_position_ = position;
  const int64_t shift = position - old;
  // Blocks leaving the coarsest ring, or any ring on a jump past the whole coverage, fall
  // out of the tracked span.
  const bool beyond_coverage = shift >= total_coverage_;
  // Becomes the newest position of each ring in turn. With coverages 192 and 48 and the old
  // position 299 it starts at 59, then the coarse ring ends at 251 and the fine one at 299.
  int64_t end = old - total_coverage_;
  // Coarsest first: a ring must have cleared its reused blocks before a finer one merges into
  // them, or the merged marks would be wiped.
  for (size_t k = 0; k < rings_.size(); ++k) {
    Ring& ring = rings_[k];
    end += ring.GetCoveredSize();
    ring.Rotate(end, end + shift, k > 0 && !beyond_coverage, [this](int64_t merged_at, const Block& block) {
      MergeIntoTracker(merged_at, block);
    });
  }
}

int64_t StreamProgressTracker::SumMarked(const Range& range) {
  KCHECK_AS(range.last() <= current_position_, "range.last() <= current_position_")
      << range << " current position " << current_position_;
  int64_t sum = 0;
  ForEachRingShare(range, [&sum](Ring& ring, const Range& share) {
    ring.ForEachBlockInRange(share, [&sum](const Block& block, int64_t bytes) {
      // A block does not know which of its bytes were read, so the overlap counts as read up to
      // the marked number: 20 marked bytes count as 10 when the range covers 10. This also caps
      // repeated reads.
      sum += std::min<int64_t>(block.marked_bytes, bytes);
    });
  });
  return sum;
}

// Bytes that the rings no longer cover count as unread, since the divisor is the whole range.
// Rounds down: 2 of 3 bytes give 66.
int64_t StreamProgressTracker::AccessPercent(const Range& range) {
  if (range.size() <= 0) return 0;
  return static_cast<int64_t>(static_cast<__int128>(SumMarked(range)) * 100 / range.size());
}

// A block keeps only its latest access, so this is the oldest of those times, not of all reads. It
// is 0 when nothing in the range is marked.
int64_t StreamProgressTracker::OldestAccessTime(const Range& range) {
  bool any = false;
  int64_t oldest = 0;
  ForEachRingShare(range, [&](Ring& ring, const Range& share) {
    ring.ForEachBlockInRange(share, [&](const Block& block, int64_t) {
      if (block.marked_bytes == 0) return;
      oldest = any ? std::min(oldest, block.last_access_ns) : block.last_access_ns;
      any = true;
    });
  });
  return oldest;
}

int64_t StreamProgressTracker::NewestAccessTime(const Range& range) {
  bool any = false;
  int64_t newest = 0;
  ForEachRingShare(range, [&](Ring& ring, const Range& share) {
    ring.ForEachBlockInRange(share, [&](const Block& block, int64_t) {
      // The stale time of a cleared block could otherwise win.
      if (block.marked_bytes == 0) return;
      newest = any ? std::max(newest, block.last_access_ns) : block.last_access_ns;
      any = true;
    });
  });
  return newest;
}

int32_t StreamProgressTracker::OldestAccessId(const Range& range) {
  bool any = false;
  int32_t oldest = 0;
  ForEachRingShare(range, [&](Ring& ring, const Range& share) {
    ring.ForEachBlockInRange(share, [&](const Block& block, int64_t) {
      if (block.marked_bytes == 0) return;
      // Uses IsNewer instead of std::min because the ids wrap.
      if (!any || IsNewer(oldest, block.access_id)) oldest = block.access_id;
      any = true;
    });
  });
  return oldest;
}

int32_t StreamProgressTracker::NewestAccessId(const Range& range) {
  bool any = false;
  int32_t newest = 0;
  ForEachRingShare(range, [&](Ring& ring, const Range& share) {
    ring.ForEachBlockInRange(share, [&](const Block& block, int64_t) {
      if (block.marked_bytes == 0) return;
      if (!any || IsNewer(block.access_id, newest)) newest = block.access_id;
      any = true;
    });
  });
  return newest;
}

// The first rate leaves out estimated waiting, the second uses the whole span. For 1000000 bytes
// over 100 ms, 5 accesses, 10 ms I/O and 20 ms prefetch latency, wait is 50 ms, waited 25 ms and
// idle 75 ms, which gives 13333333 and 10000000 bytes per second.
StreamProgressTracker::Rates StreamProgressTracker::GetRealAndEstimatedRatePerSecond(
    const Range& range, int64_t average_io_latency_ns, int64_t average_prefetch_latency_ns) {
  const int64_t t0 = OldestAccessTime(range);
  const int64_t t1 = NewestAccessTime(range);
  // Without a span there is no rate: nothing is marked, or the marked blocks share one time.
  if (t0 == t1) return {};
  KCHECK_AS(t0 < t1, "oldest_timepoint < newest_timepoint") << t0 << " vs " << t1;
  // 128-bit throughout: latency times waits of many reads overflow 64 bits.
  using Wide = __int128;
  const Wide span = static_cast<Wide>(t1) - t0;
  // The unsigned difference holds across the wrap: from 2147483647 to -2147483648 is 1.
  const uint32_t accesses =
      static_cast<uint32_t>(NewestAccessId(range)) - static_cast<uint32_t>(OldestAccessId(range));
  const Wide latency = std::max<int64_t>(average_io_latency_ns, 0);
  const Wide wait = static_cast<Wide>(accesses) * latency;
  const Wide prefetch_latency =
      std::max<Wide>({static_cast<Wide>(average_prefetch_latency_ns), latency, 1});
  // More waiting than elapsed time means that reads overlapped, so the wait is scaled down: 400 ms
  // within 100 ms gives 4.
  const Wide ratio = std::max<Wide>(wait / span, 1);
  // floor(latency * wait / prefetch_latency) without forming the (up to 2^158) product:
  // latency <= prefetch_latency, so both terms fit.
  const Wide waited = latency * (wait / prefetch_latency) +
                      latency * (wait % prefetch_latency) / prefetch_latency;
  // At least one nanosecond: the rate divides by it.
  const Wide idle = std::max<Wide>({span - waited / ratio, span / 10, 1});
  // Takes the full range size, not the marked bytes, so unread gaps count in both rates.
  const Wide bytes = static_cast<Wide>(std::max<int64_t>(range.size(), 0)) * 1000000000;
  return {ClampTrackerRate(bytes / idle), ClampTrackerRate(bytes / span)};
}

void StreamProgressTracker::Unmark(const Range& range) {
  ForEachRingShare(range, [](Ring& ring, const Range& share) { ring.Unmark(share); });
}

// Unmarks before it moves, because the blocks are found through the old current position. The
// access ids continue.
void StreamProgressTracker::Reset(int64_t offset, int64_t size) {
  KCHECK(offset >= 0 && size >= 0) << "StreamProgressTracker reset to " << Range(offset, size);
  // The whole coverage, not only from the start: a read just before the start was marked too.
  if (total_coverage_ > 0) Unmark(Range(current_position_ - total_coverage_ + 1, total_coverage_));
  start_position_ = offset;
  // The given range counts as already reached, though unmarked, so reads inside it do not rotate
  // the rings. Size 0 puts the position just before the offset, which is -1 for offset 0.
  current_position_ = offset + size - 1;
}

std::ostream& operator<<(std::ostream& out, const StreamProgressTracker& tracker) {
  out << "StreamProgressTracker startposition: " << tracker.start_position()
      << ", currentposition: " << tracker.current_position()
      << ", totalcoverage: " << FormatBytes(tracker.total_coverage(), 2) << "\n";
  // The ages make sense only if the times given to MarkAccessed come from this steady clock.
  const int64_t now = Clock::Get()->SteadyNow();
  bool first_line = true;
  for (const StreamProgressTracker::Ring& ring : tracker.rings()) {
    if (!first_line) out << "\n";
    first_line = false;
    out << "    Ring: nrblocks: " << ring.GetNumberOfBlocks()
        << ", blocksize: " << ring.GetBlockSize() << ", covered: " << ring.GetCoveredSize()
        << ", blocks(MARKED;ACCESSID;LAST_ACCESS):\n";
    // Prints in array order, which need not be position order because the ring wraps.
    for (size_t i = 0; i < ring.blocks().size(); ++i) {
      const StreamProgressTracker::Block& block = ring.blocks()[i];
      if (i > 0) out << "\n";
      out << "        [" << std::setw(3) << i << "]";
      if (block.marked_bytes != 0) {
        out << "=" << std::setw(6) << block.marked_bytes << ";" << std::setw(6)
            << block.access_id << "; " << FormatDuration(now - block.last_access_ns);
      } else {
        out << std::string(20, ' ') << ' ';
      }
    }
  }
  return out;
}

}  // namespace kelvane
