/*
 * Gathers the bytes of one read, delivered in parts, and hands them over as one gap-free sequence.
 * ReadResultView maps offsets in part of the result, contiguous or strided, to collector offsets
 * and forwards deliveries to ReadResultCollector. With a caller's buffer the collector writes
 * bytes straight to their place; in list mode it links deliveries into an atomic list; when
 * staging it holds them until DeliverTo replays them into another view. ConvertAlreadySortedList
 * turns the list into ordered pieces, later deliveries winning. It must run after all producers
 * have finished, and its list-mode pieces must be used before ClearItems drops the buffers.
 */
#include "cache/read_result.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <queue>

#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "util/logging.h"

namespace kelvane {

// One delivery of a list-mode collector. The view holds a reference on its buffer.
struct ReadResultCollector::Item {
  Item(int64_t item_offset, BufferView item_data)
      : offset(item_offset), data(std::move(item_data)) {}

  // Exclusive end: an item at offset 4 with 6 bytes ends at 10, where the next one may start.
  int64_t end() const { return offset + data.size(); }

  const int64_t offset;
  BufferView data;
  // Set by Push only after the item has become the list head, so the chain can be walked only once
  // no producer is still pushing.
  Item* next = nullptr;
  // Set only while the list is converted: later deliveries rank higher.
  int32_t priority = -1;
};

namespace {

BufferView AllocatePooled(int64_t size) {
  return ScopedGlobalBufferPool::GetBufferPool()->AllocateView(size);
}

}  // namespace

ReadResultView::ReadResultView(ReadResultCollector* collector, int64_t offset, int64_t size)
    : collector_(collector), offset_(offset), size_(size) {
  KCHECK(collector != nullptr);
  KCHECK(offset >= 0) << offset;
  KCHECK(offset + size <= collector->size())
      << offset << " + " << size << " <= " << collector->size();
}

// A part of another view. For a contiguous parent the offset is added to offset_; for a strided
// one offset_ stays at the start of the pattern and the offset is added to phase_, so that piece
// boundaries stay where they were. With offset 20, a contiguous parent at 100 gives offset_ 120,
// while a strided parent with phase 3 gives phase 23.
ReadResultView::ReadResultView(const ReadResultView& parent, int64_t offset, int64_t size)
    : collector_(parent.collector_),
      offset_(parent.piece_ == 0 ? parent.offset_ + offset : parent.offset_),
      size_(size),
      piece_(parent.piece_),
      step_(parent.step_),
      phase_(parent.piece_ == 0 ? 0 : parent.phase_ + offset) {
  const ReadResultView* other = &parent;
  KCHECK(collector_ != nullptr);
  KCHECK(offset >= 0) << offset;
  KCHECK(offset + size <= other->size()) << offset << " + " << size << " <= " << other->size();
  // Only a contiguous view covers offset_ to offset_ + size. The reach of a strided view was
  // checked in Strided, and the check against the parent's size keeps sub-views inside it.
  if (piece_ == 0) {
    KCHECK(offset_ + size <= collector_->size())
        << offset_ << " + " << size << " <= " << collector_->size();
  }
}

// Builds a view whose bytes are spread over the parent in runs of `piece` bytes, one run every
// `step` bytes. `size` counts the bytes of the view itself, not the distance they span in the
// parent. The parent must be contiguous, since a view holds just one piece and step pair.
ReadResultView ReadResultView::Strided(const ReadResultView& parent, int64_t offset,
                                       int64_t piece, int64_t step, int64_t size) {
  KCHECK(parent.piece_ == 0) << "a strided view of a strided view";
  KCHECK(piece > 0 && step >= piece) << piece << " " << step;
  KCHECK(offset >= 0 && size >= 0) << offset << " " << size;
  // Starts as a full copy of the parent, which passes the constructor's checks; the strided fields
  // then replace the contiguous ones.
  ReadResultView view(parent, 0, parent.size());
  view.offset_ = parent.offset_ + offset;
  view.size_ = size;
  view.piece_ = piece;
  view.step_ = step;
  view.phase_ = 0;
  // Runs do not overlap, as step is at least piece, so checking the last byte bounds the whole
  // view. An empty view has no last byte to map.
  if (size > 0) {
    const int64_t last = view.Map(size - 1) - parent.offset_;
    KCHECK(last < parent.size()) << "strided view ends at " << last << " of " << parent.size();
  }
  return view;
}

// The checks every forwarding operation of a view makes first.
#define KELVANE_CHECK_VIEW_RANGE(offset, size)                                      \
  KCHECK(collector_ != nullptr);                                                    \
  KCHECK(offset >= 0) << offset << " + " << size << " <= " << size_;                \
  KCHECK(offset + size <= size_) << offset << " + " << size << " <= " << size_

BufferView ReadResultView::AllocateOrGetRange(int64_t offset, int64_t size) {
  KELVANE_CHECK_VIEW_RANGE(offset, size);
  // A range that crosses pieces has no single place in the result, so the producer fills a
  // separate buffer and Add scatters it afterwards.
  if (!WithinOnePiece(offset, size)) return AllocatePooled(size);
  return collector_->AllocateOrGetRange(Map(offset), size);
}

void ReadResultView::AddRangeOfByte(int64_t offset, int64_t size, uint8_t byte) {
  KELVANE_CHECK_VIEW_RANGE(offset, size);
  ForEachPart(offset, size, [this, byte](int64_t, int64_t at, int64_t length) {
    collector_->AddRangeOfByte(at, length, byte);
  });
}

void ReadResultView::Add(int64_t offset, const BufferView& buffer) {
  KCHECK(collector_ != nullptr);
  KCHECK(offset >= 0) << offset << " + " << buffer.size() << " <= " << size_;
  KCHECK(offset + buffer.size() <= size_)
      << offset << " + " << buffer.size() << " <= " << size_;
  if (WithinOnePiece(offset, buffer.size())) {
    collector_->Add(Map(offset), buffer);
    return;
  }
  if (collector_->IsBufferBacked()) {
    // Straight into the caller's memory, piece by piece.
    ForEachPart(offset, buffer.size(),
                [this, offset, &buffer](int64_t view_offset, int64_t at, int64_t length) {
                  collector_->AddPart(at, buffer, view_offset - offset, length);
                });
    return;
  }
  // In the other modes each piece becomes a delivery of its own, with a view of just its share of
  // the buffer.
  ForEachPart(offset, buffer.size(),
              [this, offset, &buffer](int64_t view_offset, int64_t at, int64_t length) {
                collector_->Add(at, buffer.CreateView(Range(view_offset - offset, length)));
              });
}

uint8_t* ReadResultView::MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size,
                                                           uint8_t byte) {
  KELVANE_CHECK_VIEW_RANGE(offset, size);
  if (WithinOnePiece(offset, size)) {
    return collector_->MemsetRangeForDebugIfBufferBacked(Map(offset), size, byte);
  }
  // No one pointer covers the range.
  ForEachPart(offset, size, [this, byte](int64_t, int64_t at, int64_t length) {
    collector_->MemsetRangeForDebugIfBufferBacked(at, length, byte);
  });
  return nullptr;
}

