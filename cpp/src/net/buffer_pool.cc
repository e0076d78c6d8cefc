#include "net/buffer_pool.h"

#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/cpu_set.h"
#include "base/global_constant.h"
#include "metrics/callback_metric.h"
#include "metrics/counter_metric.h"
#include "metrics/metric.h"
#include "net/scoped_global_buffer_pool.h"
#include "threads/registered_timer.h"
#include "threads/striped_counter.h"
#include "threads/timer_executor.h"
#include "util/logging.h"

// In a unity build this file is included into another, and GCC then takes it for a header and
// warns that classes here hold members of this file's anonymous namespace. They never leave
// the file; the warning is GCC's false positive for unity builds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kelvane {

namespace internal {
constinit thread_local BufferPoolThreadBinding buffer_pool_thread_binding{0, nullptr};
}  // namespace internal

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
                                   sample.set_double_value(static_cast<double>(
                                       AllocatedBytes().Sum() +
                                       BufferPool::CachedAllocatedBytesOfAllPools()));
                                   return sample;
                                 }};
};

BufferPoolMetrics& GetBufferPoolMetrics() {
  static BufferPoolMetrics* const metrics = new BufferPoolMetrics();
  return *metrics;
}

// Registered at load, like every metric.
[[maybe_unused]] const bool kBufferPoolAtLoad = (GetBufferPoolMetrics(), true);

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
  const unsigned processors = HardwareConcurrency();
  return std::min<size_t>(std::bit_ceil(processors), 64);
}

// The live pools by id. A thread that leaves, or moves to another pool, hands its cache back
// only to a pool found here; a pool leaves before it frees anything. Never destroyed: threads
// exit while the process ends.
struct LivePools {
  Mutex mutex;  // before any pool's caches_mutex_
  std::unordered_map<uint64_t, BufferPool*> pools;  // guarded by mutex
  std::atomic<uint64_t> next_id{1};
};

LivePools& Pools() {
  static LivePools* const pools = new LivePools();
  return *pools;
}


// Created on a thread's first binding; its destruction at thread exit hands the cache back.
struct ThreadCacheExit {
  ~ThreadCacheExit();
  bool armed = false;
};
thread_local ThreadCacheExit thread_cache_exit;
// Set once the hand-back has run: a view released later by another thread-local's destructor
// binds a cache that is never handed back (the sweep and destruction still empty it).
constinit thread_local bool thread_cache_exited = false;

// Buffers a thread may keep per class: a few small ones, a single large one.
constexpr std::array<int32_t, BufferPool::kNumberOfStacks> kThreadCacheCapacities = {8, 8, 4, 4,
                                                                                     2, 1, 1};
constexpr int32_t kLargestThreadCacheCapacity = 8;

