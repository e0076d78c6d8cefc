/*
 * Checks that the fields of /proc and /sys files become named metrics, by writing a made-up tree,
 * calling a parse function and reading the metric registry back. The registry and the started
 * updater belong to the process, not to a test, so some checks compare with values taken before
 * and others run in a child process. The parse functions work without a started updater, while
 * RefreshSystemMetrics does nothing before StartSystemMetricsUpdater. Timers go to a recording
 * executor that never fires, so each refresh is an explicit call.
 */
#include "util/system_metrics_updater.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/exec_and_get_output.h"
#include "base/string_util.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/system_root_test.h"
#include "testing/timer_test_support.h"
#include "threads/mutex.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "time/clock.h"

namespace kelvane {
namespace system_metrics_updater_test {

using testing::LogCapture;
using testing::MetricText;
using testing::MetricValue;

// Sets a global constant for a scope and puts its default back at the end.
class ScopedConstant {
 public:
  ScopedConstant(std::string name, const std::string& value) : name_(std::move(name)) {
    EXPECT_TRUE(SetGlobalConstantValue(name_, value));
  }
  // Goes back to the default, not to the value held before. Nested scopes for one name therefore
  // end the outer value early: after an inner scope closes, the default holds although the outer
  // object still exists.
  ~ScopedConstant() { SetGlobalConstantValue(name_, GetGlobalConstantDefaultValue(name_)); }

