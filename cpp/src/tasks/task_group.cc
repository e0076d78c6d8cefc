/*
 * Counts added tasks under a mutex and lets whichever task finishes last wake the joiner or, if a
 * callback was left, queue it and delete the group. The exception-aware group wraps each task so
 * that a failure is stored under the same mutex and rethrown by Join after the wait. It holds its
 * first task back, so a lone task runs on the joining thread without a trip through the executor.
 */
#include "tasks/task_group.h"

#include <utility>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "tasks/task.h"
#include "threads/operation_context.h"
#include "util/logging.h"

namespace kelvane {

TaskGroup::TaskGroup(Executor* executor, OperationContext* operation_context)
    : rpc_retry_mode_(GetCurrentRpcRetryMode()),
      executor_(executor),
      operation_context_(operation_context) {}

TaskGroup::~TaskGroup() {
  MutexLock lock(&mutex_);
  KCHECK(tasks_running_ == 0);
}

void TaskGroup::Add(const char* name, std::function<void()> task) {
  MutexLock lock(&mutex_);
  // Counted before the hand-over, so a task that finishes quickly cannot bring the count below
  // zero.
  ++tasks_running_;
  StartTask(name, executor_, [this, task = std::move(task)] { RunAndDecrease(task); });
}

void TaskGroup::RunAndDecrease(const std::function<void()>& task) {
  {
    ScopedRpcRetryMode scoped_retry_mode(rpc_retry_mode_);
    MaybeSetOperationContextAndCall(task);
  }
  mutex_.lock();
  --tasks_running_;
  KCHECK(tasks_running_ >= 0);
  if (tasks_running_ != 0) {
    mutex_.unlock();
    return;
  }
  // Notified with the mutex held: a woken Join cannot return, and its owner cannot destroy the
  // group, until this thread unlocks.
  all_finished_.NotifyAll();
  if (!join_callback_) {
    mutex_.unlock();
    return;
  }
  StartTask("TaskGroup::RunAndDecrease", executor_, std::move(join_callback_));
  // Unlocked before the delete because the destructor takes the same mutex.
  mutex_.unlock();
  delete this;
}

void TaskGroup::MaybeSetOperationContextAndCall(const std::function<void()>& callable) {
  KCHECK(callable);
  const bool install = GetCurrentOperationContext() == nullptr && operation_context_ != nullptr;
  if (install) SetCurrentOperationContext(operation_context_);
  ScopedCleanup restore([install] {
    if (install) ClearCurrentOperationContext();
  });
  callable();
}

void TaskGroup::Join() {
  MutexLock lock(&mutex_);
  KCHECK(tasks_running_ >= 0);
  while (tasks_running_ > 0) all_finished_.Wait(&lock);
}

void TaskGroup::JoinToCallbackAndSelfDelete(std::function<void()> callback) {
  mutex_.lock();
  KCHECK(tasks_running_ >= 0);
  if (tasks_running_ > 0) {
    join_callback_ = std::move(callback);
    mutex_.unlock();
    return;
  }
  StartTask("TaskGroup::JoinToCallbackAndSelfDelete", executor_, std::move(callback));
  mutex_.unlock();
  delete this;
}

TaskGroupWithException::TaskGroupWithException(Executor* executor,
                                               OperationContext* operation_context)
    : TaskGroup(executor, operation_context),
      posix_error_(ErrorResponseException::kNoErrno) {}

void TaskGroupWithException::Add(const char* name, std::function<void()> task) {
  KCHECK(!was_joined_) << "TaskGroup is not reusable";
  if (deferred_task_) {
    Hand(name, std::move(deferred_task_));
    // A moved-from std::function has an unspecified value, and the test above needs it empty.
    // Adding A, B and C holds A back, hands over A then B, and sends C straight on because
    // tasks_added_ is 2 by then.
    deferred_task_ = nullptr;
    Hand(name, std::move(task));
  } else if (tasks_added_ == 0) {
    deferred_task_ = std::move(task);
  } else {
    Hand(name, std::move(task));
  }
}

void TaskGroupWithException::Hand(const char* name, std::function<void()> task) {
  ++tasks_added_;
  TaskGroup::Add(name, [this, task = std::move(task)] { RunCapturingFailure(task); });
}

void TaskGroupWithException::RunCapturingFailure(const std::function<void()>& task) {
  // Needed for the held-back task, which runs in Join without passing through RunAndDecrease.
  ScopedRpcRetryMode scoped_retry_mode(rpc_retry_mode_);
  try {
    task();
  } catch (const ErrorResponseException& e) {
    MutexLock lock(&mutex_);
    error_message_ = e.what();
    error_type_ = e.error_type();
  } catch (const PosixErrorException& e) {
    MutexLock lock(&mutex_);
    error_message_ = e.what();
    posix_error_ = e.posix_errno();
  } catch (const KelvaneException& e) {
    MutexLock lock(&mutex_);
    error_message_ = e.what();
  }
}

void TaskGroupWithException::Join() {
  was_joined_.store(true);
  if (deferred_task_) {
    RunCapturingFailure(deferred_task_);
    deferred_task_ = nullptr;
  }
  TaskGroup::Join();
  MutexLock lock(&mutex_);
  // If one task fails with an error response and a later one with a plain KelvaneException, the
  // type stays set and is thrown with the later message.
  if (error_type_ != 0) throw ErrorResponseException(error_type_, error_message_);
  if (posix_error_ != ErrorResponseException::kNoErrno) {
    throw PosixErrorException(posix_error_, error_message_);
  }
  if (!error_message_.empty()) throw KelvaneException(error_message_);
}

}  // namespace kelvane
