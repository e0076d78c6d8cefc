// The constructors of `ScopedGlobalBufferPool` (net/scoped_global_buffer_pool.h) that choose
// between plain and RDMA-registered memory: they start the device contexts, which live above
// the network layer, so they are defined here.
#include <memory>
#include <utility>

#include "net/buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/rdma_config.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The deleter of a set that started: its devices are closed, then it goes.
void ShutDownAndDeleteVerbsContexts(rdma::VerbsContexts* contexts) {
  contexts->Shutdown();
  delete contexts;
}

}  // namespace

ScopedGlobalBufferPool::ScopedGlobalBufferPool(AllocatorKind kind) {
  KCHECK(!IsActive()) << "Buffer Pool already initialized";
  KCHECK(kind == kMalloc || kind == kRegisteredTestVerbs)
      << "Unknown allocator kind " << static_cast<int>(kind);
  if (kind == kMalloc) {
    BuildPool({nullptr, nullptr});
    return;
  }
  std::unique_ptr<rdma::VerbsContexts, ContextsDeleter> contexts(new rdma::VerbsContexts(),
                                                                 &ShutDownAndDeleteVerbsContexts);
  contexts->InitializeForTest();
  BuildPool(std::move(contexts));
}

ScopedGlobalBufferPool::ScopedGlobalBufferPool(const rdma::RdmaConfig& config)
    : ScopedGlobalBufferPool(config, rdma::VerbsHostAccess()) {}

ScopedGlobalBufferPool::ScopedGlobalBufferPool(const rdma::RdmaConfig& config,
                                               const rdma::VerbsHostAccess& host) {
  KCHECK(!IsActive()) << "Buffer Pool already initialized";
  auto contexts = std::make_unique<rdma::VerbsContexts>();
  if (!contexts->Initialize(config, host)) {
    // A failed start leaves nothing open; the set goes without Shutdown.
    contexts.reset();
    BuildPool({nullptr, nullptr});
    return;
  }
  BuildPool({contexts.release(), &ShutDownAndDeleteVerbsContexts});
}

void ScopedGlobalBufferPool::BuildPool(
    std::unique_ptr<rdma::VerbsContexts, ContextsDeleter> contexts) {
  std::unique_ptr<BufferPoolAllocator> allocator;
  if (contexts != nullptr) {
    allocator =
        std::make_unique<rdma::RegisteredBufferAllocator>(contexts->GetProtectionDomains());
  } else {
    allocator = std::make_unique<MallocBufferPoolAllocator>();
  }
  verbs_contexts_ = std::move(contexts);
  pool_ = std::make_unique<BufferPool>(std::move(allocator));
  active_instance_.store(this);
}

}  // namespace kelvane