 private:
  const std::string name_;
};

// The standard output of a tool of this host, trimmed; empty when it is missing or fails.
std::string ToolOutput(const std::vector<std::string>& command) {
  ExecOutput output = ExecAndGetOutput(command, std::chrono::seconds(30));
  return output.status == 0 ? Trim(output.stdout_text) : "";
}

// The help text of a registered metric ("<missing>" when there is none).
std::string MetricHelp(const std::string& path) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find(path);
  return it == snapshot.end() ? "<missing>" : it->second->help();
}

// A directory laid out like "/" that every /proc and /sys read uses instead.
class SystemMetricsUpdaterTest : public testing::SystemRootTest {};

// The metric name is a prefix plus the field name, with blanks and "-" turned into "_" while
// parentheses stay. A name belongs to the field that registered it first; a later field mapping to
// the same name is refused and warned about once.
TEST_F(SystemMetricsUpdaterTest, StatusLinesBecomeTextMetricsOnce) {
  Write("/proc/meminfo",
        "MemTotal:       16303196 kB\n"
        "Active(anon):     524288 kB\n"
        "\n"
        "a line without a colon\n"
        ":   no name\n"
        "Odd-Key Name:  1\n"
        "Clock: 12:30\n"
        "ecc_dimms: 99\n");
  Write("/proc/self/status", "Name:\tkelvane test\nRssAnon:\t  2048 kB\n");
  LogCapture log;
  LinuxParseMemInfo();
  LinuxParseStatus();
  EXPECT_EQ(MetricText("/server/memory_MemTotal"), "16303196 kB");
  EXPECT_EQ(MetricText("/server/memory_Active(anon)"), "524288 kB");
  EXPECT_EQ(MetricText("/server/memory_Odd_Key_Name"), "1");
  // The text stops at the second colon, so "12:30" is published as "12".
  EXPECT_EQ(MetricText("/server/memory_Clock"), "12");
  EXPECT_EQ(MetricHelp("/server/memory_MemTotal"), "Status field parsed from /proc/meminfo");
  EXPECT_EQ(MetricText("/service/status_Name"), "kelvane test");
  EXPECT_EQ(MetricText("/service/status_RssAnon"), "2048 kB");
  EXPECT_EQ(MetricHelp("/service/status_RssAnon"), "Status field parsed from /proc/self/status");
  // The declared gauge keeps its name; the field is left out with one warning.
  EXPECT_EQ(log.Count("Not publishing /proc/meminfo field ecc_dimms as metric "
                      "/server/memory_ecc_dimms: the name is taken by another metric"),
            1);

  // A later pass updates the same metrics; a field that maps to a taken name stays out and
  // is not reported again.
  Write("/proc/meminfo", "MemTotal: 1 kB\nOdd_Key Name: 2\nOdd-Key Name: 3\necc_dimms: 98\n");
  LinuxParseMemInfo();
  EXPECT_EQ(MetricText("/server/memory_MemTotal"), "1 kB");
  // Both "Odd_Key Name" and "Odd-Key Name" map to this metric. The second spelling registered it
  // in the first pass and still owns it, so 3 is published although the line with 2 comes earlier
  // in the file.
  EXPECT_EQ(MetricText("/server/memory_Odd_Key_Name"), "3");
  EXPECT_EQ(log.Count("Not publishing /proc/meminfo field Odd_Key Name as metric "
                      "/server/memory_Odd_Key_Name"),
            1);
  EXPECT_EQ(log.Count("as metric /server/memory_ecc_dimms"), 1);
  EXPECT_EQ(log.Count("Failed to read/parse"), 0);
}

// The unit is joined to the limit's name, so "Max open files" in "files" gives
// Max_open_files_files. A row without a unit, such as the nice priority, uses the name alone.
TEST_F(SystemMetricsUpdaterTest, LimitsGiveSoftAndHardTexts) {
  Write("/proc/self/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max open files            1024                 524288               files     \n"
        "Max nice priority         0                    0                    \n"
        "Max locked memory         unlimited            unlimited            bytes     \n"
        "Max broken                7\n"
        "\n");
  LinuxParseLimits();
  struct Case {
    const char* path;
    const char* text;
  };
  const Case kCases[] = {
      {"/service/limit_Max_open_files_files_soft", "1024"},
      {"/service/limit_Max_open_files_files_hard", "524288"},
      {"/service/limit_Max_nice_priority_soft", "0"},
      {"/service/limit_Max_nice_priority_hard", "0"},
      {"/service/limit_Max_locked_memory_bytes_soft", "unlimited"},
      {"/service/limit_Max_broken_soft", "<missing>"},
      {"/service/limit_Limit_Units_soft", "<missing>"},
  };
  for (const Case& c : kCases) EXPECT_EQ(MetricText(c.path), c.text) << c.path;
  EXPECT_EQ(MetricHelp("/service/limit_Max_nice_priority_hard"),
            "Limit parsed from /proc/self/limits");
}

// Runs without the fixture, so the parser reads the real /proc/self/limits. The system call
// reports on the same process, which makes both sources describe the same limits.
TEST(SystemMetricsUpdaterHostTest, OpenFilesLimitAgreesWithGetrlimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  LinuxParseLimits();
  EXPECT_EQ(MetricText("/service/limit_Max_open_files_files_soft"),
            limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur));
  EXPECT_EQ(MetricText("/service/limit_Max_open_files_files_hard"),
            limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max));
}

// A /proc/<pid>/stat line of `field_count` fields (kernel numbering from 1) with the given
// command name, user ticks (field 14), system ticks (15) and priority (18).
std::string StatLine(const std::string& command, const std::string& user, const std::string& system,
                     const std::string& priority, int field_count = 52) {
  std::string line = "4242 (" + command + ")";
  for (int field = 3; field <= field_count; ++field) {
    // Fields not under test hold ten times their number, so a parser that is off by one reads a
    // value such as 130 or 160 and gives itself away.
    std::string value = field == 3 ? "S" : std::to_string(field * 10);
    if (field == 14) value = user;
    if (field == 15) value = system;
    if (field == 18) value = priority;
    line += " " + value;
  }
  return line + "\n";
}

