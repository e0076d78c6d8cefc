// The "pattern_detector" trace events as the lttng tools see them: a private session daemon
// lists the events and fields of a process that has the preloaded probe library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/lttng_session_daemon.h"
#include "testing/scoped_child_process.h"
#include "testing/scoped_temp_dir.h"
#include "time/clock.h"

namespace kelvane {
namespace pattern_detector_trace_test {

#if defined(KELVANE_LTTNG) && defined(KELVANE_LTTNG_PROBES)

// Event name -> field names, from `lttng list -u -f`, for the process `pid` only.
std::map<std::string, std::set<std::string>> ParseEvents(const std::string& listing, pid_t pid) {
  std::map<std::string, std::set<std::string>> events;
  // The space after the number keeps a pid from matching a longer one: for 123, a line "PID: 1234
  // ..." does not count as this process.
  const std::string own_process = "PID: " + std::to_string(pid) + " ";
  bool inside = false;
  std::string event;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Each PID line opens the block of one process, so it switches collecting on or off until the
    // next PID line.
    if (line.starts_with("PID: ")) {
      inside = line.starts_with(own_process);
      continue;
    }
    if (!inside) continue;
    const size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    // A field belongs to the event line last seen above it. In "    field: start (integer)" text
    // is 4, the name begins at 11 and the next space is at 16, so 16 - 4 - 7 = 5 characters,
    // "start", are kept.
    if (line.compare(text, 7, "field: ") == 0) {
      if (!event.empty())
        events[event].insert(line.substr(text + 7, line.find(' ', text + 7) - text - 7));
    } else {
      event = line.substr(text, line.find(' ', text) - text);
      // Indexing creates an empty set, so an event listed without fields still has an entry and
      // counts towards the size that the test waits for.
      events[event];
    }
  }
  return events;
}

// True once `pid` (a child of ours) has ended and waits to be reaped.
bool HasEnded(pid_t pid) {
  const std::string stat =
      testing::ScopedTempDir::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself contain one, so the search runs from the
  // end. In "42 (sleep) Z 7" the state follows the last parenthesis as " Z ". Text without any
  // parenthesis, such as an empty one, counts as ended.
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end + 1, 3, " Z ") == 0;
}

class LttngTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start() answers with a reason when the daemon cannot be used and with an empty string
    // otherwise. Skipping here keeps the test body from running.
    const std::string why_not = daemon_.Start(KELVANE_LTTNG_PROBES);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }

  testing::LttngSessionDaemon daemon_;
};

TEST_F(LttngTraceTest, SessionDaemonListsTheEventsAndFieldsOfTheProvider) {
  const std::vector<std::string> arguments = daemon_.TracedCommand({"sleep", "120"}, {});
  testing::ScopedChildProcess traced(arguments, {"PATH=/usr/bin:/bin"});
  ASSERT_GT(traced.pid(), 0);

  // Compared as a whole at the end, so an extra event or field fails the test just as a missing
  // one does.
  const std::map<std::string, std::set<std::string>> expected = {
      {"pattern_detector:trigger_prefetch", {"window_id", "object", "objects_triggered"}},
      {"pattern_detector:finished_prefetch", {"window_id", "object", "duration_ns"}},
      {"pattern_detector:window_access", {"window_id", "object", "access_ns", "prefetch_ns"}},
      {"pattern_detector:window_moved", {"window_id", "start", "end", "delta"}},
      {"pattern_detector:window_reset", {"window_id"}},
      {"pattern_detector:window_scheduled_metrics_reset", {"window_id"}},
      {"pattern_detector:window_prefetch_horizon_changed",
       {"window_id", "old_prefetch_horizon", "new_prefetch_horizon", "wished_prefetch_horizon",
        "average_fetch_late_ns", "congestion", "objects_per_s_trend", "reason"}},
      {"pattern_detector:detected_pattern", {"pattern_detector_id", "start", "length", "pattern"}},
  };
  // The process registers with the daemon shortly after it starts.
  std::map<std::string, std::set<std::string>> provider;
  std::string listing;
  // At most 299 pauses of 100 ms, about 30 s, well below the 120 s that the child sleeps. The loop
  // ends on the number of events alone; their names and fields are judged after it.
  for (int attempt = 0; attempt < 300 && provider.size() < expected.size(); ++attempt) {
    if (attempt > 0) SleepMillis(100);
    ASSERT_FALSE(HasEnded(traced.pid())) << "the process with the probes ended early";
    int status = 0;
    listing = daemon_.Run("lttng list -u -f 2>&1", &status);
    // Each attempt starts afresh, so the result comes from one listing, the same one that a
    // failure prints.
    provider.clear();
    for (const auto& [event, fields] : ParseEvents(listing, traced.pid())) {
      // Events of other providers in the same process are dropped, as they would break the exact
      // comparison.
      if (event.starts_with("pattern_detector:")) provider[event] = fields;
    }
  }
  EXPECT_EQ(provider, expected) << listing;
}

#else

// Has the same name as the real test, so a build without the probes reports it as skipped.
TEST(LttngTraceTest, SessionDaemonListsTheEventsAndFieldsOfTheProvider) {
  GTEST_SKIP() << "built without lttng-ust";
}

#endif

}  // namespace pattern_detector_trace_test
}  // namespace kelvane
