// The object cache's default size, derived from the memory the process may use.
// Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace kelvane {

// GetDefaultCacheSizeForMemory of GetAvailableMemoryBytes.
int64_t GetDefaultCacheSizeBytes();
// 128 MiB when less than 640 MiB are available, else a fifth of the available bytes.
int64_t GetDefaultCacheSizeForMemory(int64_t available_bytes);

}  // namespace kelvane
