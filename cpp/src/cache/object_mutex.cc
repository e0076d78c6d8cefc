#include "cache/object_mutex.h"

namespace kelvane {

void ObjectMutex::lock() {
  mutex_.lock();
  WaitForCopyOuts();
}

bool ObjectMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  WaitForCopyOuts();
  return true;
}

void ObjectMutex::WaitForCopyOuts() {
  // Acquire: the copy-outs' reads of the buffers come before whatever the holder changes.
  for (int32_t running = copy_outs_.load(std::memory_order_acquire); running != 0;
       running = copy_outs_.load(std::memory_order_acquire)) {
    copy_outs_.wait(running, std::memory_order_acquire);
  }
}

void ObjectMutex::EndCopyOut() {
  if (copy_outs_.fetch_sub(1, std::memory_order_release) == 1) copy_outs_.notify_all();
}

ObjectLock::ObjectLock(ObjectMutex* mutex) : ObjectLock(mutex, /*try_lock=*/false) {}

ObjectLock::ObjectLock(ObjectMutex* mutex, bool try_lock)
    : mutex_(mutex), lock_(&mutex->mutex_, try_lock) {
  mutex_->WaitForCopyOuts();
}

ObjectLock::ObjectLock(ObjectMutex* mutex, LeaveCopyOutsRunning)
    : mutex_(mutex), lock_(&mutex->mutex_) {}

void ObjectLock::relock() {
  lock_.relock();
  mutex_->WaitForCopyOuts();
}

void ObjectLock::Wait(ConditionVariable* condition) {
  condition->Wait(&lock_);
  mutex_->WaitForCopyOuts();
}

}  // namespace kelvane