// The command may itself hold blanks and parentheses, so fields can be counted only from the last
// ")" of the line. On a failure the gauges checked here keep their values and one warning is
// logged.
TEST_F(SystemMetricsUpdaterTest, StatFieldsAreCountedAfterTheCommandName) {
  const std::string ticks_text = ToolOutput({"getconf", "CLK_TCK"});
  if (ticks_text.empty()) GTEST_SKIP() << "getconf is missing";
  // CPU times come in clock ticks and are published in milliseconds: at 100 ticks a second, 250
  // ticks are 250 * 1000 / 100 = 2500 ms.
  const int64_t ticks = std::stoll(ticks_text);
  const int64_t before_user = -1;
  struct Case {
    const char* name;
    std::string stat;  // "<missing>": no file
    int64_t user_ms;   // before_user: unchanged
    int64_t kernel_ms;
    int64_t priority;
    const char* warning;
  };
  // Priority is field 18, so 17 fields are one too few. Without a command in parentheses the count
  // is 0, however many words follow. 9223372036854776 fits in 64 bits, but times 1000 it is
  // 9223372036854776000, which is 193 above the maximum, hence the range error instead of a
  // wrapped result.
  const Case kCases[] = {
      {"plain name", StatLine("java", "250", "120", "20"), 250 * 1000 / ticks, 120 * 1000 / ticks,
       20, nullptr},
      {"blanks and parentheses in the name", StatLine("a) b (c ) ", "7", "3", "-2"),
       7 * 1000 / ticks, 3 * 1000 / ticks, -2, nullptr},
      {"17 fields", StatLine("x y", "1", "1", "1", 17), before_user, 0, 0,
       "Failed to parse fields of /proc/self/stat, only 17 counted"},
      {"no command name", "4242 S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19\n", before_user,
       0, 0, "Failed to parse fields of /proc/self/stat, only 0 counted"},
      {"missing file", "<missing>", before_user, 0, 0,
       "Failed to parse fields of /proc/self/stat, only 0 counted"},
      {"ticks that are no number", StatLine("java", "many", "1", "1"), before_user, 0, 0,
       "Failed to parse fields of /proc/self/stat: stoll"},
      {"ticks past the arithmetic", StatLine("java", "9223372036854776", "1", "1"), before_user, 0,
       0, "Failed to parse fields of /proc/self/stat: CPU time out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Known values, so that an unchanged gauge shows.
    Write("/proc/self/stat", StatLine("seed", "0", "0", "-1"));
    LinuxParseStat();
    ASSERT_EQ(MetricValue("/service/priority"), -1);
    // Takes the seed away, or the missing-file case would read it and log no warning.
    std::filesystem::remove(dir_.path() + "/proc/self/stat");
    if (c.stat != "<missing>") Write("/proc/self/stat", c.stat);
    LogCapture log;
    LinuxParseStat();
    if (c.warning == nullptr) {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_EQ(MetricValue("/service/cputime_usermode_ms"), c.user_ms);
      EXPECT_EQ(MetricValue("/service/cputime_kernelmode_ms"), c.kernel_ms);
      EXPECT_EQ(MetricValue("/service/priority"), c.priority);
    } else {
      EXPECT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.Count(c.warning), 1) << (log.lines().empty() ? "" : log.lines()[0]);
      EXPECT_EQ(MetricValue("/service/cputime_usermode_ms"), 0);
      // The lines with bad ticks carry a valid priority of 1. It is still -1 here, so a good field
      // is not published when another one fails to convert.
      EXPECT_EQ(MetricValue("/service/priority"), -1);
    }
  }
}

TEST_F(SystemMetricsUpdaterTest, CommandLineIsPublishedWithSecretsHidden) {
  using namespace std::string_literals;
  // The suffix s keeps the null bytes between the arguments; as a plain C string the text would
  // end at the first one. It applies to the two adjacent literals as one.
  Write("/proc/self/cmdline",
        "/usr/bin/java\0--key=PRIVATEKEY\0--key-passphrase\0hunter2\0--pkcs12-passphrase=pw\0"
        "--volume\0v1\0"s);
  LinuxParseCmdline();
  // A value is hidden both after "=" and as an argument of its own after the option. The
  // terminating null of each argument becomes a blank, the last one included, hence the blank at
  // the end.
  EXPECT_EQ(MetricText("/service/cmdline"),
            "/usr/bin/java --key=*** --key-passphrase *** --pkcs12-passphrase=*** --volume v1 ");
}