// An update by the only writer; readers load without a lock.
template <typename T>
void WriterAdd(std::atomic<T>* value, T amount) {
  value->store(value->load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// True when the kernel can make every thread of the process run a full memory barrier on
// request, which lets a thread enter its cache with plain stores. Registers the process once.
bool ProcessWideBarriersAvailable() {
  static const bool available =
      syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return available;
}

// Every running thread of the process executes a full memory barrier before this returns.
void ProcessWideBarrier() {
  KCHECK(syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0)
      << "membarrier: " << errno;
}

}  // namespace

// The free buffers one thread keeps per class, and its share of the pool's request counts and
// of the allocated-bytes gauge. The owner works on its slots between Enter and Leave; a drainer
// (the sweep or destruction, under the pool's caches_mutex_) first raises `draining`, so that
// the owner's next Enter fails and the owner uses the stacks meanwhile, then waits until the
// owner is out. The owner's Enter costs two plain stores and a load: the drainer makes the
// owner's processor run the barrier between them (ProcessWideBarrier); without that kernel
// support the owner runs a fence itself. Counters have one writer and are read without locks.
class alignas(64) BufferPoolThreadCache {
 public:
  explicit BufferPoolThreadCache(bool process_wide_barriers)
      : process_wide_barriers_(process_wide_barriers) {}

  // Owner only. False while a drainer works; then the owner must not touch the slots.
  bool Enter() {
    in_use_.store(true, std::memory_order_relaxed);
    if (process_wide_barriers_) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    if (draining_.load(std::memory_order_acquire)) [[unlikely]] {
      in_use_.store(false, std::memory_order_release);
      return false;
    }
    return true;
  }
  void Leave() { in_use_.store(false, std::memory_order_release); }

  // Drainer side, under the pool's caches_mutex_: raise the flag of every cache, make the
  // owners' stores visible (ProcessWideBarrier, or the seq_cst fence of the flag store), then
  // wait for each owner to leave before taking its slots.
  void RequestDrain() {
    draining_.store(true, std::memory_order_relaxed);
    if (!process_wide_barriers_) std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  void AwaitOwnerOut() const {
    while (in_use_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  void EndDrain() { draining_.store(false, std::memory_order_release); }

  struct Class {
    std::array<Buffer*, kLargestThreadCacheCapacity> slots{};  // see the class comment
    std::atomic<int32_t> count{0};     // written by the owner inside Enter, or the drainer
    std::atomic<int64_t> requests{0};  // written by the owner only
  };
  std::array<Class, BufferPool::kNumberOfStacks> classes;
  std::atomic<int64_t> allocated_bytes{0};  // written by the owner only
  bool owned = false;                       // guarded by the pool's caches_mutex_

 private:
  const bool process_wide_barriers_;
  std::atomic<bool> in_use_{false};
  std::atomic<bool> draining_{false};
};

ThreadCacheExit::~ThreadCacheExit() {
  thread_cache_exited = true;
  BufferPool::DetachThreadCache();
}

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
    : id_(Pools().next_id.fetch_add(1)),
      disabled_(kDisableBufferPool.Get()),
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
    create_counts_[c] = 0;
    delete_counts_[c] = 0;
  }
  {
    MutexLock lock(&Pools().mutex);
    Pools().pools.emplace(id_, this);
  }
  GetDefaultTimer()->Schedule(maintenance_timer_, MaintenancePeriodMs());
}

BufferPool::~BufferPool() {
  if (!disabled_) {
    {
      // From here on no leaving thread hands a cache back; the gauge keeps the caches' share.
      MutexLock lock(&Pools().mutex);
      Pools().pools.erase(id_);
      AllocatedBytes().IncrementBy(CachedAllocatedBytes());
    }
    FreeAllBuffers();
    for (int cls = 0; cls < kNumberOfStacks; ++cls) KCHECK(free_[cls]->empty()) << cls;
  }
  maintenance_timer_->Cancel();
}


BufferPoolThreadCache* BufferPool::AttachThreadCache() {
  DetachThreadCache();
  // The first touch registers the hand-back at thread exit.
  if (!thread_cache_exited) thread_cache_exit.armed = true;
  BufferPoolThreadCache* cache = nullptr;
  {
    MutexLock lock(&caches_mutex_);
    for (const std::unique_ptr<BufferPoolThreadCache>& candidate : caches_) {
      if (!candidate->owned) {
        cache = candidate.get();
        break;
      }
    }
    if (cache == nullptr) {
      caches_.push_back(std::make_unique<BufferPoolThreadCache>(ProcessWideBarriersAvailable()));
      cache = caches_.back().get();
    }
    cache->owned = true;
  }
  internal::buffer_pool_thread_binding = {id_, cache};
  return cache;
}

void BufferPool::DetachThreadCache() {
  const internal::BufferPoolThreadBinding binding = internal::buffer_pool_thread_binding;
  if (binding.cache == nullptr) return;
  internal::buffer_pool_thread_binding = {0, nullptr};
  MutexLock lock(&Pools().mutex);
  auto live = Pools().pools.find(binding.pool_id);
  if (live != Pools().pools.end()) live->second->ReleaseThreadCache(binding.cache);
}

void BufferPool::MoveToStacks(BufferPoolThreadCache* cache) {
  for (int c = 0; c < kNumberOfStacks; ++c) {
    BufferPoolThreadCache::Class& cached = cache->classes[c];
    const int32_t count = cached.count.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < count; ++i) free_[c]->Push(cached.slots[i]);
    cached.count.store(0, std::memory_order_relaxed);
  }
}

void BufferPool::ReleaseThreadCache(BufferPoolThreadCache* cache) {
  // The owner itself, outside Enter; caches_mutex_ keeps drainers away.
  MutexLock lock(&caches_mutex_);
  MoveToStacks(cache);
  cache->owned = false;
}

void BufferPool::FlushThreadCaches() {
  MutexLock lock(&caches_mutex_);
  if (caches_.empty()) return;
  for (const std::unique_ptr<BufferPoolThreadCache>& cache : caches_) cache->RequestDrain();
  if (ProcessWideBarriersAvailable()) ProcessWideBarrier();
  for (const std::unique_ptr<BufferPoolThreadCache>& cache : caches_) {
    cache->AwaitOwnerOut();
    MoveToStacks(cache.get());
    cache->EndDrain();
  }
}

int64_t BufferPool::FreeInPool(int c) const {
  int64_t free_in_pool = free_[c]->size();
  MutexLock lock(&caches_mutex_);
  for (const std::unique_ptr<BufferPoolThreadCache>& cache : caches_) {
    free_in_pool += cache->classes[c].count.load(std::memory_order_relaxed);
  }
  return free_in_pool;
}

int64_t BufferPool::CachedAllocatedBytes() const {
  int64_t bytes = 0;
  MutexLock lock(&caches_mutex_);
  for (const std::unique_ptr<BufferPoolThreadCache>& cache : caches_) {
    bytes += cache->allocated_bytes.load(std::memory_order_relaxed);
  }
  return bytes;
}

int64_t BufferPool::CachedAllocatedBytesOfAllPools() {
  int64_t bytes = 0;
  MutexLock lock(&Pools().mutex);
  for (const auto& [id, pool] : Pools().pools) bytes += pool->CachedAllocatedBytes();
  return bytes;
}

Buffer* BufferPool::Allocate(int64_t length) {
  KCHECK(length >= 0) << length;
  const int c = GetQueueNumber(length);
  if (c == kUseDirectAllocation) {
    AllocatedBytes().IncrementBy(length);
    GetBufferPoolMetrics().unpooled_allocation.Increment();
    unpooled_allocations_.fetch_add(1);
    Buffer* buffer = allocator_->Allocate(this, length);
    allocator_->PrepareFirstUse(buffer, length);
    buffer->set_allocated_size(length);
    return buffer;
  }
  BufferPoolThreadCache* cache = ThreadCache();
  BufferPoolThreadCache::Class& cached = cache->classes[c];
  WriterAdd<int64_t>(&cache->allocated_bytes, length);
  WriterAdd<int64_t>(&cached.requests, 1);
  Buffer* buffer = nullptr;
  if (cache->Enter()) [[likely]] {
    const int32_t count = cached.count.load(std::memory_order_relaxed);
    if (count > 0) {
      buffer = cached.slots[count - 1];
      cached.count.store(count - 1, std::memory_order_relaxed);
    }
    cache->Leave();
  }
  if (buffer == nullptr) buffer = free_[c]->Pop();
  if (buffer == nullptr) {
    GetBufferPoolMetrics().wait_for_buffer.Increment();
    buffer = allocator_->Allocate(this, kStackCapacities[c]);
    allocator_->PrepareFirstUse(buffer, length);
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
  buffer->AddFirstReference();
  return BufferView::Adopt(buffer, buffer->memory(), length);
}

BufferView BufferPool::AllocateViewWithOperations(int64_t length,
                                                  std::unique_ptr<BufferOperations> operations) {
  Buffer* buffer = Allocate(length);
  buffer->SetOperations(std::move(operations));
  buffer->AddFirstReference();
  return BufferView::Adopt(buffer, buffer->memory(), length);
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
  buffer->MarkRecentlyUsed();
  const int c = disabled_ ? kUseDirectAllocation : SizeClassOf(buffer->physical_size());
  if (c == kUseDirectAllocation) {
    AllocatedBytes().DecrementBy(buffer->allocated_size());
    unpooled_frees_.fetch_add(1);
    allocator_->Free(buffer);
    return;
  }
  BufferPoolThreadCache* cache = ThreadCache();
  BufferPoolThreadCache::Class& cached = cache->classes[c];
  WriterAdd<int64_t>(&cache->allocated_bytes, -buffer->allocated_size());
  if (!cache->Enter()) [[unlikely]] {
    free_[c]->Push(buffer);
    return;
  }
  // A full cache gives its older half to the stacks.
  Buffer* spill[kLargestThreadCacheCapacity];
  int32_t spilled = 0;
  int32_t count = cached.count.load(std::memory_order_relaxed);
  if (count == kThreadCacheCapacities[c]) {
    spilled = std::max(1, count / 2);
    std::copy_n(cached.slots.begin(), spilled, spill);
    std::copy(cached.slots.begin() + spilled, cached.slots.begin() + count,
              cached.slots.begin());
    count -= spilled;
  }
  cached.slots[count] = buffer;
  cached.count.store(count + 1, std::memory_order_relaxed);
  cache->Leave();
  for (int32_t i = 0; i < spilled; ++i) free_[c]->Push(spill[i]);
}

int BufferPool::FreeUnusedBuffers() {
  MutexLock lock(&sweep_mutex_);
  if (disabled_) return 0;
  FlushThreadCaches();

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
  FlushThreadCaches();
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
  return static_cast<int>(pool->FreeInPool(id));
}

int BufferPool::GetBuffersInFlight() const {
  // Every pooled buffer is free on a stack, handed out, or freed by a sweep; counting the
  // hand-outs apart would cost two more atomic updates per allocation.
  if (disabled_) return 0;
  int64_t in_flight = 0;
  for (int c = 0; c < kNumberOfStacks; ++c) {
    in_flight += static_cast<int64_t>(create_counts_[c].load()) -
                 static_cast<int64_t>(delete_counts_[c].load()) - FreeInPool(c);
  }
  return static_cast<int>(in_flight);
}

std::vector<BufferPoolStatisticsRow> BufferPool::GetStatistics() const {
  std::vector<BufferPoolStatisticsRow> rows;
  if (!disabled_) {
    for (int c = 0; c < kNumberOfStacks; ++c) {
      BufferPoolStatisticsRow row;
      row.size = std::to_string(kStackCapacities[c]);
      row.free_in_pool = FreeInPool(c);
      int64_t requests = 0;
      {
        MutexLock lock(&caches_mutex_);
        for (const std::unique_ptr<BufferPoolThreadCache>& cache : caches_) {
          requests += cache->classes[c].requests.load(std::memory_order_relaxed);
        }
      }
      row.num_requests = requests;
      row.creates = static_cast<int64_t>(create_counts_[c].load());
      row.deletes = static_cast<int64_t>(delete_counts_[c].load());
      row.in_use = row.creates - row.deletes - row.free_in_pool;
      rows.push_back(row);
    }
  }
  BufferPoolStatisticsRow unpooled;
  unpooled.size = std::string(">").append(std::to_string(kLargestPooledSize));
  unpooled.free_in_pool = -1;
  unpooled.num_requests = unpooled_allocations_.load();
  unpooled.creates = unpooled.num_requests;
  unpooled.deletes = unpooled_frees_.load();
  unpooled.in_use = unpooled.creates - unpooled.deletes;
  rows.push_back(unpooled);
  return rows;
}

}  // namespace kelvane

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
