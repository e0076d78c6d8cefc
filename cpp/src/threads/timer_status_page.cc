/*
 * Renders the default timer executor's list of (name, due time) pairs as one HTML table. The list
 * is a copy, so no timer lock is held while the rows are built.
 */
#include "threads/timer_status_page.h"

#include <cstdint>

#include "base/html_escape.h"
#include "base/string_util.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {

TimerStatusPage::TimerStatusPage() : StatusServerPage("/timer", "Timers") {}

TimerStatusPage::~TimerStatusPage() = default;

std::string TimerStatusPage::GenerateStatusPage(const std::string& /*sub_uri*/) {
  // One reading serves the whole table: a timer due at 90000 with now at 60000 shows 30000 ms
  // left.
  const int64_t now_ms = Clock::Get()->GetSteadyCoarseMillis();
  std::string body =
      "<h2>Registered Timers</h2><table class=\"mainTable\">\n"
      "<tr><td style='font-weight: bold'>Timer</td><td style='font-weight: bold'>next "
      "execution in</td></tr>\n";
  for (const auto& [name, due_ms] : GetDefaultTimer()->GetRegisteredTimers()) {
    body += "<tr class=\"mainTable\"><td>";
    // Timer names come from every component of the process.
    AppendHtmlEscaped(name, &body);
    body += "</td><td>";
    // The wheel reports 0 for a timer whose callback is running, and also for the rows it adds
    // when it could not get a lock, so 0 is not a time here.
    body += due_ms != 0 ? FormatDurationMillis(due_ms - now_ms) : "currently running or aborted";
    body += "</td></tr>\n";
  }
  body +=
      "</table><p>Please note, that timers are not strictly sorted due to the way they are "
      "stored internally.</p>";
  return body;
}

bool TimerStatusPage::IsHidden() { return true; }

TimerStatusPage* GetTimerStatusPage() {
  static TimerStatusPage page;
  return &page;
}

}  // namespace kelvane