TEST_F(SystemMetricsUpdaterTest, OpenFilesCountsEveryEntryOfTheListing) {
  for (const char* fd : {"0", "1", "2"}) Write(std::string("/proc/self/fd/") + fd, "");
  LinuxParseFD();
  EXPECT_EQ(MetricValue("/service/open_files"), 5);  // with "." and ".."
  // Without the directory the gauge keeps its value.
  std::filesystem::remove_all(dir_.path() + "/proc/self/fd");
  LinuxParseFD();
  EXPECT_EQ(MetricValue("/service/open_files"), 5);
}

TEST_F(SystemMetricsUpdaterTest, NetstatCountersBecomeGauges) {
  // Names and values come in pairs of lines with the same prefix and are matched by position:
  // InNoRoutes is 5 and Odd-Name is 6. The surplus values 7 and 8 and the last heading without a
  // value line are passed over without a warning.
  Write("/proc/net/netstat",
        "KvExt: SyncookiesSent SyncookiesRecv\n"
        "KvExt: 3 4\n"
        "KvIp: InNoRoutes Odd-Name\n"
        "KvIp: 5 6 7 8\n"
        "KvLone: NoValueLine\n");
  LogCapture log;
  LinuxParseNetstat();
  EXPECT_EQ(MetricValue("/server/netstat_KvExt_SyncookiesSent"), 3);
  EXPECT_EQ(MetricValue("/server/netstat_KvExt_SyncookiesRecv"), 4);
  EXPECT_EQ(MetricValue("/server/netstat_KvIp_InNoRoutes"), 5);
  EXPECT_EQ(MetricValue("/server/netstat_KvIp_Odd_Name"), 6);
  EXPECT_EQ(MetricHelp("/server/netstat_KvIp_InNoRoutes"),
            "Status field parsed from /proc/net/netstat");
  EXPECT_TRUE(log.lines().empty());

  // A value that does not convert ends the pass; the counters before it are set.
  Write("/proc/net/netstat",
        "KvExt: SyncookiesSent SyncookiesRecv\n"
        "KvExt: 30 x\n"
        "KvIp: InNoRoutes\n"
        "KvIp: 50\n");
  LinuxParseNetstat();
  // Conversion runs from left to right: 30 is stored, then "x" ends the pass, so SyncookiesRecv
  // keeps 4 and the later KvIp line with 50 is not reached.
  EXPECT_EQ(MetricValue("/server/netstat_KvExt_SyncookiesSent"), 30);
  EXPECT_EQ(MetricValue("/server/netstat_KvExt_SyncookiesRecv"), 4);
  EXPECT_EQ(MetricValue("/server/netstat_KvIp_InNoRoutes"), 5);
  EXPECT_EQ(log.Count("Failed to read/parse process status from /proc/net/netstat: stoll"), 1);
}

