// `OpenFileInfo`: the open-file table's record of one open file, held through shared
// pointers by the file and its services. It keeps the file's open state as the credentials
// holder reports it (when it changed, "R/O" or "R/W", the capability's expiry, the layout
// without segment keys, the external location with its expiry), the locks and lock timeout the
// lock manager reports, and the access pattern and prefetch horizon of each of the file's
// streams as its detector reports them, and the reads and writes its handles run (count,
// bytes, last access, in flight and the most in flight at once). Thread-safe.
#pragma once

#include <cstdint>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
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
  // The encryption context of the open answer (no key material: owner, method, derivation).
  void SetEncryptionContext(const pbrpc::FileEncryptionContext& context);

  // Replaces the lock list shown for the file (in its order); a positive timeout (global ms)
  // replaces the shown lock timeout, 0 keeps it.
  void SetLocks(const std::vector<osd::Lock>& locks, int64_t lock_timeout_ms);
  template <typename LockList>
  void SetLocks(const LockList& locks, int64_t lock_timeout_ms) {
    SetLocks(std::vector<osd::Lock>(locks.begin(), locks.end()), lock_timeout_ms);
  }
  // Stores a positive lock timeout (global ms); others change nothing.
  void SetLockTimeout(int64_t lock_timeout_ms);
  // The pattern and horizon of stream `index` (the lists grow to index + 1, new entries 0);
  // a stored pattern that changes counts one access-pattern change. `index` >= 0.
  void SetAccessPattern(int32_t index, int32_t pattern, int32_t prefetch_horizon);

  // The erasure-coding stripe state text of the file's segment `segment_no` (entries ordered
  // by segment number; a later text replaces the segment's earlier one).
  void SetEcState(int32_t segment_no, const std::string& text);
  // The stripe lease text of the file's segment `segment_no`, stored or replaced.
  void SetEcLeaseState(int32_t segment_no, const std::string& text);
  std::map<int32_t, std::string> ec_states() const;
  std::map<int32_t, std::string> ec_lease_states() const;

  // A read or write of `bytes` begins: counts it, stamps the last access (steady ms) and
  // raises the in-flight count and its maximum. Lock-free.
  void StartOperation(int64_t bytes);
  // The operation begun by StartOperation ended (also when it failed). Lock-free.
  void FinishOperation();
  // The volume closed the file. A record of the installed table deregisters the file here;
  // this one is listed nowhere, so there is nothing to do.
  virtual void OnClose() {}

  int64_t last_update_ms() const;
  std::string access() const;
  int64_t capability_expiry_ms() const;
  pbrpc::FileLayout layout() const;
  std::string external_location() const;
  int64_t external_location_expiry_ms() const;
  std::string last_update_error() const;
  pbrpc::FileEncryptionContext encryption_context() const;
  std::vector<osd::Lock> locks() const;
  int64_t lock_timeout_ms() const;
  std::vector<int32_t> access_patterns() const;
  std::vector<int32_t> prefetch_horizons() const;
  int32_t GetAccessPatternChanges() const { return access_pattern_changes_.load(); }
  int64_t operations() const { return operations_.load(); }
  int64_t operation_bytes() const { return operation_bytes_.load(); }
  int64_t last_access_ms() const { return last_access_ms_.load(); }
  int32_t operations_in_flight() const { return operations_in_flight_.load(); }
  int32_t max_operations_in_flight() const { return max_operations_in_flight_.load(); }

 private:
  mutable Mutex mutex_;
  int64_t last_update_ms_ = 0;            // guarded by mutex_
  std::string access_;                    // guarded by mutex_
  int64_t capability_expiry_ms_ = 0;      // guarded by mutex_
  pbrpc::FileLayout layout_;              // guarded by mutex_
  std::string external_location_;         // guarded by mutex_
  int64_t external_location_expiry_ms_ = 0;  // guarded by mutex_
  std::string last_update_error_;         // guarded by mutex_
  pbrpc::FileEncryptionContext encryption_context_;  // guarded by mutex_
  std::vector<osd::Lock> locks_;          // guarded by mutex_
  int64_t lock_timeout_ms_ = 0;           // guarded by mutex_
  std::vector<int32_t> access_patterns_;  // guarded by mutex_
  std::vector<int32_t> prefetch_horizons_;  // guarded by mutex_
  std::map<int32_t, std::string> ec_states_;        // guarded by mutex_
  std::map<int32_t, std::string> ec_lease_states_;  // guarded by mutex_
  std::atomic<int32_t> access_pattern_changes_{0};
  std::atomic<int64_t> operations_{0};
  std::atomic<int64_t> operation_bytes_{0};
  std::atomic<int64_t> last_access_ms_{0};
  std::atomic<int32_t> operations_in_flight_{0};
  std::atomic<int32_t> max_operations_in_flight_{0};
};

}  // namespace kelvane
