#include "net/malloc_buffer_pool_allocator.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>

#include "util/logging.h"

namespace kelvane {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif
#else
constexpr bool kMapLargeBlocks = true;
#endif

bool Mapped(int64_t capacity) {
  return kMapLargeBlocks && capacity >= MallocBufferPoolAllocator::kMappedFrom;
}

}  // namespace

Buffer* MallocBufferPoolAllocator::Allocate(BufferPool* pool, int64_t capacity) {
  if (Mapped(capacity)) {
    void* memory = mmap(nullptr, static_cast<size_t>(capacity), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    KCHECK(memory != MAP_FAILED) << "The system may be out of memory: mmap " << errno;
    return new Buffer(pool, static_cast<uint8_t*>(memory), capacity);
  }
  auto* memory = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity > 0 ? capacity : 1)));
  KCHECK(memory != nullptr) << "The system may be out of memory.";
  return new Buffer(pool, memory, capacity);
}

void MallocBufferPoolAllocator::Free(Buffer* buffer) {
  if (Mapped(buffer->physical_size())) {
    KCHECK(munmap(buffer->memory(), static_cast<size_t>(buffer->physical_size())) == 0)
        << "munmap " << errno;
  } else {
    std::free(buffer->memory());
  }
  delete buffer;
}

}  // namespace kelvane