TEST_F(SystemMetricsUpdaterTest, NetDeviceStatisticsBecomeGaugesAndFailuresAreCounted) {
  constexpr char kFailures[] = "/server/net_statistics_read_parse_failed";
  {
    LogCapture log;
    LinuxParseNetDeviceStatistics();
    EXPECT_EQ(log.Count("Failed to find network device statistics "
                        "/sys/class/net/*/statistics: " +
                        std::to_string(GLOB_NOMATCH)),
              1);
  }
  Write("/sys/class/net/kv0/statistics/rx_bytes", "100\n");
  Write("/sys/class/net/kv-1/statistics/tx_bytes", "7\n");
  Write("/sys/class/net/kv_1/statistics/tx_bytes", "8\n");  // same metric name as kv-1's
  Write("/sys/class/net/kv0/statistics/rx_errors", "garbage\n");
  MakeDirectory("/sys/class/net/kv0/statistics/unreadable");
  // The gauge counts over the life of the process and may already be above 0, so the test compares
  // differences.
  const int64_t failures_before = MetricValue(kFailures);
  LogCapture log;
  LinuxParseNetDeviceStatistics();
  EXPECT_EQ(MetricValue("/server/net_dev_kv0_rx_bytes"), 100);
  EXPECT_EQ(MetricValue("/server/net_dev_kv_1_tx_bytes"), 7);
  EXPECT_EQ(MetricValue("/server/net_dev_kv0_rx_errors"), 0);
  EXPECT_EQ(MetricHelp("/server/net_dev_kv0_rx_bytes"),
            "Status field parsed from /sys/class/net/kv0/statistics/rx_bytes");
  // Two failures: the text in rx_errors and the directory read as a file. The refused name of kv_1
  // does not count.
  EXPECT_EQ(MetricValue(kFailures), failures_before + 2);

  Write("/sys/class/net/kv0/statistics/rx_bytes", "200\n");
  Write("/sys/class/net/kv0/statistics/rx_errors", "-3\n");
  MakeDirectory("/sys/class/net/kv0/statistics/also_unreadable");
  LinuxParseNetDeviceStatistics();
  EXPECT_EQ(MetricValue("/server/net_dev_kv0_rx_bytes"), 200);
  EXPECT_EQ(MetricValue("/server/net_dev_kv0_rx_errors"), -3);
  // Two more, since both directories fail in this pass while rx_errors now converts.
  EXPECT_EQ(MetricValue(kFailures), failures_before + 4);
  // Only read failures are counted, never logged; the second interface of one name is
  // reported once.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.Count("Not publishing /sys/class/net/kv_1/statistics/tx_bytes as metric "
                      "/server/net_dev_kv_1_tx_bytes"),
            1);
}

TEST_F(SystemMetricsUpdaterTest, NoteFilterFlagsAnyNetworkStatisticsFailure) {
  MetricSnapshot snapshot = MetricRegistry::Get()->GetMetrics();
  auto it = snapshot.find("/server/net_statistics_read_parse_failed");
  ASSERT_NE(it, snapshot.end());
  ASSERT_EQ(it->second->note_filters().size(), 1u);
  const MetricStatusPageNoteFilter& filter = *it->second->note_filters()[0];
  EXPECT_EQ(filter.severity(), 4);
  // The boundary lies between 0 and 1: the first failure already matches.
  EXPECT_FALSE(filter.Matches(0));
  EXPECT_TRUE(filter.Matches(1));
}

