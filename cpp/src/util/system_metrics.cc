/*
 * Reads processor facts from sysfs and /proc below a root prefix that can be swapped at run time.
 * Callers hand in paths without the prefix; globbing strips it from its matches, so a matched path
 * can go straight back into the file readers, which add it again. The prefix is the only mutable
 * shared state, and each glob or read takes its own copy under the mutex, so a change made during
 * a scan applies from the next read on. The low-level readers throw, while the topology and
 * cache-id getters turn failures into log entries.
 */
#include "util/system_metrics.h"

#include <glob.h>

#include <boost/regex.hpp>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "base/cpu_set.h"
#include "base/kelvane_exception.h"
#include "base/string_util.h"
#include "threads/mutex.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr char kTopologyPattern[] = "/sys/devices/system/cpu/cpu*/topology/";
constexpr char kCachePattern[] = "/sys/devices/system/cpu/cpu*/cache/index*/";
constexpr char kCpuInfoPath[] = "/proc/cpuinfo";

// Read by any thread at any time, also during exit: never destroyed.
struct SystemRoot {
  Mutex mutex;
  std::string root;  // guarded by mutex
};

SystemRoot* GetSystemRootHolder() {
  static SystemRoot* const holder = new SystemRoot();
  return holder;
}

// A CPU number of a shared CPU list. Bounded so that a corrupt list cannot make the result
// list grow without limit.
int ParseCpuNumber(const std::string& text) {
  int cpu = std::stoi(text);
  if (cpu < 0 || cpu > kMaxCpuId) {
    throw KelvaneException("CPU number out of range: " + std::to_string(cpu));
  }
  return cpu;
}

// The CPU numbers of a "shared_cpu_list" file.
std::vector<int> ReadSharedCpuList(const std::string& path) {
  try {
    return ParseCpuList(ReadFileContents(path), path);
  } catch (const std::exception& e) {
    throw KelvaneException("Failed to read/parse sysfs file " + path + ": " + e.what());
  }
}

}  // namespace

void SetSystemRootForTesting(const std::string& root) {
  SystemRoot* holder = GetSystemRootHolder();
  MutexLock lock(&holder->mutex);
  holder->root = root;
}

std::string GetSystemRoot() {
  SystemRoot* holder = GetSystemRootHolder();
  MutexLock lock(&holder->mutex);
  return holder->root;
}

std::string SystemPath(const std::string& system_path) { return GetSystemRoot() + system_path; }

std::pair<int, std::vector<std::string>> GlobSystemPaths(const std::string& system_pattern) {
  const std::string root = GetSystemRoot();
  // The root is a directory name, not part of the pattern.
  std::string escaped_root;
  // With flags 0 glob treats a backslash as a quote: the root /tmp/a[1] is passed as /tmp/a\[1]
  // and matches only that directory.
  for (char c : root) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped_root += '\\';
    escaped_root += c;
  }
  glob_t matches{};
  int result = glob((escaped_root + system_pattern).c_str(), 0, nullptr, &matches);
  std::vector<std::string> paths;
  if (result == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      std::string path = matches.gl_pathv[i];
      // Glob returns the root without the added backslashes, so the cut is root.size() characters
      // and not the length of escaped_root.
      paths.push_back(path.substr(root.size()));
    }
  }
  globfree(&matches);
  return {result, std::move(paths)};
}

std::string ReadFileContents(const std::string& system_path) {
  try {
    std::ifstream in(SystemPath(system_path), std::ios::binary);
    if (!in.is_open()) return "";
    // A failing read (EIO of a sysfs attribute, EISDIR) throws instead of ending the text.
    in.exceptions(std::ios::badbit);
    std::string content;
    char buffer[4096];
    // The last block is usually shorter than the buffer and makes read() fail, hence the test of
    // gcount(): 5000 bytes arrive as 4096, then 904, then an empty read ends the loop. End of file
    // does not set badbit and so does not throw.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
      content.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return content;
  } catch (const std::exception& e) {
    throw KelvaneException("Failed to read file " + system_path + ": " + e.what());
  }
}

int64_t ReadSysfsInteger(const std::string& system_path) {
  try {
    // A file that could not be opened arrives here as an empty string, on which std::stoll throws,
    // so a missing file is an error here although ReadFileContents lets it pass.
    return std::stoll(ReadFileContents(system_path));
  } catch (const std::exception& e) {
    throw KelvaneException("Failed to read/parse sysfs file " + system_path + ": " + e.what());
  }
}

