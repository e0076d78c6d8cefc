#include "net/malloc_buffer_pool_allocator.h"

#include <cstdlib>

#include "util/logging.h"

namespace kelvane {

Buffer* MallocBufferPoolAllocator::Allocate(BufferPool* pool, int64_t capacity) {
  auto* memory = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity > 0 ? capacity : 1)));
  KCHECK(memory != nullptr) << "The system may be out of memory.";
  return new Buffer(pool, memory, capacity);
}

void MallocBufferPoolAllocator::Free(Buffer* buffer) {
  std::free(buffer->memory());
  delete buffer;
}

}  // namespace kelvane
