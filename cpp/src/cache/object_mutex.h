// `ObjectMutex`: a cached object's mutex together with the copy-outs that read the object's
// buffers after a cache hit has given the mutex up, and `ObjectLock`, its scoped lock.
//
// A hit does its bookkeeping under the mutex, begins a copy-out before it unlocks and copies
// the bytes out without the mutex, so that readers of one object copy at the same time. Every
// other hold of the mutex (taking it, taking it again after a wait or an unlock) first waits
// until no copy-out runs, and no copy-out can begin while it is held: whoever holds an
// ObjectLock may change or free the buffers. Only ObjectLock::LeaveCopyOutsRunning (the hit
// path, which changes no buffer) skips that wait.
//
// An asynchronous read holds the mutex across its storage request without a thread: its
// sender begins the hold under the mutex and unlocks, and its completion, on another thread,
// resumes the hold, changes the buffers and ends it. Every other way of taking the mutex
// (a try-lock fails) waits on the hold outside the mutex, so only the readers of this object
// sleep until its answer is in.
//
// Threads: any thread. A copy-out takes no lock and waits for nothing, so waiting for one
// under the mutex (and under the locks ordered before it) cannot deadlock; a thread that runs
// a copy-out must not take the object's mutex until it has ended it. A completion resumes a
// hold holding no lock of ours, and nobody waits on a hold while holding the mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "threads/mutex.h"

namespace kelvane {

class ObjectMutex {
 public:
  ObjectMutex() = default;
  ObjectMutex(const ObjectMutex&) = delete;
  ObjectMutex& operator=(const ObjectMutex&) = delete;

  // Takes the mutex, then waits for an asynchronous hold to end and for the running
  // copy-outs.
  void lock();
  // False, at once, when the mutex or an asynchronous hold is held elsewhere; else as lock.
  bool try_lock();
  void unlock() { mutex_.unlock(); }

  // Waits until no copy-out runs; expects the mutex held.
  void WaitForCopyOuts();
  // A copy-out begins; expects the mutex held (so that no holder is changing the buffers).
  void BeginCopyOut() { copy_outs_.fetch_add(1, std::memory_order_relaxed); }
  // The copy-out has read its last byte; wakes a holder waiting for it.
  void EndCopyOut();

  // Keeps the mutex held after its holder unlocks it, until EndAsyncHoldAndUnlock. Expects
  // the mutex held and no asynchronous hold.
  void BeginAsyncHold() { async_held_.store(1, std::memory_order_relaxed); }
  // Takes back a hold begun under the lock still held, whose request was never sent.
  void ClearAsyncHold() { async_held_.store(0, std::memory_order_relaxed); }
  // Takes the mutex for the asynchronous hold begun before (on any thread).
  void ResumeAsyncHold();
  // As ResumeAsyncHold, but false at once, with nothing taken, when the mutex is held (by this
  // thread too) or a copy-out runs.
  bool TryResumeAsyncHold();
  // Ends the hold taken with ResumeAsyncHold, unlocks and then wakes the hold's waiters (so
  // that they do not wake into a held mutex). The caller keeps the object alive until this
  // returns.
  void EndAsyncHoldAndUnlock();
  bool async_held() const { return async_held_.load(std::memory_order_relaxed) != 0; }

 private:
  friend class ObjectLock;
  // With the mutex held: gives it up while an asynchronous hold lasts and takes it again.
  void WaitForAsyncHold();

  Mutex mutex_;
  std::atomic<int32_t> copy_outs_{0};
  // 1 while held. Set and cleared under mutex_; read under it too, waited on without it. A
  // 32-bit word is waited on at its own address, so its waiters share no wake-ups with
  // other objects'.
  std::atomic<int32_t> async_held_{0};
};

class ObjectLock {
 public:
  // Holds the mutex with no copy-out running.
  explicit ObjectLock(ObjectMutex* mutex);
  // With `try_lock`, throws MutexNotAcquiredException when the mutex is held elsewhere.
  ObjectLock(ObjectMutex* mutex, bool try_lock);
  // Holds the mutex only: copy-outs may still be running. The holder changes no buffer
  // before WaitForCopyOuts.
  struct LeaveCopyOutsRunning {};
  ObjectLock(ObjectMutex* mutex, LeaveCopyOutsRunning);
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

  void WaitForCopyOuts() { mutex_->WaitForCopyOuts(); }
  // Releases the mutex before the scope ends; a second call is fatal.
  void unlock() { lock_.unlock(); }
  // Takes the mutex again after unlock and waits for the copy-outs begun meanwhile.
  void relock();
  // Waits on `condition` (which is used with this mutex) and returns with the mutex held and
  // no copy-out running. May wake spuriously.
  void Wait(ConditionVariable* condition);

 private:
  ObjectMutex* mutex_;
  MutexLock lock_;
};

// Ends a copy-out when the scope ends, also when the copy throws.
class CopyOutScope {
 public:
  explicit CopyOutScope(ObjectMutex* mutex) : mutex_(mutex) {}
  ~CopyOutScope() {
    if (mutex_ != nullptr) mutex_->EndCopyOut();
  }
  CopyOutScope(const CopyOutScope&) = delete;
  CopyOutScope& operator=(const CopyOutScope&) = delete;

 private:
  ObjectMutex* mutex_;
};

}  // namespace kelvane
