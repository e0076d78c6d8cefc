#include "standin/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kelvane::standin {
namespace {

// What the stand-ins of a process keep at least: spent data parts of writes in flight.
constexpr size_t kSharedFloorBytes = size_t{32} << 20;

// Brings the pages of the buffer's first `bytes` into memory in one call rather than by a
// fault per page while the bytes go in (each fault takes the address space's lock, which the
// allocator's growth of its heaps takes for writing). Without kernel support they fault later.
void Populate(std::string& buffer, size_t bytes) {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + bytes) & ~(page - 1);
  if (end > first) {
    (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
  }
}

}  // namespace

// A pooled buffer and where it goes back to, in one allocation with its shared count.
struct BufferPool::Held {
  std::string buffer;
  BufferPool* pool;
  size_t lent;  // the room counted as lent while held (the buffer may grow meanwhile)
  Held(std::string taken, BufferPool* owner)
      : buffer(std::move(taken)), pool(owner), lent(buffer.capacity()) {}
  ~Held() { pool->Return(std::move(buffer), lent); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

BufferPool::BufferPool(size_t floor_bytes) : floor_bytes_(floor_bytes) {}

BufferPool& BufferPool::Shared() {
  static auto* const pool = new BufferPool(kSharedFloorBytes);
  return *pool;
}

std::string BufferPool::TakeKept(size_t bytes) {
  if (bytes < kSmallest) return {};
  std::lock_guard lock(mutex_);
  const auto fitting = kept_.lower_bound(bytes);
  if (fitting == kept_.end() || fitting->first / 2 > bytes) return {};
  std::string buffer = std::move(fitting->second.back());
  fitting->second.pop_back();
  kept_bytes_ -= fitting->first;
  // No empty lists: a search past them would grow with every size ever kept.
  if (fitting->second.empty()) kept_.erase(fitting);
  return buffer;
}

std::string BufferPool::Take(size_t bytes) {
  std::string buffer = TakeKept(bytes);
  if (buffer.capacity() >= bytes) return buffer;
  buffer.reserve(bytes);
  if (bytes >= kSmallest) Populate(buffer, bytes);
  return buffer;
}

void BufferPool::Give(std::string buffer) {
  if (buffer.capacity() < kSmallest) return;
  std::lock_guard lock(mutex_);
  KeepUnmutexed(buffer);
}

void BufferPool::Return(std::string buffer, size_t lent) {
  lent_bytes_.fetch_sub(lent, std::memory_order_relaxed);
  Give(std::move(buffer));
}

void BufferPool::KeepUnmutexed(std::string& buffer) {
  const size_t capacity = buffer.capacity();
  // Beyond the limit the caller's buffer is freed, once the lock is given up.
  if (kept_bytes_ + capacity > LimitUnmutexed()) return;
  buffer.clear();
  kept_[capacity].push_back(std::move(buffer));
  kept_bytes_ += capacity;
}

std::shared_ptr<std::string> BufferPool::Share(std::string buffer) {
  auto held = std::make_shared<Held>(std::move(buffer), this);
  const size_t lent = lent_bytes_.fetch_add(held->lent, std::memory_order_relaxed) + held->lent;
  size_t peak = peak_lent_bytes_.load(std::memory_order_relaxed);
  while (peak < lent &&
         !peak_lent_bytes_.compare_exchange_weak(peak, lent, std::memory_order_relaxed)) {
  }
  return std::shared_ptr<std::string>(held, &held->buffer);
}

size_t BufferPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

size_t BufferPool::limit() const { return LimitUnmutexed(); }

size_t BufferPool::LimitUnmutexed() const {
  return std::max(floor_bytes_, peak_lent_bytes_.load(std::memory_order_relaxed));
}

}  // namespace kelvane::standin
