// The "pattern_detector" trace events as the lttng tools see them: a private session daemon
// lists the events and fields of a process that has the preloaded probe library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/scoped_child_process.h"
#include "testing/scoped_temp_dir.h"
#include "time/clock.h"

namespace kelvane {
namespace pattern_detector_trace_test {

#if defined(KELVANE_LTTNG) && defined(KELVANE_LTTNG_PROBES)

std::string RunCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

// Event name -> field names, from `lttng list -u -f`, for the process `pid` only.
std::map<std::string, std::set<std::string>> ParseEvents(const std::string& listing, pid_t pid) {
  std::map<std::string, std::set<std::string>> events;
  const std::string own_process = "PID: " + std::to_string(pid) + " ";
  bool inside = false;
  std::string event;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("PID: ")) {
      inside = line.starts_with(own_process);
      continue;
    }
    if (!inside) continue;
    const size_t text = line.find_first_not_of(' ');
    if (text == std::string::npos) continue;
    if (line.compare(text, 7, "field: ") == 0) {
      if (!event.empty())
        events[event].insert(line.substr(text + 7, line.find(' ', text + 7) - text - 7));
    } else {
      event = line.substr(text, line.find(' ', text) - text);
      events[event];
    }
  }
  return events;
}

// True once `pid` (a child of ours) has ended and waits to be reaped.
bool HasEnded(pid_t pid) {
  const std::string stat =
      testing::ScopedTempDir::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end + 1, 3, " Z ") == 0;
}

// A session daemon of its own (an unprivileged one when the test runs as root, so that the
// system's global sockets stay untouched), stopped by its process id at the end.
class LttngTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/lttng", "/usr/bin/lttng-sessiond", "/usr/bin/env"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    as_root_ = geteuid() == 0;
    if (as_root_) {
      if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
      chmod(home_.path().c_str(), 0777);
    }
    // A copy the unprivileged user can read, wherever the build tree lives.
    probes_ = home_.path() + "/probes.so";
    std::filesystem::copy_file(KELVANE_LTTNG_PROBES, probes_);
    chmod(probes_.c_str(), 0755);

    int status = 0;
    const std::string output =
        RunCommand(Prefix() + "lttng-sessiond --daemonize --no-kernel 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "the session daemon cannot run here: " << output;
    std::string pid_text =
        testing::ScopedTempDir::ReadFile(home_.path() + "/.lttng/lttng-sessiond.pid");
    sessiond_pid_ = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    ASSERT_GT(sessiond_pid_, 0) << "no pid file of the session daemon";
  }

  void TearDown() override {
    if (sessiond_pid_ <= 0) return;
    kill(sessiond_pid_, SIGTERM);
    for (int i = 0; i < 1000 && kill(sessiond_pid_, 0) == 0; ++i) SleepMillis(10);
    if (kill(sessiond_pid_, 0) == 0) kill(sessiond_pid_, SIGKILL);
  }

  // Runs a command as the daemon's user with the private home.
  std::string Prefix() const {
    std::string prefix =
        as_root_ ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    return prefix + "/usr/bin/env LTTNG_HOME=" + home_.path() + " HOME=" + home_.path() + " ";
  }

  testing::ScopedTempDir home_;
  bool as_root_ = false;
  std::string probes_;
  pid_t sessiond_pid_ = -1;
};

TEST_F(LttngTraceTest, SessionDaemonListsTheEventsAndFieldsOfTheProvider) {
  std::vector<std::string> arguments;
  if (as_root_) {
    arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const std::string& argument :
       {std::string("/usr/bin/env"), "LTTNG_HOME=" + home_.path(), "HOME=" + home_.path(),
        "LD_PRELOAD=" + probes_,
        // A sanitizer build's probe library brings its runtime after the program's libraries.
        std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"), std::string("sleep"),
        std::string("120")}) {
    arguments.push_back(argument);
  }
  testing::ScopedChildProcess traced(arguments, {"PATH=/usr/bin:/bin"});
  ASSERT_GT(traced.pid(), 0);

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
  for (int attempt = 0; attempt < 300 && provider.size() < expected.size(); ++attempt) {
    if (attempt > 0) SleepMillis(100);
    ASSERT_FALSE(HasEnded(traced.pid())) << "the process with the probes ended early";
    int status = 0;
    listing = RunCommand(Prefix() + "lttng list -u -f 2>&1", &status);
    provider.clear();
    for (const auto& [event, fields] : ParseEvents(listing, traced.pid())) {
      if (event.starts_with("pattern_detector:")) provider[event] = fields;
    }
  }
  EXPECT_EQ(provider, expected) << listing;
}

#else

TEST(LttngTraceTest, SessionDaemonListsTheEventsAndFieldsOfTheProvider) {
  GTEST_SKIP() << "built without lttng-ust";
}

#endif

}  // namespace pattern_detector_trace_test
}  // namespace kelvane
