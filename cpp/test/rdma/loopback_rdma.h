// The process's buffer pool over the loopback verbs provider, loaded by path, for tests that
// run RPC over RDMA in-process: the device contexts of the pool are what the channel factory
// and the stand-in servers' RDMA faces find. Also the provider's fault hooks, resolved from
// the loaded library. For one test at a time (the pool is process-wide).
#pragma once

#include <cstdint>
#include <memory>

#include "base/dynamic_library.h"
#include "net/scoped_global_buffer_pool.h"

namespace kelvane::rdma {

class VerbsContexts;

class LoopbackRdmaPool {
 public:
  LoopbackRdmaPool();
  // Destroys the pool (its contexts with it) and restores the memlock check.
  ~LoopbackRdmaPool();
  LoopbackRdmaPool(const LoopbackRdmaPool&) = delete;
  LoopbackRdmaPool& operator=(const LoopbackRdmaPool&) = delete;

  // The pool's contexts; never null.
  VerbsContexts* contexts() const;

  // The provider's hooks (see loopback_verbs.h).
  void FailPosts(int count, int error) const { fail_posts_(count, error); }
  void FailSends(int count, int status) const { fail_sends_(count, status); }
  int QueuePairState(uint32_t qp_num) const { return qp_state_(qp_num); }

  static const char* ProviderPath();

 private:
  unsigned long saved_memlock_ = 0;
  std::unique_ptr<ScopedGlobalBufferPool> pool_;
  DynamicLibrary library_;
  void (*fail_posts_)(int, int) = nullptr;
  void (*fail_sends_)(int, int) = nullptr;
  int (*qp_state_)(uint32_t) = nullptr;
};

}  // namespace kelvane::rdma
