#include "base/memory_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/string_util.h"
#include "util/logging.h"

namespace kelvane {

namespace {

constexpr int64_t kMinimumRecommendedLimit = 80 * 1024 * 1024;
constexpr size_t kMaxLimitFileSize = 4096;

enum class LimitFile { kMissing, kNoLimit, kLimit };

// Reads one limit file: a decimal number (or, where `max_allowed`, the word "max") and a
// newline. A file that cannot be read or converted counts as no limit.
LimitFile ReadLimitFile(const std::string& path, bool max_allowed, int64_t* limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return LimitFile::kMissing;
    KLOG_WARNING << "Could not determine memory limit in cgroup: " << ErrnoToString(errno);
    return LimitFile::kNoLimit;
  }
  char buffer[kMaxLimitFileSize + 1] = {};
  ssize_t count = read(fd, buffer, kMaxLimitFileSize);
  close(fd);
  if (count <= 0 || buffer[count - 1] != '\n') return LimitFile::kNoLimit;
  if (max_allowed && std::string(buffer, static_cast<size_t>(count)) == "max\n") {
    return LimitFile::kNoLimit;
  }
  char* end = nullptr;
  errno = 0;
  long long value = strtoll(buffer, &end, 10);
  // A negative limit is no size: taken at face value it would make every cache empty.
  if (end == buffer || errno == ERANGE || value < 0) {
    KLOG_ERROR << "Cannot convert cgroup memory limit " << buffer;
    return LimitFile::kNoLimit;
  }
  *limit = value;
  return LimitFile::kLimit;
}

// The path of the process's cgroup v2 from the "0::<path>" line; empty when there is none.
std::string ReadCgroupV2Path(const std::string& root) {
  std::ifstream cgroups(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    if (StartsWith(line, "0::/")) return line.substr(3);
  }
  return "";
}

// The smallest "memory.max" of the process's cgroup and its ancestors. Ancestors count
// because their limits bind too, and because without a cgroup namespace the process's own
// directory may not be visible below the mount.
int64_t ReadCgroupV2Limit(const std::string& root) {
  std::string path = ReadCgroupV2Path(root);
  // A cgroup outside the namespace shows as "/../..."; it lies outside the mount too.
  if (path.empty() || (path + "/").find("/../") != std::string::npos) return kNoMemoryLimit;
  int64_t smallest = kNoMemoryLimit;
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string directory = root + "/sys/fs/cgroup" + (path == "/" ? "" : path);
    int64_t limit = kNoMemoryLimit;
    if (ReadLimitFile(directory + "/memory.max", true, &limit) == LimitFile::kLimit) {
      smallest = std::min(smallest, limit);
    }
    if (path == "/") break;
    path.resize(path.rfind('/') + 1);
  }
  return smallest;
}

}  // namespace

int64_t GetCgroupMemoryLimit(const std::string& root) {
  int64_t limit = kNoMemoryLimit;
  switch (ReadLimitFile(root + "/sys/fs/cgroup/memory/memory.limit_in_bytes", false, &limit)) {
    case LimitFile::kMissing:
      limit = ReadCgroupV2Limit(root);
      break;
    case LimitFile::kNoLimit:
      return kNoMemoryLimit;
    case LimitFile::kLimit:
      break;
  }
  if (limit < kMinimumRecommendedLimit) {
    KLOG_WARNING << "The cgroup this program belongs to has " << FormatBytes(limit, 2)
                 << " of memory configured. "
                 << "Please make sure to configure at least "
                 << FormatBytes(kMinimumRecommendedLimit, 0);
  }
  return limit;
}

int64_t GetCgroupMemoryLimit() { return GetCgroupMemoryLimit(""); }

int64_t GetAvailableMemoryBytes(const std::string& root) {
  int64_t physical = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) *
                     static_cast<int64_t>(sysconf(_SC_PAGESIZE));
  int64_t cgroup_limit = GetCgroupMemoryLimit(root);
  return cgroup_limit < physical ? cgroup_limit : physical;
}

int64_t GetAvailableMemoryBytes() { return GetAvailableMemoryBytes(""); }

}  // namespace kelvane
