/*
 * Holds the out-of-line parts of the lock wrappers: failure reporting, try-locks, early release of
 * a scoped lock, and condition waits. A POSIX result other than success, or the busy and timeout
 * codes where they are expected, fails a KCHECK. A timed wait reads the clock, turns the relative
 * wait into an absolute deadline and sleeps until then.
 */
#include "threads/mutex.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "util/logging.h"

// The assertion text names the POSIX call, its result and the errno text of that result.
#define KCHECK_POSIX(call_text, result) \
  KCHECK(result == 0) << call_text << " returned " << result << ": " << ErrnoToString(result)

namespace kelvane {

void FailPosixCall(const char* call_text, int result) {
  KCHECK_POSIX(call_text, result);
  // KCHECK ends the process; this keeps the compiler sure of it.
  std::abort();
}

void ThrowMutexNotAcquired() { throw MutexNotAcquiredException(); }

bool Mutex::try_lock(LockStatistics*) {
  int try_lock_result = pthread_mutex_trylock(&mutex_);
  if (try_lock_result == EBUSY) return false;
  int result = try_lock_result;
  KCHECK_POSIX("try_lock_result", result);
  return true;
}

void MutexLock::unlock() {
  KCHECK(!unlocked_);
  mutex_->unlock(&statistics_);
  // The destructor reads this flag and skips its own unlock, so the mutex is not released twice.
  unlocked_ = true;
}

void MutexLock::relock() {
  KCHECK(unlocked_);
  mutex_->lock(&statistics_);
  unlocked_ = false;
}

void ConditionVariable::Wait(MutexLock* mutex_lock) {
  // The wait releases and retakes the mutex beneath mutex_lock without touching unlocked_, so the
  // lock must be held on entry.
  int result = pthread_cond_wait(&condvar_, &mutex_lock->mutex_->mutex_);
  KCHECK_POSIX("pthread_cond_wait(&condvar_, &mutex_lock->mutex_->mutex_)", result);
}

struct timespec DeadlineAfterMilliseconds(struct timespec now, int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  // Seconds and nanoseconds are added apart: milliseconds * 1000000 overflows for the long
  // waits that callers use as "no limit".
  int64_t nanos = static_cast<int64_t>(now.tv_nsec) + (milliseconds % 1000) * 1000000;
  // With now at 5 s 800000000 ns and a wait of 1500 ms, nanos is 1300000000, seconds becomes 1 +
  // 1, and the deadline is 7 s 300000000 ns.
  const int64_t seconds = milliseconds / 1000 + nanos / 1000000000;
  nanos %= 1000000000;
  struct timespec deadline;
  if (__builtin_add_overflow(now.tv_sec, seconds, &deadline.tv_sec)) {
    deadline.tv_sec = std::numeric_limits<time_t>::max();
    nanos = 999999999;
  }
  deadline.tv_nsec = static_cast<long>(nanos);
  return deadline;
}

bool ConditionVariable::WaitForMilliseconds(MutexLock* mutex_lock, int64_t milliseconds) {
  struct timespec until;
  KCHECK(clock_gettime(kClockType, &until) == 0);
  // The deadline is absolute, so it must come from the same clock that the wait below is given.
  until = DeadlineAfterMilliseconds(until, milliseconds);
  int result =
      pthread_cond_clockwait(&condvar_, &mutex_lock->mutex_->mutex_, kClockType, &until);
  KCHECK(result == 0 || result == ETIMEDOUT) << result << ": " << ErrnoToString(result);
  return result == 0;
}

ReaderWriterMutex::ReaderWriterMutex() {
  int result = pthread_rwlock_init(&mutex_, nullptr);
  KCHECK_POSIX("pthread_rwlock_init(&mutex_, nullptr)", result);
}

ReaderWriterMutex::~ReaderWriterMutex() {
  int result = pthread_rwlock_destroy(&mutex_);
  KCHECK_POSIX("pthread_rwlock_destroy(&mutex_)", result);
}

bool ReaderWriterMutex::try_lock(LockStatistics*) {
  int try_lock_result = pthread_rwlock_trywrlock(&mutex_);
  if (try_lock_result == EBUSY) return false;
  int result = try_lock_result;
  KCHECK_POSIX("try_lock_result", result);
  return true;
}

bool ReaderWriterMutex::try_lock_shared(LockStatistics*) {
  int try_lock_result = pthread_rwlock_tryrdlock(&mutex_);
  // Only EBUSY counts as busy; another error, such as EAGAIN at the limit of read locks, is fatal.
  if (try_lock_result == EBUSY) return false;
  int result = try_lock_result;
  KCHECK_POSIX("try_lock_result", result);
  return true;
}

}  // namespace kelvane
