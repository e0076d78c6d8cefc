/*
 * Publishes figures about the host and this process as metrics, once at start and then on a
 * repeating timer. StartSystemMetricsUpdater collects on the calling thread and sets the timer;
 * RefreshSystemMetrics collects again and sets the next run only after its work, so refreshes form
 * a chain that ends when one returns without rescheduling. ECC, processor and cache line facts are
 * read at start only. Values go into metrics declared at load or into tables that grow with the
 * names the kernel reports. A mutex-guarded state, marked as ended at exit, decides whether the
 * chain goes on.
 */
#include "util/system_metrics_updater.h"

#include <dirent.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "base/string_util.h"
#include "metrics/counter_metric.h"
#include "metrics/gauge_metric.h"
#include "metrics/metric_registry.h"
#include "metrics/metric_status_page_note_filter.h"
#include "metrics/string_metric.h"
#include "options/command_line_redaction.h"
#include "threads/mutex.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "util/logging.h"
#include "util/system_metrics.h"

namespace kelvane {

GlobalConstant<int64_t> kMetricsRefreshMs(
    "system_metrics_refresh_ms", 120000,
    "Time after which the system metrics are refreshed, e.g. process memory data");
GlobalConstant<int64_t> kSelfKillOnMemoryAnonMb(
    "system_metrics_self_kill_on_memory_anon_mb", -1,
    "Self kill mechanism to produce a minidump once a specific memory limit in MB on anonymous "
    "memory was exceeded. This is only checked every system_metrics_refresh_ms milliseconds.");

namespace {

constexpr char kEccDimmPattern[] = "/sys/devices/system/edac/mc/mc*/dimm*/dimm_label";
constexpr char kMemInfoPath[] = "/proc/meminfo";
constexpr char kStatusPath[] = "/proc/self/status";
constexpr char kLimitsPath[] = "/proc/self/limits";
constexpr char kStatPath[] = "/proc/self/stat";
constexpr char kCmdlinePath[] = "/proc/self/cmdline";
constexpr char kFdPath[] = "/proc/self/fd";
constexpr char kNetstatPath[] = "/proc/net/netstat";
constexpr char kNetDevicePattern[] = "/sys/class/net/*/statistics/*";
constexpr char kStatusHelp[] = "Status field parsed from ";
constexpr char kLimitsHelp[] = "Limit parsed from /proc/self/limits";
// The timer adds up to half of its default jitter (50 ms) to the period.
constexpr int64_t kMaxRefreshMs = kMaxTimerDelayMs - 25;

// The metrics declared at load. Never destroyed: a refresh or a reader may still use them
// while the process exits.
struct DeclaredMetrics {
  GaugeMetric memory_ecc_dimms{"/server/memory_ecc_dimms", "ECC dimms in use"};
  GaugeMetric num_sockets{"/server/num_sockets",
                          "Number of physical processors in use, number of sockets"};
  GaugeMetric num_cores{"/server/num_cores",
                        "Number of physical cores in use, these may be on the same socket, "
                        "without SMT"};
  GaugeMetric num_cpus{"/server/num_cpus", "Number of logical CPUs in use, includes SMT cores"};
  StringMetric cmdline{"/service/cmdline", "The commandline this service was started with"};
  GaugeMetric open_files{"/service/open_files",
                         "Number of open file descriptors, this may as well be sockets and "
                         "similar"};
  GaugeMetric cputime_usermode_ms{"/service/cputime_usermode_ms",
                                  "Number of Milliseconds this process was executed in user mode"};
  GaugeMetric cputime_kernelmode_ms{
      "/service/cputime_kernelmode_ms",
      "Number of Milliseconds this process was executed in kernel mode"};
  GaugeMetric priority{"/service/priority", "Priority of this process"};
  GaugeMetric l1_cacheline{"/server/l1_cacheline", "Cacheline size in bytes"};
  GaugeMetric l2_cacheline{"/server/l2_cacheline", "Cacheline size in bytes"};
  GaugeMetric l3_cacheline{"/server/l3_cacheline", "Cacheline size in bytes"};
  GaugeMetric l4_cacheline{"/server/l4_cacheline", "Cacheline size in bytes"};
  StringMetric cpu_vendor{"/server/cpu_vendor", "CPU vendor"};
  StringMetric cpu_model{"/server/cpu_model", "CPU model"};
  CounterMetric net_statistics_read_parse_failed{
      "/server/net_statistics_read_parse_failed",
      "Number of times a network statistics value clould not be read or parsed",
      {new MetricUpperLimit(4, 0)}};
};

DeclaredMetrics& Declared() {
  static DeclaredMetrics* const metrics = new DeclaredMetrics();
  return *metrics;
}

// Creates the declared metrics while the program loads, so they exist before the updater starts
// and their names are taken before FindOrCreate first asks the registry about a kernel name.
[[maybe_unused]] const bool kSystemMetricsUpdaterAtLoad = (Declared(), true);

// Metrics created for names met at run time, one per name. Entries are never removed and
// the metrics never destroyed, so the pointers handed out stay valid for the process.
template <typename M>
struct RunTimeMetricTable {
  struct Entry {
    M* metric;
    std::string source;  // what the name was made of; another source may not share it
  };
  std::map<std::string, Entry> entries;
  std::set<std::string> refused;  // names reported as taken, so that each is logged once
};

struct RunTimeMetrics {
  Mutex mutex;  // held only for lookups and creation, never while logging
  RunTimeMetricTable<StringMetric> texts;  // guarded by mutex
  RunTimeMetricTable<GaugeMetric> gauges;  // guarded by mutex
};

RunTimeMetrics& GetRunTimeMetrics() {
  static RunTimeMetrics* const metrics = new RunTimeMetrics();
  return *metrics;
}

// `prefix` + `key` as a metric name. Keys come from the kernel (interface names, status
// fields); a '-' (refused by the registry) and anything but visible ASCII become '_'.
// Parentheses, as in "Active(anon)", stay.
std::string RunTimeMetricName(const std::string& prefix, const std::string& key) {
  std::string name = prefix;
  // An interface br-lan and its counter rx_bytes give /server/net_dev_br_lan_rx_bytes, as would an
  // interface br_lan; the `source` kept by FindOrCreate tells the two apart. Bytes above 0x7f fail
  // one of the two range comparisons whether char is signed or not.
  for (char c : key) name += (c > ' ' && c < 0x7f && c != '-') ? c : '_';
  return name;
}

// The metric of `table` named `name`, created with `help` when new. Null (and one warning per
// name) when the name belongs to another metric: a declared one, or one made from another
// `source` that mapped to the same name.
template <typename M>
M* FindOrCreate(RunTimeMetricTable<M>* table, const std::string& name, const std::string& source,
                const std::string& help) {
  // The mutex guards both tables, so `table` must be one of the two in GetRunTimeMetrics(). Lookup
  // and creation share one lock, otherwise two threads meeting a new name could both create its
  // metric.
  RunTimeMetrics& metrics = GetRunTimeMetrics();
  {
    MutexLock lock(&metrics.mutex);
    auto it = table->entries.find(name);
    if (it != table->entries.end() && it->second.source == source) return it->second.metric;
    // The registry is asked as well because a name absent from this table may be held by a
    // declared metric or by the other table.
    if (it == table->entries.end() && !MetricRegistry::Get()->IsRegistered(name)) {
      auto* metric = new M(name, help);
      table->entries.emplace(name, typename RunTimeMetricTable<M>::Entry{metric, source});
      return metric;
    }
    if (!table->refused.insert(name).second) return nullptr;
  }
  KLOG_WARNING << "Not publishing " << source << " as metric " << name
               << ": the name is taken by another metric";
  return nullptr;
}

StringMetric* FindOrCreateText(const std::string& name, const std::string& source,
                               const std::string& help) {
  return FindOrCreate(&GetRunTimeMetrics().texts, name, source, help);
}

GaugeMetric* FindOrCreateGauge(const std::string& name, const std::string& source,
                               const std::string& help) {
  return FindOrCreate(&GetRunTimeMetrics().gauges, name, source, help);
}

// A text metric of the table, or null.
StringMetric* FindText(const std::string& name) {
  RunTimeMetrics& metrics = GetRunTimeMetrics();
  MutexLock lock(&metrics.mutex);
  auto it = metrics.texts.entries.find(name);
  return it == metrics.texts.entries.end() ? nullptr : it->second.metric;
}

// The updater's lifecycle: not started, started (timer set), ended (at exit).
struct UpdaterState {
  Mutex mutex;
  // Neither flag is ever reset, so the updater starts at most once in a process and cannot come
  // back after the exit cleanup.
  bool started = false;                    // guarded by mutex
  bool ended = false;                      // guarded by mutex
  std::shared_ptr<RegisteredTimer> timer;  // guarded by mutex
};

UpdaterState& State() {
  static UpdaterState* const state = new UpdaterState();
  return *state;
}

// At unload or exit: no refresh starts any more and a running one is waited for.
ScopedCleanup end_updater_at_exit([] {
  std::shared_ptr<RegisteredTimer> timer;
  {
    UpdaterState& state = State();
    MutexLock lock(&state.mutex);
    // Set in the same locked step that takes the timer away, so a start that is still collecting
    // sees it and stores no timer.
    state.ended = true;
    timer = std::move(state.timer);
  }
  // Called without the mutex: Cancel waits for a running refresh, which itself locks the mutex
  // before it finishes, so holding it here would deadlock.
  if (timer != nullptr) timer->Cancel();
});

// The refresh period; an option value a timer cannot take is logged and replaced by the
// default.
int64_t RefreshPeriodMs() {
  const int64_t period = kMetricsRefreshMs.Get();
  if (period > 0 && period <= kMaxRefreshMs) return period;
  KLOG_WARNING << "Ignoring system_metrics_refresh_ms=" << period << ", it must lie between 1 and "
               << kMaxRefreshMs << "; refreshing every " << kMetricsRefreshMs.GetDefault() << " ms";
  return kMetricsRefreshMs.GetDefault();
}

void CountEccDimms() {
  auto [result, paths] = GlobSystemPaths(kEccDimmPattern);
  // glob's error codes are positive, so a failed search is published as a negative number, for
  // example -2 for GLOB_ABORTED, and stays distinct from 0, which means that no label file
  // matched.
  int64_t value = -result;
  if (result == 0) {
    value = static_cast<int64_t>(paths.size());
  } else if (result == GLOB_NOMATCH) {
    value = 0;
  }
  Declared().memory_ecc_dimms.Set(value);
}

void ReadCpuFacts() {
  const CpuTopology topology = GetCpuTopology();
  Declared().num_cpus.Set(topology.num_cpus);
  Declared().num_cores.Set(topology.num_cores);
  Declared().num_sockets.Set(topology.num_sockets);
  // Unlike GetCpuTopology this read can throw. Uncaught, the exception would leave
  // StartSystemMetricsUpdater before it sets the timer, with `started` already true, and no
  // refresh would run.
  try {
    const CpuIdentity identity = GetCpuVendorAndModel();
    Declared().cpu_vendor.Set(identity.vendor);
    Declared().cpu_model.Set(identity.model);
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to read the CPU vendor and model: " << e.what();
  }
}

void ReadCacheLines() {
  // Asked from the C library and not read through SystemPath, so the root prefix has no effect
  // here. sysconf's answer is published as it comes, including 0 or -1 for a level it does not
  // know.
  Declared().l1_cacheline.Set(sysconf(_SC_LEVEL1_DCACHE_LINESIZE));
  Declared().l2_cacheline.Set(sysconf(_SC_LEVEL2_CACHE_LINESIZE));
  Declared().l3_cacheline.Set(sysconf(_SC_LEVEL3_CACHE_LINESIZE));
  Declared().l4_cacheline.Set(sysconf(_SC_LEVEL4_CACHE_LINESIZE));
}

// The refreshed facts, in order; the memory check reads what LinuxParseStatus stored.
void CollectRefreshedFacts() {
  LinuxParseMemInfo();
  LinuxParseCmdline();
  LinuxParseFD();
  LinuxParseLimits();
  LinuxParseStatus();
  LinuxParseStat();
  LinuxCheckMemoryLimits();
  LinuxParseNetstat();
  LinuxParseNetDeviceStatistics();
}

// `ticks` clock ticks in milliseconds; throws for a count the arithmetic cannot hold.
int64_t TicksToMillis(const std::string& ticks, int64_t ticks_per_second) {
  int64_t millis = 0;
  // Multiplying before dividing keeps the fraction of a second: 255 ticks at 100 per second give
  // 2550 ms, while dividing first would give 2000. The caller makes sure that `ticks_per_second`
  // is above 0.
  if (__builtin_mul_overflow(std::stoll(ticks), int64_t{1000}, &millis)) {
    throw KelvaneException("CPU time out of range: " + ticks);
  }
  return millis / ticks_per_second;
}

}  // namespace

// Splits the text of /proc/self/stat so that index i holds kernel field i + 1. The process name in
// parentheses may itself contain blanks and parentheses, so it is taken from the first opening to
// the last closing one: "42 (a b) c) S 1" gives "42", "a b) c", "S" and "1". Text without such a
// pair gives an empty list.
std::vector<std::string> SplitStatFields(const std::string& text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::vector<std::string> fields = {Trim(text.substr(0, open)),
                                     text.substr(open + 1, close - open - 1)};
  for (std::string& field : SplitString(Trim(text.substr(close + 1)), " ", false)) {
    fields.push_back(std::move(field));
  }
  return fields;
}

void StartSystemMetricsUpdater() {
  UpdaterState& state = State();
  {
    MutexLock lock(&state.mutex);
    if (state.started || state.ended) return;
    state.started = true;
  }
  CountEccDimms();
  ReadCpuFacts();
  CollectRefreshedFacts();
  ReadCacheLines();
  auto timer = std::make_shared<RegisteredTimer>("Platformstats", &RefreshSystemMetrics);
  {
    MutexLock lock(&state.mutex);
    if (state.ended) return;
    // Stored before Schedule: a refresh that finds no timer returns without rescheduling, which
    // would end the chain on its first run.
    state.timer = timer;
  }
  GetDefaultTimer()->Schedule(timer, RefreshPeriodMs());
}

void RefreshSystemMetrics() {
  UpdaterState& state = State();
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&state.mutex);
    if (state.ended || state.timer == nullptr) return;
    timer = state.timer;
  }
  // Runs without the mutex, so that the exit cleanup can mark the end while files are being read;
  // the second check below then skips the rescheduling.
  CollectRefreshedFacts();
  const int64_t period = RefreshPeriodMs();
  {
    MutexLock lock(&state.mutex);
    if (state.ended) return;
  }
  // Cancelled meanwhile by the exit cleanup, the timer's new schedule is dropped.
  timer->RescheduleWithDefaultJitter(period);
}

