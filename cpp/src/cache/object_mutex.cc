/*
 * Combines a plain mutex with two atomic words, one for the asynchronous hold and one counting
 * copy-outs. A full lock takes the mutex, then waits for the hold and last for the copy-outs. That
 * order matters: waiting for the hold gives the mutex up, so new copy-outs may begin meanwhile,
 * while waiting for copy-outs keeps it.
 */
#include "cache/object_mutex.h"
#include "base/kelvane_exception.h"

namespace kelvane {

void ObjectMutex::lock() {
  mutex_.lock();
  WaitForAsyncHold();
  WaitForCopyOuts();
}

bool ObjectMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  if (async_held()) {
    mutex_.unlock();
    return false;
  }
  WaitForCopyOuts();
  return true;
}

void ObjectMutex::WaitForAsyncHold() {
  // Checked again after each wake-up, because another holder may have begun a new hold before this
  // thread got the mutex back.
  while (async_held()) {
    mutex_.unlock();
    // Acquire: the completion's changes to the buffers come before this holder's reads.
    async_held_.wait(1, std::memory_order_acquire);
    mutex_.lock();
  }
}

void ObjectMutex::ResumeAsyncHold() {
  mutex_.lock();
  // The hold's own flag is still set here, so calling WaitForAsyncHold would make the completion
  // wait for itself.
  WaitForCopyOuts();
}

bool ObjectMutex::TryResumeAsyncHold() {
  if (!mutex_.try_lock()) return false;
  if (copy_outs_.load(std::memory_order_acquire) != 0) {
    mutex_.unlock();
    return false;
  }
  return true;
}

void ObjectMutex::EndAsyncHoldAndUnlock() {
  async_held_.store(0, std::memory_order_release);
  mutex_.unlock();
  async_held_.notify_all();
}

void ObjectMutex::WaitForCopyOuts() {
  // Acquire: the copy-outs' reads of the buffers come before whatever the holder changes.
  for (int32_t running = copy_outs_.load(std::memory_order_acquire); running != 0;
       running = copy_outs_.load(std::memory_order_acquire)) {
    copy_outs_.wait(running, std::memory_order_acquire);
  }
}

void ObjectMutex::EndCopyOut() {
  // fetch_sub returns the count before the subtraction: with two copy-outs running, the first to
  // end sees 2 and wakes nobody, the second sees 1 and notifies.
  if (copy_outs_.fetch_sub(1, std::memory_order_release) == 1) copy_outs_.notify_all();
}

ObjectLock::ObjectLock(ObjectMutex* mutex) : ObjectLock(mutex, /*try_lock=*/false) {}

ObjectLock::ObjectLock(ObjectMutex* mutex, bool try_lock)
    : mutex_(mutex), lock_(&mutex->mutex_, try_lock) {
  if (try_lock && mutex_->async_held()) {
    lock_.unlock();
    throw MutexNotAcquiredException();
  }
  mutex_->WaitForAsyncHold();
  mutex_->WaitForCopyOuts();
}

ObjectLock::ObjectLock(ObjectMutex* mutex, LeaveCopyOutsRunning)
    : mutex_(mutex), lock_(&mutex->mutex_) {
  mutex_->WaitForAsyncHold();
}

void ObjectLock::relock() {
  lock_.relock();
  mutex_->WaitForAsyncHold();
  mutex_->WaitForCopyOuts();
}

void ObjectLock::Wait(ConditionVariable* condition) {
  condition->Wait(&lock_);
  mutex_->WaitForAsyncHold();
  mutex_->WaitForCopyOuts();
}

}  // namespace kelvane
