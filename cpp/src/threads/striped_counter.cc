#include "threads/striped_counter.h"

#include <stdlib.h>

#include <algorithm>
#include <new>
#include <thread>

#include "base/cpu_set.h"

namespace kelvane {

namespace internal {
constinit thread_local StripedCounterThreadIndex striped_counter_thread_index{0, false};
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

}  // namespace

uint64_t ThreadCellIndex(bool rehash) { return CurrentThreadIndex(rehash); }

size_t StripedCounter::CellCountFor(unsigned hardware_threads) {
  size_t count = 1;
  while (count < hardware_threads) count <<= 1;
  return count;
}

StripedCounter::StripedCounter() : StripedCounter(HardwareConcurrency()) {}

StripedCounter::StripedCounter(unsigned hardware_threads)
    : cell_count_(CellCountFor(hardware_threads)), cells_(new std::atomic<Cell*>[cell_count_]) {
  for (size_t i = 0; i < cell_count_; ++i) cells_[i].store(nullptr, std::memory_order_relaxed);
}

StripedCounter::~StripedCounter() {
  for (size_t i = 0; i < cell_count_; ++i) {
    Cell* cell = cells_[i].load(std::memory_order_relaxed);
    if (cell != nullptr) {
      cell->~Cell();
      free(cell);
    }
  }
}

void StripedCounter::AddSlow(int64_t amount, bool cell_contended) {
  bool rehashed = cell_contended;
  // A contended cell moves the thread to another one for good before the next try.
  uint64_t index = CurrentThreadIndex(cell_contended);
  for (;;) {
    std::atomic<Cell*>& slot = cells_[index & (cell_count_ - 1)];
    Cell* cell = slot.load(std::memory_order_acquire);
    if (cell != nullptr) {
      int64_t value = cell->value.load(std::memory_order_relaxed);
      if (cell->value.compare_exchange_strong(value, WrappingAdd(value, amount),
                                              std::memory_order_relaxed)) {
        return;
      }
      if (!rehashed) {
        // Contended: move this thread to another cell for good.
        index = CurrentThreadIndex(true);
        rehashed = true;
        continue;
      }
      int64_t base = base_.load(std::memory_order_relaxed);
      if (base_.compare_exchange_strong(base, WrappingAdd(base, amount),
                                        std::memory_order_relaxed)) {
        return;
      }
      continue;
    }

    // Another thread is installing a cell: spin until it is done.
    if (cells_busy_.load(std::memory_order_acquire)) {
      rehashed = false;
      continue;
    }
    void* memory = nullptr;
    if (posix_memalign(&memory, alignof(Cell), sizeof(Cell)) != 0) throw std::bad_alloc();
    Cell* fresh = new (memory) Cell{amount};
    bool expected = false;
    if (cells_busy_.load(std::memory_order_relaxed) ||
        !cells_busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      fresh->~Cell();
      free(fresh);
      rehashed = false;
      continue;
    }
    bool installed = false;
    if (slot.load(std::memory_order_relaxed) == nullptr) {
      slot.store(fresh, std::memory_order_release);
      installed = true;
    }
    cells_busy_.store(false, std::memory_order_release);
    if (installed) return;
    fresh->~Cell();
    free(fresh);
  }
}

int64_t StripedCounter::TakeUpToSlow(int64_t amount) {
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
  const internal::StripedCounterThreadIndex& index = internal::striped_counter_thread_index;
  const uint64_t own = index.assigned ? index.value : 0;
  for (size_t i = 0; i < cell_count_ && taken < amount; ++i) {
    Cell* cell = cells_[(own + i) & (cell_count_ - 1)].load(std::memory_order_acquire);
    if (cell != nullptr) take_from(cell->value);
  }
  if (taken < amount) take_from(base_);
  return taken;
}

int64_t StripedCounter::Sum() const {
  int64_t sum = base_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < cell_count_; ++i) {
    const Cell* cell = cells_[i].load(std::memory_order_acquire);
    if (cell != nullptr) sum = WrappingAdd(sum, cell->value.load(std::memory_order_relaxed));
  }
  return sum;
}

}  // namespace kelvane