void LinuxCheckMemoryLimits() {
  const int64_t limit_mb = kSelfKillOnMemoryAnonMb.Get();
  if (limit_mb <= 0) return;
  // This name is the prefix passed by LinuxParseStatus plus the kernel's field name; if either
  // changes, the lookup gives null and the check is skipped silently.
  StringMetric* rss_anon = FindText("/service/status_RssAnon");
  if (rss_anon == nullptr) return;
  const std::string text = rss_anon->Get();
  int64_t kilobytes = 0;
  try {
    kilobytes = std::stoll(text);
  } catch (const std::exception&) {
    KLOG_WARNING << "Memory check skipped, RssAnon of " << kStatusPath
                 << " is not a number: " << text;
    return;
  }
  // Megabytes of 1000 kB, rounded down: with a limit of 2000, 2000999 kB still passes and 2001000
  // kB triggers the fatal log entry, the self kill that the option describes.
  const int64_t megabytes = kilobytes / 1000;
  if (megabytes > limit_mb) {
    KLOG_FATAL << "Out of memory detected " << megabytes << "MB / " << limit_mb << "MB";
  }
}

void LinuxParseStatusFile(const std::string& system_path, const std::string& prefix) {
  try {
    // A file that cannot be opened throws nothing: the loop ends at once and the metrics keep
    // their previous texts.
    std::ifstream in(SystemPath(system_path));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      // The line "MemTotal:  16384 kB" read with the prefix /server/memory_ sets
      // /server/memory_MemTotal to "16384 kB". Text after a second colon is dropped. The source
      // passed below holds the unaltered key, so two keys that map to one name are told apart.
      std::vector<std::string> pieces = SplitString(line, ":", false);
      if (pieces.size() < 2) continue;
      const std::string key = Trim(pieces[0]);
      if (key.empty()) continue;
      StringMetric* metric = FindOrCreateText(
          RunTimeMetricName(prefix, key), system_path + " field " + key, kStatusHelp + system_path);
      if (metric != nullptr) metric->Set(Trim(pieces[1]));
    }
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to read/parse process status from " << system_path << ": " << e.what();
  }
}

