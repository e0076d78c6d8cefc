#include "standin/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace kelvane::standin {
namespace {

// What every stand-in of a process keeps at most: a benchmark's deleted 64 MiB file comes
// back whole for the next file's data.
constexpr size_t kSharedByteLimit = size_t{128} << 20;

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

// A pooled buffer and where it goes back to, in one allocation with its shared count.
struct Held {
  std::string buffer;
  BufferPool* pool;
  Held(std::string taken, BufferPool* owner) : buffer(std::move(taken)), pool(owner) {}
  ~Held() { pool->Give(std::move(buffer)); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

}  // namespace

BufferPool::BufferPool(size_t byte_limit) : byte_limit_(byte_limit) {}

BufferPool& BufferPool::Shared() {
  static auto* const pool = new BufferPool(kSharedByteLimit);
  return *pool;
}

std::string BufferPool::TakeKept(size_t bytes) {
  if (bytes < kSmallest) return {};
  std::lock_guard lock(mutex_);
  auto fitting = kept_.lower_bound(bytes);
  while (fitting != kept_.end() && fitting->second.empty()) ++fitting;
  if (fitting == kept_.end() || fitting->first / 2 > bytes) return {};
  std::string buffer = std::move(fitting->second.back());
  fitting->second.pop_back();
  kept_bytes_ -= fitting->first;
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
  const size_t capacity = buffer.capacity();
  if (capacity < kSmallest) return;
  buffer.clear();
  std::lock_guard lock(mutex_);
  // Beyond the limit the buffer is freed, once the lock is given up.
  if (kept_bytes_ + capacity > byte_limit_) return;
  kept_[capacity].push_back(std::move(buffer));
  kept_bytes_ += capacity;
}

std::shared_ptr<std::string> BufferPool::Share(std::string buffer) {
  auto held = std::make_shared<Held>(std::move(buffer), this);
  return std::shared_ptr<std::string>(held, &held->buffer);
}

size_t BufferPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace kelvane::standin
