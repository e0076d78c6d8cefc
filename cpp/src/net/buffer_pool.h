// `BufferPool`: hands out `Buffer`s of seven fixed capacities and takes them back with their
// last reference, so that frames, payloads and cached blocks reuse memory. Each size class
// keeps its free buffers on lock-free stacks (one per processor stripe, so that threads on
// different processors do not fight over one cache line); a miss creates a buffer and the pool
// grows without limit; the "BufferPoolMaintenance" timer frees buffers that stayed idle for a
// whole period. Larger requests, and all requests while "disable-buffer-pool" is set, go
// straight to the allocator. The memory comes from a `BufferPoolAllocator`. One pool exists per
// process, owned by `ScopedGlobalBufferPool`. Allocate and Free are lock-free and thread-safe;
// every buffer must be released before the pool is destroyed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer.h"
#include "net/buffer_view.h"
#include "threads/mutex.h"
#include "threads/striped_counter.h"
#include "threads/striped_queue.h"

namespace kelvane {

class RegisteredTimer;

// Where a pool's memory comes from.
class BufferPoolAllocator {
 public:
  virtual ~BufferPoolAllocator() = default;
  // A new buffer of `capacity` bytes made for `pool` (allocated size 0).
  virtual Buffer* Allocate(BufferPool* pool, int64_t capacity) = 0;
  // Frees the memory and destroys the buffer.
  virtual void Free(Buffer* buffer) = 0;
  // True when buffers over foreign memory are acceptable to the users of this memory.
  virtual bool SupportsWrapping() = 0;
};

// One row of the status page: a size class, or the unpooled allocations (free_in_pool -1).
struct BufferPoolStatisticsRow {
  std::string size;
  int64_t free_in_pool = 0;
  int64_t num_requests = 0;
  int64_t creates = 0;
  int64_t deletes = 0;
  int64_t in_use = 0;
};

class BufferPool {
 public:
  static constexpr int kNumberOfStacks = 7;
  static constexpr int kUseDirectAllocation = -1;
  static constexpr std::array<int64_t, kNumberOfStacks> kStackCapacities = {
      512, 4096, 10240, 32768, 524288, 8388608, 8388608 + 131072};
  static constexpr int64_t kLargestPooledSize = kStackCapacities[kNumberOfStacks - 1];
  static constexpr size_t kRegistryStripes = 60000;
  static constexpr int kInitialSpareNodes = 1000;

  // Reads "disable-buffer-pool" once; when enabled, builds the free stacks and schedules the
  // maintenance timer on the default timer executor.
  explicit BufferPool(std::unique_ptr<BufferPoolAllocator> allocator);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer with allocated size `length` and no reference yet; wrap it in a view at once.
  // Never fails (a miss creates a buffer).
  Buffer* Allocate(int64_t length);
  // The view [0, length) of a new allocation with the plain copy strategy.
  BufferView AllocateView(int64_t length);
  // As AllocateView, with the given strategy (the object cache's encrypting ones).
  BufferView AllocateViewWithOperations(int64_t length,
                                        std::unique_ptr<BufferOperations> operations);
  // A view over the caller's memory without copying when the allocator allows wrapping;
  // otherwise a pooled copy of the bytes.
  BufferView Wrap(void* memory, int64_t length);
  // Always the non-owning view over the caller's memory.
  BufferView ForceWrap(void* memory, int64_t length);

  // Takes back a buffer whose last reference went; called by Buffer::Release only.
  void Free(Buffer* buffer);

  // One maintenance sweep: frees as many free buffers of each class as were idle since the
  // previous sweep. Returns the number freed. Sweeps are serialised by `sweep_mutex_`.
  int FreeUnusedBuffers();
  // Cancels the maintenance timer and frees every buffer on every free stack.
  void FreeAllBuffers();

  // The size class of `length`, or kUseDirectAllocation (always, while disabled).
  int GetQueueNumber(int64_t length) const;
  // Free buffers of class `id` in the process-wide pool (0 while it is disabled).
  static int GetCurrentStackSize(int id);
  // Pooled buffers currently handed out (created, not freed and not on a free stack).
  int GetBuffersInFlight() const;
  // Seven class rows (only while enabled) and the unpooled row.
  std::vector<BufferPoolStatisticsRow> GetStatistics() const;

  bool disabled() const { return disabled_; }
  BufferPoolAllocator* allocator() const { return allocator_.get(); }

 private:
  class FreeStacks;

  // The class of a pooled length, ignoring the disabled flag; -1 above the largest class.
  static int SizeClassOf(int64_t length);
  // The maintenance timer's callback.
  void RunMaintenance();
  // Pops every entry of `buffers` out of `all_buffers_`, keeping the others registered.
  void Unregister(std::vector<Buffer*> buffers);

  const bool disabled_;
  const std::unique_ptr<BufferPoolAllocator> allocator_;
  const std::shared_ptr<RegisteredTimer> maintenance_timer_;
  // One entry per size class; empty while disabled.
  std::vector<std::unique_ptr<FreeStacks>> free_;
  // Every pooled buffer created and not yet freed.
  StripedQueue<Buffer*> all_buffers_;
  // Per-class counters; empty while disabled.
  std::vector<std::unique_ptr<StripedCounter>> request_counts_;
  std::unique_ptr<std::atomic<uint64_t>[]> create_counts_;
  std::unique_ptr<std::atomic<uint64_t>[]> delete_counts_;
  std::atomic<int64_t> unpooled_allocations_{0};
  std::atomic<int64_t> unpooled_frees_{0};
  Mutex sweep_mutex_;  // held by FreeUnusedBuffers and FreeAllBuffers
};

}  // namespace kelvane