void LinuxParseMemInfo() { LinuxParseStatusFile(kMemInfoPath, "/server/memory_"); }

void LinuxParseStatus() { LinuxParseStatusFile(kStatusPath, "/service/status_"); }

void LinuxParseCmdline() {
  try {
    // The arguments are separated by NUL bytes, which ReadFileContents keeps since it appends by
    // length. The redaction comes before Set, so the raw text is never stored in the metric.
    Declared().cmdline.Set(RedactNulSeparatedCommandLine(ReadFileContents(kCmdlinePath)));
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to read process commandline from " << kCmdlinePath << ": " << e.what();
  }
}

void LinuxParseFD() {
  DIR* directory = opendir(SystemPath(kFdPath).c_str());
  if (directory == nullptr) return;
  ScopedCleanup close_directory([directory] { closedir(directory); });
  int64_t count = 0;
  while (readdir(directory) != nullptr) ++count;
  Declared().open_files.Set(count);
}

void LinuxParseLimits() {
  try {
    std::ifstream in(SystemPath(kLimitsPath));
    std::string line;
    if (!std::getline(in, line)) return;  // the heading
    while (std::getline(in, line)) {
      // Columns are padded with blanks while limit names contain single ones, so two blanks
      // separate. A gap of odd width leaves a blank on the next piece, which the trimming below
      // removes. "Max open files  1024  4096  files" gives
      // /service/limit_Max_open_files_files_soft the text 1024 and the matching _hard metric 4096.
      std::vector<std::string> pieces = SplitString(Trim(line), "  ", true);
      for (std::string& piece : pieces) piece = Trim(piece);
      if (pieces.size() < 3 || pieces[0].empty()) continue;
      std::string limit = pieces[0];
      if (pieces.size() > 3) limit += "_" + pieces[3];
      const std::string base = RunTimeMetricName("/service/limit_", limit);
      for (auto [suffix, value] :
           {std::pair{"_soft", &pieces[1]}, std::pair{"_hard", &pieces[2]}}) {
        StringMetric* metric = FindOrCreateText(
            base + suffix, std::string(kLimitsPath) + " " + limit + suffix, kLimitsHelp);
        if (metric != nullptr) metric->Set(*value);
      }
    }
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to read/parse process limits from " << kLimitsPath << ": " << e.what();
  }
}

