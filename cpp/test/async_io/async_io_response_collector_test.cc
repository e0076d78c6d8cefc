/*
 * Tests how the responses of a group of operations are added up and reported through one callback,
 * and how a thread owns its completion executor. A collector is told how many operations to wait
 * for and is fed their responses, in either order and from several threads; the callback must run
 * once, when both the count and the last response are in. No test touches a collector after the
 * call that completes it.
 */
#include "async_io/async_io_response_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "threads/executor.h"

namespace kelvane {
namespace async_io_response_collector_test {

// Records every call of the completion callback.
struct Completion {
  std::atomic<int> calls{0};
  std::atomic<int64_t> result{0};
  std::thread::id thread;

  AsyncIoResponseCollector* NewCollector() {
    return new AsyncIoResponseCollector([this](int64_t value) {
      result = value;
      thread = std::this_thread::get_id();
      // Counted last, so a thread that reads a count of 1 also sees the stored result and the
      // thread id, which is not atomic.
      ++calls;
    });
  }
};

TEST(AsyncIoResponseCollectorTest, FiresOnceWithTheSumWhenEveryOperationHasAnswered) {
  const struct {
    const char* name;
    int declare_after;  // responses delivered before the declaration
    std::vector<int64_t> responses;
    int64_t result;
  } kCases[] = {
      {"declared first", 0, {100, 200, 50}, 350},
      {"declared last", 2, {100, 200}, 300},
      {"declared between", 1, {7, 8, 9}, 24},
      {"nothing to wait for", 0, {}, 0},
      {"empty reads", 0, {0, 0}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Completion completion;
    AsyncIoResponseCollector* collector = completion.NewCollector();
    const int count = static_cast<int>(c.responses.size());
    for (int i = 0; i <= count; ++i) {
      if (i == c.declare_after) {
        // With every response already in, the declaration itself must fire the callback; with no
        // operations this happens at i = 0.
        const bool last = i == count;
        collector->set_operations_in_flight(count);
        EXPECT_EQ(completion.calls.load(), last ? 1 : 0);
      }
      // The extra step at i = count is there for a late declaration, such as 2 with two responses;
      // no response is left to add.
      if (i == count) break;
      EXPECT_EQ(completion.calls.load(), 0);
      collector->AddResponse(c.responses[i]);
    }
    EXPECT_EQ(completion.calls.load(), 1);
    EXPECT_EQ(completion.result.load(), c.result);
    EXPECT_EQ(completion.thread, std::this_thread::get_id());
  }
}

TEST(AsyncIoResponseCollectorTest, FailureIsReportedAsTheFirstErrorNeverSummed) {
  const struct {
    std::vector<int64_t> responses;
    int64_t result;
  } kCases[] = {
      {{10, -5, 10}, -5},
      {{-5, 10, 10}, -5},
      {{10, -5, -28}, -5},
      {{-28, -5}, -28},
  };
  // In {10, -5, -28} the result is -5, the error that arrived first rather than the lowest, and
  // the 10 is not added to it.
  for (const auto& c : kCases) {
    Completion completion;
    AsyncIoResponseCollector* collector = completion.NewCollector();
    collector->set_operations_in_flight(static_cast<int32_t>(c.responses.size()));
    for (int64_t response : c.responses) collector->AddResponse(response);
    EXPECT_EQ(completion.calls.load(), 1);
    EXPECT_EQ(completion.result.load(), c.result) << c.responses[0];
  }
}

TEST(AsyncIoResponseCollectorTest, ResponsesFromManyThreadsFireOnceOnTheLastOne) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  Completion completion;
  AsyncIoResponseCollector* collector = completion.NewCollector();
  // The extra place is for this thread, so the declaration competes with the workers' responses.
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) collector->AddResponse(t + 1);
    });
    // Taken before the join, because a joined std::thread no longer has its id.
    ids.push_back(threads.back().get_id());
  }
  start.arrive_and_wait();
  collector->set_operations_in_flight(kThreads * kPerThread);
  for (auto& thread : threads) thread.join();
  ids.push_back(std::this_thread::get_id());
  EXPECT_EQ(completion.calls.load(), 1);
  // Thread t adds the value t + 1, 500 times, so the sum is 500 * (1 + ... + 8) = 18000.
  EXPECT_EQ(completion.result.load(), int64_t{kPerThread} * kThreads * (kThreads + 1) / 2);
  // The declaration or any worker's response may come last, so the callback's thread is only known
  // to be one of these nine.
  EXPECT_NE(std::find(ids.begin(), ids.end(), completion.thread), ids.end());
}

TEST(AsyncIoResponseCollectorDeathTest, EmptyCallbackIsFatal) {
  EXPECT_DEATH(new AsyncIoResponseCollector(nullptr), "Assertion has failed io_callback_: ");
}

// Counts its own destruction.
class CountingExecutor : public Executor {
 public:
  explicit CountingExecutor(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~CountingExecutor() override { ++*destroyed_; }
  void Add(const char* /*name*/, std::function<void()> task) override { task(); }

 private:
  std::atomic<int>* const destroyed_;
};

TEST(ThreadCompletionExecutorTest, OwnedPerThreadAndDeletedOnReplaceAndExit) {
  std::atomic<int> destroyed{0};
  Executor* seen_elsewhere = nullptr;
  std::thread([&] {
    EXPECT_EQ(GetThreadCompletionExecutor(), nullptr);
    auto* first = new CountingExecutor(&destroyed);
    SetThreadCompletionExecutor(first);
    EXPECT_EQ(GetThreadCompletionExecutor(), first);
    SetThreadCompletionExecutor(first);  // setting the same one again keeps it
    EXPECT_EQ(destroyed.load(), 0);
    auto* second = new CountingExecutor(&destroyed);
    SetThreadCompletionExecutor(second);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(GetThreadCompletionExecutor(), second);
    // A thread started while second is set must still find none: the setting is not inherited.
    std::thread([&] { seen_elsewhere = GetThreadCompletionExecutor(); }).join();
  }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  // One deletion came from the replacement and one from the thread's end, which join() waits for.
  EXPECT_EQ(destroyed.load(), 2);
  EXPECT_EQ(GetThreadCompletionExecutor(), nullptr);
}

}  // namespace async_io_response_collector_test
}  // namespace kelvane
