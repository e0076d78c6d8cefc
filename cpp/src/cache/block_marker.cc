/*
 * Records which fixed-size blocks of an object are marked, one bit per block, and keeps two
 * shortcuts beside the bitmap: the end of a marked run that starts at block 0, and the last marked
 * byte. Marking can raise both; ClearMarkerForRange resets the first and works out the second
 * again; several queries try them before scanning. TouchedBlocks turns byte ranges into block
 * numbers, and the word helpers apply the masks. A view has no bits of its own: it shifts ranges
 * by its start and forwards them to the marker it points to.
 */
#include "cache/block_marker.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr int kBitsPerWord = 64;
constexpr uint64_t kAllBits = ~uint64_t{0};

// Bits low..high (inclusive) of a word.
constexpr uint64_t BitsBetween(int low, int high) {
  // A shift by 64 is undefined, so an upper end of 63 takes the full mask. Bits 2..4 are 0b11111
  // without 0b11, which leaves 0b11100.
  const uint64_t up_to_high = high == kBitsPerWord - 1 ? kAllBits : (uint64_t{1} << (high + 1)) - 1;
  return up_to_high & ~((uint64_t{1} << low) - 1);
}

// Calls `fn`(word, mask) for the words that blocks first..last (first <= last) occupy, with
// the mask of those blocks in each, until `fn` returns false. False when stopped early.
template <typename Word, typename Fn>
bool ForEachWord(Word* words, int64_t first, int64_t last, Fn&& fn) {
  const int64_t first_word = first / kBitsPerWord;
  const int64_t last_word = last / kBitsPerWord;
  const int first_bit = static_cast<int>(first % kBitsPerWord);
  const int last_bit = static_cast<int>(last % kBitsPerWord);
  // Blocks 60..130 would reach `fn` as word 0 with bits 60..63, word 1 in full and word 2 with
  // bits 0..2.
  if (first_word == last_word) return fn(&words[first_word], BitsBetween(first_bit, last_bit));
  if (!fn(&words[first_word], BitsBetween(first_bit, kBitsPerWord - 1))) return false;
  for (int64_t word = first_word + 1; word < last_word; ++word) {
    if (!fn(&words[word], kAllBits)) return false;
  }
  return fn(&words[last_word], BitsBetween(0, last_bit));
}

void SetBits(uint64_t* words, int64_t first, int64_t last) {
  ForEachWord(words, first, last, [](uint64_t* word, uint64_t mask) {
    *word |= mask;
    return true;
  });
}

void ClearBits(uint64_t* words, int64_t first, int64_t last) {
  ForEachWord(words, first, last, [](uint64_t* word, uint64_t mask) {
    *word &= ~mask;
    return true;
  });
}

bool AllBitsSet(const uint64_t* words, int64_t first, int64_t last) {
  return ForEachWord(words, first, last,
                     [](const uint64_t* word, uint64_t mask) { return (*word & mask) == mask; });
}

bool AnyBitSet(const uint64_t* words, int64_t first, int64_t last) {
  // The callback stops at the first word with a marked bit, and a stopped walk returns false,
  // hence the negation.
  return !ForEachWord(words, first, last,
                      [](const uint64_t* word, uint64_t mask) { return (*word & mask) == 0; });
}

bool BitSet(const uint64_t* words, int64_t block) {
  return (words[block / kBitsPerWord] >> (block % kBitsPerWord)) & 1;
}

// The first block in [from, end) whose bit equals `marked`, or `end`.
int64_t FindNext(const uint64_t* words, int64_t from, int64_t end, bool marked) {
  // Needs `from` < `end`, because the word of `from` is read before any bound is tested.
  int64_t word = from / kBitsPerWord;
  uint64_t bits =
      (marked ? words[word] : ~words[word]) & ~((uint64_t{1} << (from % kBitsPerWord)) - 1);
  const int64_t last_word = (end - 1) / kBitsPerWord;
  while (bits == 0) {
    if (++word > last_word) return end;
    bits = marked ? words[word] : ~words[word];
  }
  // Words are searched whole, so the bit found may lie at or behind `end`; the minimum corrects
  // that.
  return std::min(end, word * kBitsPerWord + std::countr_zero(bits));
}

}  // namespace

BlockMarker::BlockMarker(int64_t object_size, int32_t block_size)
    : block_size_(block_size), nr_blocks_(block_size > 0 ? object_size / block_size : 0) {
  // The initialisers have already run here, which is why nr_blocks_ guards its own division
  // against a zero block size.
  KCHECK(block_size > 0) << block_size;
  KCHECK(object_size >= 0 && object_size <= std::numeric_limits<int32_t>::max()) << object_size;
  // Truncating division: a marker of no blocks still has one word.
  bitmap_.Reset(static_cast<size_t>((nr_blocks_ - 1) / kBitsPerWord + 1));
}

