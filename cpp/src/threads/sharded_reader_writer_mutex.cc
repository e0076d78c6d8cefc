#include "threads/sharded_reader_writer_mutex.h"

#include <algorithm>
#include <thread>

#include "base/cpu_set.h"
#include "threads/striped_counter.h"

namespace kelvane {

namespace {

size_t SlotCount() {
  const size_t wanted = std::clamp<size_t>(4 * size_t{HardwareConcurrency()}, 8, 256);
  size_t count = 1;
  while (count < wanted) count <<= 1;
  return count;
}

}  // namespace

ShardedReaderWriterMutex::ShardedReaderWriterMutex()
    : slot_count_(SlotCount()), slots_(new Slot[slot_count_]) {}

ShardedReaderWriterMutex::~ShardedReaderWriterMutex() = default;

void ShardedReaderWriterMutex::lock() {
  for (size_t i = 0; i < slot_count_; ++i) slots_[i].lock.lock();
}

bool ShardedReaderWriterMutex::try_lock() {
  for (size_t i = 0; i < slot_count_; ++i) {
    if (!slots_[i].lock.try_lock()) {
      while (i > 0) slots_[--i].lock.unlock();
      return false;
    }
  }
  return true;
}

void ShardedReaderWriterMutex::unlock() {
  for (size_t i = slot_count_; i > 0; --i) slots_[i - 1].lock.unlock();
}

size_t ShardedReaderWriterMutex::lock_shared() {
  // The striped counters' per-thread index: spread over the threads, stable per thread
  // (it may move on later, hence the slot is handed back rather than recomputed).
  const size_t slot = static_cast<size_t>(ThreadCellIndex(/*rehash=*/false)) & (slot_count_ - 1);
  slots_[slot].lock.lock_shared();
  return slot;
}

void ShardedReaderWriterMutex::unlock_shared(size_t slot) { slots_[slot].lock.unlock_shared(); }

}  // namespace kelvane
