/*
 * Manages the life of a counted memory block and the strategy that copies its bytes. The
 * constructor used decides who frees the memory, and the last Release sends the buffer to its pool
 * or deletes it. A new buffer starts with zero references, so it must gain one before Release may
 * be called.
 */
#include "net/buffer.h"

#include <cstdlib>
#include <cstring>

#include "metrics/memory_bandwidth_monitor.h"
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "util/logging.h"

namespace kelvane {

MemoryCopyBufferOperations* MemoryCopyBufferOperations::Shared() {
  // Initialised once even when threads race here, and never deleted, so buffers destroyed late in
  // program exit can still compare against it.
  static MemoryCopyBufferOperations* const shared = new MemoryCopyBufferOperations();
  return shared;
}

void MemoryCopyBufferOperations::FillRange(uint8_t* memory, int64_t offset, int64_t length,
                                           uint8_t byte) {
  MemoryBandwidthMonitor::RecordWrite(static_cast<uint64_t>(length));
  std::memset(memory + offset, byte, static_cast<size_t>(length));
}

void MemoryCopyBufferOperations::CopyIn(uint8_t* memory, const uint8_t* source, int64_t offset,
                                        int64_t length) {
  std::memcpy(memory + offset, source, static_cast<size_t>(length));
}

void MemoryCopyBufferOperations::CopyRpcIn(uint8_t* memory, const uint8_t* source,
                                           int64_t offset, int64_t length) {
  std::memcpy(memory + offset, source, static_cast<size_t>(length));
}

void MemoryCopyBufferOperations::CopyOut(uint8_t* destination, const uint8_t* memory,
                                         int64_t offset, int64_t length) {
  std::memcpy(destination, memory + offset, static_cast<size_t>(length));
}

Buffer::Buffer() : operations_(MemoryCopyBufferOperations::Shared()) {}

// Size 0 still allocates one byte, because malloc(0) may return null, which the check below would
// take for exhausted memory.
Buffer::Buffer(int64_t size)
    : memory_(static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size > 0 ? size : 1)))),
      physical_size_(size),
      allocated_size_(size),
      owns_memory_(true),
      operations_(MemoryCopyBufferOperations::Shared()) {
  KCHECK(memory_ != nullptr) << "The system may be out of memory.";
}

// `owns_memory_` stays false, so the destructor leaves the block alone and freeing it is up to the
// pool's side.
Buffer::Buffer(BufferPool* pool, uint8_t* memory, int64_t physical_size)
    : pool_(pool),
      memory_(memory),
      physical_size_(physical_size),
      operations_(MemoryCopyBufferOperations::Shared()) {}

Buffer* Buffer::Wrapping(void* memory, int64_t length) {
  Buffer* buffer = new Buffer();
  buffer->memory_ = static_cast<uint8_t*>(memory);
  buffer->physical_size_ = length;
  buffer->allocated_size_ = length;
  return buffer;
}

Buffer::~Buffer() {
  KCHECK(references_.load() == 0);
  if (pool_ == nullptr && owns_memory_) std::free(memory_);
  ResetOperations();
}

BufferView Buffer::CreateView(int64_t offset, int64_t length) {
  const Range range(offset, length);
  // With 100 bytes allocated, offset 90 and length 10 fits, while length 20 would end at 110 and
  // is fatal.
  KCHECK(Range(0, allocated_size_).contains(range))
      << "allocated: " << allocated_size_ << " requested: " << range;
  KCHECK(length >= 0) << range;
  return BufferView(this, memory_ + offset, length);
}

void Buffer::Release() {
  // The only holder needs no read-modify-write: no other thread holds a reference through
  // which it could add one. The acquire pairs with the release of every earlier holder.
  if (references_.load(std::memory_order_acquire) == 1) {
    references_.store(0, std::memory_order_relaxed);
  } else {
    // If two holders both loaded 2, one gets 2 back and returns, the other gets 1 and goes on to
    // dispose of the buffer. A surplus call gets 0 and fails the check.
    const int32_t previous_references = references_.fetch_sub(1);
    KCHECK(previous_references > 0) << "Double free of Buffer " << static_cast<void*>(memory_)
                                    << ": " << previous_references << " references on Free";
    if (previous_references != 1) return;
  }
  if (pool_ != nullptr) {
    pool_->Free(this);
  } else {
    delete this;
  }
}

void Buffer::SetOperations(std::unique_ptr<BufferOperations> operations) {
  KCHECK(operations != nullptr);
  // Must come before the assignment, which would otherwise overwrite the only pointer to an owned
  // strategy.
  ResetOperations();
  operations_ = operations.release();
}

void Buffer::ResetOperations() {
  // The shared instance must survive, since other buffers point to it.
  if (operations_ != MemoryCopyBufferOperations::Shared()) delete operations_;
  operations_ = MemoryCopyBufferOperations::Shared();
}

}  // namespace kelvane
