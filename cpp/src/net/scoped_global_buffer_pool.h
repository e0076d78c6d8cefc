// `ScopedGlobalBufferPool`: the owner of the process's one `BufferPool`. Constructing it builds
// the pool on the chosen memory source and installs it; destroying it uninstalls the pool and
// tears it down. The memory is plain heap memory, or memory registered with every RDMA device
// context when the pool is built for RDMA and the contexts start; the pool then also owns the
// device contexts, which every RDMA component reaches through `GetVerbsContexts`.
// Constructors and destructor run on the service's start-up and shut-down thread; the static
// getters may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace kelvane {

namespace rdma {
class RdmaConfig;
class VerbsContexts;
struct VerbsHostAccess;
}  // namespace rdma

class BufferPool;

class ScopedGlobalBufferPool {
 public:
  enum AllocatorKind {
    kMalloc = 0,
    // Registered buffers over device contexts of the in-process test verbs.
    kRegisteredTestVerbs = 1,
  };

  // Builds and installs a pool; fatal ("Buffer Pool already initialized") when another
  // instance is active.
  explicit ScopedGlobalBufferPool(AllocatorKind kind = kMalloc);
  // Starts the device contexts with `config`: registered memory when they start, else plain
  // memory with RDMA off (the contexts' own Warning says why). Fatal like the other.
  explicit ScopedGlobalBufferPool(const rdma::RdmaConfig& config);
  // The same, reading the verbs library and the interfaces through `host` (tests start the
  // contexts on a verbs provider of their own).
  ScopedGlobalBufferPool(const rdma::RdmaConfig& config, const rdma::VerbsHostAccess& host);
  // Uninstalls first, then destroys the pool (every buffer must have been released), then
  // shuts the device contexts down.
  ~ScopedGlobalBufferPool();
  ScopedGlobalBufferPool(const ScopedGlobalBufferPool&) = delete;
  ScopedGlobalBufferPool& operator=(const ScopedGlobalBufferPool&) = delete;

  // The active pool; fatal ("BufferPool was not initialized") when none is installed.
  static BufferPool* GetBufferPool();
  static bool IsActive();
  // The device contexts of the active pool; null without a pool or while RDMA is off.
  static rdma::VerbsContexts* GetVerbsContexts();

 private:
  using ContextsDeleter = void (*)(rdma::VerbsContexts*);

  // The RDMA part of the constructors, built with the device contexts: installs a pool over
  // `contexts` when they are given, else over plain memory.
  void BuildPool(std::unique_ptr<rdma::VerbsContexts, ContextsDeleter> contexts);

  std::unique_ptr<BufferPool> pool_;
  // Shut down and destroyed by its deleter after the pool; null without RDMA.
  std::unique_ptr<rdma::VerbsContexts, ContextsDeleter> verbs_contexts_{nullptr, nullptr};
  static std::atomic<ScopedGlobalBufferPool*> active_instance_;
};

}  // namespace kelvane
