/*
 * Replaces the timers' sleep with one that records the request and moves a fake clock, and
 * provides an executor whose tasks run when the test asks. The recorded sleeps and the callback
 * are file-wide, so scopes of the fake clock share them and must not overlap.
 */
#include "testing/timer_test_support.h"

#include <cstdio>
#include <utility>

#include "threads/registered_timer.h"
#include "time/clock.h"

namespace kelvane::testing {
namespace {

// Written by the test's thread and by the pool thread that fires; guarded by state_mutex.
Mutex state_mutex;
std::vector<int64_t> sleeps;
std::function<void()> on_sleep;

// Reads and moves the clock under state_mutex, so a concurrent SetMillis cannot fall between the
// two: at 1000, a sleep of 5 leaves 1005.
void FakeSleep(int64_t millis) {
  std::function<void()> callback;
  {
    MutexLock lock(&state_mutex);
    sleeps.push_back(millis);
    FakeClock::SetMillis(Clock::Get()->GetSteadyCoarseMillis() + millis);
    // Taking the callback out makes it fire once. It runs after the lock is released, so it may
    // itself call SetMillis, Sleeps or SetOnSleep.
    callback = std::exchange(on_sleep, nullptr);
  }
  if (callback) callback();
}

}  // namespace

ScopedTimerFakeClock::ScopedTimerFakeClock(int64_t start_ms) {
  FakeClock::Install();
  FakeClock::SetMillis(start_ms);
  {
    MutexLock lock(&state_mutex);
    sleeps.clear();
    on_sleep = nullptr;
  }
  // Hooked in last, when the clock is installed and the record of an earlier scope is gone.
  internal::SetTimerSleepForTesting(&FakeSleep);
}

ScopedTimerFakeClock::~ScopedTimerFakeClock() {
  // Unhooked before the fake clock shuts down, because FakeSleep sets that clock.
  internal::SetTimerSleepForTesting(nullptr);
  FakeClock::Shutdown();
}

void ScopedTimerFakeClock::SetMillis(int64_t millis) {
  MutexLock lock(&state_mutex);
  FakeClock::SetMillis(millis);
}

int64_t ScopedTimerFakeClock::NowMillis() { return Clock::Get()->GetSteadyCoarseMillis(); }

std::vector<int64_t> ScopedTimerFakeClock::Sleeps() {
  MutexLock lock(&state_mutex);
  return sleeps;
}

void ScopedTimerFakeClock::SetOnSleep(std::function<void()> callback) {
  MutexLock lock(&state_mutex);
  on_sleep = std::move(callback);
}

void ScopedLogToStderr::OnLogLine(const std::string& line) {
  fprintf(stderr, "%s\n", line.c_str());
  fflush(stderr);
}

void QueueExecutor::Add(const char* name, std::function<void()> task) {
  MutexLock lock(&mutex_);
  tasks_.emplace_back(name, std::move(task));
  added_.NotifyAll();
}

std::string QueueExecutor::RunNext() {
  std::pair<std::string, std::function<void()>> task;
  {
    MutexLock lock(&mutex_);
    while (tasks_.empty()) added_.Wait(&lock);
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Runs without mutex_, so the task may add further tasks to this executor.
  task.second();
  return task.first;
}

void QueueExecutor::WaitForTasks(size_t count) {
  MutexLock lock(&mutex_);
  while (tasks_.size() < count) added_.Wait(&lock);
}

size_t QueueExecutor::size() {
  MutexLock lock(&mutex_);
  return tasks_.size();
}

}  // namespace kelvane::testing
