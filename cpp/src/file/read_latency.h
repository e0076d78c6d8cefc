// `ReadLatencyTimer` and `ReadLatencyFuture`: the latency of one read, handed from the read
// path to the rule-based detector's stream, which takes it once it is there and never waits
// for it. The timer is made when the read starts; whoever ends the read completes it, and at
// the latest its destruction does, with the time since it was made, so that every path of a
// read (returned, failed, cut short, its callback run) yields a value and never an error.
//
// One shared slot per read, lock-free: the timer stores once (release), the future loads
// (acquire). A timer belongs to one read; a future to one stream, used under its lock.
// Slots come from `ReadLatencyAllocator`: a read makes one and its stream frees it at its
// next read, so each thread keeps a few freed blocks for its next reads instead of going to
// the heap twice per read. Thread-safe: every thread uses blocks of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "time/clock.h"

namespace kelvane {

// Blocks of kReadLatencyBlockBytes, taken from and returned to the calling thread's few kept
// blocks (the heap when there are none, or enough).
inline constexpr size_t kReadLatencyBlockBytes = 64;
void* AllocateReadLatencyBlock();
void FreeReadLatencyBlock(void* block);

// For std::allocate_shared of the small objects of one read (its slot, its timer).
template <typename T>
struct ReadLatencyAllocator {
  using value_type = T;
  ReadLatencyAllocator() = default;
  // Implicit, as allocators rebound by std::allocate_shared convert.
  template <typename U>
  ReadLatencyAllocator(const ReadLatencyAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) {
    static_assert(sizeof(T) <= kReadLatencyBlockBytes &&
                  alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(AllocateReadLatencyBlock());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    FreeReadLatencyBlock(p);
  }
  template <typename U>
  bool operator==(const ReadLatencyAllocator<U>&) const {
    return true;
  }
};

// What a timer and its future share: the latency, -1 until completed, and the start time.
struct ReadLatencySlot {
  ReadLatencySlot(int64_t latency, int64_t start) : latency_ns(latency), start_ns(start) {}
  std::atomic<int64_t> latency_ns;
  const int64_t start_ns;
};

class ReadLatencyFuture {
 public:
  // No read behind it: never ready, and the stream drops it.
  ReadLatencyFuture() = default;
  // A future that holds `latency_ns` already (no start time).
  static ReadLatencyFuture Ready(int64_t latency_ns) {
    auto slot = std::allocate_shared<ReadLatencySlot>(ReadLatencyAllocator<ReadLatencySlot>(),
                                                      std::max<int64_t>(latency_ns, 0), 0);
    return ReadLatencyFuture(std::move(slot));
  }

  bool valid() const { return slot_ != nullptr; }
  bool IsReady() const {
    return slot_ != nullptr && slot_->latency_ns.load(std::memory_order_acquire) >= 0;
  }
  // The latency in ns; -1 while not ready.
  int64_t Get() const {
    return slot_ != nullptr ? slot_->latency_ns.load(std::memory_order_acquire) : -1;
  }
  // When the read started (steady ns), 0 when unknown: the stream takes it as the time of
  // the access instead of reading the clock once more.
  int64_t start_ns() const { return slot_ != nullptr ? slot_->start_ns : 0; }

 private:
  friend class ReadLatencyTimer;
  explicit ReadLatencyFuture(std::shared_ptr<ReadLatencySlot> slot) : slot_(std::move(slot)) {}

  std::shared_ptr<ReadLatencySlot> slot_;
};

class ReadLatencyTimer {
 public:
  ReadLatencyTimer()
      : slot_(std::allocate_shared<ReadLatencySlot>(ReadLatencyAllocator<ReadLatencySlot>(), -1,
                                                    Clock::Get()->SteadyNow())) {}
  ~ReadLatencyTimer() { Complete(Clock::Get()->SteadyNow() - slot_->start_ns); }
  ReadLatencyTimer(const ReadLatencyTimer&) = delete;
  ReadLatencyTimer& operator=(const ReadLatencyTimer&) = delete;

  ReadLatencyFuture GetFuture() const { return ReadLatencyFuture(slot_); }
  // Completes the future with `latency_ns` (negative counts as 0) unless it was completed.
  void Complete(int64_t latency_ns) {
    int64_t expected = -1;
    slot_->latency_ns.compare_exchange_strong(expected, std::max<int64_t>(latency_ns, 0),
                                              std::memory_order_release,
                                              std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<ReadLatencySlot> slot_;
};

}  // namespace kelvane
