#include "net/buffer_pool.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/global_constant.h"
#include "metrics/callback_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/metric.h"
#include "net/scoped_global_buffer_pool.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "util/logging.h"

namespace kelvane {
namespace {

GlobalConstant<bool> kDisableBufferPool("disable-buffer-pool", false,
                                        "Disable global buffer pool");
GlobalConstant<int> kBufferPoolGcPeriodMillis(
    "buffer-pool-gc-period-millis", 60000,
    "Period in millis for how often to check for unused buffers");

// The allocated bytes of every pool; striped so that threads allocating at once do not share
// one cache line. Never destroyed: buffers may be released while the process exits.
StripedCounter& AllocatedBytes() {
  static StripedCounter* const bytes = new StripedCounter();
  return *bytes;
}

struct BufferPoolMetrics {
  CounterMetric wait_for_buffer{"/rpc/buffer_pool/wait_for_buffer",
                                "Number of times a thread had to wait for a buffer"};
  CounterMetric unpooled_allocation{
      "/rpc/buffer_pool/unpooled_allocation",
      "Number of time a buffer was allocated directly due to its size"};
  CallbackMetric allocated_bytes{"/rpc/buffer_pool/allocated_bytes",
                                 "Allocated bytes from the buffer pool.", [] {
                                   metrics::ValueSample sample;
                                   sample.set_double_value(
                                       static_cast<double>(AllocatedBytes().Sum()));
                                   return sample;
                                 }};
};

BufferPoolMetrics& Metrics() {
  static BufferPoolMetrics* const metrics = new BufferPoolMetrics();
  return *metrics;
}

// Registered at load, like every metric.
[[maybe_unused]] const bool kMetricsRegistered = (Metrics(), true);

// The maintenance period from the option; a value no timer accepts is clamped, not fatal.
int64_t MaintenancePeriodMs() {
  return std::clamp<int64_t>(kBufferPoolGcPeriodMillis.Get(), 1, kMaxTimerDelayMs);
}

// A tagged word: a node address in the low 48 bits, a modification count in the high 16.
constexpr uint64_t kAddressMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kTagUnit = uint64_t{1} << 48;

struct FreeNode {
  std::atomic<uint64_t> link{0};
  Buffer* buffer = nullptr;
};

FreeNode* NodeOf(uint64_t word) { return reinterpret_cast<FreeNode*>(word & kAddressMask); }

// A lock-free list of nodes; only pops advance the tag, which defeats ABA. Nodes are never
// freed while the list lives, so a racing pop may read a node's link safely.
class alignas(64) TaggedList {
 public:
  FreeNode* Pop() {
    uint64_t head = head_.load(std::memory_order_acquire);
    while ((head & kAddressMask) != 0) {
      FreeNode* node = NodeOf(head);
      const uint64_t next = node->link.load(std::memory_order_relaxed) & kAddressMask;
      const uint64_t replacement = next | ((head & ~kAddressMask) + kTagUnit);
      if (head_.compare_exchange_weak(head, replacement, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return node;
      }
    }
    return nullptr;
  }

  void Push(FreeNode* node) {
    const uint64_t address = reinterpret_cast<uint64_t>(node);
    uint64_t head = head_.load(std::memory_order_relaxed);
    do {
      node->link.store((node->link.load(std::memory_order_relaxed) & ~kAddressMask) |
                           (head & kAddressMask),
                       std::memory_order_relaxed);
    } while (!head_.compare_exchange_weak(head, (head & ~kAddressMask) | address,
                                          std::memory_order_release, std::memory_order_relaxed));
  }

  bool empty() const { return (head_.load() & kAddressMask) == 0; }

  // Free buffers on this list (kept beside the head, which its writers touch anyway).
  std::atomic<int32_t> count{0};

 private:
  std::atomic<uint64_t> head_{0};
};

size_t StripeCount() {
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return std::min<size_t>(std::bit_ceil(processors), 64);
}

}  // namespace

// The free buffers of one size class: one stack and one list of spare nodes per processor
// stripe. A thread pushes onto its processor's stripe and pops there first, then from the
// other stripes; a node goes back to the spare list of the stripe it came from.
class BufferPool::FreeStacks {
 public:
  FreeStacks() : stripe_mask_(StripeCount() - 1), stripes_(new Stripe[stripe_mask_ + 1]) {
    const int per_stripe =
        std::max<int>(1, kInitialSpareNodes / static_cast<int>(stripe_mask_ + 1));
    for (size_t i = 0; i <= stripe_mask_; ++i) AddSpareNodes(&stripes_[i], per_stripe);
  }
  FreeStacks(const FreeStacks&) = delete;
  FreeStacks& operator=(const FreeStacks&) = delete;

