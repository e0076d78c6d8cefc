/*
 * Implements counted views of a buffer: construction and copying add a reference, moving and Adopt
 * transfer one, and Reset, assignment and destruction release the one held. Ranges are relative to
 * the view, while the buffer's operations expect its base address and an absolute offset, so each
 * fill or copy first goes through AbsoluteBegin, which checks and translates the range. The
 * operation is then traced and run, and copies are also counted as memory bandwidth.
 */
#include "net/buffer_view.h"

#include <utility>

#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_trace.h"
#include "util/logging.h"

namespace kelvane {

BufferView::BufferView(Buffer* buffer, uint8_t* first_byte, int64_t size)
    : buffer_(buffer), memory_(first_byte), size_(size) {
  if (buffer_ != nullptr) buffer_->AddReference();
}

// Sets the fields directly because the three-argument constructor would count a second reference.
BufferView BufferView::Adopt(Buffer* buffer, uint8_t* first_byte, int64_t size) {
  BufferView view;
  view.buffer_ = buffer;
  view.memory_ = first_byte;
  view.size_ = size;
  return view;
}

BufferView BufferView::ForceWrap(void* memory, int64_t length) {
  KCHECK(memory != nullptr);
  Buffer* buffer = Buffer::Wrapping(memory, length);
  return BufferView(buffer, buffer->memory(), length);
}

BufferView BufferView::CreateOwned(int64_t size) {
  Buffer* buffer = new Buffer(size);
  return BufferView(buffer, buffer->memory(), size);
}

BufferView::BufferView(const BufferView& other)
    : buffer_(other.buffer_), memory_(other.memory_), size_(other.size_) {
  if (buffer_ != nullptr) buffer_->AddReference();
}

BufferView& BufferView::operator=(const BufferView& other) {
  if (this == &other) return *this;
  // Take the new reference first: both views may share one buffer.
  if (other.buffer_ != nullptr) other.buffer_->AddReference();
  if (buffer_ != nullptr) buffer_->Release();
  buffer_ = other.buffer_;
  memory_ = other.memory_;
  size_ = other.size_;
  return *this;
}

// The source is left empty, so its destructor releases nothing and the reference count stays
// unchanged.
BufferView::BufferView(BufferView&& other) noexcept
    : buffer_(std::exchange(other.buffer_, nullptr)),
      memory_(std::exchange(other.memory_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

BufferView& BufferView::operator=(BufferView&& other) noexcept {
  // Without this check a self-move would release the reference but keep the pointer, and the
  // destructor would release it again.
  if (this == &other) return *this;
  if (buffer_ != nullptr) buffer_->Release();
  buffer_ = std::exchange(other.buffer_, nullptr);
  memory_ = std::exchange(other.memory_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

BufferView::~BufferView() {
  if (buffer_ != nullptr) buffer_->Release();
}

void BufferView::Reset() {
  if (buffer_ != nullptr) buffer_->Release();
  buffer_ = nullptr;
  memory_ = nullptr;
  size_ = 0;
}

BufferView BufferView::CreateView(const Range& range) const {
  KCHECK(range.Begin() >= 0) << range;
  KCHECK(range.End() <= size_) << range << " <= " << size_;
  if (buffer_ == nullptr) return BufferView();
  // The offset counts from the start of the buffer: for a view that begins at byte 100, the range
  // [10, 30) becomes offset 110 and size 20.
  return buffer_->CreateView(memory_ - buffer_->memory() + range.Begin(), range.size());
}

// Returns the address of the byte, not its value.
uint8_t* BufferView::operator[](int64_t index) {
  KCHECK(memory_ != nullptr);
  return memory_ + index;
}

const uint8_t* BufferView::operator[](int64_t index) const {
  KCHECK(memory_ != nullptr);
  return memory_ + index;
}

int64_t BufferView::AbsoluteBegin(const Range& range) const {
  // A view without memory is fatal here even for an empty range, so fills and copies need a view
  // with a buffer.
  KCHECK(memory_ != nullptr);
  KCHECK(range.Begin() >= 0 && range.size() >= 0) << range;
  KCHECK(range.End() <= size_) << range << " !<= " << size_;
  // With a view that starts at byte 4032 of a 4096-byte buffer, the range [16, 64) begins at 4048
  // and ends at 4096, which just fits.
  const Range absolute_range(memory_ - buffer_->memory() + range.Begin(), range.size());
  KCHECK(absolute_range.End() <= buffer_->allocated_size())
      << absolute_range << "!<=" << buffer_->allocated_size();
  return absolute_range.Begin();
}

void BufferView::FillRange(const Range& range, uint8_t byte) {
  const int64_t begin = AbsoluteBegin(range);
  // The trace carries the offset within the view, not the absolute one, and is emitted before the
  // bytes are touched.
  internal::TraceBufferFillRange(range.Begin(), range.size(), byte);
  buffer_->operations()->FillRange(buffer_->memory(), begin, range.size(), byte);
}

void BufferView::CopyIn(const Range& range, const void* src) {
  KCHECK(src != nullptr);
  const int64_t begin = AbsoluteBegin(range);
  internal::TraceBufferCopyIn(range.Begin(), range.size());
  buffer_->operations()->CopyIn(buffer_->memory(), static_cast<const uint8_t*>(src), begin,
                                range.size());
  // Counted once the copy succeeded: a strategy that refuses it (an encrypting one may throw)
  // moved nothing.
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(range.size()));
}

void BufferView::CopyRpcIn(const Range& range, const void* src) {
  KCHECK(src != nullptr);
  const int64_t begin = AbsoluteBegin(range);
  internal::TraceBufferCopyIn(range.Begin(), range.size());
  buffer_->operations()->CopyRpcIn(buffer_->memory(), static_cast<const uint8_t*>(src),
                                   begin, range.size());
  // As in CopyIn, an exception from the operation skips this count.
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(range.size()));
}

void BufferView::CopyOut(const Range& range, void* dst) const {
  KCHECK(dst != nullptr);
  const int64_t begin = AbsoluteBegin(range);
  internal::TraceBufferCopyOut(range.Begin(), range.size());
  buffer_->operations()->CopyOut(static_cast<uint8_t*>(dst), buffer_->memory(), begin,
                                 range.size());
  // Reading out of the buffer counts as a write too, since the bytes are written to `dst`.
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(range.size()));
}

bool BufferView::TryExtend(const BufferView& next) {
  // The null test comes first because two empty views would otherwise match, null being equal to
  // null plus 0.
  if (buffer_ == nullptr || next.buffer_ != buffer_ || next.memory_ != memory_ + size_) {
    return false;
  }
  // No reference changes hands: this view already holds one on the shared buffer, and `next` keeps
  // its own. Sizes 100 and 50 give 150.
  size_ += next.size_;
  return true;
}

bool BufferView::IsPlainMemory() const {
  // An empty view has no operations to ask and counts as plain memory.
  return buffer_ == nullptr || buffer_->operations()->IsPlainMemory();
}

}  // namespace kelvane
