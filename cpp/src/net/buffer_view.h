// `BufferView`: a cheap value naming a byte range of one `Buffer` and holding one reference on
// it, so the buffer lives as long as any view does. Frames and payloads move as lists of views;
// bytes go in and out through the buffer's `BufferOperations`. A view object is not
// synchronised (one owner at a time); views of one buffer may live on any threads. Broken
// range preconditions are fatal assertions: callers pass ranges they computed themselves.
#pragma once

#include <cstdint>

#include "base/range.h"
#include "net/buffer.h"

namespace kelvane {

class BufferView {
 public:
  BufferView() = default;
  // Takes one reference on `buffer` (which may be null for an empty view).
  BufferView(Buffer* buffer, uint8_t* first_byte, int64_t size);
  BufferView(const BufferView& other);
  BufferView& operator=(const BufferView& other);
  BufferView(BufferView&& other) noexcept;
  BufferView& operator=(BufferView&& other) noexcept;
  virtual ~BufferView();

  // Takes over a reference that the caller already counted on `buffer`.
  static BufferView Adopt(Buffer* buffer, uint8_t* first_byte, int64_t size);
  // A view over a new non-owning buffer over the caller's memory, which must outlive every
  // view of it. No pool is involved; a null memory pointer is fatal.
  static BufferView ForceWrap(void* memory, int64_t length);
  // A view over a new buffer that owns `size` bytes of heap memory. No pool is involved.
  static BufferView CreateOwned(int64_t size);

  // Releases the reference, if any, and empties the view.
  void Reset();

  Buffer* buffer() const { return buffer_; }
  uint8_t* data() { return memory_; }
  const uint8_t* data() const { return memory_; }
  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool HasBuffer() const { return buffer_ != nullptr; }

  // The sub-view [range.Begin(), range.End()) with its own reference.
  BufferView CreateView(const Range& range) const;

  // No bounds check; requires a view with memory.
  uint8_t* operator[](int64_t index);
  const uint8_t* operator[](int64_t index) const;

  void FillRange(const Range& range, uint8_t byte);
  void ZeroRange(const Range& range) { FillRange(range, 0); }
  // Copies range.size() bytes from `source` into the range.
  void CopyIn(const Range& range, const void* source);
  // As CopyIn, for RPC payload bytes read from the network.
  void CopyRpcIn(const Range& range, const void* source);
  void CopyOut(const Range& range, void* destination) const;

  // When `next` is on the same buffer and starts exactly where this view ends, grows this view
  // by next's size and returns true; otherwise changes nothing and returns false.
  bool TryExtend(const BufferView& next);

  bool IsPlainMemory() const;

 private:
  // Checks the range and returns its absolute begin in the buffer.
  int64_t AbsoluteBegin(const Range& range) const;

  Buffer* buffer_ = nullptr;
  uint8_t* memory_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace kelvane
