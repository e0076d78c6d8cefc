// A 64-bit counter that many threads update at high rates: each thread adds into its own
// 128-byte cell (created on first use), reading sums the cells. Owned by its user (metrics
// hold them by value). Updates and Sum are lock-free and thread-safe; construction and
// destruction need exclusive access.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace kelvane {

namespace internal {
// The calling thread's cell index, shared by all striped counters (see ThreadCellIndex).
struct StripedCounterThreadIndex {
  uint64_t value;
  bool assigned;
};
extern constinit thread_local StripedCounterThreadIndex striped_counter_thread_index;
}  // namespace internal

class StripedCounter {
 public:
  StripedCounter();
  // Sizes the cell table for `hardware_threads` instead of the machine's count.
  explicit StripedCounter(unsigned hardware_threads);
  ~StripedCounter();
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  // Both wrap around on overflow. Throw std::bad_alloc when a new cell cannot be allocated.
  void IncrementBy(int64_t amount) { Add(amount); }
  void DecrementBy(int64_t amount) {
    Add(static_cast<int64_t>(0ULL - static_cast<uint64_t>(amount)));
  }

  // Base plus every cell, read without stopping writers: not a snapshot under concurrent use.
  int64_t Sum() const;

  // For a counter used as a pool that only IncrementBy fills: takes up to `amount` (> 0) out
  // of the pool, the calling thread's cell first, then the other cells and the base, never
  // leaving one of them below zero. Returns what it took; less than `amount` only when the
  // pool ran dry while it looked (a deposit racing with the look may be missed).
  int64_t TakeUpTo(int64_t amount) {
    const internal::StripedCounterThreadIndex& index = internal::striped_counter_thread_index;
    if (index.assigned) {
      Cell* cell = cells_[index.value & (cell_count_ - 1)].load(std::memory_order_acquire);
      if (cell != nullptr) {
        int64_t value = cell->value.load(std::memory_order_relaxed);
        if (value >= amount &&
            cell->value.compare_exchange_strong(value, value - amount, std::memory_order_relaxed)) {
          return amount;
        }
      }
    }
    return TakeUpToSlow(amount);
  }

  size_t cell_count() const { return cell_count_; }

  // The smallest power of two >= `hardware_threads`; 1 for 0 or 1.
  static size_t CellCountFor(unsigned hardware_threads);

 private:
  struct alignas(128) Cell {
    std::atomic<int64_t> value;
  };
  static_assert(sizeof(Cell) == 128);

  // The common case inline: the thread's cell exists and one compare-and-swap succeeds.
  void Add(int64_t amount) {
    const internal::StripedCounterThreadIndex& index = internal::striped_counter_thread_index;
    if (index.assigned) {
      Cell* cell = cells_[index.value & (cell_count_ - 1)].load(std::memory_order_acquire);
      if (cell != nullptr) {
        int64_t value = cell->value.load(std::memory_order_relaxed);
        int64_t sum =
            static_cast<int64_t>(static_cast<uint64_t>(value) + static_cast<uint64_t>(amount));
        if (cell->value.compare_exchange_strong(value, sum, std::memory_order_relaxed)) return;
        AddSlow(amount, true);
        return;
      }
    }
    AddSlow(amount, false);
  }
  // Everything else; `cell_contended` when the thread's cell just failed a compare-and-swap.
  void AddSlow(int64_t amount, bool cell_contended);
  int64_t TakeUpToSlow(int64_t amount);

  std::atomic<int64_t> base_{0};
  std::atomic<bool> cells_busy_{false};  // held while a thread installs a cell
  const size_t cell_count_;
  // A null slot has no cell yet; slots are written only while cells_busy_ is held.
  const std::unique_ptr<std::atomic<Cell*>[]> cells_;
};

// The calling thread's cell index, shared by all striped counters: taken from a process-wide
// sequence (first value 1) on the thread's first use. With `rehash`, the index moves on by
// one xorshift step and keeps the new value from then on.
uint64_t ThreadCellIndex(bool rehash);

}  // namespace kelvane