BlockMarker::Words::Words(const Words& other) : size_(other.size_) {
  if (size_ > kInlineWords) heap_ = std::make_unique_for_overwrite<uint64_t[]>(size_);
  std::copy_n(other.data(), size_, data());
}

BlockMarker::Words& BlockMarker::Words::operator=(const Words& other) {
  // The copy is complete before the target changes, so a failed allocation leaves the target
  // intact.
  if (this != &other) *this = Words(other);
  return *this;
}

BlockMarker::Words::Words(Words&& other) noexcept
    : size_(std::exchange(other.size_, 0)), heap_(std::move(other.heap_)) {
  // A null `heap_` means the words are inside the object and must be copied; a larger array just
  // changes owner. The source is left with size 0.
  if (heap_ == nullptr) std::copy_n(other.inline_, size_, inline_);
}

BlockMarker::Words& BlockMarker::Words::operator=(Words&& other) noexcept {
  if (this == &other) return *this;
  size_ = std::exchange(other.size_, 0);
  heap_ = std::move(other.heap_);
  if (heap_ == nullptr) std::copy_n(other.inline_, size_, inline_);
  return *this;
}

void BlockMarker::Words::Reset(size_t count) {
  if (count > kInlineWords) {
    heap_ = std::make_unique<uint64_t[]>(count);  // zeroed
  } else {
    heap_.reset();
    std::fill_n(inline_, count, 0);
  }
  size_ = count;
}

std::pair<int32_t, int32_t> BlockMarker::TouchedBlocks(const Range& range) const {
  KCHECK(range.Begin() >= 0) << range;
  // Both results are inclusive: with 4096-byte blocks, bytes 4000..9000 touch blocks 0 to 2.
  const int64_t start_block = range.Begin() / block_size_;
  const int64_t end_block = range.last() / block_size_;
  KCHECK(end_block < nr_blocks_) << end_block << "/" << nr_blocks_ << " " << range << " "
                                 << range.last();
  return {static_cast<int32_t>(start_block), static_cast<int32_t>(end_block)};
}

void BlockMarker::Iterate(const Range& range, const WordCallback& iterator) const {
  const auto [first, last] = TouchedBlocks(range);
  KCHECK(iterator);
  ForEachWord(bitmap_.data(), first, last, iterator);
}

void BlockMarker::SetMarkerForRange(const Range& range) {
  if (range.empty()) return;
  // Blocks touched only in part are marked whole, while the last marked byte stays exact. On an
  // empty marker with 4096-byte blocks, bytes 0..4999 set blocks 0 and 1, a prefix ending at block
  // 1 and a last byte of 4999.
  const auto [first, last_block] = TouchedBlocks(range);
  const int32_t last = static_cast<int32_t>(range.last());
  // A range that starts inside the marked prefix or right behind it extends the prefix.
  if (first - 1 <= last_block_of_marked_prefix_) {
    last_block_of_marked_prefix_ = std::max(last_block_of_marked_prefix_, last_block);
  }
  last_marked_byte_ = std::max(last_marked_byte_, last);
  SetBits(bitmap_.data(), first, last_block);
}

void BlockMarker::ClearMarkerForRange(const Range& range) {
  if (range.empty()) return;
  const int64_t end_block = range.last() / block_size_;
  KCHECK(end_block < nr_blocks_) << end_block << "/" << nr_blocks_ << " " << range;
  KCHECK(range.Begin() >= 0) << range;
  // Nothing is marked at or behind the range: nothing to clear (a full read clears the
  // padding marks of every block it lists, mostly on an empty marker).
  if (last_marked_byte_ < range.Begin()) return;
  const int32_t bs = block_size_;
  const int32_t b = static_cast<int32_t>(range.Begin());
  const int32_t e = static_cast<int32_t>(range.End());
  const int32_t first = b / bs;
  // Rounds up to the first block that starts inside the range, in 64 bits because the sum may
  // exceed int32_t. For bytes 1000..8191 and 4096-byte blocks, `first` is 0 while `first_whole`
  // and `last` are 1, so block 0 keeps its mark and block 1 loses it.
  const int32_t first_whole = static_cast<int32_t>((int64_t{b} + bs - 1) / bs);
  const int32_t last = static_cast<int32_t>(end_block);
  const bool begin_aligned = b % bs == 0;

  if (first_whole <= last - 1) ClearBits(bitmap_.data(), first_whole, last - 1);
  // A block the range covers only from its middle keeps the data before; one it covers only
  // up to its middle keeps the data behind, unless none is marked there.
  const bool last_is_partial_first = last == first && !begin_aligned;
  const bool ends_inside_last = e % bs != 0;
  if (!last_is_partial_first && (!ends_inside_last || last_marked_byte_ < e)) {
    ClearBits(bitmap_.data(), last, last);
  }
  // The prefix is given up, not recomputed; it grows again from block 0 or through the scan in
  // AreAllBlocksMarked.
  last_block_of_marked_prefix_ = -1;

  if (last_marked_byte_ >= 0 && (last_marked_byte_ < b || last_marked_byte_ >= e)) return;
  // The first block keeps its mark for the data before the range, so the last marked byte moves to
  // just before it: 999 for a range beginning at 1000.
  if (last_marked_byte_ >= 0 && !begin_aligned && BitSet(bitmap_.data(), first)) {
    last_marked_byte_ = b - 1;
    return;
  }
  last_marked_byte_ = -1;
  if (b > 0) {
    if (BitSet(bitmap_.data(), first)) {
      last_marked_byte_ = b - 1;
    } else {
      // The bitmap does not tell where data ends inside a block, so the whole block counts. With
      // 4096-byte blocks 0 and 2 marked, clearing 8192..12287 leaves block 0 and a last byte of
      // 4095.
      const int32_t highest = HighestMarkedBlockBelow(first_whole);
      if (highest >= 0) last_marked_byte_ = (highest + 1) * bs - 1;
    }
  }
}

