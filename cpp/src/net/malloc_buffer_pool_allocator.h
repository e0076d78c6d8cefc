// The plain-memory source of a `BufferPool`: small blocks from malloc, returned with free;
// blocks of kMappedFrom bytes and more mapped and unmapped directly, as the C library would
// map them anyway, but without holding its arena lock across the system call (threads that
// free into that arena would wait for the mapping). Builds with AddressSanitizer take every
// block from malloc, so that overruns of large buffers are still caught. Buffers over foreign
// memory are acceptable to its users, so the pool may wrap caller memory. Stateless and
// thread-safe; owned by its pool.
#pragma once

#include <cstdint>

#include "net/buffer_pool.h"

namespace kelvane {

class MallocBufferPoolAllocator : public BufferPoolAllocator {
 public:
  static constexpr int64_t kMappedFrom = 256 * 1024;

  // Out of memory is fatal.
  Buffer* Allocate(BufferPool* pool, int64_t capacity) override;
  void Free(Buffer* buffer) override;
  bool SupportsWrapping() override { return true; }
};

}  // namespace kelvane
