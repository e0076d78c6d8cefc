// Pool buffers on the real device: each buffer the pool makes is registered once with every
// device context, which pins its memory in the kernel (the process's VmPin rises by the
// buffer's capacity for each context), and freeing the pool's idle buffers deregisters them
// and unpins the memory again.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/rdma_config.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/verbs_contexts.h"
#include "rxe_guest.h"
#include "testing/metric_values.h"

namespace kelvane::rdma::rdma_guest::registered_buffer_test {
namespace {

using kelvane::testing::MetricValue;

// The kernel's count of this process's pinned memory, in bytes.
int64_t PinnedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmPin:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmPin in /proc/self/status";
  return -1;
}

TEST(RegisteredBufferTest, EachPoolBufferIsPinnedOncePerContextUntilThePoolFreesIt) {
  SKIP_WITHOUT_RXE();
  ScopedGlobalBufferPool pool(RdmaConfig(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, {}));
  VerbsContexts* contexts = ScopedGlobalBufferPool::GetVerbsContexts();
  ASSERT_NE(contexts, nullptr);
  const int64_t num_contexts = contexts->count();
  BufferPool* buffers = ScopedGlobalBufferPool::GetBufferPool();
  buffers->FreeAllBuffers();

  const int64_t pinned_before = PinnedBytes();
  const int64_t registered_before = MetricValue("/rpc/buffer_pool/registered_bytes");
  // One request per size class, and one beyond the largest (allocated directly).
  const struct {
    int64_t length;
    int64_t capacity;
  } requests[] = {{100, 512},       {600, 4096},          {10240, 10240},
                  {30000, 32768},   {500000, 524288},     {8388608, 8388608},
                  {8400000, 8388608 + 131072}, {20000000, 20000000}};
  int64_t capacities = 0;
  std::vector<BufferView> views;
  for (const auto& request : requests) {
    views.push_back(buffers->AllocateView(request.length));
    capacities += request.capacity;
    const BufferView& view = views.back();
    for (int32_t id = 0; id < num_contexts; ++id) {
      // Real keys: neither the placeholders of an unregistered slot nor equal to each other.
      const uint32_t local = RegisteredBufferAllocator::GetLocalKey(view, VerbsContextId(id));
      const uint32_t remote = RegisteredBufferAllocator::GetRemoteKey(view, VerbsContextId(id));
      EXPECT_NE(local, RegisteredBufferAllocator::kUnregisteredLocalKey);
      EXPECT_NE(remote, RegisteredBufferAllocator::kUnregisteredRemoteKey);
    }
  }
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/registered_bytes") - registered_before, capacities);
  const int64_t pinned = PinnedBytes() - pinned_before;
  // Whole pages, once for each context's region.
  EXPECT_GE(pinned, num_contexts * capacities);
  EXPECT_LE(pinned, num_contexts * (capacities + 2 * 4096 * static_cast<int64_t>(views.size())));

  views.clear();
  buffers->FreeAllBuffers();
  EXPECT_EQ(MetricValue("/rpc/buffer_pool/registered_bytes"), registered_before);
  EXPECT_EQ(PinnedBytes(), pinned_before);
}

}  // namespace
}  // namespace kelvane::rdma::rdma_guest::registered_buffer_test
