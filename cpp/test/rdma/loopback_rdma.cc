/*
 * Builds a buffer pool whose device contexts come from the loopback provider, by giving the pool a
 * loader for the provider's path and an empty interface list. The memlock check is 0 for as long
 * as the pool lives. A second handle on the same library supplies the fault hooks, which therefore
 * act on the provider the pool uses.
 */
#include "rdma/loopback_rdma.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rdma/ib_verbs.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_contexts.h"

namespace kelvane::rdma {

const char* LoopbackRdmaPool::ProviderPath() {
  return KELVANE_LOOPBACK_VERBS_DIR "/libibverbs.so.1";
}

LoopbackRdmaPool::LoopbackRdmaPool()
    : saved_memlock_(kMemlockLimitCheckBytes.Get()), library_(ProviderPath()) {
  kMemlockLimitCheckBytes.Set(0);
  VerbsHostAccess host;
  host.load_verbs = [] {
    return std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(ProviderPath()));
  };
  host.read_interfaces = [] { return std::vector<NetworkInterface>{}; };
  pool_ = std::make_unique<ScopedGlobalBufferPool>(
      RdmaConfig(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, FlowLabelConfig{}), host);
  EXPECT_NE(ScopedGlobalBufferPool::GetVerbsContexts(), nullptr);
  fail_posts_ =
      reinterpret_cast<void (*)(int, int)>(library_.Resolve("loopback_verbs_fail_posts"));
  fail_sends_ =
      reinterpret_cast<void (*)(int, int)>(library_.Resolve("loopback_verbs_fail_sends"));
  qp_state_ = reinterpret_cast<int (*)(uint32_t)>(library_.Resolve("loopback_verbs_qp_state"));
}

LoopbackRdmaPool::~LoopbackRdmaPool() {
  // Reset by hand because library_ is declared after pool_ and would otherwise be closed before
  // it.
  pool_.reset();
  kMemlockLimitCheckBytes.Set(saved_memlock_);
}

VerbsContexts* LoopbackRdmaPool::contexts() const {
  return ScopedGlobalBufferPool::GetVerbsContexts();
}

}  // namespace kelvane::rdma