int32_t BlockMarker::HighestMarkedBlockBelow(int32_t block) const {
  if (block <= 0) return -1;
  const int32_t top = block - 1;
  int64_t word = top / kBitsPerWord;
  // Hides `block` and everything above it; lower words are then searched whole. For block 70 the
  // search starts with bits 0..5 of word 1.
  uint64_t bits = bitmap_[word] & BitsBetween(0, top % kBitsPerWord);
  while (bits == 0) {
    if (--word < 0) return -1;
    bits = bitmap_[word];
  }
  // Leading zeros count from the top: a highest bit of 10 has 53 of them, and 63 - 53 is 10.
  return static_cast<int32_t>(word * kBitsPerWord + (kBitsPerWord - 1 - std::countl_zero(bits)));
}

void BlockMarker::Clear() { ClearMarkerForRange(Range(0, int64_t{block_size_} * nr_blocks_)); }

void BlockMarker::ClearMarkerBetween(int64_t a, int64_t b) {
  const int64_t begin = std::min(a, b);
  // Rounding up clears the last block even if data behind the larger offset is marked in it. The
  // start is not rounded, so a first block entered in its middle keeps its mark. With 4096-byte
  // blocks, 5000 and 100 clear bytes 100..8191.
  const int64_t end = (std::max(a, b) + block_size_ - 1) / block_size_ * block_size_;
  ClearMarkerForRange(Range(begin, end - begin));
}

bool BlockMarker::IsRangeMarked(const Range& range) const {
  if (range.empty()) return false;
  const auto [first, last] = TouchedBlocks(range);
  return AllBitsSet(bitmap_.data(), first, last);
}

bool BlockMarker::IsAnyBlockMarkedInRange(const Range& range) const {
  if (range.empty()) return false;
  // The last marked byte bounds the marked data: no scan at or behind its end.
  if (last_marked_byte_ < range.Begin()) return false;
  // The last marked byte lies inside the range here, which answers without the bitmap; a range
  // that ends before it needs the scan.
  if (last_marked_byte_ < range.End()) return true;
  const auto [first, last] = TouchedBlocks(range);
  return AnyBitSet(bitmap_.data(), first, last);
}

bool BlockMarker::AreAllBlocksMarked() {
  TraceScope trace("BlockMarker::AreAllBlocksMarked::begin",
                   "BlockMarker::AreAllBlocksMarked::end");
  if (last_block_of_marked_prefix_ >= 0 && last_block_of_marked_prefix_ == nr_blocks_ - 1) {
    return true;
  }
  trace.Checkpoint("BlockMarker::Scan");
  const size_t last_word = bitmap_.size() - 1;
  for (size_t word = 0; word < last_word; ++word) {
    if (bitmap_[word] != kAllBits) return false;
  }
  // The last word is compared only as far as blocks exist: with 70 blocks, bits 0..5 of word 1. A
  // marker without blocks counts as fully marked.
  const int64_t blocks_in_last_word = nr_blocks_ - static_cast<int64_t>(last_word) * kBitsPerWord;
  if (blocks_in_last_word > 0) {
    const uint64_t mask = BitsBetween(0, static_cast<int>(blocks_in_last_word - 1));
    if ((bitmap_[last_word] & mask) != mask) return false;
  }
  // Stored for the early return above, which is why this method is not const.
  last_block_of_marked_prefix_ = static_cast<int32_t>(nr_blocks_ - 1);
  return true;
}

bool BlockMarker::IsBlockMarked(int32_t block_no) const {
  KCHECK(block_no >= 0 && block_no < nr_blocks_) << block_no;
  return BitSet(bitmap_.data(), block_no);
}

