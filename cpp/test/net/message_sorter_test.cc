/*
 * Checks a sorter that takes numbered callbacks in any order and runs them in order of number,
 * starting from 1, inside whichever Add call is delivering at the time. Single-threaded tests
 * cover gaps, duplicates, throwing callbacks, nested adds and Reset. The threaded ones check that
 * a second thread leaves its callback to the thread already delivering, and that callbacks never
 * overlap. The death tests hold that a sorter must be idle when it is reset or destroyed.
 */
#include "net/message_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/log_capture.h"

namespace kelvane::rpc {
namespace message_sorter_test {

// Prefix of the log line for a dropped number. Counting it gives the total of drops, while the
// texts in the table check the details of each one.
constexpr char kDuplicate[] = "Received duplicate response. Got ";

// Numbers are added one call at a time; each callback records its number and the index of
// the Add call it ran in.
TEST(MessageSorterTest, DeliversInOrderOfNumbersFromOneThread) {
  using Run = std::pair<int64_t, int>;  // number, index of the Add call that ran it
  const struct {
    const char* name;
    std::vector<int64_t> adds;
    std::vector<Run> runs;
    std::vector<std::string> duplicate_logs;
  } cases[] = {
      {"in order, each in its own call", {1, 2, 3}, {{1, 0}, {2, 1}, {3, 2}}, {}},
      {"reversed, all in the call that adds 1", {3, 2, 1}, {{1, 2}, {2, 2}, {3, 2}}, {}},
      {"gap filled late", {1, 3, 4, 2, 5}, {{1, 0}, {2, 3}, {3, 3}, {4, 3}, {5, 4}}, {}},
      {"second copy of a waiting number is dropped, later numbers still flow",
       {2, 2, 1, 3},
       {{1, 2}, {2, 2}, {3, 3}},
       {"Got 2 was already complete up to 0"}},
      {"delivered number added again",
       {1, 1},
       {{1, 0}},
       {"Received duplicate response. Got 1 was already complete up to 1"}},
      {"zero", {0}, {}, {"Got 0 was already complete up to 0"}},
      {"negative", {-1, 1, -7}, {{1, 1}}, {"Got -1 was already", "Got -7 was already complete up to 1"}},
      {"nothing before 1", {2, 3}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    MessageSorter sorter;
    std::vector<Run> runs;
    // Captured by reference, so a callback records the Add call it runs in, not the one that
    // brought it. In the reversed case number 3 is added by call 0 but records 2, because it runs
    // once call 2 has added number 1.
    int call = 0;  // index of the Add call in progress
    for (; call < static_cast<int>(c.adds.size()); ++call) {
      const int64_t number = c.adds[call];
      sorter.Add(number, [&runs, &call, number] { runs.emplace_back(number, call); });
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(log.Count(kDuplicate), static_cast<int>(c.duplicate_logs.size()));
    for (const auto& text : c.duplicate_logs) EXPECT_EQ(log.Count(text), 1) << text;
  }
}

TEST(MessageSorterTest, ThrowingCallbackIsLoggedAndDeliveryGoesOn) {
  testing::LogCapture log;
  MessageSorter sorter;
  std::vector<int64_t> runs;
  // Copies n into the callback, which may wait in the sorter long after record has returned.
  auto record = [&runs](int64_t n) { return [&runs, n] { runs.push_back(n); }; };

  sorter.Add(1, [] { throw std::runtime_error("first broke"); });
  sorter.Add(2, record(2));
  // A throw in the middle of a batch: the rest of the batch still runs.
  sorter.Add(5, record(5));
  // Throws something that is not a std::exception, so there is no message text to log. Numbers 5
  // and 4 both wait here until 3 arrives, and then 3, 4 and 5 run as one batch.
  sorter.Add(4, [] { throw 42; });
  sorter.Add(3, record(3));
  sorter.Add(6, record(6));

  // Numbers 1 and 4 threw instead of recording themselves, so they are the two missing here.
  EXPECT_EQ(runs, (std::vector<int64_t>{2, 3, 5, 6}));
  EXPECT_EQ(log.Count("Callback of message 1 threw: first broke"), 1);
  EXPECT_EQ(log.Count("Callback of message 4 threw an unknown exception"), 1);
  // Idle again: Reset would be fatal otherwise.
  sorter.Reset();
  sorter.Add(1, record(1));
  EXPECT_EQ(runs.back(), 1);
}

TEST(MessageSorterTest, CallbackAddingToItsOwnSorterRunsTheNextOneAfterItReturns) {
  MessageSorter sorter;
  std::vector<std::string> events;
  // Number 2 is next in line when it is added, yet it must wait for callback 1 to return. Running
  // it inside the nested Add would put "begin 2" before "end 1".
  sorter.Add(1, [&] {
    events.push_back("begin 1");
    sorter.Add(3, [&] { events.push_back("3"); });
    sorter.Add(2, [&] {
      events.push_back("begin 2");
      sorter.Add(4, [&] { events.push_back("4"); });
      events.push_back("end 2");
    });
    events.push_back("end 1");
  });
  EXPECT_EQ(events,
            (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2", "3", "4"}));
}

TEST(MessageSorterTest, ResetRestartsNumberingAndDropsPendingMessages) {
  MessageSorter sorter;
  std::vector<std::string> runs;
  sorter.Add(1, [&] { runs.push_back("old 1"); });
  sorter.Add(3, [&] { runs.push_back("old 3"); });
  // Number 3 is still waiting for 2 at this point. If it survived the reset, "old 3" would run
  // after "new 2" in place of the new callback.
  sorter.Reset();
  sorter.Add(1, [&] { runs.push_back("new 1"); });
  sorter.Add(2, [&] { runs.push_back("new 2"); });
  sorter.Add(3, [&] { runs.push_back("new 3"); });
  EXPECT_EQ(runs, (std::vector<std::string>{"old 1", "new 1", "new 2", "new 3"}));
}

TEST(MessageSorterTest, AddDuringAnotherThreadsDeliveryReturnsAtOnce) {
  MessageSorter sorter;
  // The two latches force the overlap: 2 is added only once callback 1 is running, and callback 1
  // ends only after that Add has returned. An Add that waited for the delivery to finish would
  // hang the test.
  std::latch first_running(1);
  std::latch second_added(1);
  std::vector<std::pair<int64_t, std::thread::id>> runs;
  std::thread::id deliverer;
  std::thread a([&] {
    deliverer = std::this_thread::get_id();
    sorter.Add(1, [&] {
      runs.emplace_back(1, std::this_thread::get_id());
      first_running.count_down();
      second_added.wait();  // B's Add must return while 1 is still running
    });
  });
  first_running.wait();
  sorter.Add(2, [&] { runs.emplace_back(2, std::this_thread::get_id()); });
  second_added.count_down();
  a.join();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first, 1);
  EXPECT_EQ(runs[1].first, 2);
  // The callback of 2 was added by the main thread but has to run on the thread that was busy
  // delivering 1.
  EXPECT_EQ(runs[1].second, deliverer);
}

// Threads add shuffled numbers, optionally each number twice from different threads: every
// callback runs once, in order, never two at a time.
TEST(MessageSorterTest, ManyThreadsDeliverEachNumberOnceInOrder) {
  constexpr int kThreads = 8;
  constexpr int64_t kMessages = 4000;
  for (int copies : {1, 2}) {
    SCOPED_TRACE(copies);
    testing::LogCapture log;  // keeps the duplicate lines out of the test output
    MessageSorter sorter;
    std::vector<int64_t> numbers;
    for (int copy = 0; copy < copies; ++copy) {
      for (int64_t n = 1; n <= kMessages; ++n) numbers.push_back(n);
    }
    // The seed is the number of copies, so a given build shuffles the same way on every run.
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(copies));
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<int64_t> delivered;  // serialised by the sorter
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Thread t takes the entries t, t + 8, t + 16 and so on, so each entry is added exactly
        // once and the two copies of a number can fall to different threads.
        for (size_t i = t; i < numbers.size(); i += kThreads) {
          const int64_t n = numbers[i];
          sorter.Add(n, [&, n] {
            // fetch_add returns the count from before, so anything but zero means another callback
            // was still inside.
            if (running.fetch_add(1) != 0) overlapped = true;
            delivered.push_back(n);
            running.fetch_sub(1);
          });
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int64_t> expected(kMessages);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(delivered, expected);
    EXPECT_FALSE(overlapped);
    // With one copy there must be no duplicate line; with two, one for each of the 4000 numbers,
    // whichever copy came first.
    EXPECT_EQ(log.Count(kDuplicate), (copies - 1) * kMessages);
  }
}

// Both misuses come from inside a callback, while the sorter is delivering. The second sorter
// lives on the heap so that its own callback can delete it. Each block runs in a child process, so
// the crash does not end the test program.
TEST(MessageSorterDeathTest, ResetOrDestructionWhileDeliveringIsFatal) {
  EXPECT_DEATH(
      {
        MessageSorter sorter;
        sorter.Add(1, [&] { sorter.Reset(); });
      },
      "Assertion has failed state_ == State::IDLE: ");
  EXPECT_DEATH(
      {
        auto* sorter = new MessageSorter;
        sorter->Add(1, [sorter] { delete sorter; });
      },
      "Assertion has failed state_ == State::IDLE: ");
}

}  // namespace message_sorter_test
}  // namespace kelvane::rpc
