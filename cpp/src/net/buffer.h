// `Buffer`: one reference-counted block of memory in which RPC frames, payloads and cached
// blocks live, and `BufferOperations`, the per-buffer strategy through which bytes are copied
// in and out (plain copies, or encrypting ones installed by the object cache). A buffer made by
// a pool's allocator goes back to that pool with its last reference; one over owned heap
// memory frees it; one wrapping caller memory frees only itself. Buffers are handled by
// pointer and referenced by `BufferView`s. The reference count and the recently-used flag are
// atomic; the bytes themselves are not protected.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kelvane {

class BufferPool;
class BufferView;

// How bytes enter and leave a buffer. `memory` is the buffer's block and `offset` absolute.
class BufferOperations {
 public:
  virtual ~BufferOperations() = default;
  virtual void FillRange(uint8_t* memory, int64_t offset, int64_t length, uint8_t byte) = 0;
  // Data entering from the local side.
  virtual void CopyIn(uint8_t* memory, const uint8_t* source, int64_t offset,
                      int64_t length) = 0;
  // Data that arrived from the network as an RPC payload.
  virtual void CopyRpcIn(uint8_t* memory, const uint8_t* source, int64_t offset,
                         int64_t length) = 0;
  virtual void CopyOut(uint8_t* destination, const uint8_t* memory, int64_t offset,
                       int64_t length) = 0;
  // True when the stored bytes are the plain data, so that readers may use them in place.
  virtual bool IsPlainMemory() = 0;
};

// Plain memory copies, the strategy of every buffer unless another is installed. Copies are
// counted once, by the view that asks for them; fills are counted here.
class MemoryCopyBufferOperations : public BufferOperations {
 public:
  // The one stateless instance that buffers share; never destroyed.
  static MemoryCopyBufferOperations* Shared();

  void FillRange(uint8_t* memory, int64_t offset, int64_t length, uint8_t byte) override;
  void CopyIn(uint8_t* memory, const uint8_t* source, int64_t offset, int64_t length) override;
  void CopyRpcIn(uint8_t* memory, const uint8_t* source, int64_t offset,
                 int64_t length) override;
  void CopyOut(uint8_t* destination, const uint8_t* memory, int64_t offset,
               int64_t length) override;
  bool IsPlainMemory() override { return true; }
};

// A cache line of its own: buffers made one after another by different threads would
// otherwise share lines that their reference counts and flags keep writing.
class alignas(64) Buffer {
 public:
  // An empty buffer without memory.
  Buffer();
  // An owned heap block of `size` bytes (allocated = physical = size); out of memory is fatal.
  explicit Buffer(int64_t size);
  // For allocators: a block of `physical_size` bytes made for `pool`, allocated size 0.
  Buffer(BufferPool* pool, uint8_t* memory, int64_t physical_size);
  // A non-owning buffer over caller memory (physical = allocated = length; no pool).
  static Buffer* Wrapping(void* memory, int64_t length);
  // Requires that no reference is left.
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // A view of [offset, offset + length), which must lie inside [0, allocated_size()).
  BufferView CreateView(int64_t offset, int64_t length);

  void AddReference() { references_.fetch_add(1); }
  // For the pool: the first reference of a buffer that nobody references, without a
  // read-modify-write. Hand the buffer to other threads only through synchronisation.
  void AddFirstReference() { references_.store(1, std::memory_order_relaxed); }
  // Drops one reference; the last one hands the buffer to its pool, or destroys it. Releasing
  // more often than referenced is fatal.
  void Release();

  // Installs `operations`, destroying the previous strategy.
  void SetOperations(std::unique_ptr<BufferOperations> operations);
  // Back to the shared plain strategy (no allocation).
  void ResetOperations();
  BufferOperations* operations() const { return operations_; }

  uint8_t* memory() const { return memory_; }
  int64_t physical_size() const { return physical_size_; }
  int64_t allocated_size() const { return allocated_size_; }
  void set_allocated_size(int64_t size) { allocated_size_ = size; }
  int32_t references() const { return references_.load(); }
  BufferPool* pool() const { return pool_; }
  // Stores `value` and returns the previous value of the recently-used flag.
  bool ExchangeRecentlyUsed(bool value) { return recently_used_.exchange(value); }
  // Sets the flag without reading it (the pool's hot path; the sweep exchanges it).
  void MarkRecentlyUsed() { recently_used_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> references_{0};
  BufferPool* const pool_ = nullptr;
  uint8_t* memory_ = nullptr;
  int64_t physical_size_ = 0;
  int64_t allocated_size_ = 0;
  std::atomic<bool> recently_used_{false};
  bool owns_memory_ = false;
  // Never null; the shared plain strategy is not owned, any other one is.
  BufferOperations* operations_;
};

}  // namespace kelvane
