// Keeps up to `capacity` finished records of type T for the next user, so that a record made
// on one thread and ended on another costs no allocation and no cross-thread free. Take
// hands out a kept record (most recently given first) or a new T; Give keeps a record, or
// destroys it when `capacity` are kept. The giver resets the record's state before Give, or
// the taker after Take: the recycler does not. Thread-safe; no callback runs under its lock.
// Users that threads reach at exit make it live as long as the process.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "threads/mutex.h"

namespace kelvane {

template <typename T>
class RecordRecycler {
 public:
  explicit RecordRecycler(size_t capacity) : capacity_(capacity) { kept_.reserve(capacity); }
  RecordRecycler(const RecordRecycler&) = delete;
  RecordRecycler& operator=(const RecordRecycler&) = delete;

  std::unique_ptr<T> Take() {
    {
      MutexLock lock(&mutex_);
      if (!kept_.empty()) {
        std::unique_ptr<T> record = std::move(kept_.back());
        kept_.pop_back();
        return record;
      }
    }
    return std::make_unique<T>();
  }

  void Give(std::unique_ptr<T> record) {
    if (record == nullptr) return;
    {
      MutexLock lock(&mutex_);
      if (kept_.size() < capacity_) {
        kept_.push_back(std::move(record));
        return;
      }
    }
    // Destroyed outside the lock: T's destructor may take locks of its own.
    record.reset();
  }

  size_t kept() {
    MutexLock lock(&mutex_);
    return kept_.size();
  }

 private:
  const size_t capacity_;
  Mutex mutex_;
  std::vector<std::unique_ptr<T>> kept_;  // guarded by mutex_
};

}  // namespace kelvane
