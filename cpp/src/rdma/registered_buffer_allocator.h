// `rdma::RegisteredBufferAllocator`: the memory source of the process's buffer pool while RDMA
// is on. Every buffer it makes is registered, once, as a memory region with the protection
// domain of every device context, so any view of it can be sent or offered for RDMA reads
// without a copy. One cache-line-aligned allocation holds, in this order, the `Buffer` object
// (offset 0), the memory-region table (offset 64, one `ibv_mr*` per context in context order)
// and the data (offset GetStructureReservation); the keys of a buffer are therefore two loads
// away from the buffer itself.
//
// Owned by the buffer pool. Allocate and Free are called by the pool from any thread; the key
// accessors and GetBufferHandleForBuffer from any thread. Every pool buffer is readable by any
// connected peer through its long-lived remote key: who may hold a queue pair is decided when
// it connects, not here.
#pragma once

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/buffer_pool.h"
#include "rdma/verbs_context.h"

namespace kelvane {
class Buffer;
class BufferView;
}  // namespace kelvane

namespace kelvane::rdma {

class VerbsContexts;

class RegisteredBufferAllocator : public BufferPoolAllocator {
 public:
  // The keys of a context slot that holds no region (a null protection domain, tests only).
  static constexpr uint32_t kUnregisteredLocalKey = 42;
  static constexpr uint32_t kUnregisteredRemoteKey = 43;
  // Where the memory-region table starts in an allocation.
  static constexpr int64_t kMemoryRegionTableOffset = 64;

  // One domain per device context, in context order; a null one registers nothing.
  explicit RegisteredBufferAllocator(std::vector<ibv_pd*> protection_domains);
  // Frees nothing: buffers still allocated are the pool's.
  ~RegisteredBufferAllocator() override;

  // A registered buffer of `capacity` bytes for `pool`. Out of memory and a failed
  // registration stop the process (the latter with a report naming the locked-memory limit).
  Buffer* Allocate(BufferPool* pool, int64_t capacity) override;
  // Deregisters every region and frees the allocation; only for buffers of this allocator.
  void Free(Buffer* buffer) override;
  // False: memory from elsewhere is not registered, so the pool copies instead of wrapping.
  bool SupportsWrapping() override { return false; }

  // The level-1 data-cache line size, read once per process; fatal ("width > 0") when the
  // system does not report one.
  static int64_t GetCacheLineWidth();
  // The bytes in front of the data for `num_protection_domains` contexts, with lines of
  // `line_width` bytes (the first form uses GetCacheLineWidth).
  static int64_t GetStructureReservation(size_t num_protection_domains);
  static int64_t GetStructureReservation(int64_t line_width, size_t num_protection_domains);

  // The buffer whose data starts at `data`, when it is a live buffer of a registered
  // allocator; else null, with an Error line. Reads no memory but the buffer's own when the
  // address is one of ours, so any pointer may be given. `verbs_contexts` must not be null.
  static Buffer* GetBufferHandleForBuffer(const void* data, const VerbsContexts* verbs_contexts);

  // The keys of a buffer of this allocator (or the buffer of a view) for context `id`; 42 and
  // 43 for a context slot without a region. `id` must be a context of the pool's set.
  static uint32_t GetLocalKey(const Buffer& buffer, VerbsContextId id);
  static uint32_t GetRemoteKey(const Buffer& buffer, VerbsContextId id);
  static uint32_t GetLocalKey(const BufferView& view, VerbsContextId id);
  static uint32_t GetRemoteKey(const BufferView& view, VerbsContextId id);

  // Forwarded to the buffer, for the RDMA bridge that holds buffers Java owns.
  static void AddBufferReference(Buffer* buffer);
  static void ReleaseBufferReference(Buffer* buffer);

  const std::vector<ibv_pd*>& protection_domains() const { return protection_domains_; }

 private:
  const std::vector<ibv_pd*> protection_domains_;
};

}  // namespace kelvane::rdma