#undef KELVANE_CHECK_VIEW_RANGE

// Empties the whole collector, not only this view's range. Bytes already written to a caller's
// buffer stay there.
void ReadResultView::Clear() {
  KCHECK(collector_ != nullptr);
  collector_->ClearItems();
}

// The root view's constructor calls size() on this collector, so size_ has to be initialised
// before root_view_. The collector does not own `buffer`; a null one selects list mode.
ReadResultCollector::ReadResultCollector(int64_t size, uint8_t* buffer)
    : size_(size), buffer_(buffer), root_view_(this, 0, size) {
  KCHECK(size_ >= 0) << size_;
}

ReadResultCollector::ReadResultCollector(int64_t size, Staged)
    : size_(size), buffer_(nullptr), staging_(true), root_view_(this, 0, size) {
  KCHECK(size_ >= 0) << size_;
}

ReadResultCollector::~ReadResultCollector() { ClearItems(); }

// Replays the staged deliveries in arrival order, so where they overlap the later one wins in the
// target too. Offset 0 here is offset 0 of the target, which may be longer. A second call delivers
// nothing, because the stage is emptied.
void ReadResultCollector::DeliverTo(const ReadResultView& target) {
  KCHECK(staging_) << "DeliverTo of a collector that does not stage";
  KCHECK(target.size() >= size_) << target.size() << " < " << size_;
  ReadResultView destination(target, 0, size_);
  for (const auto& [offset, data] : staged_) destination.Add(offset, data);
  staged_.clear();
}

