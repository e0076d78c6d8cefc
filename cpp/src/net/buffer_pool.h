// `BufferPool`: hands out `Buffer`s of seven fixed capacities and takes them back with their
// last reference, so that frames, payloads and cached blocks reuse memory. Each size class
// keeps its free buffers on lock-free stacks (one per processor stripe, so that threads on
// different processors do not fight over one cache line); a miss creates a buffer and the pool
// grows without limit; the "BufferPoolMaintenance" timer frees buffers that stayed idle for a
// whole period. Larger requests, and all requests while "disable-buffer-pool" is set, go
// straight to the allocator. In front of the stacks each thread keeps a few free buffers per
// class in its own cache, so that a buffer allocated and released on one thread costs no shared
// atomic update; cached buffers count as free, and the sweep and destruction take them back.
// The memory comes from a `BufferPoolAllocator`. One pool exists per process, owned by
// `ScopedGlobalBufferPool`. Allocate and Free are thread-safe; every buffer must be released
// before the pool is destroyed, and no thread may use the pool while it is destroyed. Threads
// that cached its buffers may outlive it: their caches are never touched again.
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
#include "threads/striped_queue.h"

namespace kelvane {

class BufferPoolThreadCache;
class RegisteredTimer;

namespace internal {
// The pool and cache the calling thread is bound to (pool id 0 binds nothing); trivial, so the
// hot path reads it without an initialisation guard.
struct BufferPoolThreadBinding {
  uint64_t pool_id;
  BufferPoolThreadCache* cache;
};
extern constinit thread_local BufferPoolThreadBinding buffer_pool_thread_binding;
}  // namespace internal

// Where a pool's memory comes from.
class BufferPoolAllocator {
 public:
  virtual ~BufferPoolAllocator() = default;
  // A new buffer of `capacity` bytes made for `pool` (allocated size 0).
  virtual Buffer* Allocate(BufferPool* pool, int64_t capacity) = 0;
  // Frees the memory and destroys the buffer.
  virtual void Free(Buffer* buffer) = 0;
  // Called once on each buffer the pool has just had made, before it is handed out, with the
  // length its first user asked for: a source whose pages appear only on first touch may make
  // [0, length) present at once instead of one fault per page. Changes no byte.
  virtual void PrepareFirstUse(Buffer* /*buffer*/, int64_t /*length*/) {}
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

  // The total of the allocated-bytes gauge held in the caches of every live pool.
  static int64_t CachedAllocatedBytesOfAllPools();
  // Hands the calling thread's cache back to its pool, when that pool still lives; runs at
  // thread exit. Takes the live-pool registry's mutex, then the pool's caches_mutex_.
  static void DetachThreadCache();

  // One maintenance sweep: frees as many free buffers of each class as were idle since the
  // previous sweep. Returns the number freed. Sweeps are serialised by `sweep_mutex_`.
  int FreeUnusedBuffers();
  // Cancels the maintenance timer and frees every free buffer, on the stacks and in the
  // thread caches.
  void FreeAllBuffers();

  // The size class of `length`, or kUseDirectAllocation (always, while disabled).
  int GetQueueNumber(int64_t length) const {
    return disabled_ ? kUseDirectAllocation : SizeClassOf(length);
  }
  // Free buffers of class `id` in the process-wide pool (0 while it is disabled).
  static int GetCurrentStackSize(int id);
  // Pooled buffers currently handed out (created, not freed, and neither on a free stack nor
  // in a thread cache).
  int GetBuffersInFlight() const;
  // Seven class rows (only while enabled) and the unpooled row.
  std::vector<BufferPoolStatisticsRow> GetStatistics() const;

  bool disabled() const { return disabled_; }
  BufferPoolAllocator* allocator() const { return allocator_.get(); }

 private:
  class FreeStacks;

  // The class of a pooled length, ignoring the disabled flag; -1 above the largest class.
  static int SizeClassOf(int64_t length) {
    for (int c = 0; c < kNumberOfStacks; ++c) {
      if (length <= kStackCapacities[c]) return c;
    }
    return kUseDirectAllocation;
  }
  // The maintenance timer's callback.
  void RunMaintenance();
  // Pops every entry of `buffers` out of `all_buffers_`, keeping the others registered.
  void Unregister(std::vector<Buffer*> buffers);

  // The calling thread's cache in this pool, attached on the thread's first use.
  BufferPoolThreadCache* ThreadCache() {
    const internal::BufferPoolThreadBinding& binding = internal::buffer_pool_thread_binding;
    if (binding.pool_id == id_) [[likely]] return binding.cache;
    return AttachThreadCache();
  }
  // Gives the calling thread a cache of this pool, after handing its previous one back.
  BufferPoolThreadCache* AttachThreadCache();
  // Moves every buffer of `cache` onto the stacks; the caller excludes its owner and drainers.
  void MoveToStacks(BufferPoolThreadCache* cache);
  // Moves every buffer of the calling thread's `cache` onto the stacks and frees the cache for
  // another thread. Takes caches_mutex_.
  void ReleaseThreadCache(BufferPoolThreadCache* cache);
  // Moves the buffers of every thread cache onto the stacks, waiting for owners that are
  // inside their cache. Takes caches_mutex_.
  void FlushThreadCaches();
  // Free buffers of class `c`: on the stacks and in the caches. Takes caches_mutex_.
  int64_t FreeInPool(int c) const;
  // The allocated-bytes gauge's share kept in this pool's caches. Takes caches_mutex_.
  int64_t CachedAllocatedBytes() const;

  // Never reused, so that a thread bound to a destroyed pool never takes a new pool at the same
  // address for it.
  const uint64_t id_;
  const bool disabled_;
  const std::unique_ptr<BufferPoolAllocator> allocator_;
  const std::shared_ptr<RegisteredTimer> maintenance_timer_;
  // One entry per size class; empty while disabled.
  std::vector<std::unique_ptr<FreeStacks>> free_;
  // Every pooled buffer created and not yet freed.
  StripedQueue<Buffer*> all_buffers_;
  // One cache per thread that has used the pool (reused after the thread's exit). Pooled
  // requests are counted in the caches.
  mutable Mutex caches_mutex_;  // after sweep_mutex_; before each cache's own lock
  std::vector<std::unique_ptr<BufferPoolThreadCache>> caches_;  // guarded by caches_mutex_
  // Per-class counters; empty while disabled.
  std::unique_ptr<std::atomic<uint64_t>[]> create_counts_;
  std::unique_ptr<std::atomic<uint64_t>[]> delete_counts_;
  std::atomic<int64_t> unpooled_allocations_{0};
  std::atomic<int64_t> unpooled_frees_{0};
  Mutex sweep_mutex_;  // held by FreeUnusedBuffers and FreeAllBuffers
};

}  // namespace kelvane