  // A free buffer, or null when every stripe is empty.
  Buffer* Pop() {
    const size_t home = HomeStripe();
    for (size_t i = 0; i <= stripe_mask_; ++i) {
      Stripe& stripe = stripes_[(home + i) & stripe_mask_];
      if (FreeNode* node = stripe.stack.Pop()) {
        Buffer* buffer = node->buffer;
        stripe.spares.Push(node);
        stripe.stack.count.fetch_sub(1, std::memory_order_relaxed);
        return buffer;
      }
    }
    return nullptr;
  }

  void Push(Buffer* buffer) {
    Stripe& stripe = stripes_[HomeStripe()];
    FreeNode* node = stripe.spares.Pop();
    if (node == nullptr) node = NewNode();
    node->buffer = buffer;
    stripe.stack.Push(node);
    stripe.stack.count.fetch_add(1, std::memory_order_relaxed);
  }

  int32_t size() const {
    int32_t total = 0;
    for (size_t i = 0; i <= stripe_mask_; ++i) {
      total += stripes_[i].stack.count.load(std::memory_order_relaxed);
    }
    return total;
  }

  bool empty() const {
    for (size_t i = 0; i <= stripe_mask_; ++i) {
      if (!stripes_[i].stack.empty()) return false;
    }
    return true;
  }

 private:
  struct Stripe {
    TaggedList stack;
    TaggedList spares;
  };

  size_t HomeStripe() const {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<size_t>(cpu) & stripe_mask_;
  }

  // A zeroed node of a new chunk; the rest of the chunk goes to the caller's spare list. Runs
  // only when a stripe has run out of spare nodes.
  FreeNode* NewNode() {
    constexpr int kChunk = 64;
    FreeNode* chunk = NewChunk(kChunk);
    Stripe& stripe = stripes_[HomeStripe()];
    for (int i = 1; i < kChunk; ++i) stripe.spares.Push(&chunk[i]);
    return &chunk[0];
  }

  void AddSpareNodes(Stripe* stripe, int count) {
    FreeNode* chunk = NewChunk(count);
    for (int i = 0; i < count; ++i) stripe->spares.Push(&chunk[i]);
  }

  FreeNode* NewChunk(int count) {
    auto chunk = std::make_unique<FreeNode[]>(static_cast<size_t>(count));
    FreeNode* nodes = chunk.get();
    MutexLock lock(&chunks_mutex_);
    chunks_.push_back(std::move(chunk));
    return nodes;
  }