void ReadResultCollector::ClearItems() {
  staged_.clear();
  // Most collectors end empty (their data went straight to the caller's buffer): a load
  // spares them the locked exchange.
  if (list_head_.load(std::memory_order_acquire) == nullptr) return;
  Item* item = list_head_.exchange(nullptr, std::memory_order_acquire);
  while (item != nullptr) {
    Item* next = item->next;
    delete item;  // releases the item's buffer reference
    item = next;
  }
}

void ReadResultCollector::Push(Item* item) {
  // Newest first; producers on several threads push at once.
  item->next = list_head_.exchange(item, std::memory_order_acq_rel);
}

// Gives a producer memory to fill for this range. With a caller's buffer it is the final place
// itself, and a later Add of the same view at the same offset copies nothing. Otherwise it is a
// pooled buffer that counts as delivered only once it is passed to Add.
BufferView ReadResultCollector::AllocateOrGetRange(int64_t offset, int64_t size) {
  KCHECK(offset >= 0) << offset;
  KCHECK(offset + size <= size_) << offset << " + " << size << " <= " << size_;
  if (buffer_ != nullptr) return BufferView::ForceWrap(buffer_ + offset, size);
  return AllocatePooled(size);
}

void ReadResultCollector::AddRangeOfByte(int64_t offset, int64_t size, uint8_t byte) {
  KCHECK(offset >= 0) << offset;
  KCHECK(offset + size <= size_) << offset << " + " << size << " <= " << size_;
  // Keeps zero-length items out of the list and the stage.
  if (size == 0) return;
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(size));
  if (buffer_ != nullptr) {
    std::memset(buffer_ + offset, byte, static_cast<size_t>(size));
    return;
  }
  BufferView filled = AllocatePooled(size);
  std::memset(filled.data(), byte, static_cast<size_t>(size));
  if (staging_) {
    staged_.emplace_back(offset, std::move(filled));
    return;
  }
  Push(new Item(offset, std::move(filled)));
}

void ReadResultCollector::Add(int64_t offset, BufferView buffer) {
  KCHECK(offset >= 0) << offset;
  KCHECK(offset + buffer.size() <= size_)
      << offset << " + " << buffer.size() << " <= " << size_;
  if (buffer.empty()) return;
  if (buffer_ != nullptr) {
    uint8_t* const target = buffer_ + offset;
    // A view from AllocateOrGetRange that the producer filled in place.
    if (buffer.data() == target) return;
    // Source and target may touch but not overlap. For 100 bytes at target address 200, a source
    // at 300 is accepted and one at 250 is fatal.
    if (!(target + buffer.size() <= buffer.data() ||
          buffer.data() + buffer.size() <= target)) {
      KLOG_FATAL << "Assertion has failed target + buffer.size() <= buffer.get() || "
                    "buffer.get() + buffer.size() <= target: Buffer to add overlaps with target";
    }
    // CopyOut rather than a plain memcpy, because a buffer that is not plain memory must be
    // decrypted on the way.
    buffer.CopyOut(Range(0, buffer.size()), target);
    return;
  }
  // Kept as delivered, even if encrypted; the target's Add deals with that during DeliverTo.
  if (staging_) {
    staged_.emplace_back(offset, std::move(buffer));
    return;
  }
  if (buffer.IsPlainMemory()) {
    // Shared with whoever else holds the buffer (a cached block): kept, not copied.
    Push(new Item(offset, std::move(buffer)));
    return;
  }
  // Stored bytes that are not the data (encrypted): decrypt into a plain buffer of our own.
  BufferView plain = AllocatePooled(buffer.size());
  buffer.CopyOut(Range(0, buffer.size()), plain.data());
  Push(new Item(offset, std::move(plain)));
}

