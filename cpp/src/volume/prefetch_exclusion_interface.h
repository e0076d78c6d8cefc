// `PrefetchExclusionInterface`: whether a process may trigger the file-name pre-open. The
// client builds the one implementation from "ignore_for_file_prefetch"; the inode
// operations only ask. Thread-safe.
#pragma once

#include <cstdint>

namespace kelvane {

class PrefetchExclusionInterface {
 public:
  virtual ~PrefetchExclusionInterface() = default;
  virtual bool MayTriggerPrefetch(int32_t pid) = 0;
};

}  // namespace kelvane
