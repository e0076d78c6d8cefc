// Facts about the host's processors read from sysfs and /proc, and the two small readers
// behind them. Nothing is cached: every call reads the files anew. Thread-safe.
//
// Every /proc and /sys path goes through one process-wide root prefix (default "", the real
// file system) so that tests can lay out a fixture tree and read it instead.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {

// The host's processors; all three counts are 0 when the topology cannot be read.
struct CpuTopology {
  int32_t num_cpus = 0;     // logical CPUs that are online
  int32_t num_cores = 0;    // distinct (package, core) pairs
  int32_t num_sockets = 0;  // distinct packages
};

// The first processor's vendor and model texts; empty when not found.
struct CpuIdentity {
  std::string vendor;
  std::string model;
};

// Sets the directory that stands for "/" in every /proc and /sys path read here; "" restores
// the real file system. Meant for tests; any thread may call it.
void SetSystemRootForTesting(const std::string& root);
// The root prefix in force.
std::string GetSystemRoot();
// `system_path` ("/proc/...", "/sys/...") below the root prefix.
std::string SystemPath(const std::string& system_path);

// Expands the glob pattern `system_pattern` (no flags) below the root prefix. Returns glob's
// result code (0 on success; GLOB_NOMATCH when nothing matches) and the matched paths with the
// root prefix removed, in glob's sorted order.
std::pair<int, std::vector<std::string>> GlobSystemPaths(const std::string& system_pattern);

// The whole content of the file at `system_path` (below the root prefix); "" when it cannot
// be opened. Throws KelvaneException "Failed to read file <path>: ..." when reading fails.
std::string ReadFileContents(const std::string& system_path);

// The decimal integer at the start of the file (leading blanks skipped, anything after the
// digits ignored). Throws KelvaneException "Failed to read/parse sysfs file <path>: ..."
// for an unreadable or empty file and for text without a number.
int64_t ReadSysfsInteger(const std::string& system_path);

// Counts CPUs, cores and sockets from the topology directories of online CPUs. Never throws:
// failures are logged and give zeros.
CpuTopology GetCpuTopology();

// The id of the cache of `level` (1 to 4) that each CPU uses, indexed by CPU number; 0 for
// CPUs that no such cache lists. Never throws: a failure is logged and ends the scan, and
// the entries found until then are returned.
std::vector<int32_t> GetCpuCacheIds(int level);
// GetCpuCacheIds that throws KelvaneException for a cache description it cannot read or
// parse; `cache_ids` then holds the entries found until then.
void ReadCpuCacheIds(int level, std::vector<int32_t>* cache_ids);

// The CPU numbers of a CPU list text such as "0-3,8-11" (a sysfs "shared_cpu_list").
// `source` names the text in errors. Throws KelvaneException for a malformed list or a CPU
// number outside 0..kMaxCpuId.
std::vector<int> ParseCpuList(const std::string& text, const std::string& source);

// Vendor and model found in the text of /proc/cpuinfo (logged at Info when not found).
CpuIdentity ParseCpuIdentity(const std::string& cpuinfo);

// Vendor and model from /proc/cpuinfo. Texts that are not found are empty (logged at Info);
// a failure to read the file is thrown on.
CpuIdentity GetCpuVendorAndModel();

}  // namespace kelvane
