// One read of 1,024 blocks of 4 KiB delivered out of order into a read-result collector,
// against memcpy of the same blocks to the same places. The blocks arrive in pooled buffers of
// their own, as storage answers and cached blocks do. Buffer-backed, the collector copies each
// block into the caller's memory (or the producer fills the memory handed out in place);
// list mode keeps the buffers by reference and sorts them at conversion.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "cache/read_result.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"

namespace kelvane {
namespace {

constexpr int64_t kBlocks = 1024;
constexpr int64_t kBlockSize = 4096;
constexpr int64_t kReadSize = kBlocks * kBlockSize;

// The blocks as they arrived, and the order in which they arrive.
struct Deliveries {
  Deliveries() : order(kBlocks) {
    BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
    for (int64_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(pool->AllocateView(kBlockSize));
      std::memset(blocks.back().data(), static_cast<int>(i), kBlockSize);
    }
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
  }

  std::vector<BufferView> blocks;
  std::vector<int64_t> order;
};

Deliveries& GetDeliveries() {
  static Deliveries* deliveries = new Deliveries();
  return *deliveries;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * kReadSize);
}

void BM_Memcpy(benchmark::State& state) {
  Deliveries& deliveries = GetDeliveries();
  std::vector<uint8_t> memory(kReadSize);
  for (auto _ : state) {
    for (int64_t i : deliveries.order) {
      std::memcpy(memory.data() + i * kBlockSize, deliveries.blocks[i].data(), kBlockSize);
    }
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_BufferBackedAdd(benchmark::State& state) {
  Deliveries& deliveries = GetDeliveries();
  std::vector<uint8_t> memory(kReadSize);
  for (auto _ : state) {
    ReadResultCollector collector(kReadSize, memory.data());
    ReadResultView* view = collector.GetView();
    for (int64_t i : deliveries.order) view->Add(i * kBlockSize, deliveries.blocks[i]);
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_BufferBackedFillInPlace(benchmark::State& state) {
  Deliveries& deliveries = GetDeliveries();
  std::vector<uint8_t> memory(kReadSize);
  for (auto _ : state) {
    ReadResultCollector collector(kReadSize, memory.data());
    ReadResultView* view = collector.GetView();
    for (int64_t i : deliveries.order) {
      BufferView target = view->AllocateOrGetRange(i * kBlockSize, kBlockSize);
      std::memcpy(target.data(), deliveries.blocks[i].data(), kBlockSize);
      view->Add(i * kBlockSize, target);
    }
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_ListModeAndConvert(benchmark::State& state) {
  Deliveries& deliveries = GetDeliveries();
  for (auto _ : state) {
    ReadResultCollector collector(kReadSize, nullptr);
    ReadResultView* view = collector.GetView();
    for (int64_t i : deliveries.order) view->Add(i * kBlockSize, deliveries.blocks[i]);
    std::vector<ReadResultCollector::Piece> pieces = collector.ConvertAlreadySortedList(-1);
    benchmark::DoNotOptimize(pieces.data());
  }
  SetBytes(state);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_BufferBackedAdd);
BENCHMARK(BM_BufferBackedFillInPlace);
BENCHMARK(BM_ListModeAndConvert);

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  // Lives until the process ends: the deliveries' buffers are never released.
  new kelvane::ScopedGlobalBufferPool();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