void LinuxParseStat() {
  try {
    const int64_t ticks_per_second = sysconf(_SC_CLK_TCK);
    std::string text;
    try {
      text = ReadFileContents(kStatPath);
    } catch (const std::exception& e) {
      throw KelvaneException(std::string("Failed to read/parse sysfs file ") + kStatPath + ": " +
                             e.what());
    }
    const std::vector<std::string> fields = SplitStatFields(text);
    // The highest index used below is 17. A file that could not be opened arrives as an empty list
    // and ends here too.
    if (fields.size() < 18) {
      KLOG_WARNING << "Failed to parse fields of " << kStatPath << ", only " << fields.size()
                   << " counted";
      return;
    }
    if (ticks_per_second <= 0) {
      throw KelvaneException("no clock ticks per second: " + std::to_string(ticks_per_second));
    }
    // Kernel field numbers 14 (utime), 15 (stime) and 18 (priority).
    const int64_t user_ms = TicksToMillis(fields[13], ticks_per_second);
    const int64_t kernel_ms = TicksToMillis(fields[14], ticks_per_second);
    const int64_t priority = std::stoll(fields[17]);
    // Set only after all three conversions succeeded, so a bad field leaves all three metrics at
    // their previous values.
    Declared().cputime_usermode_ms.Set(user_ms);
    Declared().cputime_kernelmode_ms.Set(kernel_ms);
    Declared().priority.Set(priority);
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to parse fields of " << kStatPath << ": " << e.what();
  }
}