TEST_F(SystemMetricsUpdaterTest, MemoryCheckEndsTheProcessOnlyAboveTheLimit) {
  struct Case {
    const char* limit;
    const char* status;  // of /proc/self/status
    bool dies;
    const char* output;  // expected on standard error
  };
  // Megabytes are kB divided by 1000 and cut down, and only a value above the limit ends the
  // process: 10999 gives 10, which is not above 10, while 11000 gives 11. A limit of 0 or below
  // turns the check off. A status without RssAnon, or with a text for it, lets the process live,
  // in the latter case with a warning.
  const Case kCases[] = {
      {"10", "RssAnon:\t10999 kB\n", false, ""},
      {"10", "RssAnon:\t11000 kB\n", true, "Out of memory detected 11MB / 10MB"},
      {"0", "RssAnon:\t99999999 kB\n", false, ""},
      {"-1", "RssAnon:\t99999999 kB\n", false, ""},
      {"10", "VmRSS:\t99999999 kB\n", false, ""},
      {"10", "RssAnon:\tlots kB\n", false,
       "Memory check skipped, RssAnon of /proc/self/status "
       "is not a number: lots kB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.limit) + " " + c.status);
    Write("/proc/self/status", c.status);
    // Each case runs in a fresh child process, where no RssAnon was seen before.
    auto check = [&c] {
      // EXPECT_DEATH and EXPECT_EXIT match the child's standard error, so the log has to go there.
      testing::ScopedLogToStderr log;
      SetGlobalConstantValue("system_metrics_self_kill_on_memory_anon_mb", c.limit);
      // Parsing comes first because the check uses the RssAnon value that the status parser has
      // seen.
      LinuxParseStatus();
      LinuxCheckMemoryLimits();
    };
    if (c.dies) {
      EXPECT_DEATH(check(), c.output);
    } else {
      // Exit code 0 is reached only when the check returns. _exit leaves at once, without running
      // exit handlers or the destructors of static objects in the child.
      EXPECT_EXIT(
          {
            check();
            _exit(0);
          },
          ::testing::ExitedWithCode(0), c.output);
    }
  }
}

// Records what is scheduled and never fires anything.
class RecordingTimerExecutor : public TimerExecutor {
 public:
  void Start() override {}
  void Stop() override {}
  void ScheduleWithDefaultJitter(const std::shared_ptr<RegisteredTimer>& timer,
                                 int64_t delay_ms) override {
    // Drops the jitter, so the recorded delay is exactly the one asked for and can be compared for
    // equality.
    Schedule(timer, delay_ms);
  }
  void ScheduleWithJitter(const std::shared_ptr<RegisteredTimer>& timer, int64_t delay_ms,
                          int64_t /*jitter_ms*/) override {
    Schedule(timer, delay_ms);
  }
  void Schedule(const std::shared_ptr<RegisteredTimer>& timer, int64_t call_after_ms) override {
    MutexLock lock(&mutex_);
    scheduled_.emplace_back(timer, call_after_ms);
  }
  std::vector<std::pair<std::string, int64_t>> GetRegisteredTimers() override { return {}; }

  std::vector<std::pair<std::shared_ptr<RegisteredTimer>, int64_t>> scheduled() {
    MutexLock lock(&mutex_);
    return scheduled_;
  }

 private:
  Mutex mutex_;
  std::vector<std::pair<std::shared_ptr<RegisteredTimer>, int64_t>> scheduled_;  // by mutex_
};

// The coarse steady milliseconds now.
int64_t NowMs() { return Clock::Get()->GetSteadyCoarseMillis(); }

// The one test that starts the process's updater: it can start only once.
TEST_F(SystemMetricsUpdaterTest, StartCollectsOnceThenRefreshesOnTheTimer) {
  using namespace std::string_literals;
  for (int cpu = 0; cpu < 4; ++cpu) {
    std::string topology = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    Write(topology + "physical_package_id", "0\n");
    Write(topology + "core_id", std::to_string(cpu / 2) + "\n");
  }
  Write("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: KvVendor\nmodel name\t: Kv Model 9\n\n");
  for (const char* dimm : {"mc0/dimm0", "mc0/dimm1", "mc1/dimm0"}) {
    Write("/sys/devices/system/edac/mc/" + std::string(dimm) + "/dimm_label", "DIMM\n");
  }
  Write("/proc/self/cmdline", "kvprog\0--first\0"s);
  // Must precede the start, which schedules the timer with the period in force at that moment.
  ScopedConstant period("system_metrics_refresh_ms", "60000");
  RecordingTimerExecutor executor;
  ScopedDefaultTimer default_timer(&executor);

  // Not started: a refresh does nothing.
  const std::string cmdline_before = MetricText("/service/cmdline");
  RefreshSystemMetrics();
  // Compared with the value read before, not with a fixed one, as another test in this process may
  // have set the metric.
  EXPECT_EQ(MetricText("/service/cmdline"), cmdline_before);

  StartSystemMetricsUpdater();
  EXPECT_EQ(MetricValue("/server/memory_ecc_dimms"), 3);
  EXPECT_EQ(MetricValue("/server/num_cpus"), 4);
  EXPECT_EQ(MetricValue("/server/num_cores"), 2);
  EXPECT_EQ(MetricValue("/server/num_sockets"), 1);
  EXPECT_EQ(MetricText("/server/cpu_vendor"), "KvVendor");
  EXPECT_EQ(MetricText("/server/cpu_model"), "Kv Model 9");
  EXPECT_EQ(MetricText("/service/cmdline"), "kvprog --first ");
  const std::string line_size = ToolOutput({"getconf", "LEVEL1_DCACHE_LINESIZE"});
  if (!line_size.empty() && line_size != "undefined") {
    EXPECT_EQ(MetricValue("/server/l1_cacheline"), std::stoll(line_size));
  }
  auto scheduled = executor.scheduled();
  ASSERT_EQ(scheduled.size(), 1u);
  const std::shared_ptr<RegisteredTimer> timer = scheduled[0].first;
  EXPECT_EQ(timer->GetName(), "Platformstats");
  EXPECT_FALSE(timer->IsNonBlocking());
  EXPECT_EQ(scheduled[0].second, 60000);

  // A second start neither collects nor schedules.
  Write("/proc/cpuinfo", "vendor_id\t: Other\nmodel name\t: Other\n");
  Write("/proc/self/cmdline", "kvprog\0--second\0"s);
  StartSystemMetricsUpdater();
  EXPECT_EQ(executor.scheduled().size(), 1u);
  EXPECT_EQ(MetricText("/service/cmdline"), "kvprog --first ");

  // A refresh reads the refreshed facts only and re-arms the timer with the jitter.
  Write("/sys/devices/system/edac/mc/mc1/dimm1/dimm_label", "DIMM\n");
  // The due time is bracketed by clock readings from before and after the call, widened by the 25
  // ms of jitter in both directions: with readings 1000 and 1004 it must lie between 60975 and
  // 61029.
  int64_t before_ms = NowMs();
  RefreshSystemMetrics();
  int64_t after_ms = NowMs();
  EXPECT_EQ(MetricText("/service/cmdline"), "kvprog --second ");
  // Identity and memory modules are read at the start only: the model stays although /proc/cpuinfo
  // has changed, and the fourth module is not added to the 3.
  EXPECT_EQ(MetricText("/server/cpu_model"), "Kv Model 9");
  EXPECT_EQ(MetricValue("/server/memory_ecc_dimms"), 3);
  EXPECT_GE(timer->GetNextDueMs(), before_ms + 60000 - 25);
  EXPECT_LE(timer->GetNextDueMs(), after_ms + 60000 + 25);
  EXPECT_EQ(executor.scheduled().size(), 1u);

  // A period the timer cannot take is refused with a warning; the default period holds.
  for (const char* bad : {"0", "-5", "86400000"}) {
    // All three values lie outside the accepted range: 86400000 is 26 above the largest period,
    // 86399974, which with 25 ms of jitter added reaches 86399999.
    ScopedConstant bad_period("system_metrics_refresh_ms", bad);
    LogCapture log;
    before_ms = NowMs();
    RefreshSystemMetrics();
    after_ms = NowMs();
    EXPECT_EQ(log.Count("Ignoring system_metrics_refresh_ms="s + bad +
                        ", it must lie between 1 and 86399974; refreshing every 120000 ms"),
              1);
    EXPECT_GE(timer->GetNextDueMs(), before_ms + 120000 - 25) << bad;
    EXPECT_LE(timer->GetNextDueMs(), after_ms + 120000 + 25) << bad;
  }
}

// The temporary tree holds no memory controller directories, so the count must be 0 and the timer
// must still be scheduled. Gauges set in the child are not visible to the parent, so both
// conditions travel in the exit code, 0 for success and 1 otherwise.
TEST_F(SystemMetricsUpdaterTest, NoEccModulesReadZero) {
  // A fresh child process, since the updater starts only once per process.
  EXPECT_EXIT(
      {
        RecordingTimerExecutor executor;
        ScopedDefaultTimer default_timer(&executor);
        StartSystemMetricsUpdater();
        _exit(MetricValue("/server/memory_ecc_dimms") == 0 && executor.scheduled().size() == 1 ? 0
                                                                                               : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace system_metrics_updater_test
}  // namespace kelvane
