// `OpenFileInfo`: the open-file table's record of one open file, the leaf of its usage tree
// (a `HierarchicalCounter` below the file's directory), held through shared pointers by the
// table, the file and its handles. Besides the counts of the reads and writes its handles run,
// it keeps the file's open state as the credentials holder reports it (when it changed, "R/O"
// or "R/W", the capability's expiry, the layout without segment keys, the external location
// with its expiry), the IO policy and open flags of its handles, erasure-coding states and
// leases per coded segment, the locks and lock timeout the lock manager reports, the encryption
// context, and the access pattern and prefetch horizon of each of the file's streams.
// Thread-safe. Lock order: a stripe lock of the table's maps, then `mutex_`, then the leaf
// locks of the file's pattern detector, which the page's renderings read with `mutex_` held;
// otherwise `mutex_` is never held while the record calls out.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/STORAGESERVICE.pb.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "util/shared_message.h"
#include "threads/mutex.h"
#include "util/hierarchical_counter.h"

namespace kelvane {

class OpenFileTableStatusPage;
class PatternStateSource;

// The external location `url` as the record may show it: without user information
// ("user:password@" before the host), query ("?...") and fragment ("#...").
std::string ExternalLocationForDisplay(const std::string& url);

class OpenFileInfo : public HierarchicalCounter {
 public:
  // A record of `page` (may be null: a record listed in no table, whose close deregisters
  // nothing) for `file_id`, below `parent` (may be null).
  OpenFileInfo(OpenFileTableStatusPage* page, std::string name, std::string file_id,
               std::shared_ptr<HierarchicalCounter> parent, std::vector<std::string> cluster,
               int64_t now_ms);
  // A record of no table, without name, id or parent.
  OpenFileInfo();
  ~OpenFileInfo() override;
  OpenFileInfo(const OpenFileInfo&) = delete;
  OpenFileInfo& operator=(const OpenFileInfo&) = delete;

  // Records the open state: the steady time of the change, "R/O" for access mode 1 and "R/W"
  // otherwise, the capability expiry, a copy of `layout` with every segment's encryption key
  // removed, the external location (through ExternalLocationForDisplay) and its expiry; a
  // pending update error is cleared.
  void SetOpenState(int64_t capability_expiry_ms, int32_t access_mode,
                    const pbrpc::FileLayout& layout, const std::string& external_location,
                    int64_t external_location_expiry_ms);
  // The same with a layout that stays as it is while `layout` holds it: kept without a copy
  // when no segment carries a key.
  void SetOpenState(int64_t capability_expiry_ms, int32_t access_mode,
                    std::shared_ptr<const pbrpc::FileLayout> layout,
                    const std::string& external_location, int64_t external_location_expiry_ms);
  // The last update error shown for the file (a failed renewal); cleared by SetOpenState.
  void SetLastUpdateError(const std::string& error);
  // The encryption context of the open answer (no key material: owner, method, derivation).
  void SetEncryption(const pbrpc::FileEncryptionContext& context);
  // The effective IO policy and the open flags of a new handle of the file, shown as text.
  void SetIoPolicy(const pbrpc::IoPolicy& policy, int32_t open_flags);
  // The erasure-coding state or lease text under `index`, inserted or replaced. A coded
  // segment's state and lease holders report under their segment number, which is the index
  // the page shows each text at (entries ordered by index).
  void SetEcState(int32_t index, const std::string& text);
  void SetEcLease(int32_t index, const std::string& text);
  // The file's access-pattern detector, owned by its data path.
  void SetPatternDetector(std::weak_ptr<PatternStateSource> detector);
  bool HasPatternDetector() const;
  void SetFileId(const std::string& file_id);
  void SetUnderlayFileId(const std::string& underlay_file_id);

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

  // The volume released one registration of the file: records its age in
  // "/client/file_kept_open_duration", counts "/client/closed_file_without_io" when the file
  // did no IO, and deregisters it from its table (no lock of the record held meanwhile).
  virtual void OnClose();

