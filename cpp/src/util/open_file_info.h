// `OpenFileInfo`: the open-file table's record of one open file, held through shared
// pointers by the file and its credentials. So far it keeps the file's open state as the
// credentials holder reports it: when it changed, "R/O" or "R/W", the capability's expiry, the
// layout (without segment keys) and the external location with its expiry. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "metadata/FILEDATAMODEL.pb.h"
#include "threads/mutex.h"

namespace kelvane {

class OpenFileInfo {
 public:
  OpenFileInfo() = default;
  virtual ~OpenFileInfo() = default;
  OpenFileInfo(const OpenFileInfo&) = delete;
  OpenFileInfo& operator=(const OpenFileInfo&) = delete;

  // Records the open state: the steady time of the change, "R/O" for access mode 1 and "R/W"
  // otherwise, the capability expiry, a copy of `layout` with every segment's encryption key
  // removed, the external location (cut before its query by the caller) and its expiry; a
  // pending update error is cleared.
  void SetOpenState(int64_t capability_expiry_ms, int32_t access_mode,
                    const pbrpc::FileLayout& layout, const std::string& external_location,
                    int64_t external_location_expiry_ms);
  // The last update error shown for the file (a failed renewal); cleared by SetOpenState.
  void SetLastUpdateError(const std::string& error);

  int64_t last_update_ms() const;
  std::string access() const;
  int64_t capability_expiry_ms() const;
  pbrpc::FileLayout layout() const;
  std::string external_location() const;
  int64_t external_location_expiry_ms() const;
  std::string last_update_error() const;

 private:
  mutable Mutex mutex_;
  int64_t last_update_ms_ = 0;            // guarded by mutex_
  std::string access_;                    // guarded by mutex_
  int64_t capability_expiry_ms_ = 0;      // guarded by mutex_
  pbrpc::FileLayout layout_;              // guarded by mutex_
  std::string external_location_;         // guarded by mutex_
  int64_t external_location_expiry_ms_ = 0;  // guarded by mutex_
  std::string last_update_error_;         // guarded by mutex_
};

}  // namespace kelvane