  const size_t stripe_mask_;
  const std::unique_ptr<Stripe[]> stripes_;
  Mutex chunks_mutex_;
  std::vector<std::unique_ptr<FreeNode[]>> chunks_;  // guarded by chunks_mutex_
};

BufferPool::BufferPool(std::unique_ptr<BufferPoolAllocator> allocator)
    : disabled_(kDisableBufferPool.Get()),
      allocator_(std::move(allocator)),
      maintenance_timer_(
          std::make_shared<RegisteredTimer>("BufferPoolMaintenance", [this] { RunMaintenance(); })),
      all_buffers_(kRegistryStripes) {
  KCHECK(allocator_ != nullptr);
  if (disabled_) return;
  create_counts_.reset(new std::atomic<uint64_t>[kNumberOfStacks]);
  delete_counts_.reset(new std::atomic<uint64_t>[kNumberOfStacks]);
  for (int c = 0; c < kNumberOfStacks; ++c) {
    free_.push_back(std::make_unique<FreeStacks>());
    request_counts_.push_back(std::make_unique<StripedCounter>());
    create_counts_[c] = 0;
    delete_counts_[c] = 0;
  }
  GetDefaultTimer()->Schedule(maintenance_timer_, MaintenancePeriodMs());
}

BufferPool::~BufferPool() {
  if (!disabled_) {
    FreeAllBuffers();
    for (int cls = 0; cls < kNumberOfStacks; ++cls) KCHECK(free_[cls]->empty()) << cls;
  }
  maintenance_timer_->Cancel();
}

int BufferPool::SizeClassOf(int64_t length) {
  for (int c = 0; c < kNumberOfStacks; ++c) {
    if (length <= kStackCapacities[c]) return c;
  }
  return kUseDirectAllocation;
}

int BufferPool::GetQueueNumber(int64_t length) const {
  return disabled_ ? kUseDirectAllocation : SizeClassOf(length);
}

Buffer* BufferPool::Allocate(int64_t length) {
  KCHECK(length >= 0) << length;
  if (MetricsEnabled()) AllocatedBytes().IncrementBy(length);
  const int c = GetQueueNumber(length);
  if (c == kUseDirectAllocation) {
    Metrics().unpooled_allocation.Increment();
    unpooled_allocations_.fetch_add(1);
    Buffer* buffer = allocator_->Allocate(this, length);
    buffer->set_allocated_size(length);
    return buffer;
  }
  request_counts_[c]->IncrementBy(1);
  Buffer* buffer = free_[c]->Pop();
  if (buffer == nullptr) {
    Metrics().wait_for_buffer.Increment();
    buffer = allocator_->Allocate(this, kStackCapacities[c]);
    create_counts_[c].fetch_add(1);
    all_buffers_.Push(buffer);
  }
  buffer->set_allocated_size(length);
  buffer->MarkRecentlyUsed();
  return buffer;
}

BufferView BufferPool::AllocateView(int64_t length) {
  Buffer* buffer = Allocate(length);
  buffer->ResetOperations();
  return BufferView(buffer, buffer->memory(), length);
}

BufferView BufferPool::AllocateViewWithOperations(int64_t length,
                                                  std::unique_ptr<BufferOperations> operations) {
  Buffer* buffer = Allocate(length);
  buffer->SetOperations(std::move(operations));
  return BufferView(buffer, buffer->memory(), length);
}

BufferView BufferPool::Wrap(void* memory, int64_t length) {
  KCHECK(memory != nullptr);
  if (allocator_->SupportsWrapping()) return BufferView::ForceWrap(memory, length);
  BufferView view = AllocateView(length);
  std::memcpy(view.data(), memory, static_cast<size_t>(length));
  return view;
}

BufferView BufferPool::ForceWrap(void* memory, int64_t length) {
  return BufferView::ForceWrap(memory, length);
}

void BufferPool::Free(Buffer* buffer) {
  if (buffer == nullptr) return;
  KCHECK(buffer->pool() == this);
  if (MetricsEnabled()) AllocatedBytes().DecrementBy(buffer->allocated_size());
  buffer->MarkRecentlyUsed();
  const int c = disabled_ ? kUseDirectAllocation : SizeClassOf(buffer->physical_size());
  if (c == kUseDirectAllocation) {
    unpooled_frees_.fetch_add(1);
    allocator_->Free(buffer);
    return;
  }
  free_[c]->Push(buffer);
}

int BufferPool::FreeUnusedBuffers() {
  MutexLock lock(&sweep_mutex_);
  if (disabled_) return 0;

  // Classify: a free buffer whose flag was already clear has not moved since the last sweep.
  std::array<int, kNumberOfStacks> idle{};
  Buffer* first_put_back = nullptr;
  Buffer* buffer = nullptr;
  while (all_buffers_.Pop(&buffer)) {
    if (buffer == first_put_back) {
      all_buffers_.Push(buffer);
      break;
    }
    if (buffer->references() == 0 && !buffer->ExchangeRecentlyUsed(false)) {
      const int queue_number_or_direct = SizeClassOf(buffer->physical_size());
      KCHECK(queue_number_or_direct != kUseDirectAllocation)
          << "Unpooled allocations should never end up here: queue number: "
          << queue_number_or_direct << " buffer " << static_cast<void*>(buffer->memory())
          << " physical size: " << buffer->physical_size()
          << " allocated size: " << buffer->allocated_size();
      ++idle[queue_number_or_direct];
    }
    all_buffers_.Push(buffer);
    if (first_put_back == nullptr) first_put_back = buffer;
  }

  // Take that many off the top of each stack. They leave the registry before their memory is
  // freed, so that a buffer created meanwhile at the same address is never taken for them.
  std::vector<Buffer*> freed;
  for (int c = 0; c < kNumberOfStacks; ++c) {
    for (int i = 0; i < idle[c]; ++i) {
      Buffer* taken = free_[c]->Pop();
      if (taken == nullptr) break;
      freed.push_back(taken);
      delete_counts_[c].fetch_add(1);
    }
  }
  Unregister(freed);
  for (Buffer* taken : freed) allocator_->Free(taken);
  return static_cast<int>(freed.size());
}

void BufferPool::FreeAllBuffers() {
  maintenance_timer_->Cancel();
  if (disabled_) return;
  MutexLock lock(&sweep_mutex_);
  std::vector<Buffer*> freed;
  for (int c = 0; c < kNumberOfStacks; ++c) {
    while (Buffer* taken = free_[c]->Pop()) freed.push_back(taken);
  }
  Unregister(freed);
  for (Buffer* taken : freed) allocator_->Free(taken);
}

void BufferPool::Unregister(std::vector<Buffer*> buffers) {
  std::unordered_set<Buffer*> remaining(buffers.begin(), buffers.end());
  Buffer* buffer = nullptr;
  while (!remaining.empty()) {
    KCHECK(all_buffers_.Pop(&buffer));
    if (remaining.erase(buffer) == 0) all_buffers_.Push(buffer);
  }
}

void BufferPool::RunMaintenance() {
  const int freed = FreeUnusedBuffers();
  if (freed > 0) KLOG_DEBUG << "Buffer pool maintenance freed " << freed << " idle buffers";
  maintenance_timer_->Reschedule(MaintenancePeriodMs());
}

int BufferPool::GetCurrentStackSize(int id) {
  KCHECK(id < kNumberOfStacks);
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  if (pool->disabled_) return 0;
  return pool->free_[id]->size();
}

int BufferPool::GetBuffersInFlight() const {
  // Every pooled buffer is free on a stack, handed out, or freed by a sweep; counting the
  // hand-outs apart would cost two more atomic updates per allocation.
  if (disabled_) return 0;
  int64_t in_flight = 0;
  for (int c = 0; c < kNumberOfStacks; ++c) {
    in_flight += static_cast<int64_t>(create_counts_[c].load()) -
                 static_cast<int64_t>(delete_counts_[c].load()) - free_[c]->size();
  }
  return static_cast<int>(in_flight);
}

std::vector<BufferPoolStatisticsRow> BufferPool::GetStatistics() const {
  std::vector<BufferPoolStatisticsRow> rows;
  if (!disabled_) {
    for (int c = 0; c < kNumberOfStacks; ++c) {
      BufferPoolStatisticsRow row;
      row.size = std::to_string(kStackCapacities[c]);
      row.free_in_pool = free_[c]->size();
      row.num_requests = request_counts_[c]->Sum();
      row.creates = static_cast<int64_t>(create_counts_[c].load());
      row.deletes = static_cast<int64_t>(delete_counts_[c].load());
      row.in_use = row.creates - row.deletes - row.free_in_pool;
      rows.push_back(row);
    }
  }
  BufferPoolStatisticsRow unpooled;
  unpooled.size = ">" + std::to_string(kLargestPooledSize);
  unpooled.free_in_pool = -1;
  unpooled.num_requests = unpooled_allocations_.load();
  unpooled.creates = unpooled.num_requests;
  unpooled.deletes = unpooled_frees_.load();
  unpooled.in_use = unpooled.creates - unpooled.deletes;
  rows.push_back(unpooled);
  return rows;
}

}  // namespace kelvane
