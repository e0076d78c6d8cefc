/*
 * Checks the HTML that the thread pool page renders: escaping, task rows with their times, when a
 * pool comes and goes, and the listing order. Constructing a pool is enough to put it on the
 * shared page; the tests then mostly cut out its section by escaped name, so that other pools
 * don't disturb the comparison. The last test does without the fixture's fake clock and asks a
 * status server instead.
 */
#include "threads/thread_pool_status_page.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>

#include "threads/thread_pool_executor.h"
#include "threads/timer_status_page.h"
#include "time/clock.h"
#include "util/status_server.h"

namespace kelvane {
namespace thread_pool_status_page_test {

constexpr int64_t kStartMs = 7000000;

constexpr char kHeaderRow[] =
    "<tr><td style='font-weight: bold'>#</td><td style='font-weight: bold'>Thread ID</td><td "
    "style='font-weight: bold'>Queued for</td><td style='font-weight: bold'>Running "
    "for</td><td style='font-weight: bold'>Task</td></tr>\n";

// The part of the page about one pool: from its heading to the end of its table.
std::string PoolSection(const std::string& body, const std::string& escaped_name) {
  // Matching up to the closing quote and tag keeps a name from matching a longer one that starts
  // with it. A pool that is not listed gives an empty string.
  size_t begin = body.find("<h2>Pool \"" + escaped_name + "\"</h2>");
  if (begin == std::string::npos) return "";
  size_t end = body.find("</table>", begin);
  // 8 is the length of "</table>", so the closing tag is included.
  return body.substr(begin, end + 8 - begin);
}

// A pool that ends its own workers without Shutdown, as pools with their own thread hooks do.
class SelfEndingPool : public ThreadPoolExecutor {
 public:
  explicit SelfEndingPool(const std::string& name)
      : ThreadPoolExecutor(name, 1, false, nullptr, false) {
    Start();
  }
  ~SelfEndingPool() override {
    RequestShutdown();
    WaitForWorkersToExit(60);
    DetachThreads();
  }
};

class ThreadPoolStatusPageTest : public ::testing::Test {
 protected:
  // The clock is faked before the test body builds a pool, so task times start from kStartMs.
  // Pools local to a test are destroyed before the fixture shuts the fake clock down.
  ThreadPoolStatusPageTest() {
    FakeClock::Install();
    FakeClock::SetMillis(kStartMs);
  }
  ~ThreadPoolStatusPageTest() override { FakeClock::Shutdown(); }

