// RDMA message bookkeeping against hand-written peers, in one run:
// - SendMessageContext for 1, 4, 30 and 639 views against building the same header, parts
//   table and iovec array by hand (target: at most 1.5x);
// - the ACK registry's Insert/Remove from 8 threads against a boost::lockfree::queue of 16 ids
//   (target: at least as fast);
// - a generation's Register/Unregister pair against two atomic fetch-adds (target: at most 2x).
#include <benchmark/benchmark.h>
#include <boost/lockfree/queue.hpp>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer_pool.h"
#include "net/record_marker.h"
#include "net/scoped_global_buffer_pool.h"
#include "rdma/message_format.h"
#include "rdma/multi_part_message_registry.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/registered_buffer_allocator.h"
#include "rdma/send_message_context.h"

namespace kelvane::rdma {
namespace {

// Measures three costs of sending a message, each beside a hand-written loop doing comparable
// work. FrameViews allocates a frame before timing starts, and both the SendMessageContext loop
// and the hand-built loop take that same layout, so the two can be compared per view count. The
// registry and id-queue loops run on objects shared by eight threads, while the generation and
// atomic loops work on locals of one thread. The pool, registry and queue are created on first use
// and never destroyed.
ScopedGlobalBufferPool* BenchPool() {
  static auto* pool = new ScopedGlobalBufferPool(ScopedGlobalBufferPool::kRegisteredTestVerbs);
  return pool;
}

// `views` must be at least 1: the first view is always added, and 0 would make the marker's second
// length negative before its cast to unsigned. BenchPool() runs first because GetBufferPool()
// relies on the global pool it creates.
std::vector<BufferView> FrameViews(int64_t views) {
  BenchPool();
  std::vector<BufferView> frame;
  const int64_t first = views > 30 ? 20000 : 112;
  frame.push_back(ScopedGlobalBufferPool::GetBufferPool()->AllocateView(first));
  for (int64_t i = 1; i < views; ++i) {
    frame.push_back(ScopedGlobalBufferPool::GetBufferPool()->AllocateView(100));
  }
  // The two lengths plus 12 bytes add up to the frame: 4 views give 100 and 300, and the views
  // hold 112 + 3 * 100 = 412 bytes.
  rpc::RecordMarker(100, static_cast<uint32_t>(first - 112 + 100 * (views - 1)), 0)
      .Serialize(frame[0].data());
  return frame;
}

// The context is built and destroyed inside the loop, so both are timed; allocating the frame is
// not.
void BM_SendMessageContext(benchmark::State& state) {
  const std::vector<BufferView> frame = FrameViews(state.range(0));
  for (auto _ : state) {
    SendMessageContext context(1, 1, 0, -1, nullptr, frame, kMaxSendScatterGatherElements);
    benchmark::DoNotOptimize(context.total_size());
  }
}
BENCHMARK(BM_SendMessageContext)->Arg(1)->Arg(4)->Arg(30)->Arg(639);

// The same packet by hand: header buffer from the pool, header and entries with their keys,
// iovec array with local keys, and references on every view.
void BM_HandBuiltHeaderAndIovec(benchmark::State& state) {
  const std::vector<BufferView> frame = FrameViews(state.range(0));
  const int64_t n = static_cast<int64_t>(frame.size());
  // Starts at the 19 header bytes, so `all` is the packet size with every view inline: 131 bytes
  // for 1 view, 431 for 4.
  int64_t all = 19;
  for (const BufferView& view : frame) all += view.size();
  for (auto _ : state) {
    // The header occupies a scatter-gather element of its own, so n has to stay strictly below the
    // limit.
    const bool direct = all <= kVerbsPacketSize && n < kMaxSendScatterGatherElements;
    // With the first view inline, n - 1 entries follow the header, and 19 + 16 * (n - 1) is the 16
    // * n + 3 tested here.
    const bool first_direct = !direct && frame[0].size() + 16 * n + 3 <= kVerbsPacketSize;
    const bool extended = !direct && !first_direct && n > kMaxNumRdmaEntriesInHeader;
    // The extended form has one part more than there are views, because entry 0 describes the
    // overflow table.
    const int64_t parts = direct ? 0 : first_direct ? n - 1 : extended ? n + 1 : n;
    const int64_t header_size = extended ? kExtendedTablePacketSize : 19 + 16 * parts;
    BufferView header = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(header_size);
    BufferView table;
    if (extended) {
      // Entries 0 to 637 fit in the header and the rest go here: 639 views in extended form make
      // 640 parts, so the table takes 2 * 16 = 32 bytes.
      table = ScopedGlobalBufferPool::GetBufferPool()->AllocateView((parts - 638) * 16);
    }
    std::vector<iovec> iov(static_cast<size_t>(n + 1));
    std::vector<BufferView> held(frame);
    iov[0] = {header.data(), static_cast<size_t>(header_size)};
    benchmark::DoNotOptimize(RegisteredBufferAllocator::GetLocalKey(header, VerbsContextId(0)));
    int used = 1;
    int64_t part = 0;
    uint64_t total = 0;
    if (extended) {
      MessageFormatRdmaEntry{reinterpret_cast<uint64_t>(table.data()),
                             static_cast<uint32_t>(table.size()),
                             RegisteredBufferAllocator::GetRemoteKey(table, VerbsContextId(0))}
          .WriteTo(header.data() + 19);
      part = 1;
    }
    for (int64_t i = 0; i < n; ++i) {
      const BufferView& view = frame[static_cast<size_t>(i)];
      // An inline view gets an iovec element but no table entry, so it advances neither `part` nor
      // `total`.
      if (direct || (first_direct && i == 0)) {
        iov[static_cast<size_t>(used++)] = {const_cast<uint8_t*>(view.data()),
                                            static_cast<size_t>(view.size())};
        benchmark::DoNotOptimize(RegisteredBufferAllocator::GetLocalKey(view, VerbsContextId(0)));
        continue;
      }
      uint8_t* where = part < 638 ? header.data() + 19 + part * 16
                                  : table.data() + (part - 638) * 16;
      MessageFormatRdmaEntry{reinterpret_cast<uint64_t>(view.data()),
                             static_cast<uint32_t>(view.size()),
                             RegisteredBufferAllocator::GetRemoteKey(view, VerbsContextId(0))}
          .WriteTo(where);
      ++part;
      total += static_cast<uint64_t>(view.size());
    }
    MessageFormat format;
    SetVersion(&format, 1);
    SetFlags(&format, extended ? 1 : 0);
    format.num_rdma_parts = static_cast<uint16_t>(parts);
    format.packet_id = 1;
    format.response_number = -1;
    format.total_rdma_data_size = total;
    // Written after the loop because the total is complete only then; the entries start at byte
    // 19, behind these fields.
    format.WriteTo(header.data());
    benchmark::DoNotOptimize(iov.data());
    benchmark::DoNotOptimize(used);
  }
}
BENCHMARK(BM_HandBuiltHeaderAndIovec)->Arg(1)->Arg(4)->Arg(30)->Arg(639);

SendingMultiPartMessageRegistry* SharedRegistry() {
  static auto* registry = new SendingMultiPartMessageRegistry();
  return registry;
}

void BM_RegistryInsertRemove(benchmark::State& state) {
  // No SendMessageContext is constructed here; the registry is only given an aligned address to
  // store and hand back.
  alignas(8) static char object[8];
  auto* context = reinterpret_cast<SendMessageContext*>(object);
  SendingMultiPartMessageRegistry* registry = SharedRegistry();
  for (auto _ : state) {
    const AckId id = registry->Insert(context);
    // Each thread removes its entry before inserting again, so eight threads keep at most eight
    // entries alive.
    benchmark::DoNotOptimize(registry->Remove(AckId::CreateForAck(id)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryInsertRemove)->Threads(8)->UseRealTime();

boost::lockfree::queue<uint32_t>* SharedIdQueue() {
  static auto* queue = [] {
    auto* q = new boost::lockfree::queue<uint32_t>(16);
    for (uint32_t id = 1; id <= 16; ++id) q->push(id);
    return q;
  }();
  return queue;
}

void BM_BoostLockfreeQueueIds(benchmark::State& state) {
  boost::lockfree::queue<uint32_t>* queue = SharedIdQueue();
  for (auto _ : state) {
    uint32_t id = 0;
    // Eight threads hold at most one id each, so at least 8 of the 16 remain queued and pop should
    // not find the queue empty.
    while (!queue->pop(id)) {
    }
    benchmark::DoNotOptimize(id);
    queue->push(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostLockfreeQueueIds)->Threads(8)->UseRealTime();

// The callbacks are empty, so the generation's own bookkeeping is what gets timed.
class BenchGenerationOwner : public QueuePairGenerationOwner {
 public:
  uint32_t GetQueuePairNumber() const override { return 1; }
  void OnDrainComplete(QueuePairGeneration*) override {}
  void RouteReceivedMessage(int32_t, BufferView, BufferView, BufferView, int64_t,
                            int32_t) override {}
  void SendAck(AckId, int64_t) override {}
  void FailConnection(const std::string&) override {}
};

void BM_GenerationRegisterUnregister(benchmark::State& state) {
  // Declared before the generation, which keeps its address, so that it is destroyed after it.
  BenchGenerationOwner owner;
  QueuePairGeneration generation(&owner, false);
  for (auto _ : state) {
    generation.Register(QueuePairGeneration::kSendVerbsPosted);
    generation.Unregister(QueuePairGeneration::kSendVerbsPosted);
  }
  // Every Register has been matched by an Unregister by now, so the drain starts with no
  // registration of this loop outstanding.
  generation.StartDrain();
}
BENCHMARK(BM_GenerationRegisterUnregister);

// The counters are uncontended and use the default sequentially consistent order; a long run may
// wrap them, which is well defined for atomics.
void BM_TwoAtomicFetchAdds(benchmark::State& state) {
  std::atomic<int32_t> a{0};
  std::atomic<int32_t> b{1};
  for (auto _ : state) {
    a.fetch_add(1);
    b.fetch_add(1);
  }
  benchmark::DoNotOptimize(a.load());
}
BENCHMARK(BM_TwoAtomicFetchAdds);

}  // namespace
}  // namespace kelvane::rdma

BENCHMARK_MAIN();
