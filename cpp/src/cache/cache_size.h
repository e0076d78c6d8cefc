// The object cache's default size, derived from the memory the process may use.
// Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace kelvane {

// The smallest object cache: the default on small machines and the least "cache-size" accepts.
inline constexpr int64_t kMinimumObjectCacheSizeBytes = 128LL * 1024 * 1024;

// GetDefaultCacheSizeForMemory of GetAvailableMemoryBytes.
int64_t GetDefaultCacheSizeBytes();
// 128 MiB when less than 640 MiB are available, else a fifth of the available bytes.
int64_t GetDefaultCacheSizeForMemory(int64_t available_bytes);

}  // namespace kelvane
