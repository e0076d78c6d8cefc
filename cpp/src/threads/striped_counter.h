// A 64-bit counter that many threads update at high rates: each thread adds into its own
// 128-byte cell (created on first use), reading sums the cells. Owned by its user (metrics
// hold them by value). Updates and Sum are lock-free and thread-safe; construction and
// destruction need exclusive access.
//
// Two ways of updating (`Updates`): kShared cells are chosen by the CPU the thread runs on
// and updated by an atomic add, so threads meet on a cell only when they share a CPU (or,
// with fewer cells than CPUs, CPUs share a cell), and any thread may take from any cell
// (TakeUpTo). kThreadOwned counters give each of the process's first 2 x cell_count()
// threads (by thread slot, reused after a thread ends) a cell that only it writes, updated by
// a plain load and store with no locked instruction; threads beyond them use shared cells as
// above. TakeUpTo is for kShared counters only (fatal otherwise).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/cpu_set.h"

namespace kelvane {

namespace internal {
// The calling thread's index (see ThreadCellIndex) and its thread slot plus one (0: none yet,
// or given back as the thread ends).
struct StripedCounterThreadIndex {
  uint64_t value;
  bool assigned;
  bool slot_given_back;
  uint32_t slot_plus_one;
};
extern constinit thread_local StripedCounterThreadIndex striped_counter_thread_index;
}  // namespace internal

class StripedCounter {
 public:
  enum class Updates : bool { kShared, kThreadOwned };

  StripedCounter();
  explicit StripedCounter(Updates updates);
  // Sizes the cell table for `hardware_threads` instead of the machine's count.
  explicit StripedCounter(unsigned hardware_threads, Updates updates = Updates::kShared);
  ~StripedCounter();
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;

  // Both wrap around on overflow. Throw std::bad_alloc when a new cell cannot be allocated.
  void IncrementBy(int64_t amount) { Add(amount); }
  void DecrementBy(int64_t amount) {
    Add(static_cast<int64_t>(0ULL - static_cast<uint64_t>(amount)));
  }

  // Every cell, read without stopping writers: not a snapshot under concurrent use.
  int64_t Sum() const;

  // For a counter used as a pool that only IncrementBy fills: takes up to `amount` (> 0) out
  // of the pool, the cell of the calling thread's CPU first, then the cell a take last found
  // units in, then the other cells, never leaving one of them below zero. Returns what it
  // took; less than `amount` only when the pool ran dry while it looked (a deposit racing
  // with the look may be missed).
  int64_t TakeUpTo(int64_t amount) {
    if (owned_cells_ == 0) {
      Cell* cell = cells_[SharedCellIndex()].load(std::memory_order_acquire);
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

  // The shared cell the calling thread's updates go to now: its CPU's. Exposed for tests.
  size_t SharedCellIndex() const {
    // Without a CPU number, the thread's index spreads threads over the cells.
    const int cpu = CurrentCpu();
    return (cpu >= 0 ? static_cast<size_t>(cpu) : FallbackCellIndex()) & (cell_count_ - 1);
  }

  // What shared cell `index` (< cell_count()) holds; 0 before it has a cell. Exposed for tests.
  int64_t SharedCellValue(size_t index) const {
    const Cell* cell = cells_[index].load(std::memory_order_acquire);
    return cell == nullptr ? 0 : cell->value.load(std::memory_order_relaxed);
  }

  // The smallest power of two >= `hardware_threads`; 1 for 0 or 1.
  static size_t CellCountFor(unsigned hardware_threads);

 private:
  struct alignas(128) Cell {
    std::atomic<int64_t> value;
  };
  static_assert(sizeof(Cell) == 128);

  // The common case inline: the thread's own cell exists, one plain load and store. Shared
  // cells and everything else out of line.
  void Add(int64_t amount) {
    // Slot 0 (none) wraps to the largest value, which no counter owns.
    const size_t owned =
        static_cast<size_t>(internal::striped_counter_thread_index.slot_plus_one) - 1;
    if (owned < owned_cells_) {
      Cell* cell = cells_[cell_count_ + owned].load(std::memory_order_acquire);
      if (cell != nullptr) {
        // Only this thread writes the cell; readers see either value.
        const auto value = static_cast<uint64_t>(cell->value.load(std::memory_order_relaxed));
        cell->value.store(static_cast<int64_t>(value + static_cast<uint64_t>(amount)),
                          std::memory_order_relaxed);
        return;
      }
    }
    AddShared(amount);
  }
  // The CPU's shared cell when it exists (and, for kThreadOwned, the thread has looked for a
  // slot), else AddSlow.
  void AddShared(int64_t amount);
  // Takes the thread's slot and installs cells.
  void AddSlow(int64_t amount);
  int64_t TakeUpToSlow(int64_t amount);
  static size_t FallbackCellIndex();

  // Installs a cell holding `amount` in `slot` when it is empty; false when another thread
  // installs one meanwhile or already did.
  bool InstallCell(std::atomic<Cell*>& slot, int64_t amount);

  std::atomic<bool> cells_busy_{false};  // held while a thread installs a cell
  // The shared cell a take outside the caller's own cell last found units in; written only
  // when it changes, so that it stays in every reader's cache.
  std::atomic<uint32_t> take_hint_{0};
  const size_t cell_count_;
  // 0 for kShared; else 2 x cell_count_, the owned cells following the shared ones.
  const size_t owned_cells_;
  // A null slot has no cell yet; slots are written only while cells_busy_ is held.
  const std::unique_ptr<std::atomic<Cell*>[]> cells_;
};

// The calling thread's index, for spreading threads over slots (sharded locks; striped
// counters when the CPU is unknown): taken from a process-wide sequence (first value 1) on
// the thread's first use. With `rehash`, the index moves on by one xorshift step and keeps
// the new value from then on.
uint64_t ThreadCellIndex(bool rehash);

// The calling thread's slot among those of kThreadOwned counters: the lowest one no running
// thread holds, taken on first use and given back when the thread ends (a counter updated
// later in the thread's exit uses a shared cell). Exposed for tests.
uint32_t ThreadCounterSlot();

// A striped counter whose threads update cells of their own (Updates::kThreadOwned), for the
// metrics that every operation of many threads raises.
class ThreadOwnedStripedCounter : public StripedCounter {
 public:
  ThreadOwnedStripedCounter() : StripedCounter(Updates::kThreadOwned) {}
};

}  // namespace kelvane
