// Registered buffers and queue pairs over the loopback verbs provider (cpp/test/rdma/
// loopback_verbs), loaded by path into the verbs table:
// - allocate and release 8 KiB views from 1 and 8 threads, a pool on the registered allocator
//   against a pool on malloc; registration happens once per pooled buffer, so after the
//   warm-up both run the pool's free lists;
// - a 64-byte SEND ping-pong between two loopback queue pairs (post, poll, re-post the
//   receive, both ways) against a memcpy plus a lock-free queue hand-off of the same bytes
//   both ways: the floor against which the RPC benchmarks over the provider are read.
#include <benchmark/benchmark.h>
#include <infiniband/verbs.h>

#include <array>
#include <boost/lockfree/spsc_queue.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/dynamic_library.h"
#include "loopback_ping_pong.h"
#include "net/buffer_pool.h"
#include "net/malloc_buffer_pool_allocator.h"
#include "rdma/ib_verbs.h"
#include "rdma/registered_buffer_allocator.h"

namespace kelvane::rdma::rdma_loopback_bench {
namespace {

constexpr char kProviderPath[] = KELVANE_LOOPBACK_VERBS_DIR "/libibverbs.so.1";
constexpr int64_t kViewSize = 8192;
constexpr uint32_t kMessageSize = 64;

// The provider's one device, opened once for the program; never closed (benchmark threads).
struct LoopbackDevice {
  ibv_context* context = nullptr;
  ibv_pd* pd = nullptr;
};

LoopbackDevice* device = nullptr;
BufferPool* registered_pool = nullptr;
BufferPool* malloc_pool = nullptr;

bool OpenDevice() {
  try {
    IbVerbs::Set(std::make_unique<IbVerbs>(std::make_unique<DynamicLibrary>(kProviderPath)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loopback provider not loaded: %s\n", e.what());
    return false;
  }
  IbVerbs* verbs = IbVerbs::Get();
  int count = 0;
  ibv_device** list = verbs->ibv_get_device_list(&count);
  if (list == nullptr || count < 1) return false;
  device = new LoopbackDevice;
  device->context = verbs->ibv_open_device(list[0]);
  verbs->ibv_free_device_list(list);
  device->pd = verbs->ibv_alloc_pd(device->context);
  return device->pd != nullptr;
}

void AllocateAndRelease(benchmark::State& state, BufferPool* pool) {
  for (auto _ : state) {
    BufferView view = pool->AllocateView(kViewSize);
    benchmark::DoNotOptimize(view.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RegisteredPool8KiB(benchmark::State& state) { AllocateAndRelease(state, registered_pool); }
void BM_MallocPool8KiB(benchmark::State& state) { AllocateAndRelease(state, malloc_pool); }
BENCHMARK(BM_RegisteredPool8KiB)->Threads(1)->Threads(8)->MinWarmUpTime(0.2)->UseRealTime();
BENCHMARK(BM_MallocPool8KiB)->Threads(1)->Threads(8)->MinWarmUpTime(0.2)->UseRealTime();

void BM_LoopbackSendPingPong64(benchmark::State& state) {
  bench::LoopbackPingPong pair(device->context, device->pd);
  for (auto _ : state) {
    if (!pair.RoundTrip()) {
      state.SkipWithError("a completion failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackSendPingPong64);

void BM_MemcpyQueuePingPong64(benchmark::State& state) {
  using Message = std::array<uint8_t, kMessageSize>;
  boost::lockfree::spsc_queue<Message, boost::lockfree::capacity<16>> to_b, to_a;
  Message a_out{}, b_out{}, a_in{}, b_in{};
  a_out.fill(1);
  b_out.fill(2);
  for (auto _ : state) {
    Message message;
    std::memcpy(message.data(), a_out.data(), kMessageSize);
    to_b.push(message);
    to_b.pop(message);
    std::memcpy(b_in.data(), message.data(), kMessageSize);
    std::memcpy(message.data(), b_out.data(), kMessageSize);
    to_a.push(message);
    to_a.pop(message);
    std::memcpy(a_in.data(), message.data(), kMessageSize);
    benchmark::DoNotOptimize(a_in.data());
    benchmark::DoNotOptimize(b_in.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyQueuePingPong64);

}  // namespace
}  // namespace kelvane::rdma::rdma_loopback_bench

int main(int argc, char** argv) {
  using namespace kelvane;
  using namespace kelvane::rdma::rdma_loopback_bench;
  if (!OpenDevice()) return 1;
  registered_pool =
      new BufferPool(std::make_unique<rdma::RegisteredBufferAllocator>(std::vector<ibv_pd*>{device->pd}));
  malloc_pool = new BufferPool(std::make_unique<MallocBufferPoolAllocator>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