void BlockMarker::MarkSingleBlock(int32_t block_no) {
  KCHECK(block_no >= 0 && block_no < nr_blocks_) << block_no;
  SetBits(bitmap_.data(), block_no, block_no);
  // Marked blocks further on are not joined to the prefix, so it may be shorter than the real run.
  if (block_no == last_block_of_marked_prefix_ + 1) last_block_of_marked_prefix_ = block_no;
  last_marked_byte_ =
      std::max(last_marked_byte_, static_cast<int32_t>((int64_t{block_no} + 1) * block_size_ - 1));
}

void BlockMarker::UnmarkSingleBlock(int32_t block_no) {
  KCHECK(block_no >= 0 && block_no < nr_blocks_) << block_no;
  ClearBits(bitmap_.data(), block_no, block_no);
}

std::vector<Range> BlockMarker::GetMarkedRanges(const Range& range) const {
  std::vector<Range> ranges;
  if (!IsAnyBlockMarkedInRange(range)) return ranges;
  const int64_t start_block_no = range.Begin() / block_size_;
  const int64_t end_block_no = (range.End() + block_size_ - 1) / block_size_;
  KCHECK(start_block_no != end_block_no || range.empty()) << range;
  // The bound of the last marked byte may have answered without looking at the bitmap.
  TouchedBlocks(range);
  const int64_t data_end = int64_t{last_marked_byte_} + 1;
  int64_t block = start_block_no;
  while (block < end_block_no) {
    const int64_t first_dirty_block = FindNext(bitmap_.data(), block, end_block_no, true);
    if (first_dirty_block == end_block_no) break;
    block = FindNext(bitmap_.data(), first_dirty_block, end_block_no, false);
    // Results start at block boundaries, possibly before `range`, and stop at the end of the last
    // marked byte at the latest. With 4096-byte blocks 0, 1 and 3 marked and a last marked byte of
    // 12999, a query for 0..16383 gives 0..8191 and 12288..12999.
    const int64_t begin = first_dirty_block * block_size_;
    const Range dirty_range(begin, std::min(block * block_size_, data_end) - begin);
    KCHECK(dirty_range.size() >= 0) << ToString();
    ranges.push_back(dirty_range);
  }
  return ranges;
}

BlockMarkerView BlockMarker::CreateView(const Range& range) {
  KCHECK(range.last() / block_size_ < nr_blocks_)
      << "Cannot create view for " << range << " as it exceeds the "
      << "underlying marker: " << nr_blocks_;
  // The view keeps this pointer, so the marker must outlive it and stay at its address.
  return BlockMarkerView(this, range);
}

std::string BlockMarker::ToString() const {
  std::string text = IsAnyBlockMarked() ? "1" : "0";
  text += "| ";
  text += std::to_string(last_marked_byte_);
  text += "| ";
  for (size_t word = 0; word < bitmap_.size(); ++word) {
    // `bits & (bits - 1)` drops the lowest set bit, so there is one pass per marked block.
    for (uint64_t bits = bitmap_[word]; bits != 0; bits &= bits - 1) {
      text += std::to_string(word * kBitsPerWord + std::countr_zero(bits));
      text += ' ';
    }
  }
  return text;
}

BlockMarkerView::BlockMarkerView(BlockMarker* marker, const Range& view_range)
    : marker_(marker), view_range_(view_range) {}

Range BlockMarkerView::GetRangeInUnderlay(const Range& range) const {
  // `range` counts from the start of the view: in a view of 8192..12287, bytes 0..999 become
  // 8192..9191.
  const Range range_in_underlay(view_range_.Begin() + range.Begin(), range.size());
  KCHECK(view_range_.contains(range_in_underlay))
      << "Requested range " << range << " is outside of range of view " << view_range_;
  return range_in_underlay;
}

BlockMarkerView BlockMarkerView::CreateView(const Range& range) const {
  // A nested view points straight at the marker with the offsets already added, so it does not
  // depend on this view staying alive.
  return BlockMarkerView(marker_, GetRangeInUnderlay(range));
}

void BlockMarkerView::SetMarkerForRange(const Range& range) {
  marker_->SetMarkerForRange(GetRangeInUnderlay(range));
}

bool BlockMarkerView::IsRangeMarked(const Range& range) const {
  return marker_->IsRangeMarked(GetRangeInUnderlay(range));
}

bool BlockMarkerView::IsAnyBlockMarkedInRange(const Range& range) const {
  return marker_->IsAnyBlockMarkedInRange(GetRangeInUnderlay(range));
}

std::string BlockMarkerView::ToString() const {
  std::string text = "Range: " + view_range_.ToString() + "; ";
  if (marker_ != nullptr) text += marker_->ToString();
  return text;
}

}  // namespace kelvane
