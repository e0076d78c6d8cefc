// The memory the process may use: its cgroup's limit (cgroup v1, else v2) and the physical
// memory. Stateless and thread-safe; failures are logged and read as "no limit".
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace kelvane {

// "No limit" and "unknown".
constexpr int64_t kNoMemoryLimit = std::numeric_limits<int64_t>::max();

// The cgroup's memory limit in bytes, or kNoMemoryLimit. Reads the v1 file
// "/sys/fs/cgroup/memory/memory.limit_in_bytes"; where it is absent, the v2 "memory.max" of
// the process's cgroup (from "0::<path>" in /proc/self/cgroup) and of its ancestors, the
// smallest one counting. Warns when the limit is below 80 MiB.
int64_t GetCgroupMemoryLimit();
// The same with every path below `root` (a directory laid out like "/"), for fixtures.
int64_t GetCgroupMemoryLimit(const std::string& root);

// The smaller of the cgroup limit and the physical memory.
int64_t GetAvailableMemoryBytes();
// The same with the cgroup files below `root`.
int64_t GetAvailableMemoryBytes(const std::string& root);

}  // namespace kelvane