// GCC 12 at -O3 reports the short-string concatenations below as a memcpy past the end of
// the string (its known false positive of -Warray-bounds and -Wstringop-overflow).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
// Reads pairs of lines, a heading with counter names and a line with the values in the same
// columns, so it relies on the two kinds alternating. "TcpExt: SyncookiesSent SyncookiesRecv" over
// "TcpExt: 0 5" sets /server/netstat_TcpExt_SyncookiesSent to 0 and
// /server/netstat_TcpExt_SyncookiesRecv to 5.
void LinuxParseNetstat() {
  try {
    std::ifstream in(SystemPath(kNetstatPath));
    std::string heading_line;
    std::string value_line;
    while (std::getline(in, heading_line)) {
      if (!std::getline(in, value_line)) break;
      const std::vector<std::string> heading = SplitString(heading_line, " ", false);
      const std::vector<std::string> values = SplitString(value_line, " ", false);
      if (values.size() < 2 || heading.empty()) continue;
      std::string section = heading[0];
      if (section.ends_with(':')) section.pop_back();
      // A counter without a name in the heading is not read.
      const size_t count = std::min(values.size(), heading.size());
      for (size_t i = 1; i < count; ++i) {
        const std::string counter = Trim(heading[i]);
        if (counter.empty()) continue;
        // A value that is no number or exceeds int64_t throws to the catch below and ends the
        // scan; gauges set before it keep their new values, the rest their old ones.
        const int64_t value = std::stoll(values[i]);
        const std::string key = section + "_" + counter;
        GaugeMetric* gauge = FindOrCreateGauge(RunTimeMetricName("/server/netstat_", key),
                                               std::string(kNetstatPath) + " " + key,
                                               std::string(kStatusHelp) + kNetstatPath);
        if (gauge != nullptr) gauge->Set(value);
      }
    }
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to read/parse process status from " << kNetstatPath << ": " << e.what();
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void LinuxParseNetDeviceStatistics() {
  auto [result, paths] = GlobSystemPaths(kNetDevicePattern);
  if (result != 0) {
    KLOG_WARNING << "Failed to find network device statistics /sys/class/net/*/statistics: "
                 << result;
    return;
  }
  for (const std::string& path : paths) {
    // The leading slash makes piece 0 empty: in /sys/class/net/eth0/statistics/rx_bytes piece 4 is
    // eth0 and piece 6 is rx_bytes, giving /server/net_dev_eth0_rx_bytes. These positions hold
    // because GlobSystemPaths has removed the root prefix.
    const std::vector<std::string> pieces = SplitString(path, "/", false);
    if (pieces.size() < 7) {
      KLOG_INFO << "Failed to split path " << path << ". Only " << pieces.size() << " items.";
      continue;
    }
    GaugeMetric* gauge =
        FindOrCreateGauge(RunTimeMetricName("/server/net_dev_", pieces[4] + "_" + pieces[6]), path,
                          kStatusHelp + path);
    // Caught per file, so one failing counter does not stop the others. An interface that
    // disappears after the glob shows up here, as its file reads as empty text. The read is made
    // even without a gauge, so its failure is counted as well.
    try {
      const int64_t value = ReadSysfsInteger(path);
      if (gauge != nullptr) gauge->Set(value);
    } catch (const std::exception&) {
      Declared().net_statistics_read_parse_failed.Increment();
    }
  }
}

}  // namespace kelvane