  int64_t last_update_ms() const;
  std::string access() const;
  int64_t capability_expiry_ms() const;
  pbrpc::FileLayout layout() const;
  std::string external_location() const;
  int64_t external_location_expiry_ms() const;
  std::string last_update_error() const;
  pbrpc::FileEncryptionContext encryption() const;
  std::string file_id() const;
  std::string underlay_file_id() const;
  std::string effective_io_settings() const;
  int32_t open_flags() const;
  std::map<int32_t, std::string> ec_states() const;
  std::map<int32_t, std::string> ec_leases() const;
  const std::vector<std::string>& cluster() const { return cluster_; }
  int64_t opened_at_ms() const { return opened_at_ms_; }
  OpenFileTableStatusPage* page() const { return page_; }
  std::vector<osd::Lock> locks() const;
  int64_t lock_timeout_ms() const;
  std::vector<int32_t> access_patterns() const;
  std::vector<int32_t> prefetch_horizons() const;
  int32_t GetAccessPatternChanges() const { return access_pattern_changes_.load(); }
  // For renderings that read several members at once: hold it while calling the
  // Unmutexed getters below.
  Mutex* mutex() const { return &mutex_; }
  // The stored text under `index`, empty when none. Caller holds mutex().
  std::string GetEcStateUnmutexed(int32_t index) const;
  std::string GetEcLeaseUnmutexed(int32_t index) const;
  bool HasEcStatesUnmutexed() const { return !SeldomUnmutexed().ec_states.empty(); }
  int64_t GetEcLeaseCountUnmutexed() const {
    return static_cast<int64_t>(SeldomUnmutexed().ec_leases.size());
  }

 private:
  // The page's renderings (open_file_table_page.h) read the members with `mutex_` held.
  friend class OpenFileTableStatusPage;
  friend std::string FormatLocks(const OpenFileInfo& record);
  friend std::string FormatEncryption(const OpenFileInfo& record);
  friend std::string FormatAccessPatterns(const OpenFileInfo& record);
  friend std::string RenderIoStreams(const OpenFileInfo& record);
  friend std::string OpenFileInfoToJson(const OpenFileInfo& record);

  // What few files ever get, kept out of line so that the record of a plain file stays small
  // (a block of the record's size allocated at its alignment is cheap below 1 KiB).
  struct Seldom {
    std::string underlay_file_id;
    std::string last_update_error;
    std::map<int32_t, std::string> ec_states;
    std::map<int32_t, std::string> ec_leases;
    pbrpc::FileEncryptionContext encryption;
    std::vector<osd::Lock> locks;
  };
  // The seldom members, empty ones while none was set. Caller holds mutex_.
  const Seldom& SeldomUnmutexed() const;
  Seldom& MutableSeldomUnmutexed();

  OpenFileTableStatusPage* const page_;
  const std::vector<std::string> cluster_;
  const int64_t opened_at_ms_;  // wall clock
  mutable Mutex mutex_;
  std::string file_id_;                   // guarded by mutex_
  std::string effective_io_settings_;     // guarded by mutex_
  int64_t last_update_ms_ = 0;            // guarded by mutex_
  const char* access_ = "";               // guarded by mutex_; a literal
  int64_t capability_expiry_ms_ = 0;      // guarded by mutex_
  // Guarded by mutex_; never null, never holds a segment key.
  std::shared_ptr<const pbrpc::FileLayout> layout_ =
      UnownedDefaultInstance<pbrpc::FileLayout>();
  std::string external_location_;         // guarded by mutex_
  int64_t external_location_expiry_ms_ = 0;  // guarded by mutex_
  int64_t lock_timeout_ms_ = 0;           // guarded by mutex_
  std::unique_ptr<Seldom> seldom_;        // guarded by mutex_; null until a member is set
  std::vector<int32_t> access_patterns_;  // guarded by mutex_
  std::vector<int32_t> prefetch_horizons_;  // guarded by mutex_
  std::weak_ptr<PatternStateSource> pattern_detector_;  // guarded by mutex_
  std::atomic<int32_t> access_pattern_changes_{0};
  int32_t open_flags_ = 0;                // guarded by mutex_
  bool has_pattern_detector_ = false;     // guarded by mutex_
};

}  // namespace kelvane
