// `PrefetchExclusionCache`: which processes may trigger the file-name pre-open. Built by the
// client from "ignore_for_file_prefetch" (only when it is not empty) and shared by every
// volume and its inode operations. A process is excluded when the first word of its command
// line, lowered, equals one of the excluded names; the answer is kept per process id for the
// validity period (60 s unless set), so "/proc/<pid>/cmdline" is read at most once per period.
// Thread-safe: lookups share a reader lock, stores take the writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "threads/mutex.h"
#include "volume/prefetch_exclusion_interface.h"

namespace kelvane {

class PrefetchExclusionCache : public PrefetchExclusionInterface {
 public:
  // The option's value: lowered byte by byte, split at ",", empty pieces dropped, no
  // trimming ("find, updatedb" excludes " updatedb", which no command word matches).
  static std::vector<std::string> ParseExcludedNames(const std::string& option_value);

  // `excluded_names` as ParseExcludedNames returns them.
  explicit PrefetchExclusionCache(std::vector<std::string> excluded_names);

  // A fresh stored answer, else the process's command word read now and stored.
  bool MayTriggerPrefetch(int32_t pid) override;
  // True when a fresh entry (stored less than the validity ago) exists; then the outputs
  // that are not null receive its command word and flag.
  bool Lookup(int32_t pid, std::string* name, bool* may_trigger);
  // Stores (or overwrites) the entry of `pid` with `command_name` (already lowered); returns
  // whether that name may trigger prefetch.
  bool Store(int32_t pid, const std::string& command_name);
  void SetValidity(int64_t seconds);

  // The lowered first word (up to the first NUL or blank) of the first 128 bytes of
  // "/proc/<pid>/cmdline"; empty when it cannot be read.
  static std::string ReadCommandWord(int32_t pid);

 private:
  struct Entry {
    std::string command_name;
    int64_t stored_s = 0;  // steady coarse seconds
    bool may_trigger = true;
  };

  const std::vector<std::string> excluded_names_;
  std::atomic<int64_t> validity_s_{60};
  ReaderWriterMutex mutex_;
  std::unordered_map<int32_t, Entry> entries_;  // guarded by mutex_
};

}  // namespace kelvane
