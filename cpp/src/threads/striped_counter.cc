#include "threads/striped_counter.h"

#include <stdlib.h>

#include <algorithm>
#include <new>
#include <thread>
#include <vector>

#include "base/cpu_set.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {

namespace internal {
constinit thread_local StripedCounterThreadIndex striped_counter_thread_index{0, false, false, 0};
}  // namespace internal

namespace {

// Two's-complement wrap-around without signed overflow.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

std::atomic<uint64_t> index_sequence{1};

inline uint64_t CurrentThreadIndex(bool rehash) {
  internal::StripedCounterThreadIndex& index = internal::striped_counter_thread_index;
  if (!index.assigned) {
    index.value = index_sequence.fetch_add(1);
    index.assigned = true;
  }
  if (rehash) {
    uint64_t x = index.value;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x >> 5;
    index.value = x;
  }
  return index.value;
}

// The thread slots held by running threads. Never destroyed: threads give theirs back at
// exit, also after static destruction began.
struct SlotTable {
  Mutex mutex;
  std::vector<bool> held;  // guarded by mutex
};

SlotTable& Slots() {
  static SlotTable* const table = new SlotTable();
  return *table;
}

// Gives the thread's slot back when the thread ends; updates after that use shared cells.
// Handing the slot over under the table's mutex orders the old owner's last store before the
// new owner's first load.
class SlotHolder {
 public:
  SlotHolder() = default;
  ~SlotHolder() {
    internal::StripedCounterThreadIndex& index = internal::striped_counter_thread_index;
    const uint32_t slot = index.slot_plus_one - 1;
    index.slot_plus_one = 0;
    index.slot_given_back = true;
    SlotTable& table = Slots();
    MutexLock lock(&table.mutex);
    table.held[slot] = false;
  }
  SlotHolder(const SlotHolder&) = delete;
  SlotHolder& operator=(const SlotHolder&) = delete;
};

uint32_t TakeThreadSlot() {
  internal::StripedCounterThreadIndex& index = internal::striped_counter_thread_index;
  if (index.slot_plus_one != 0 || index.slot_given_back) return index.slot_plus_one;
  uint32_t slot = 0;
  {
    SlotTable& table = Slots();
    MutexLock lock(&table.mutex);
    while (slot < table.held.size() && table.held[slot]) ++slot;
    if (slot == table.held.size()) table.held.push_back(false);
    table.held[slot] = true;
  }
  index.slot_plus_one = slot + 1;
  thread_local SlotHolder holder;
  return index.slot_plus_one;
}

}  // namespace

uint64_t ThreadCellIndex(bool rehash) { return CurrentThreadIndex(rehash); }

uint32_t ThreadCounterSlot() {
  const uint32_t slot_plus_one = TakeThreadSlot();
  return slot_plus_one - 1;
}

size_t StripedCounter::CellCountFor(unsigned hardware_threads) {
  size_t count = 1;
  while (count < hardware_threads) count <<= 1;
  return count;
}

StripedCounter::StripedCounter() : StripedCounter(HardwareConcurrency()) {}

StripedCounter::StripedCounter(Updates updates) : StripedCounter(HardwareConcurrency(), updates) {}

StripedCounter::StripedCounter(unsigned hardware_threads, Updates updates)
    : cell_count_(CellCountFor(hardware_threads)),
      owned_cells_(updates == Updates::kThreadOwned ? 2 * cell_count_ : 0),
      cells_(new std::atomic<Cell*>[cell_count_ + owned_cells_]) {
  for (size_t i = 0; i < cell_count_ + owned_cells_; ++i) {
    cells_[i].store(nullptr, std::memory_order_relaxed);
  }
}

StripedCounter::~StripedCounter() {
  for (size_t i = 0; i < cell_count_ + owned_cells_; ++i) {
    Cell* cell = cells_[i].load(std::memory_order_relaxed);
    if (cell != nullptr) {
      cell->~Cell();
      free(cell);
    }
  }
}

