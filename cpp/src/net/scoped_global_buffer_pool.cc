#include "net/scoped_global_buffer_pool.h"

#include "net/buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "util/logging.h"

namespace kelvane {

std::atomic<ScopedGlobalBufferPool*> ScopedGlobalBufferPool::active_instance_{nullptr};

ScopedGlobalBufferPool::ScopedGlobalBufferPool(AllocatorKind kind) {
  KCHECK(!IsActive()) << "Buffer Pool already initialized";
  KCHECK(kind == kMalloc) << "Unknown allocator kind " << static_cast<int>(kind);
  pool_ = std::make_unique<BufferPool>(std::make_unique<MallocBufferPoolAllocator>());
  active_instance_.store(this);
}

ScopedGlobalBufferPool::~ScopedGlobalBufferPool() {
  KCHECK(active_instance_.load() == this) << "Active instance changed unexpectedly";
  active_instance_.store(nullptr);
  pool_.reset();
}

BufferPool* ScopedGlobalBufferPool::GetBufferPool() {
  KCHECK(IsActive()) << "BufferPool was not initialized";
  return active_instance_.load()->pool_.get();
}

bool ScopedGlobalBufferPool::IsActive() { return active_instance_.load() != nullptr; }

}  // namespace kelvane
