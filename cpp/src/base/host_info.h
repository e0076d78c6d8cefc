// Facts about the host and other processes, and acting on processes: another process's
// environment, terminating a process, the distribution name, the OOM score adjustment.
// Stateless and thread-safe; nothing throws: failures are logged and shown in the results.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace kelvane {

// The values of `names` in /proc/<pid>/environ, one per name ("" when unset; a later entry
// wins). An empty list (not a list of empty values) when the file cannot be opened.
std::vector<std::string> ReadProcessEnvironment(const std::vector<std::string>& names,
                                                pid_t pid);

// Sends SIGTERM to `pid`. Returns 0, or -1 after logging the failure, or EOPNOTSUPP (95)
// without sending anything when `pid` is this process. Pids of 0 and below are refused
// with -1: kill() would take them as a process group or as every process.
int KillProcess(pid_t pid);

// The quoted value of the first line of the os-release file that mentions PRETTY_NAME, or
// `default_name` when there is none or it is not quoted as one value.
std::string GetOsReleasePrettyName(const std::string& default_name,
                                   const std::string& path = "/etc/os-release");
// The distribution's pretty name, "Linux" (with a warning) when unknown.
std::string GetLinuxDistribution();

// Writes `value` (-1000 to 1000) to the OOM score adjustment file; the error text otherwise.
std::expected<void, std::string> SetOomScoreAdj(
    int value, const std::string& path = "/proc/self/oom_score_adj");

}  // namespace kelvane
