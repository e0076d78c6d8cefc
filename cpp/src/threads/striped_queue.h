// A multi-producer, multi-consumer FIFO spread over N stripes, each with its own lock, so that
// pushes and pops of different threads rarely meet. The n-th pop serves the stripe of the n-th
// push; a pop never blocks on an empty queue. Owned by its user (the buffer pool's registry of
// buffers, the connection handle's send queue, the ping client's datagrams). All methods are
// thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {

template <typename T>
class StripedQueue {
 public:
  explicit StripedQueue(size_t number_of_stripes)
      : number_of_stripes_(number_of_stripes), stripes_(new Stripe[number_of_stripes]) {
    KCHECK(number_of_stripes_ > 0);
  }
  StripedQueue(const StripedQueue&) = delete;
  StripedQueue& operator=(const StripedQueue&) = delete;

  // Appends `item` to the stripe of this push and wakes a pop waiting there. Sets
  // *was_empty (when given) to whether no item was available before this one, so that the
  // pusher knows to start a consumer that may have gone idle.
  void Push(T item, bool* was_empty = nullptr) {
    Stripe& stripe = stripes_[push_counter_.fetch_add(1) % number_of_stripes_];
    {
      MutexLock lock(&stripe.mutex);
      stripe.items.PushBack(std::move(item));
      if (stripe.waiters > 0) stripe.not_empty.NotifyOne();
    }
    // Below zero only while a Pop that found nothing undoes its reservation: empty too.
    const int64_t before = available_.fetch_add(1);
    if (was_empty != nullptr) *was_empty = before <= 0;
  }

  // Takes the oldest item of the next stripe in pop order into `out`. Returns false at once
  // when no item is available; with a reserved item it waits at most for the push that is
  // already inserting it.
  bool Pop(T* out) {
    // Reserve an item; a count that was not positive means empty: undo and give up, since
    // trying again would spin for as long as the queue stays empty.
    if (available_.fetch_sub(1) <= 0) {
      available_.fetch_add(1);
      return false;
    }
    Stripe& stripe = stripes_[pop_counter_.fetch_add(1) % number_of_stripes_];
    MutexLock lock(&stripe.mutex);
    while (stripe.items.empty()) {
      ++stripe.waiters;
      stripe.not_empty.Wait(&lock);
      --stripe.waiters;
    }
    *out = stripe.items.PopFront();
    return true;
  }

  // Items available; 0 while a failed Pop holds the count below zero for a moment.
  size_t size() const {
    int64_t available = available_.load();
    return available > 0 ? static_cast<size_t>(available) : 0;
  }
  bool empty() const { return size() == 0; }
  size_t number_of_stripes() const { return number_of_stripes_; }

 private:
  // A growable ring of items; costs no memory while it has never held one, so that queues
  // with many stripes stay small.
  class Ring {
   public:
    bool empty() const { return count_ == 0; }
    void PushBack(T item) {
      if (count_ == slots_.size()) Grow();
      slots_[(head_ + count_) % slots_.size()] = std::move(item);
      ++count_;
    }
    T PopFront() {
      T item = std::move(slots_[head_]);
      head_ = (head_ + 1) % slots_.size();
      --count_;
      return item;
    }

   private:
    void Grow() {
      std::vector<T> grown(slots_.empty() ? 2 : slots_.size() * 2);
      for (size_t i = 0; i < count_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
      slots_ = std::move(grown);
      head_ = 0;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
  };

  struct Stripe {
    Mutex mutex;
    ConditionVariable not_empty;
    Ring items;       // guarded by mutex
    int waiters = 0;  // guarded by mutex
  };

  const size_t number_of_stripes_;
  const std::unique_ptr<Stripe[]> stripes_;
  std::atomic<uint64_t> push_counter_{0};
  std::atomic<uint64_t> pop_counter_{0};
  std::atomic<int64_t> available_{0};
};

}  // namespace kelvane
