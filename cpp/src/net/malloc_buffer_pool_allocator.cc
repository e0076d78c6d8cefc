#include "net/malloc_buffer_pool_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "util/logging.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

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

int64_t PageSize() {
  static const int64_t page = sysconf(_SC_PAGESIZE);
  return page;
}

int64_t RoundUpToPage(int64_t bytes) {
  const int64_t page = PageSize();
  return (bytes + page - 1) / page * page;
}

uint8_t* Map(int64_t bytes) {
  void* memory = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  KCHECK(memory != MAP_FAILED) << "The system may be out of memory: mmap " << errno;
  return static_cast<uint8_t*>(memory);
}

void Unmap(uint8_t* memory, int64_t bytes) {
  KCHECK(munmap(memory, static_cast<size_t>(bytes)) == 0) << "munmap " << errno;
}

}  // namespace

bool MallocBufferPoolAllocator::IsMapped(int64_t capacity) {
  return kMapLargeBlocks && capacity >= kMappedFrom;
}

MallocBufferPoolAllocator::~MallocBufferPoolAllocator() {
  MutexLock lock(&reservation_mutex_);
  if (reservation_next_ != reservation_end_) {
    Unmap(reservation_next_, reservation_end_ - reservation_next_);
  }
}

uint8_t* MallocBufferPoolAllocator::Carve(int64_t bytes) {
  MutexLock lock(&reservation_mutex_);
  if (reservation_end_ - reservation_next_ < bytes) {
    // The short rest would never serve a block: give it back before reserving anew.
    if (reservation_next_ != reservation_end_) {
      Unmap(reservation_next_, reservation_end_ - reservation_next_);
    }
    reservation_next_ = Map(kReservationBytes);
    reservation_end_ = reservation_next_ + kReservationBytes;
    // Blocks are often used in part (an object of 128 KiB in a block of 512 KiB); a huge page
    // would make the unused tails of its neighbours resident too.
    (void)madvise(reservation_next_, static_cast<size_t>(kReservationBytes), MADV_NOHUGEPAGE);
  }
  uint8_t* block = reservation_next_;
  reservation_next_ += bytes;
  return block;
}

Buffer* MallocBufferPoolAllocator::Allocate(BufferPool* pool, int64_t capacity) {
  if (IsMapped(capacity)) {
    const int64_t bytes = RoundUpToPage(capacity);
    uint8_t* memory = bytes <= kCarvedUpTo ? Carve(bytes) : Map(bytes);
    return new Buffer(pool, memory, capacity);
  }
  auto* memory = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity > 0 ? capacity : 1)));
  KCHECK(memory != nullptr) << "The system may be out of memory.";
  return new Buffer(pool, memory, capacity);
}

void MallocBufferPoolAllocator::Free(Buffer* buffer) {
  if (IsMapped(buffer->physical_size())) {
    // A carved block is unmapped alone; its neighbours keep their pages.
    Unmap(buffer->memory(), RoundUpToPage(buffer->physical_size()));
  } else {
    std::free(buffer->memory());
  }
  delete buffer;
}

void MallocBufferPoolAllocator::PrepareFirstUse(Buffer* buffer, int64_t length) {
  if (!IsMapped(buffer->physical_size()) || length <= 0) return;
  const int64_t bytes = RoundUpToPage(std::min(length, buffer->physical_size()));
  // Only a hint: without kernel support (EINVAL) or memory (ENOMEM) the pages fault in later.
  (void)madvise(buffer->memory(), static_cast<size_t>(bytes), MADV_POPULATE_WRITE);
}

}  // namespace kelvane
