// Fan-out groups: every task added to a `TaskGroup` is counted and runs on the group's executor
// under the creator's RPC retry mode and operation context; the owner waits with `Join` or
// hands over a callback with `JoinToCallbackAndSelfDelete`. `TaskGroupWithException` also
// raises its tasks' failure from `Join`. The owner adds and joins from one thread; tasks run on
// executor threads. A group must outlive its tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "threads/executor.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {

class OperationContext;

class TaskGroup : public Executor {
 public:
  // Neither is owned. `executor` must queue tasks rather than run them in Add (a pool or
  // another group), as Add hands them over under the group's lock. `operation_context` (may
  // be null) must outlive the group's tasks.
  TaskGroup(Executor* executor, OperationContext* operation_context);
  // Fatal while tasks run.
  ~TaskGroup() override;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The task must not throw: the count is lowered only when it returns. Takes mutex_.
  void Add(const char* name, std::function<void()> task) override;
  // Waits until every added task has finished. Tasks may be added again afterwards.
  void Join();
  // Runs `callback` on the group's executor once every task has finished (at once when none
  // runs), then deletes the group: the caller gives up its ownership with this call.
  void JoinToCallbackAndSelfDelete(std::function<void()> callback);

 protected:
  Mutex mutex_;
  const RpcRetryMode rpc_retry_mode_;  // the creator's, read at construction

 private:
  void RunAndDecrease(const std::function<void()>& task);
  // Installs the group's context for the call when the thread has none, and takes it away
  // again afterwards; a context the thread had before stays untouched.
  void MaybeSetOperationContextAndCall(const std::function<void()>& callable);

  Executor* const executor_;
  ConditionVariable all_finished_;       // waited on with mutex_
  int32_t tasks_running_ = 0;            // guarded by mutex_
  std::function<void()> join_callback_;  // guarded by mutex_
  OperationContext* const operation_context_;
};

class TaskGroupWithException : public TaskGroup {
 public:
  TaskGroupWithException(Executor* executor, OperationContext* operation_context);
  ~TaskGroupWithException() override = default;

  // Holds the first task back until a second one arrives or Join runs it. Not reusable:
  // adding after Join is fatal.
  void Add(const char* name, std::function<void()> task) override;
  // Runs a held-back task on this thread under this thread's own context, waits for the
  // others, then throws the captured failure: ErrorResponseException before
  // PosixErrorException before KelvaneException. The message is the last failure's.
  void Join();

 private:
  void Hand(const char* name, std::function<void()> task);
  // Records the system's exceptions of `task` instead of letting them escape. Takes mutex_.
  void RunCapturingFailure(const std::function<void()>& task);

  // The owner's thread alone fills and joins the group, so these need no lock.
  std::function<void()> deferred_task_;
  int32_t tasks_added_ = 0;
  std::atomic<bool> was_joined_{false};

  std::string error_message_;  // guarded by mutex_
  int32_t posix_error_;        // guarded by mutex_; 9999 means none
  int32_t error_type_ = 0;     // guarded by mutex_; 0 means none
};

}  // namespace kelvane
