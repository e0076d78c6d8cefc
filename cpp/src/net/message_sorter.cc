#include "net/message_sorter.h"

#include <exception>
#include <utility>

#include "util/logging.h"

namespace kelvane::rpc {

MessageSorter::~MessageSorter() {
  MutexLock lock(&mutex_);
  KCHECK(state_ == State::IDLE);
}

void MessageSorter::Reset() {
  MutexLock lock(&mutex_);
  KCHECK(state_ == State::IDLE);
  completed_ = 0;
  pending_.clear();
}

void MessageSorter::TakeReadyUnmutexed(std::vector<std::function<void()>>* batch) {
  while (!pending_.empty() && pending_.begin()->first == completed_ + 1) {
    batch->push_back(std::move(pending_.begin()->second));
    pending_.erase(pending_.begin());
    ++completed_;
  }
}

void MessageSorter::RunCallback(int64_t number, const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    KLOG_ERROR << "Callback of message " << number << " threw: " << e.what();
  } catch (...) {
    KLOG_ERROR << "Callback of message " << number << " threw an unknown exception";
  }
}

void MessageSorter::Add(int64_t number, std::function<void()> callback) {
  MutexLock lock(&mutex_);
  if (number <= completed_) {
    KLOG_ERROR << "Received duplicate response. Got " << number
               << " was already complete up to " << completed_;
    return;
  }
  if (number != completed_ + 1 || state_ != State::IDLE) {
    auto [it, inserted] = pending_.try_emplace(number, std::move(callback));
    if (!inserted) {
      // A second copy of a waiting number: dropped here, because once the first copy is
      // delivered the second would block every later number.
      KLOG_ERROR << "Received duplicate response. Got " << number
                 << " was already complete up to " << completed_;
    }
    return;
  }

  completed_ = number;
  // Messages that were waiting for this one; the vector allocates only when there are some.
  std::vector<std::function<void()>> batch;
  TakeReadyUnmutexed(&batch);
  state_ = State::DELIVERING;
  lock.unlock();
  RunCallback(number, callback);
  int64_t first = number + 1;  // number of batch[0]
  for (;;) {
    for (size_t i = 0; i < batch.size(); ++i) {
      RunCallback(first + static_cast<int64_t>(i), batch[i]);
    }
    batch.clear();
    MutexLock again(&mutex_);
    first = completed_ + 1;
    TakeReadyUnmutexed(&batch);
    if (batch.empty()) {
      state_ = State::IDLE;
      return;
    }
  }
}

}  // namespace kelvane::rpc
