#include "net/scoped_global_buffer_pool.h"

#include "net/buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "util/logging.h"

// The constructors that start RDMA device contexts live with the registered allocator, in
// rdma/rdma_buffer_pool.cc.

namespace kelvane {

std::atomic<ScopedGlobalBufferPool*> ScopedGlobalBufferPool::active_instance_{nullptr};

ScopedGlobalBufferPool::~ScopedGlobalBufferPool() {
  KCHECK(active_instance_.load() == this) << "Active instance changed unexpectedly";
  active_instance_.store(nullptr);
  // The buffers' regions go before the protection domains they were registered with.
  pool_.reset();
  verbs_contexts_.reset();
}

BufferPool* ScopedGlobalBufferPool::GetBufferPool() {
  KCHECK(IsActive()) << "BufferPool was not initialized";
  return active_instance_.load()->pool_.get();
}

bool ScopedGlobalBufferPool::IsActive() { return active_instance_.load() != nullptr; }

rdma::VerbsContexts* ScopedGlobalBufferPool::GetVerbsContexts() {
  ScopedGlobalBufferPool* active = active_instance_.load();
  return active != nullptr ? active->verbs_contexts_.get() : nullptr;
}

}  // namespace kelvane
