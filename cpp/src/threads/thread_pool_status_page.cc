/*
 * Renders the live thread pools as HTML from a set of raw pool pointers, which pools enter and
 * leave through RegisterPool and UnregisterPool. GenerateStatusPage holds the page lock from start
 * to end, so a pool that unregisters meanwhile waits until the page is done and its pointer stays
 * valid throughout the loop. Each pool's tasks are copied first and formatted from the copies, so
 * a task may have moved on by the time its row is written.
 */
#include "threads/thread_pool_status_page.h"

#include <sstream>
#include <vector>

#include "base/html_escape.h"
#include "base/string_util.h"
#include "threads/thread_pool_executor.h"
#include "time/clock.h"

namespace kelvane {

ThreadPoolStatusPage::ThreadPoolStatusPage() : StatusServerPage("/pools", "Thread Pools") {}

ThreadPoolStatusPage::~ThreadPoolStatusPage() = default;

void ThreadPoolStatusPage::RegisterPool(ThreadPoolExecutor* pool) {
  MutexLock lock(&page_mutex_);
  pools_.insert(pool);
}

void ThreadPoolStatusPage::UnregisterPool(ThreadPoolExecutor* pool) {
  MutexLock lock(&page_mutex_);
  pools_.erase(pool);
}

std::string ThreadPoolStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  MutexLock lock(&page_mutex_);
  std::ostringstream out;
  for (ThreadPoolExecutor* pool : pools_) {
    // Pool and task names are chosen by callers and may hold markup.
    out << "<h2>Pool \"" << HtmlEscape(pool->GetName()) << "\"</h2>"
        << "<table class=\"mainTable\">\n";
    std::vector<ThreadPoolExecutor::Task> tasks = pool->GetTasks();
    if (tasks.empty()) {
      out << "<tr><td>No tasks.</td></tr>"
          << "</table>";
      continue;
    }
    // Read after GetTasks made its copies, so no enqueue or start time in them lies after it and
    // no duration comes out negative.
    const int64_t now_ns = Clock::Get()->SteadyNow();
    out << "<tr><td style='font-weight: bold'>#</td><td style='font-weight: bold'>Thread "
           "ID</td><td style='font-weight: bold'>Queued for</td><td style='font-weight: "
           "bold'>Running for</td><td style='font-weight: bold'>Task</td></tr>\n";
    for (size_t i = 0; i < tasks.size(); ++i) {
      const ThreadPoolExecutor::Task& task = tasks[i];
      // With a task added at 100, started at 130 and now at 200, the row shows 30 queued and 70
      // running; one still waiting shows 100 queued and leaves the thread and running cells blank.
      const bool started = task.thread_index != -1;
      out << "<tr class=\"mainTable\">"
          << "<td>" << i << "</td>"
          << "<td>";
      if (started) out << task.thread_index;
      out << "</td>"
          << "<td>"
          << FormatDuration((started ? task.start_time_ns : now_ns) - task.enqueue_time_ns)
          << "</td>"
          << "<td>";
      if (started) out << FormatDuration(now_ns - task.start_time_ns);
      out << "</td>"
          << "<td>" << HtmlEscape(task.name) << "</td>"
          << "</tr>";
    }
    out << "</table>";
  }
  return out.str();
}

bool ThreadPoolStatusPage::IsHidden() { return true; }

ThreadPoolStatusPage* GetThreadPoolStatusPage() {
  static ThreadPoolStatusPage page;
  return &page;
}

}  // namespace kelvane