bool StripedCounter::InstallCell(std::atomic<Cell*>& slot, int64_t amount) {
  if (cells_busy_.load(std::memory_order_acquire)) return false;
  void* memory = nullptr;
  if (posix_memalign(&memory, alignof(Cell), sizeof(Cell)) != 0) throw std::bad_alloc();
  Cell* fresh = new (memory) Cell{amount};
  bool expected = false;
  if (cells_busy_.load(std::memory_order_relaxed) ||
      !cells_busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
    fresh->~Cell();
    free(fresh);
    return false;
  }
  bool installed = false;
  if (slot.load(std::memory_order_relaxed) == nullptr) {
    slot.store(fresh, std::memory_order_release);
    installed = true;
  }
  cells_busy_.store(false, std::memory_order_release);
  if (installed) return true;
  fresh->~Cell();
  free(fresh);
  return false;
}

void StripedCounter::AddShared(int64_t amount) {
  const internal::StripedCounterThreadIndex& index = internal::striped_counter_thread_index;
  // A thread that has not looked for a slot yet takes one in AddSlow before it shares a cell.
  if (owned_cells_ == 0 || index.slot_plus_one != 0 || index.slot_given_back) {
    Cell* cell = cells_[SharedCellIndex()].load(std::memory_order_acquire);
    if (cell != nullptr) {
      // Threads on one CPU may interleave here (preemption, migration): an atomic add.
      cell->value.fetch_add(amount, std::memory_order_relaxed);
      return;
    }
  }
  AddSlow(amount);
}

void StripedCounter::AddSlow(int64_t amount) {
  if (owned_cells_ != 0) {
    const size_t owned = static_cast<size_t>(TakeThreadSlot()) - 1;
    if (owned < owned_cells_) {
      std::atomic<Cell*>& slot = cells_[cell_count_ + owned];
      // Only this thread installs or writes its own cell; a loss means another thread holds
      // the installation lock for its cell, so try again.
      for (;;) {
        Cell* cell = slot.load(std::memory_order_acquire);
        if (cell != nullptr) {
          const auto value = static_cast<uint64_t>(cell->value.load(std::memory_order_relaxed));
          cell->value.store(static_cast<int64_t>(value + static_cast<uint64_t>(amount)),
                            std::memory_order_relaxed);
          return;
        }
        if (InstallCell(slot, amount)) return;
      }
    }
  }
  for (;;) {
    std::atomic<Cell*>& slot = cells_[SharedCellIndex()];
    Cell* cell = slot.load(std::memory_order_acquire);
    if (cell != nullptr) {
      cell->value.fetch_add(amount, std::memory_order_relaxed);
      return;
    }
    // Lost to another installing thread: try again (its cell may be this one).
    if (InstallCell(slot, amount)) return;
  }
}

size_t StripedCounter::FallbackCellIndex() { return CurrentThreadIndex(false); }

int64_t StripedCounter::TakeUpToSlow(int64_t amount) {
  // An owner's plain store would undo a take from its cell.
  KCHECK(owned_cells_ == 0) << "TakeUpTo on a counter with thread-owned cells";
  int64_t taken = 0;
  // Takes what `value` holds, up to what is still wanted.
  const auto take_from = [&](std::atomic<int64_t>& value) {
    int64_t held = value.load(std::memory_order_relaxed);
    while (held > 0) {
      const int64_t part = std::min(held, amount - taken);
      if (value.compare_exchange_weak(held, held - part, std::memory_order_relaxed)) {
        taken += part;
        return;
      }
    }
  };
  const size_t mask = cell_count_ - 1;
  const size_t own = SharedCellIndex();
  const size_t hint = take_hint_.load(std::memory_order_relaxed) & mask;
  const auto take_from_cell = [&](size_t index) {
    Cell* cell = cells_[index].load(std::memory_order_acquire);
    if (cell == nullptr) return;
    const int64_t before = taken;
    take_from(cell->value);
    // Units put in on one CPU and taken out on another keep landing in the same cell.
    if (taken != before && index != hint) {
      take_hint_.store(static_cast<uint32_t>(index), std::memory_order_relaxed);
    }
  };
  take_from_cell(own);
  if (taken < amount && hint != own) take_from_cell(hint);
  for (size_t i = 1; i < cell_count_ && taken < amount; ++i) {
    const size_t index = (own + i) & mask;
    if (index != hint) take_from_cell(index);
  }
  return taken;
}

int64_t StripedCounter::Sum() const {
  int64_t sum = 0;
  for (size_t i = 0; i < cell_count_ + owned_cells_; ++i) {
    const Cell* cell = cells_[i].load(std::memory_order_acquire);
    if (cell != nullptr) sum = WrappingAdd(sum, cell->value.load(std::memory_order_relaxed));
  }
  return sum;
}

}  // namespace kelvane
