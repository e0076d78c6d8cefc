#include "threads/reference_count.h"

#include "base/backtrace.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

ReferenceCount::~ReferenceCount() {
  KCHECK(references_ == 0) << references_ << ":\n" << DumpStackString();
}

int32_t ReferenceCount::Increase() {
  MutexLock lock(&mutex_);
  return ++references_;
}

bool ReferenceCount::Decrease() {
  MutexLock lock(&mutex_);
  --references_;
  KCHECK(references_ >= 0);
  if (references_ == 0) cv_.NotifyAll();
  return references_ == 0;
}

void ReferenceCount::DecreaseAndWaitForNoReferences() {
  MutexLock lock(&mutex_);
  --references_;
  KCHECK(references_ >= 0) << references_ << ":\n" << DumpStackString();
  if (references_ == 0) cv_.NotifyAll();
  while (references_ > 0) cv_.Wait(&lock);
}

void ReferenceCount::WaitForNoReferences() {
  MutexLock lock(&mutex_);
  while (references_ > 0) cv_.Wait(&lock);
}

bool ReferenceCount::WaitForNoReferencesWithTimeout(int64_t timeout_ms) {
  if (timeout_ms <= 0) return false;
  int64_t start = Clock::Get()->GetSteadyCoarseMillis();
  MutexLock lock(&mutex_);
  int64_t remaining = timeout_ms;
  while (remaining > 0) {
    if (references_ == 0) return true;
    cv_.WaitForMilliseconds(&lock, remaining);
    remaining = timeout_ms - (Clock::Get()->GetSteadyCoarseMillis() - start);
  }
  // A count that reached zero during the last wait is no time-out.
  return references_ == 0;
}

bool ReferenceCount::HasReferences() {
  MutexLock lock(&mutex_);
  return references_ > 0;
}

int32_t ReferenceCount::GetReferences() {
  MutexLock lock(&mutex_);
  return references_;
}

}  // namespace kelvane
