// The plain-memory source of a `BufferPool`: blocks from malloc, returned with free. Buffers
// over foreign memory are acceptable to its users, so the pool may wrap caller memory.
// Stateless and thread-safe; owned by its pool.
#pragma once

#include "net/buffer_pool.h"

namespace kelvane {

class MallocBufferPoolAllocator : public BufferPoolAllocator {
 public:
  // Out of memory is fatal.
  Buffer* Allocate(BufferPool* pool, int64_t capacity) override;
  void Free(Buffer* buffer) override;
  bool SupportsWrapping() override { return true; }
};

}  // namespace kelvane
