// The plain-memory source of a `BufferPool`: small blocks from malloc, returned with free;
// blocks of kMappedFrom bytes and more mapped and unmapped directly, as the C library would
// map them anyway, but without holding its arena lock across the system call (threads that
// free into that arena would wait for the mapping). Mapped blocks up to kCarvedUpTo bytes are
// cut from shared reservations of kReservationBytes (small pages only, as blocks are often
// used in part), so that a growing pool maps once per reservation instead of once per block
// (each mapping call excludes every other thread's page faults for a moment); each such block
// is still unmapped alone when it is freed, so freed memory always goes back to the system. A
// new mapped block has the bytes of its first use made present in one call (PrepareFirstUse)
// instead of one page fault per page. Builds with AddressSanitizer take every block from
// malloc, so that overruns of large buffers are still caught. Buffers over foreign memory are
// acceptable to its users, so the pool may wrap caller memory. Thread-safe; owned by its pool.
// Its one lock, reservation_mutex_, is a leaf.
#pragma once

#include <cstdint>

#include "net/buffer_pool.h"
#include "threads/mutex.h"

namespace kelvane {

class MallocBufferPoolAllocator : public BufferPoolAllocator {
 public:
  static constexpr int64_t kMappedFrom = 256 * 1024;
  static constexpr int64_t kCarvedUpTo = 1024 * 1024;
  static constexpr int64_t kReservationBytes = 16 * 1024 * 1024;

  // True when blocks of `capacity` bytes are mapped (never in AddressSanitizer builds).
  static bool IsMapped(int64_t capacity);

  MallocBufferPoolAllocator() = default;
  // Unmaps the part of the current reservation that no block took; blocks still allocated
  // stay valid until they are freed.
  ~MallocBufferPoolAllocator() override;
  MallocBufferPoolAllocator(const MallocBufferPoolAllocator&) = delete;
  MallocBufferPoolAllocator& operator=(const MallocBufferPoolAllocator&) = delete;

  // Out of memory is fatal.
  Buffer* Allocate(BufferPool* pool, int64_t capacity) override;
  void Free(Buffer* buffer) override;
  // Populates the first `length` bytes of a mapped block; a kernel that cannot leaves them
  // to fault in on first touch, as before.
  void PrepareFirstUse(Buffer* buffer, int64_t length) override;
  bool SupportsWrapping() override { return true; }

 private:
  // A page-aligned range of `bytes` (a multiple of the page size) from the current
  // reservation, starting a new one when the rest is too short. Takes reservation_mutex_.
  uint8_t* Carve(int64_t bytes);

  Mutex reservation_mutex_;
  uint8_t* reservation_next_ = nullptr;  // guarded by reservation_mutex_
  uint8_t* reservation_end_ = nullptr;   // guarded by reservation_mutex_
};

}  // namespace kelvane