  std::string Body() { return GetThreadPoolStatusPage()->GenerateStatusPage(""); }
};

TEST_F(ThreadPoolStatusPageTest, IdlePoolShowsItsEscapedNameAndNoTasks) {
  ThreadPoolExecutor pool("pg<&>\"'", 1);
  pool.WaitUntilIdle();
  // Without tasks the table has a single row and no header row.
  EXPECT_EQ(PoolSection(Body(), "pg&lt;&amp;&gt;&quot;&#39;"),
            "<h2>Pool \"pg&lt;&amp;&gt;&quot;&#39;\"</h2><table class=\"mainTable\">\n"
            "<tr><td>No tasks.</td></tr></table>");
  EXPECT_EQ(Body().find("pg<"), std::string::npos);
}

TEST_F(ThreadPoolStatusPageTest, RunningThenQueuedTasksWithTheirTimes) {
  ThreadPoolExecutor pool("pgtasks", 1);
  std::latch started(1);
  std::latch release(1);
  pool.Add("run<1>", [&] {
    started.count_down();
    release.wait();
  });
  // The first task must be running before the clock moves: it then queued for 0ns and has run for
  // 1500 ms, shown as 1s 500ms. The second waits behind it on the only thread, so its thread and
  // running cells stay empty.
  started.wait();
  pool.Add("queued&2", [] {});
  FakeClock::SetMillis(kStartMs + 1500);
  EXPECT_EQ(PoolSection(Body(), "pgtasks"),
            std::string("<h2>Pool \"pgtasks\"</h2><table class=\"mainTable\">\n") + kHeaderRow +
                "<tr class=\"mainTable\"><td>0</td><td>0</td><td>0ns</td><td>1s 500ms</td>"
                "<td>run&lt;1&gt;</td></tr>"
                "<tr class=\"mainTable\"><td>1</td><td></td><td>1s 500ms</td><td></td>"
                "<td>queued&amp;2</td></tr></table>");
  // A queued task's time grows while it waits.
  FakeClock::SetMillis(kStartMs + 4000);
  EXPECT_NE(PoolSection(Body(), "pgtasks").find("<td>1</td><td></td><td>4s</td><td></td>"),
            std::string::npos);
  // Until this the only worker is blocked and the pool can't become idle. Waiting for idle also
  // keeps the latches, which are destroyed before the pool, alive while the first task uses them.
  release.count_down();
  pool.WaitUntilIdle();
}

TEST_F(ThreadPoolStatusPageTest, PoolLeavesThePageWhenShutDownOrDestroyed) {
  auto pool = std::make_unique<ThreadPoolExecutor>("pggone", 1);
  EXPECT_NE(PoolSection(Body(), "pggone"), "");
  // Shutdown alone takes the pool off the page; the object still exists.
  pool->Shutdown();
  EXPECT_EQ(PoolSection(Body(), "pggone"), "");

  auto manual = std::make_unique<SelfEndingPool>("pgmanual");
  EXPECT_NE(PoolSection(Body(), "pgmanual"), "");
  manual.reset();
  EXPECT_EQ(PoolSection(Body(), "pgmanual"), "");
}

TEST_F(ThreadPoolStatusPageTest, PoolsAreListedInAddressOrder) {
  ThreadPoolExecutor a("pgorder_a", 1);
  ThreadPoolExecutor b("pgorder_b", 1);
  std::string body = Body();
  size_t at_a = body.find("pgorder_a");
  size_t at_b = body.find("pgorder_b");
  ASSERT_NE(at_a, std::string::npos);
  ASSERT_NE(at_b, std::string::npos);
  // The language doesn't fix which local has the lower address, so the two orders are compared
  // with each other.
  EXPECT_EQ(at_a < at_b, &a < &b);
  GetThreadPoolStatusPage()->RegisterPool(&a);  // a second insert changes nothing
  EXPECT_EQ(Body(), body);
}

TEST(StatusPagesTest, BothPagesAnswerButStayOutOfTheLandingMenu) {
  StatusServer server;
  server.Register(GetThreadPoolStatusPage());
  server.Register(GetTimerStatusPage());
  EXPECT_EQ(GetThreadPoolStatusPage()->GetUri(), "/pools");
  EXPECT_EQ(GetThreadPoolStatusPage()->GetTitle(), "Thread Pools");
  EXPECT_EQ(GetTimerStatusPage()->GetUri(), "/timer");
  EXPECT_EQ(GetTimerStatusPage()->GetTitle(), "Timers");
  std::string menu = server.RenderLandingMenu(false);
  EXPECT_EQ(menu.find("/pools"), std::string::npos);
  EXPECT_EQ(menu.find("/timer"), std::string::npos);
  std::string full_menu = server.RenderLandingMenu(true);
  EXPECT_NE(full_menu.find("/pools"), std::string::npos);
  EXPECT_NE(full_menu.find("/timer"), std::string::npos);

  ThreadPoolExecutor pool("pgserved", 1);
  std::string content_type;
  // The pool was built after the page was registered, so the answer must reflect the pools at the
  // time of the request.
  std::string answer = server.HandleRequest("/pools", &content_type);
  EXPECT_NE(answer.find("<h2>Pool \"pgserved\"</h2>"), std::string::npos);
  EXPECT_NE(answer.find("Thread Pools"), std::string::npos);
  server.Unregister(GetTimerStatusPage());
  server.Unregister(GetThreadPoolStatusPage());
}

}  // namespace thread_pool_status_page_test
}  // namespace kelvane