// Copies `length` bytes starting at `from` in `buffer` to `offset` in the caller's buffer. It lets
// a strided view scatter one delivery without making a view for each piece.
void ReadResultCollector::AddPart(int64_t offset, const BufferView& buffer, int64_t from,
                                  int64_t length) {
  KCHECK(buffer_ != nullptr) << "a part delivered to a collector in list mode";
  KCHECK(from >= 0 && from + length <= buffer.size()) << from << " + " << length;
  KCHECK(offset >= 0) << offset;
  KCHECK(offset + length <= size_) << offset << " + " << length << " <= " << size_;
  if (length <= 0) return;
  uint8_t* const target = buffer_ + offset;
  const uint8_t* const source = buffer.data() + from;
  if (source == target) return;
  if (!(target + length <= source || source + length <= target)) {
    KLOG_FATAL << "Assertion has failed target + buffer.size() <= buffer.get() || "
                  "buffer.get() + buffer.size() <= target: Buffer to add overlaps with target";
  }
  buffer.CopyOut(Range(from, length), target);
}

uint8_t* ReadResultCollector::MemsetRangeForDebugIfBufferBacked(int64_t offset, int64_t size,
                                                                uint8_t byte) {
  KCHECK(offset >= 0) << offset;
  KCHECK(offset + size <= size_) << offset << " + " << size << " <= " << size_;
  if (buffer_ == nullptr || size <= 0) return nullptr;
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(size));
  std::memset(buffer_ + offset, byte, static_cast<size_t>(size));
  return buffer_ + offset;
}

// Counts the items and tells whether they arrived exactly in order. The list runs newest first, so
// the head must end at size_, each older item must end where the newer one starts, and the oldest
// must start at 0. For size 10, [0,4) followed by [4,10) is sorted; the reverse arrival is not.
int64_t ReadResultCollector::AssessInput(bool* sorted) const {
  KCHECK(list_head_ != nullptr) << "No list items in ReadResultCollector of size greater than 0";
  const Item* item = list_head_.load(std::memory_order_acquire);
  *sorted = item->end() == size_;
  int64_t count = 0;
  for (; item != nullptr; item = item->next) {
    ++count;
    if (item->next != nullptr) {
      if (item->next->end() != item->offset) *sorted = false;
    } else if (item->offset != 0) {
      *sorted = false;
    }
  }
  return count;
}

// Returns address and length pairs that cover the result in order, cut to `limit` bytes. Despite
// the name it accepts any arrival order: in-order lists take a linear path, others go through
// ConvertArbitraryList. With a caller's buffer there is one piece and no check that every byte was
// delivered.
std::vector<ReadResultCollector::Piece> ReadResultCollector::ConvertAlreadySortedList(
    int32_t limit) {
  std::vector<Piece> pieces;
  if (size_ == 0) return pieces;
  if (buffer_ != nullptr) {
    pieces.emplace_back(buffer_, static_cast<uint64_t>(size_));
    return pieces;
  }
  bool sorted = false;
  const int64_t count = AssessInput(&sorted);
  if (sorted) {
    pieces.resize(static_cast<size_t>(count));
    // Filled from the back, since the list starts with the newest item, which holds the last
    // bytes.
    int64_t position = count - 1;
    for (Item* item = list_head_.load(std::memory_order_acquire); item != nullptr;
         item = item->next) {
      pieces[static_cast<size_t>(position--)] = {item->data.data(),
                                                  static_cast<uint64_t>(item->data.size())};
    }
    KCHECK(position == -1) << position;
  } else {
    ConvertArbitraryList(&pieces);
  }
  // A negative limit, sign-extended, is larger than any total and cuts nothing.
  const uint64_t unsigned_limit = static_cast<uint64_t>(static_cast<int64_t>(limit));
  uint64_t total = 0;
  for (Piece& piece : pieces) {
    // Pieces past the limit stay in the vector with length 0. Lengths 3, 4, 2 with limit 5 become
    // 3, 2, 0.
    piece.second = std::min(piece.second, unsigned_limit - total);
    total += piece.second;
  }
  return pieces;
}

