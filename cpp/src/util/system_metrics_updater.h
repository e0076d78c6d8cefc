// Publishes facts about the host and the process as metrics: processor counts and identity,
// cache-line sizes and ECC modules once at the start; memory and process status lines,
// resource limits, CPU times, open descriptors, the command line (secret option values
// hidden) and kernel network counters at every refresh, on the timer "Platformstats" of the
// default timer executor. The refresh also ends the process with a fatal log when the
// anonymous memory passes the limit the option "system_metrics_self_kill_on_memory_anon_mb"
// sets, so that the crash handler leaves a dump.
//
// Every file is read below the root prefix of util/system_metrics.h. The metrics, including
// those created for names met at run time, are created once and never destroyed, so readers
// and a refresh during exit stay safe; at exit the timer is cancelled (waiting for a running
// refresh) and the updater cannot start again. All functions are thread-safe; a collection
// step may run beside another, though the timer runs one refresh at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/global_constant.h"

namespace kelvane {

// "system_metrics_refresh_ms": the refresh period. A value of 0 or less, or above what a
// timer accepts, is logged and the default period is used instead.
extern GlobalConstant<int64_t> kMetricsRefreshMs;
// "system_metrics_self_kill_on_memory_anon_mb": 0 or less turns the memory check off.
extern GlobalConstant<int64_t> kSelfKillOnMemoryAnonMb;

// Collects everything once on the calling thread, then schedules the first refresh exactly
// one period ahead on GetDefaultTimer(). Does nothing when it ran before or the process is
// exiting.
void StartSystemMetricsUpdater();

// The timer's callback: runs the refreshed steps in order and re-arms the timer one period
// (give or take 25 ms) ahead. Returns at once when the updater was not started or has ended.
void RefreshSystemMetrics();

// Ends the process with a fatal log "Out of memory detected <n>MB / <limit>MB" when the text
// of "/service/status_RssAnon" (as LinuxParseStatus stored it, in kB) divided by 1000 is
// greater than the limit option. Off for a limit of 0 or less and without that metric; a text
// that is not a number is logged at Warning and never ends the process.
void LinuxCheckMemoryLimits();

// The fields of a /proc/<pid>/stat line numbered as the kernel numbers them, less one: [0]
// the pid, [1] the command name (which may hold blanks and parentheses, so it ends at the
// last ')'), [2] the state and so on. Empty when the line has no parenthesised name.
std::vector<std::string> SplitStatFields(const std::string& text);

// The collection steps. Each catches and logs its own failures (Warning), so one unreadable
// source never stops the others; a metric keeps its last value when its source fails.
//
// "Name: value" lines of `system_path` into the text metrics `prefix` + name. A line without
// a colon or name is skipped.
void LinuxParseStatusFile(const std::string& system_path, const std::string& prefix);
// /proc/meminfo into "/server/memory_<key>".
void LinuxParseMemInfo();
// /proc/self/status into "/service/status_<key>".
void LinuxParseStatus();
// /proc/self/cmdline, secret option values redacted, into "/service/cmdline".
void LinuxParseCmdline();
// The entries of /proc/self/fd into "/service/open_files".
void LinuxParseFD();
// /proc/self/limits into "/service/limit_<name>[_<unit>]_soft" and "..._hard".
void LinuxParseLimits();
// User and system CPU time (ms) and the priority from /proc/self/stat; fields are counted
// after the command name's last ')', as the kernel numbers them.
void LinuxParseStat();
// /proc/net/netstat into the gauges "/server/netstat_<section>_<counter>".
void LinuxParseNetstat();
// /sys/class/net/*/statistics/* into the gauges "/server/net_dev_<interface>_<statistic>";
// a file that fails to read or parse counts in "/server/net_statistics_read_parse_failed".
void LinuxParseNetDeviceStatistics();

}  // namespace kelvane
