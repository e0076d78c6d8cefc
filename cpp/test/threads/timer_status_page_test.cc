/*
 * Compares the timer page's whole HTML with the timers filed in the default wheel. The fixture
 * installs its own wheel as the default, which is where the page looks, and files timers whose
 * firings go to a queue the test runs by hand. With the clock faked, the remaining times are exact
 * and a firing can be held between posting and running.
 */
#include "threads/timer_status_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/timer_test_support.h"
#include "threads/registered_timer.h"
#include "threads/timer_wheel_executor.h"

namespace kelvane {
namespace timer_status_page_test {

using testing::QueueExecutor;
using testing::ScopedTimerFakeClock;

// 10 minutes into an hour, on a whole second.
constexpr int64_t kStartMs = (1000 * 3600 + 10 * 60) * 1000LL;

constexpr char kHead[] =
    "<h2>Registered Timers</h2><table class=\"mainTable\">\n"
    "<tr><td style='font-weight: bold'>Timer</td><td style='font-weight: bold'>next execution "
    "in</td></tr>\n";
constexpr char kTail[] =
    "</table><p>Please note, that timers are not strictly sorted due to the way they are stored "
    "internally.</p>";

class TimerStatusPageTest : public ::testing::Test {
 protected:
  std::shared_ptr<RegisteredTimer> Schedule(const char* name, int64_t delay_ms) {
    timers_.push_back(std::make_shared<RegisteredTimer>(
        name, [] {}, &queue_));
    wheel_->Schedule(timers_.back(), delay_ms);
    return timers_.back();
  }

  std::string Body() { return GetTimerStatusPage()->GenerateStatusPage(""); }

  // The order matters: members are destroyed in reverse, so the default is restored while the
  // wheel still exists, and the queue outlives the wheel that posts to it.
  ScopedTimerFakeClock clock_{kStartMs};
  QueueExecutor queue_;
  std::unique_ptr<TimerWheelExecutor> wheel_ = std::make_unique<TimerWheelExecutor>("tp");
  ScopedDefaultTimer scoped_default_{wheel_.get()};
  std::vector<std::shared_ptr<RegisteredTimer>> timers_;
};

TEST_F(TimerStatusPageTest, ListsTimersOfTheDefaultWheelWithEscapedNames) {
  EXPECT_EQ(Body(), std::string(kHead) + kTail);
  Schedule("h&2", 7200000);
  Schedule("m<1>", 120000);
  Schedule("soon", 30000);  // within the minute: not listed
  // A cancelled timer keeps its row, but with a status instead of a time. Rows follow the due
  // times (90 s, 2m, 2h), not the order of the Schedule calls.
  Schedule("gone'", 90000)->Cancel();
  EXPECT_EQ(Body(), std::string(kHead) +
                        "<tr class=\"mainTable\"><td>gone&#39;</td><td>currently running or "
                        "aborted</td></tr>\n"
                        "<tr class=\"mainTable\"><td>m&lt;1&gt;</td><td>2m</td></tr>\n"
                        "<tr class=\"mainTable\"><td>h&amp;2</td><td>2h</td></tr>\n" +
                        kTail);
}

TEST_F(TimerStatusPageTest, FiringTimerComesFirstAsRunning) {
  Schedule("later", 600000);
  Schedule("<firing>", 0);
  // Once the firing is in the queue, the page shows the timer as running, although its callback
  // starts only with RunNext below.
  queue_.WaitForTasks(1);
  EXPECT_EQ(Body(), std::string(kHead) +
                        "<tr class=\"mainTable\"><td>&lt;firing&gt;</td><td>currently running or "
                        "aborted</td></tr>\n"
                        "<tr class=\"mainTable\"><td>later</td><td>10m</td></tr>\n" +
                        kTail);
  queue_.RunNext();
  EXPECT_EQ(Body().find("firing"), std::string::npos);
}

}  // namespace timer_status_page_test
}  // namespace kelvane
