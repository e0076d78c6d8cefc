/*
 * Runs both kinds of task group on real thread pools and checks when tasks run, on which thread,
 * under which context and retry mode, and which failure Join raises. An executor placed between
 * group and pool records the names of the tasks handed over, and a derived group signals its own
 * destruction. Latches hold tasks at chosen points, so the order of events does not depend on
 * scheduling. Results that tasks write to plain variables are read only after Join, a latch or
 * WaitUntilIdle. Tasks capture locals by reference, so each test must see its tasks finish before
 * it returns.
 */
#include "tasks/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "testing/test_operation_context.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"

namespace kelvane {
namespace task_group_test {

using testing::TestOperationContext;

// Forwards to a pool and remembers the names under which tasks arrived.
class RecordingExecutor : public Executor {
 public:
  // The target is borrowed and must outlive this executor.
  explicit RecordingExecutor(Executor* target) : target_(target) {}

  void Add(const char* name, std::function<void()> task) override {
    {
      // The name is stored before the task is passed on, so it is already listed when the task
      // runs. The lock ends before the target is called and is never held while foreign code runs.
      MutexLock lock(&mutex_);
      names_.push_back(name);
    }
    target_->Add(name, std::move(task));
  }

  // Returns a copy, which the caller can compare without the lock.
  std::vector<std::string> names() {
    MutexLock lock(&mutex_);
    return names_;
  }

 private:
  Executor* const target_;
  Mutex mutex_;
  std::vector<std::string> names_;  // guarded by mutex_
};

// Tells when the group has deleted itself.
class ObservedTaskGroup : public TaskGroup {
 public:
  ObservedTaskGroup(Executor* executor, std::latch* deleted)
      : TaskGroup(executor, nullptr), deleted_(deleted) {}
  // A derived destructor's body runs before the base destructor, so the latch opens as deletion
  // begins. The latch must outlive the group.
  ~ObservedTaskGroup() override { deleted_->count_down(); }

