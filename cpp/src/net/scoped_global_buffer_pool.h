// `ScopedGlobalBufferPool`: the owner of the process's one `BufferPool`. Constructing it builds
// the pool on the chosen memory source and installs it; destroying it uninstalls the pool and
// tears it down. Plain heap memory is the only source so far; the RDMA-registered one plugs in
// behind the same allocator interface. Constructors and destructor run on the service's
// start-up and shut-down thread; the static getters may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace kelvane {

class BufferPool;

class ScopedGlobalBufferPool {
 public:
  enum AllocatorKind {
    kMalloc = 0,
  };

  // Builds and installs a pool; fatal when another instance is active.
  explicit ScopedGlobalBufferPool(AllocatorKind kind = kMalloc);
  // Uninstalls first, then destroys the pool (every buffer must have been released).
  ~ScopedGlobalBufferPool();
  ScopedGlobalBufferPool(const ScopedGlobalBufferPool&) = delete;
  ScopedGlobalBufferPool& operator=(const ScopedGlobalBufferPool&) = delete;

  // The active pool; fatal ("BufferPool was not initialized") when none is installed.
  static BufferPool* GetBufferPool();
  static bool IsActive();

 private:
  std::unique_ptr<BufferPool> pool_;
  static std::atomic<ScopedGlobalBufferPool*> active_instance_;
};

}  // namespace kelvane
