// Lock wrappers over POSIX threads: `Mutex` with its scoped `MutexLock` and adopting
// `MutexGuard`, `ConditionVariable` on the monotonic clock, and `ReaderWriterMutex` with
// `ReaderLock` and `WriterLock`. An unexpected POSIX result is a fatal assertion; the only
// recoverable failure is a busy try-lock (`MutexNotAcquiredException` from the scoped
// locks). Scoped lock objects belong to the thread that made them.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstdint>

namespace kelvane {

// Place of per-acquisition lock statistics; nothing is collected.
struct LockStatistics {};

// The fatal assertion of a POSIX lock call that returned `result` (not 0), naming the call.
[[noreturn]] void FailPosixCall(const char* call_text, int result);
// Throws MutexNotAcquiredException: the scoped locks' answer to a busy try-lock.
[[noreturn]] void ThrowMutexNotAcquired();

class Mutex {
 public:
  // The static initializer is the default-attribute mutex pthread_mutex_init makes, without
  // the call: objects that carry a mutex they rarely take stay cheap to construct.
  Mutex() : mutex_(PTHREAD_MUTEX_INITIALIZER) {}
  ~Mutex() {
    const int result = pthread_mutex_destroy(&mutex_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_mutex_destroy(&mutex_)", result);
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Inline: every guarded access of the library passes here.
  void lock(LockStatistics* /*statistics*/ = nullptr) {
    const int result = pthread_mutex_lock(&mutex_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_mutex_lock(&mutex_)", result);
  }
  // True when acquired, false when the mutex is held elsewhere.
  bool try_lock(LockStatistics* statistics = nullptr);
  void unlock(LockStatistics* /*statistics*/ = nullptr) {
    const int result = pthread_mutex_unlock(&mutex_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_mutex_unlock(&mutex_)", result);
  }

 private:
  friend class ConditionVariable;
  pthread_mutex_t mutex_;
};

class MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) : MutexLock(mutex, nullptr, false) {}
  MutexLock(Mutex* mutex, const char* location) : MutexLock(mutex, location, false) {}
  // With `try_lock`, throws MutexNotAcquiredException when the mutex is held elsewhere.
  MutexLock(Mutex* mutex, bool try_lock) : MutexLock(mutex, nullptr, try_lock) {}
  MutexLock(Mutex* mutex, const char* location, bool try_lock)
      : mutex_(mutex), location_(location) {
    if (!try_lock) {
      mutex_->lock(&statistics_);
    } else if (!mutex_->try_lock(&statistics_)) {
      ThrowMutexNotAcquired();
    }
  }
  virtual ~MutexLock() {
    if (!unlocked_) mutex_->unlock(&statistics_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the scope ends; a second call is fatal.
  void unlock();
  // Takes the mutex again after unlock (fatal while it is held through this lock), so that a
  // caller can step out of the lock to wait for something ordered before it.
  void relock();

 private:
  friend class ConditionVariable;
  Mutex* mutex_;
  const char* location_;
  LockStatistics statistics_;
  bool unlocked_ = false;
};

// Adopts a mutex that its creator has already locked and unlocks it at scope end.
class MutexGuard {
 public:
  MutexGuard(Mutex* locked_mutex, LockStatistics* statistics)
      : mutex_(locked_mutex), statistics_(statistics) {}
  ~MutexGuard() { mutex_->unlock(statistics_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex* mutex_;
  LockStatistics* statistics_;
};

class ConditionVariable {
 public:
  static constexpr clockid_t kClockType = CLOCK_MONOTONIC;

  // The static initializer, without a call: the clock is chosen by each timed wait, and
  // objects that carry a condition variable they rarely wait on stay cheap to construct.
  ConditionVariable() : condvar_(PTHREAD_COND_INITIALIZER) {}
  ~ConditionVariable() {
    const int result = pthread_cond_destroy(&condvar_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_cond_destroy(&condvar_)", result);
  }
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  // Both waits return with the mutex held again and may wake spuriously.
  void Wait(MutexLock* mutex_lock);
  // True when woken, false when the time ran out. A negative wait counts as zero.
  bool WaitForMilliseconds(MutexLock* mutex_lock, int64_t milliseconds);
  void NotifyOne() {
    const int result = pthread_cond_signal(&condvar_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_cond_signal(&condvar_)", result);
  }
  void NotifyAll() {
    const int result = pthread_cond_broadcast(&condvar_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_cond_broadcast(&condvar_)", result);
  }

 private:
  pthread_cond_t condvar_;
};

// The absolute deadline `milliseconds` after `now` (carry into seconds exact; a negative wait
// counts as zero, and a deadline beyond the range of time_t is held at its largest value).
struct timespec DeadlineAfterMilliseconds(struct timespec now, int64_t milliseconds);

class ReaderWriterMutex {
 public:
  ReaderWriterMutex();
  ~ReaderWriterMutex();
  ReaderWriterMutex(const ReaderWriterMutex&) = delete;
  ReaderWriterMutex& operator=(const ReaderWriterMutex&) = delete;

  void lock(LockStatistics* /*statistics*/ = nullptr) {
    const int result = pthread_rwlock_wrlock(&mutex_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_rwlock_wrlock(&mutex_)", result);
  }
  bool try_lock(LockStatistics* statistics = nullptr);
  void unlock(LockStatistics* /*statistics*/ = nullptr) {
    const int result = pthread_rwlock_unlock(&mutex_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_rwlock_unlock(&mutex_)", result);
  }
  void lock_shared(LockStatistics* /*statistics*/ = nullptr) {
    const int result = pthread_rwlock_rdlock(&mutex_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_rwlock_rdlock(&mutex_)", result);
  }
  bool try_lock_shared(LockStatistics* statistics = nullptr);
  void unlock_shared(LockStatistics* /*statistics*/ = nullptr) {
    const int result = pthread_rwlock_unlock(&mutex_);
    if (result != 0) [[unlikely]] FailPosixCall("pthread_rwlock_unlock(&mutex_)", result);
  }

 private:
  pthread_rwlock_t mutex_;
};

class WriterLock {
 public:
  explicit WriterLock(ReaderWriterMutex* mutex) : WriterLock(mutex, false) {}
  // With `try_lock`, throws MutexNotAcquiredException when the lock is busy.
  WriterLock(ReaderWriterMutex* mutex, bool try_lock) : mutex_(mutex) {
    if (!try_lock) {
      mutex_->lock(&statistics_);
    } else if (!mutex_->try_lock(&statistics_)) {
      ThrowMutexNotAcquired();
    }
  }
  ~WriterLock() { mutex_->unlock(&statistics_); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  ReaderWriterMutex* mutex_;
  LockStatistics statistics_;
};

class ReaderLock {
 public:
  explicit ReaderLock(ReaderWriterMutex* mutex) : ReaderLock(mutex, false) {}
  ReaderLock(ReaderWriterMutex* mutex, bool try_lock) : mutex_(mutex) {
    if (!try_lock) {
      mutex_->lock_shared(&statistics_);
    } else if (!mutex_->try_lock_shared(&statistics_)) {
      ThrowMutexNotAcquired();
    }
  }
  ~ReaderLock() { mutex_->unlock_shared(&statistics_); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  ReaderWriterMutex* mutex_;
  LockStatistics statistics_;
};

}  // namespace kelvane