std::vector<ReadResultCollector::Item*> ReadResultCollector::SortItemsByStart() {
  std::vector<Item*> items;
  for (Item* item = list_head_.load(std::memory_order_acquire); item != nullptr;
       item = item->next) {
    items.push_back(item);
  }
  int32_t priority = static_cast<int32_t>(items.size());
  // The walk goes from newest to oldest, so of three items the newest gets 3 and the oldest 1.
  for (Item* item : items) item->priority = priority--;
  KCHECK(priority == 0) << priority;
  // Among equal starts the newest goes first, so that older items pushed after it never
  // become the top and emit nothing.
  std::sort(items.begin(), items.end(), [](const Item* a, const Item* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->priority > b->priority;
  });
  return items;
}

// Sweeps over the starts and ends of the items, with those begun so far in a heap whose top is the
// newest. The top supplies the bytes until it ends or a newer item starts. For size 10, an older A
// [0,10) and a newer B [3,6) give A 0-3, B 3-6, A 6-10.
void ReadResultCollector::ConvertArbitraryList(std::vector<Piece>* pieces) {
  const std::vector<Item*> items_by_start = SortItemsByStart();
  auto by_priority = [](const Item* a, const Item* b) { return a->priority < b->priority; };
  std::priority_queue<Item*, std::vector<Item*>, decltype(by_priority)> active(by_priority);
  auto emit = [pieces](const Item* item, int64_t from, int64_t to) {
    pieces->emplace_back(item->data.data() + (from - item->offset),
                         static_cast<uint64_t>(to - from));
  };

  auto next_start = items_by_start.begin();
  KCHECK((*next_start)->offset == 0)
      << "Uninitialized output range at beginning of collector: (0, " << (*next_start)->offset
      << ")";
  active.push(*next_start);
  ++next_start;
  // Everything before this position has been emitted; the top of the heap covers the bytes from
  // here on.
  int64_t current_range_start = 0;
  while (!active.empty()) {
    Item* top = active.top();
    const int64_t next = next_start == items_by_start.end()
                             ? std::numeric_limits<int64_t>::max()
                             : (*next_start)->offset;
    // With [0,4) and [4,10), the second item must enter the heap before the first leaves it.
    // Otherwise the heap would run empty at 4 and adjacent items would be reported as a gap.
    if (next <= top->end()) {
      // A start comes first, also one exactly where the top ends.
      Item* starting = *next_start;
      const int64_t offset = starting->offset;
      KCHECK(current_range_start <= offset) << current_range_start << " <= " << offset;
      active.push(starting);
      // Only a newer item cuts the current one short. An older one waits beneath it and supplies
      // bytes later if it reaches further.
      if (active.top() == starting) {
        emit(top, current_range_start, offset);
        current_range_start = offset;
      }
      ++next_start;
      continue;
    }
    const int64_t offset = top->end();
    KCHECK(current_range_start <= offset) << current_range_start << " <= " << offset;
    if (offset > current_range_start) emit(top, current_range_start, offset);
    // The heap holds bare pointers and the list still owns the items, so the end can be read after
    // the pop. Every item popped here ends at or before this one.
    const Item* item = top;
    while (!active.empty() && active.top()->end() <= offset) active.pop();
    current_range_start = offset;
    if (active.empty()) {
      // An empty heap is allowed only at the end of the result. For size 10, [0,4) and [6,10) fail
      // here at 4, so undelivered bytes are never handed out.
      KCHECK(next_start == items_by_start.end())
          << "Uninitialized output range between initialized data: (" << offset << ", " << next
          << ")";
      KCHECK(item->end() == size_)
          << "Uninitialized output range at end of collector: (" << item->end() << ", "
          << size_ << ")";
    }
  }
}

}  // namespace kelvane
