// `ConcurrentQueue`: the pending store in front of a queue pair's verb queues and the per-worker
// message queues of the RDMA bridge. A multi-producer, multi-consumer FIFO over stripes, each
// with its own small lock; stripes are chosen round-robin by ticket, so the k-th pop serves the
// stripe of the k-th push. Owned by its verb queue or worker. All methods are thread-safe;
// stripe locks are never nested and never held while user code other than T's move runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

#include "util/logging.h"

namespace kelvane::rdma {

template <typename T>
class ConcurrentQueue {
  static_assert(std::is_nothrow_move_constructible_v<T>, "entries move between stripe slots");

 public:
  explicit ConcurrentQueue(int64_t nr_stripes)
      : nr_stripes_(CheckedStripeCount(nr_stripes)),
        stripe_divisor_(~uint64_t{0} / nr_stripes_ + 1),
        stripes_(new Stripe[nr_stripes_]) {}
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // Appends `entry`; `was_empty` (when given) is set to whether the size was 0 before.
  void Push(T entry, bool* was_empty = nullptr) {
    Stripe& stripe = stripes_[StripeOf(push_ticket_.fetch_add(1, std::memory_order_relaxed))];
    bool wake = false;
    {
      std::lock_guard<StripeLock> hold(stripe.lock);
      stripe.items.PushBack(std::move(entry));
      if (stripe.waiters > 0) {
        stripe.appends.store(stripe.appends.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
        wake = true;
      }
    }
    if (wake) stripe.appends.notify_all();
    const uint64_t before = claims_.fetch_add(1);
    if (was_empty != nullptr) *was_empty = (before & kSizeMask) == 0;
  }

  // False at once when empty; otherwise the oldest entry of the next stripe moves into `*out`
  // (destroyed when `out` is null; what `*out` held is destroyed after the stripe is left).
  // Having claimed an entry it may wait for the push that has taken that entry's ticket but not
  // yet stored it. A push still under way is not seen: pushers that need a consumer re-check.
  bool TryPop(T* out) {
    // One exchange claims an entry and takes its pop ticket, so a pop never takes a ticket it
    // cannot serve and never drives the size below zero.
    uint64_t claims = claims_.load(std::memory_order_relaxed);
    do {
      if ((claims & kSizeMask) == 0) return false;
    } while (!claims_.compare_exchange_weak(claims, claims - 1 + kOneTicket));
    Stripe& stripe = stripes_[StripeOf(static_cast<uint32_t>(claims >> kSizeBits))];
    stripe.lock.lock();
    while (stripe.items.empty()) WaitForAppend(&stripe);
    T taken = stripe.items.PopFront();
    stripe.lock.unlock();
    if (out != nullptr) *out = std::move(taken);
    return true;
  }

  // Entries pushed and not claimed by a pop; never negative.
  int64_t size() const { return static_cast<int64_t>(claims_.load() & kSizeMask); }

 private:
  // Tickets wrap at 2^24: pushes and pops wrap alike, so the k-th of each still meet on one
  // stripe. The size below them has 40 bits, more entries than memory holds.
  static constexpr int kSizeBits = 40;
  static constexpr uint64_t kSizeMask = (uint64_t{1} << kSizeBits) - 1;
  static constexpr uint64_t kOneTicket = uint64_t{1} << kSizeBits;
  static constexpr uint32_t kTicketMask = (uint32_t{1} << (64 - kSizeBits)) - 1;

  // A test-and-test-and-set lock released by a plain store: the sections it guards are a few
  // moves, so a busy stripe is waited for by spinning, yielding once that takes long (its
  // holder may have lost its processor).
  class StripeLock {
   public:
    void lock() {
      if (locked_.exchange(true, std::memory_order_acquire)) LockSlow();
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

   private:
    static constexpr int kSpinRounds = 10;

    [[gnu::noinline]] void LockSlow() {
      int round = 0;
      do {
        while (locked_.load(std::memory_order_relaxed)) {
          if (round < kSpinRounds) {
            const int pauses = round < 4 ? 1 << round : 16;
            for (int i = 0; i < pauses; ++i) __builtin_ia32_pause();
            ++round;
          } else {
            std::this_thread::yield();
          }
        }
      } while (locked_.exchange(true, std::memory_order_acquire));
    }

    std::atomic<bool> locked_{false};
  };

  // A growable ring of entries over raw storage with a power-of-two capacity; costs no memory
  // while it has never held an entry, so that queues with many stripes stay small.
  class Ring {
   public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
      while (count_ > 0) PopFront();
      if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    }

    bool empty() const { return count_ == 0; }
    void PushBack(T&& entry) {
      if (count_ == capacity_) Grow();
      ::new (static_cast<void*>(slots_ + ((head_ + count_) & (capacity_ - 1)))) T(std::move(entry));
      ++count_;
    }
    T PopFront() {
      T* slot = slots_ + head_;
      T entry(std::move(*slot));
      slot->~T();
      head_ = (head_ + 1) & (capacity_ - 1);
      --count_;
      return entry;
    }

   private:
    [[gnu::noinline]] void Grow() {
      const size_t grown_capacity = capacity_ == 0 ? 4 : 2 * capacity_;
      T* grown = std::allocator<T>().allocate(grown_capacity);
      for (size_t i = 0; i < count_; ++i) {
        T* slot = slots_ + ((head_ + i) & (capacity_ - 1));
        ::new (static_cast<void*>(grown + i)) T(std::move(*slot));
        slot->~T();
      }
      if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
      slots_ = grown;
      capacity_ = grown_capacity;
      head_ = 0;
    }

    T* slots_ = nullptr;
    size_t capacity_ = 0;
    size_t head_ = 0;
    size_t count_ = 0;
  };

  // One cache line each, so that threads on neighbouring stripes do not slow each other.
  struct alignas(64) Stripe {
    StripeLock lock;
    int waiters = 0;  // guarded by lock: pops waiting for the push of their ticket
    // Counts appends made while a pop waited; written under lock, slept on without it.
    std::atomic<uint32_t> appends{0};
    Ring items;  // guarded by lock
  };

  // Called with the stripe's lock held and its ring empty: sleeps until the next append there
  // and returns with the lock held again. Kept out of line, like the other slow paths, so that
  // the fast paths inline small into their callers.
  [[gnu::noinline]] static void WaitForAppend(Stripe* stripe) {
    ++stripe->waiters;
    const uint32_t seen = stripe->appends.load(std::memory_order_relaxed);
    stripe->lock.unlock();
    stripe->appends.wait(seen, std::memory_order_relaxed);
    stripe->lock.lock();
    --stripe->waiters;
  }

  static uint64_t CheckedStripeCount(int64_t nr_stripes) {
    KCHECK(nr_stripes > 0 && nr_stripes <= int64_t{kTicketMask}) << nr_stripes;
    return static_cast<uint64_t>(nr_stripes);
  }

  // ticket mod nr_stripes_ by multiplication, exact for 32-bit tickets.
  size_t StripeOf(uint32_t ticket) const {
    const uint64_t low = stripe_divisor_ * (ticket & kTicketMask);
    return static_cast<size_t>((static_cast<unsigned __int128>(low) * nr_stripes_) >> 64);
  }

  const uint64_t nr_stripes_;
  const uint64_t stripe_divisor_;
  const std::unique_ptr<Stripe[]> stripes_;
  // Sequence number of the next push.
  alignas(64) std::atomic<uint32_t> push_ticket_{0};
  // The next pop's ticket in the high 24 bits; below it the size: completed pushes minus
  // claimed pops.
  alignas(64) std::atomic<uint64_t> claims_{0};
};

}  // namespace kelvane::rdma