 private:
  std::latch* const deleted_;
};

TEST(TaskGroupTest, JoinWaitsForEveryTaskAndGroupIsReusable) {
  ThreadPoolExecutor pool("taskgroup", 4);
  TaskGroup group(&pool, nullptr);
  group.Join();  // no task: returns at once

  std::atomic<int> done{0};
  for (int round = 1; round <= 2; ++round) {
    // Twenty tasks per round bring the counter to 20 after the first Join and 40 after the second.
    // It is atomic because four workers increment it.
    for (int i = 0; i < 20; ++i) group.Add("count", [&done] { ++done; });
    group.Join();
    EXPECT_EQ(done.load(), 20 * round);
  }
}

TEST(TaskGroupTest, TasksRunUnderTheCreatorsContextAndRetryMode) {
  ThreadPoolExecutor pool("taskgroupctx", 2);
  TestOperationContext creator_context;
  // Held by pointer so that the group can be built inside the scope below and used after it.
  std::unique_ptr<TaskGroup> group;
  {
    // The forced mode ends with this scope, before any task is added. The tasks must still see it,
    // which shows that the group takes the mode when it is constructed, not in Add.
    ScopedRpcRetryMode forced(kRetryInteractive, /*force=*/true);
    group = std::make_unique<TaskGroup>(&pool, &creator_context);
  }
  Mutex mutex;
  std::vector<OperationContext*> contexts;  // guarded by mutex
  std::vector<RpcRetryMode> modes;          // guarded by mutex
  for (int i = 0; i < 4; ++i) {
    group->Add("observe", [&] {
      MutexLock lock(&mutex);
      contexts.push_back(GetCurrentOperationContext());
      modes.push_back(GetCurrentRpcRetryMode());
    });
  }
  group->Join();
  EXPECT_EQ(contexts, std::vector<OperationContext*>(4, &creator_context));
  EXPECT_EQ(modes, std::vector<RpcRetryMode>(4, kRetryInteractive));

  // The workers do not keep the group's context.
  std::atomic<int> with_context{0};
  // These tasks go straight to the pool, past the group. Eight of them on two workers make it
  // likely that both workers are looked at.
  for (int i = 0; i < 8; ++i) {
    pool.Add("after", [&] { with_context += GetCurrentOperationContext() != nullptr; });
  }
  pool.WaitUntilIdle();
  EXPECT_EQ(with_context.load(), 0);
}

// A worker that has a context of its own keeps it across the group's tasks.
TEST(TaskGroupTest, WorkerKeepsItsOwnContext) {
  // With a single worker, the install task, the group's tasks and the final check run on the same
  // thread, in the order they were added.
  ThreadPoolExecutor pool("taskgroupown", 1);
  TestOperationContext worker_context;
  TestOperationContext group_context;
  pool.Add("install", [&] { SetCurrentOperationContext(&worker_context); });

  TaskGroup group(&pool, &group_context);
  std::vector<OperationContext*> seen;  // written by the one worker, read after Join
  for (int i = 0; i < 3; ++i) {
    group.Add("observe", [&] { seen.push_back(GetCurrentOperationContext()); });
  }
  group.Join();

  OperationContext* left_behind = nullptr;
  pool.Add("check", [&] {
    left_behind = GetCurrentOperationContext();
    // worker_context is destroyed before the pool, so the worker must not keep a pointer to it.
    ClearCurrentOperationContext();
  });
  pool.WaitUntilIdle();
  EXPECT_EQ(seen, std::vector<OperationContext*>(3, &worker_context));
  EXPECT_EQ(left_behind, &worker_context);
}

TEST(TaskGroupTest, JoinToCallbackWithoutTasksStartsItAtOnce) {
  ThreadPoolExecutor pool("taskgroupcb0", 1);
  RecordingExecutor executor(&pool);
  std::latch deleted(1);
  std::latch called(1);
  (new ObservedTaskGroup(&executor, &deleted))->JoinToCallbackAndSelfDelete([&] {
    called.count_down();
  });
  // The test assumes no order between deletion and callback and waits for both; the callback also
  // uses a latch that lives on this stack.
  deleted.wait();
  called.wait();
  // Even without tasks the callback is handed to the executor rather than run inside the call.
  EXPECT_EQ(executor.names(), std::vector<std::string>{"TaskGroup::JoinToCallbackAndSelfDelete"});
}

TEST(TaskGroupTest, JoinToCallbackRunsAfterTheLastTask) {
  ThreadPoolExecutor pool("taskgroupcb", 2);
  RecordingExecutor executor(&pool);
  std::latch deleted(1);
  std::latch release(1);
  std::latch called(1);
  std::atomic<int> finished{0};
  // A value no count can have, so a callback that never stored its result is noticed.
  int finished_at_callback = -1;
  auto* group = new ObservedTaskGroup(&executor, &deleted);
  for (int i = 0; i < 2; ++i) {
    group->Add("work", [&] {
      // Both tasks block here until released, so the group surely has unfinished tasks when the
      // callback is registered.
      release.wait();
      ++finished;
    });
  }
  group->JoinToCallbackAndSelfDelete([&] {
    finished_at_callback = finished.load();
    called.count_down();
  });
  // try_wait returns true only once the count is zero, so false means the group has not begun to
  // be destroyed.
  EXPECT_FALSE(deleted.try_wait());  // returned while the tasks still wait
  release.count_down();
  called.wait();
  deleted.wait();
  EXPECT_EQ(finished_at_callback, 2);
  // With tasks pending, the callback is the third entry and arrives under another name than in the
  // case without tasks.
  EXPECT_EQ(executor.names(),
            (std::vector<std::string>{"work", "work", "TaskGroup::RunAndDecrease"}));
}

TEST(TaskGroupDeathTest, DestroyingWithRunningTasksIsFatal) {
  // The block runs in a child process, so the worker that never finishes does not outlive the
  // check. Waiting for the started latch makes sure the task is running when the destructor is
  // called explicitly.
  EXPECT_DEATH(
      {
        ThreadPoolExecutor pool("taskgroupdie", 1);
        std::latch never(1);
        std::latch started(1);
        TaskGroup group(&pool, nullptr);
        group.Add("stuck", [&] {
          started.count_down();
          never.wait();
        });
        started.wait();
        group.~TaskGroup();
      },
      "Assertion has failed tasks_running_ == 0: ");
}

TEST(TaskGroupWithExceptionTest, LoneTaskRunsInJoinOnTheCallersThreadAndContext) {
  ThreadPoolExecutor pool("taskgroupwx1", 1);
  RecordingExecutor executor(&pool);
  TestOperationContext caller_context;
  TestOperationContext group_context;
  // The caller's context differs from the group's, so the check below can tell which one the task
  // saw.
  SetCurrentOperationContext(&caller_context);
  TaskGroupWithException group(&executor, &group_context);
  std::thread::id ran_on;
  OperationContext* context = nullptr;
  group.Add("lone", [&] {
    ran_on = std::this_thread::get_id();
    context = GetCurrentOperationContext();
  });
  // A default-constructed thread id stands for no thread, so equality means the task has not run
  // yet.
  EXPECT_EQ(ran_on, std::thread::id());  // held back until Join
  group.Join();
  // The context is a local and later tests may run on this thread, so the pointer must not stay
  // behind.
  ClearCurrentOperationContext();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(context, &caller_context);
  EXPECT_TRUE(executor.names().empty());
}

TEST(TaskGroupWithExceptionTest, SecondTaskHandsBothToTheExecutor) {
  ThreadPoolExecutor pool("taskgroupwx2", 2);
  RecordingExecutor executor(&pool);
  TaskGroupWithException group(&executor, nullptr);
  std::atomic<int> on_caller{0};
  const std::thread::id caller = std::this_thread::get_id();
  // Adds one if the task runs on the thread that added it, otherwise zero.
  auto task = [&] { on_caller += std::this_thread::get_id() == caller; };
  group.Add("first", task);
  group.Add("second", task);
  group.Add("third", task);
  group.Join();
  EXPECT_EQ(on_caller.load(), 0);
  // The first task is held back when it is added. The second Add hands over both under its own
  // name, and from then on tasks go out directly, which gives "second", "second", "third".
  EXPECT_EQ(executor.names(), (std::vector<std::string>{"second", "second", "third"}));
}

enum class Failure { kNone, kPosixEio, kResponse, kPlain };

// The message becomes the text of the exception, which later shows which task's failure Join
// reported.
void Throw(Failure failure, const std::string& message) {
  switch (failure) {
    case Failure::kNone:
      return;
    case Failure::kPosixEio:
      throw PosixErrorException(EIO, message);
    case Failure::kResponse:
      throw ErrorResponseException(7, message);
    case Failure::kPlain:
      throw KelvaneException(message);
  }
}

TEST(TaskGroupWithExceptionTest, JoinRaisesTheCapturedFailure) {
  // The mixed cases show that type and message are chosen separately. An error response wins over
  // a POSIX error in either order, and a POSIX error is kept when a plain one follows, while the
  // text comes from the latest failure. For "response then posix", task 0 sets the type, yet the
  // message is "task 1".
  const struct {
    const char* name;
    std::vector<Failure> failures;  // in the order the tasks run
    Failure raised;
    const char* message;
  } kCases[] = {
      {"none", {Failure::kNone, Failure::kNone}, Failure::kNone, ""},
      {"lone posix", {Failure::kPosixEio}, Failure::kPosixEio, "task 0"},
      {"plain", {Failure::kNone, Failure::kPlain}, Failure::kPlain, "task 1"},
      {"posix then response", {Failure::kPosixEio, Failure::kResponse}, Failure::kResponse,
       "task 1"},
      {"response then posix", {Failure::kResponse, Failure::kPosixEio}, Failure::kResponse,
       "task 1"},
      {"posix then plain", {Failure::kPosixEio, Failure::kPlain, Failure::kNone},
       Failure::kPosixEio, "task 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One worker runs the tasks in the order they were added.
    ThreadPoolExecutor pool("taskgroupwxf", 1);
    TaskGroupWithException group(&pool, nullptr);
    for (size_t i = 0; i < c.failures.size(); ++i) {
      const std::string message = "task " + std::to_string(i);
      // Failure and message are copied into the task, since the message is gone at the end of each
      // loop pass.
      group.Add("fail", [failure = c.failures[i], message] { Throw(failure, message); });
    }
    Failure raised = Failure::kNone;
    std::string message;
    try {
      // A lone task runs, and throws, inside this call. Handlers are tried in order, so the
      // general exception type has to stay behind the specific ones.
      group.Join();
    } catch (const ErrorResponseException& e) {
      raised = Failure::kResponse;
      message = e.what();
      EXPECT_EQ(e.error_type(), 7);
      // Holds in the mixed cases too: the EIO of the other task is not carried over into the error
      // response.
      EXPECT_EQ(e.posix_errno(), ErrorResponseException::kNoErrno);
    } catch (const PosixErrorException& e) {
      raised = Failure::kPosixEio;
      message = e.what();
      EXPECT_EQ(e.posix_errno(), EIO);
    } catch (const KelvaneException& e) {
      raised = Failure::kPlain;
      message = e.what();
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(message, c.message);
  }
}

// Unlike TaskGroup, this group is used up by its first Join, even one without tasks.
TEST(TaskGroupWithExceptionDeathTest, AddAfterJoinIsFatal) {
  EXPECT_DEATH(
      {
        TaskGroupWithException group(GetDefaultExecutor(), nullptr);
        group.Join();
        group.Add("late", [] {});
      },
      "Assertion has failed !was_joined_: TaskGroup is not reusable");
}

}  // namespace task_group_test
}  // namespace kelvane