CpuTopology GetCpuTopology() {
  auto [result, directories] = GlobSystemPaths(kTopologyPattern);
  if (result != 0) {
    KLOG_WARNING << "Failed to find information about CPU topology. Glob '" << kTopologyPattern
                 << "', error " << result;
    return {};
  }
  CpuTopology topology;
  try {
    std::map<std::pair<int32_t, int32_t>, int> cpus_per_core;
    std::set<int32_t> packages;
    for (const std::string& directory : directories) {
      auto package = static_cast<int32_t>(ReadSysfsInteger(directory + "physical_package_id"));
      auto core = static_cast<int32_t>(ReadSysfsInteger(directory + "core_id"));
      // Core ids can repeat in each package, hence the pair as key. Two packages of 4 cores with 2
      // threads each give 16 directories, 8 distinct pairs and 2 packages.
      if (cpus_per_core[{package, core}]++ == 0) ++topology.num_cores;
      if (packages.insert(package).second) ++topology.num_sockets;
    }
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to parse CPU topology: " << e.what();
    return {};
  }
  topology.num_cpus = static_cast<int32_t>(directories.size());
  return topology;
}

void ReadCpuCacheIds(int level, std::vector<int32_t>* cache_ids) {
  cache_ids->clear();
  auto [result, directories] = GlobSystemPaths(kCachePattern);
  if (result != 0) {
    KLOG_WARNING << "Failed to find information about CPU caches. Glob '" << kCachePattern
                 << "', error " << result;
    return;
  }
  for (const std::string& directory : directories) {
    // Level 1 usually has both a data and an instruction cache directory; both pass here, and the
    // one later in glob's order sets the final id.
    if (ReadSysfsInteger(directory + "level") != level) continue;
    auto id = static_cast<int32_t>(ReadSysfsInteger(directory + "id"));
    std::vector<int> cpus = ReadSharedCpuList(directory + "shared_cpu_list");
    if (cpus.empty()) {
      KLOG_WARNING << "Empty core list for cache level " << level << " in " << directory;
      continue;
    }
    for (int cpu : cpus) {
      // Grows the list on demand: CPUs 0 and 8 on an empty list leave 9 entries, with 0 for CPUs 1
      // to 7. An entry of 0 can also be a real cache id.
      if (cache_ids->size() <= static_cast<size_t>(cpu)) cache_ids->resize(cpu + 1, 0);
      (*cache_ids)[cpu] = id;
    }
  }
}

std::vector<int32_t> GetCpuCacheIds(int level) {
  std::vector<int32_t> cache_ids;
  try {
    // Filled through a pointer so that the entries found before an exception survive it.
    ReadCpuCacheIds(level, &cache_ids);
  } catch (const std::exception& e) {
    KLOG_WARNING << "Failed to parse CPU topology: " << e.what();
  }
  return cache_ids;
}

std::vector<int> ParseCpuList(const std::string& text, const std::string& source) {
  std::vector<int> cpus;
  for (const std::string& piece : SplitString(text, ",", false)) {
    if (piece.find('-') == std::string::npos) {
      cpus.push_back(ParseCpuNumber(piece));
      continue;
    }
    std::vector<std::string> bounds = SplitString(piece, "-", false);
    if (bounds.size() != 2) {
      throw KelvaneException("Failed to parse file " + source + ": " + piece);
    }
    int first = ParseCpuNumber(bounds[0]);
    int last = ParseCpuNumber(bounds[1]);
    // A range includes both ends, so 0-2,5 gives 0, 1, 2, 5; a reversed range such as 5-3 adds
    // nothing.
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

CpuIdentity ParseCpuIdentity(const std::string& cpuinfo) {
  // Never destroyed: callers may run during exit.
  static const boost::regex* const kModelPattern =
      new boost::regex("model name\\s+:\\s*([^\n]+)", boost::regex::perl);
  static const boost::regex* const kVendorPattern =
      new boost::regex("vendor_id\\s+:\\s*([^\n]+)\n", boost::regex::perl);

  CpuIdentity identity;
  boost::smatch match;
  if (!boost::regex_search(cpuinfo, match, *kModelPattern)) {
    KLOG_INFO << "Could not match CPU model in /proc/cpuinfo";
    return identity;
  }
  // Copied before the second search overwrites `match`. Without a model line the function has
  // already returned, so a vendor is never reported alone.
  identity.model = match[1].str();
  if (boost::regex_search(cpuinfo, match, *kVendorPattern)) {
    identity.vendor = match[1].str();
  } else {
    KLOG_INFO << "Could not match CPU vendor id in /proc/cpuinfo";
  }
  return identity;
}

CpuIdentity GetCpuVendorAndModel() { return ParseCpuIdentity(ReadFileContents(kCpuInfoPath)); }

}  // namespace kelvane
