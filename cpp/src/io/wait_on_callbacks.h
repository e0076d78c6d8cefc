// `WaitOnCallbacks<T>`: joins the answers of the pieces of one asynchronous operation. Every
// piece holds a shared reference and adds its value; when the last reference goes, the
// done-function runs once, on that thread, with all values collected. Always held through a
// shared pointer. Thread-safe.
// `CallOnDestruct`: the same join without values, for requests that report nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "threads/mutex.h"

namespace kelvane {

template <typename T>
class WaitOnCallbacks {
 public:
  using DoneFunction = std::function<void(std::vector<T>)>;

  static std::shared_ptr<WaitOnCallbacks> Create(DoneFunction done) {
    return std::shared_ptr<WaitOnCallbacks>(new WaitOnCallbacks(std::move(done)));
  }
  ~WaitOnCallbacks() {
    std::vector<T> values;
    {
      MutexLock lock(&mutex_);
      values = values_;
    }
    done_(std::move(values));
  }
  WaitOnCallbacks(const WaitOnCallbacks&) = delete;
  WaitOnCallbacks& operator=(const WaitOnCallbacks&) = delete;

  void Add(T value) {
    MutexLock lock(&mutex_);
    values_.push_back(std::move(value));
  }

 private:
  explicit WaitOnCallbacks(DoneFunction done) : done_(std::move(done)) { values_.reserve(1); }

  DoneFunction done_;
  Mutex mutex_;
  std::vector<T> values_;  // guarded by mutex_
};

// Runs its function once, when destroyed: shared by the pending requests of one operation, it
// runs on the thread that lets go of the last reference. An empty function does nothing.
class CallOnDestruct {
 public:
  explicit CallOnDestruct(std::function<void()> function) : function_(std::move(function)) {}
  ~CallOnDestruct() {
    if (function_) function_();
  }
  CallOnDestruct(const CallOnDestruct&) = delete;
  CallOnDestruct& operator=(const CallOnDestruct&) = delete;

 private:
  std::function<void()> function_;
};

// The answer of several pieces: the sum when every value is >= 0, else the first negative
// value (an error is never summed into a byte count).
int64_t CombineIoResults(const std::vector<int64_t>& values);

// The value a joined operation records for a failure thrown while its parts were issued: the
// negative errno the exception carries, else -EIO.
int64_t ErrorValueOf(std::exception_ptr failure);

}  // namespace kelvane
