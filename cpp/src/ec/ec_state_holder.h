// `EcStateHolder`: the client's record of how far each of the k + m stripes of one coded
// segment can be trusted: per stripe its health, the commit id it last committed, the commit
// id of each of its objects, and whether it holds uncommitted or ungracefully closed data.
// It is filled from the stripes' own EC states (`Update`, which merges fresh states into the
// held ones) and kept current by the client's writes, commits, truncates and failed
// operations. It decides whether the segment can be read or written, renders the short and
// JSON dumps and the health report, and hands the short form to the open-file table after
// every change.
//
// Stripe numbers run 0..k-1 (data) then k..k+m-1 (parity). A stripe number out of range
// throws PosixErrorException EINVAL (callers' lists may come from outside). Fresh states are
// checked before they are merged: peer data never ends the process; illegal states become
// OUTDATED, logged and counted.
//
// Owned by its segment and never copied. Thread-safe: operations whose name ends in
// `Unmutexed` expect the caller to hold mutex(); every other one takes it. `NeedsCommit`
// reads an atomic without the lock. Lock order: the caller's locks (segment, lease holder),
// then mutex(), then the open-file table's lock (taken by the short-state recording).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/STORAGESERVICE.pb.h"
#include "threads/mutex.h"

namespace kelvane {

class OpenFileInfo;

enum class StripeHealth : int32_t {
  UNKNOWN = 0,
  UNUSED = 1,
  HEALTHY = 2,
  OUTDATED = 3,
  LOST = 4,
};

struct StripeState {
  StripeHealth health = StripeHealth::UNKNOWN;
  osd::EcState ec_state;

  // OUTDATED, commit id 0, not dirty.
  void ResetToOutdated();
  // As ResetToOutdated, and no object commit ids either: nothing of the stripe's content counts.
  void ResetToOutdatedWithoutObjects();
};

using StripeStates = std::vector<StripeState>;

// Which stripes of one coding row must be rewritten, and to which object commit id (0: the
// row has no surviving version to restore to).
struct RowRestorePlan {
  std::set<int32_t> stripes_to_repair;
  int64_t object_commit_id = 0;

  bool operator==(const RowRestorePlan&) const = default;
};

// 0 for v <= 0, 1 for 1, otherwise v - 1.
int32_t ToEcVersion(int32_t v);

class EcStateHolder {
 public:
  EcStateHolder(std::string file_name, int32_t segment_no, int64_t segment_size,
                int32_t num_data_stripes, int32_t num_code_stripes, int32_t block_size,
                int64_t object_size, int32_t required_code_stripe_writes,
                int64_t num_coding_rows, bool block_level_striping, int32_t ec_version,
                std::shared_ptr<OpenFileInfo> open_file_info);
  virtual ~EcStateHolder();
  EcStateHolder(const EcStateHolder&) = delete;
  EcStateHolder& operator=(const EcStateHolder&) = delete;

  Mutex* mutex() { return &mutex_; }

  // ---- Life ----
  // Drops the stripe states, commit id 0, clears needs-commit; stays initialized.
  void Reset();
  // Merges k + m fresh states (fatal on another count). When nothing is held yet (or in
  // emergency reading) takes the vector over and leaves `*new_states` empty. Throws
  // KelvaneException "EC commit ID of ... decreased from ... to ..." when the newest fresh
  // commit id is below the current one while a fresh stripe is available.
  virtual void Update(std::unique_ptr<StripeStates>* new_states);
  bool IsInitialized();
  // Whether stripe states are held (false also after Reset).
  bool HasStatesUnmutexed() const { return initialized_ && stripe_states_ != nullptr; }
  int64_t GetCurrentCommitId();
  int64_t GetHighestObjectCommitId();
  int32_t GetEcVersion();
  int32_t GetNumDataStripes() const { return num_data_stripes_; }
  int32_t GetNumCodeStripes() const { return num_code_stripes_; }
  int32_t GetNumRequiredStripeWrites() const {
    return num_data_stripes_ + required_code_stripe_writes_;
  }
  const std::string& file_name() const { return file_name_; }
  int32_t segment_no() const { return segment_no_; }

  // ---- Geometry (lengths in bytes) ----
  int64_t GetNumCodingRowsForSize(int64_t size) const;
  int32_t GetNumDataStripesForSize(int64_t size) const;
  int32_t GetNumDataStripesInLastRow(int64_t size) const;

  // ---- Per-stripe queries ----
  bool IsStripeAvailable(int32_t stripe);
  bool IsStripeHealthyOrUnused(int32_t stripe);
  bool IsStripeUpToDate(int32_t stripe);
  bool IsStripeUnknown(int32_t stripe);
  bool IsStripeOutdated(int32_t stripe);
  bool IsStripeLost(int32_t stripe);
  bool IsStripeDirty(int32_t stripe);
  bool NeedsRegenerateTruncateZero(int32_t stripe);
  bool IsStripeAvailableUnmutexed(int32_t stripe);
  bool IsStripeHealthyOrUnusedUnmutexed(int32_t stripe);
  bool IsStripeUpToDateUnmutexed(int32_t stripe);
  bool IsStripeOutdatedUnmutexed(int32_t stripe);
  StripeHealth GetStripeHealth(int32_t stripe);
  // IsStripeHealthyOrUnused and, when it holds, GetObjectCommitId of `object_no` in
  // `*object_commit_id`, under one lock (the read path's question per piece).
  bool GetReadableObjectCommitId(int32_t stripe, int64_t object_no, int64_t* object_commit_id);

  // ---- Counts and lists ----
  int32_t CountHealthyOrUninitializedStripes();
  int32_t CountHealthyOrUninitializedStripesUnmutexed();
  int32_t GetNumUnknownStripes();
  int32_t GetNumUnknownStripesUnmutexed();
  int32_t GetNumLostStripes();
  int32_t GetNumLostStripesUnmutexed();
  int32_t GetNumOutdatedOrLostStripes();
  int32_t GetNumOutdatedOrLostStripesUnmutexed();
  int32_t CountRegenerateTruncateZeroStripes();
  int32_t GetNumRequiredParityWrites();
  std::vector<int32_t> GetCurrentHealthyStripes();
  std::vector<int32_t> GetCurrentUnhealthyStripes();
  std::vector<int32_t> GetAvailableStripes();
  std::vector<int32_t> GetUnusableStripes();
  std::vector<int32_t> GetUngracefullyClosedStripes();
  std::vector<int32_t> GetRecoverySourceStripes(int32_t data_stripes_in_row,
                                                const std::vector<int32_t>& excluded);
  bool HasUnusableDataStripe();
  bool HasUnusableStripe();

  // ---- Decisions ----
  bool CanReadUnmutexed();
  bool CanRead();
  // Initialized and CanRead, as of the last change of the states; reads no lock (the read
  // path's check). Published under mutex() by every change of the stripe states.
  bool IsReadable() const { return readable_.load(std::memory_order_acquire); }
  bool CanWriteUnmutexed();
  bool CanWrite();
  // Throws EcErrorException (EPERM, TOO_MANY_STRIPES_NOT_HEALTHY, or EAGAIN,
  // TOO_MANY_STRIPES_UNAVAILABLE) when the segment cannot be read.
  void VerifyCanRead();
  bool NeedsRestoreUnmutexed();
  bool NeedsRestore();
  bool CanRebuildStripes(const std::vector<int32_t>& stripes);
  bool CanTolerateUnhealthyStripes();
  bool CanRecommitUngracefullyClosedStripe(int32_t stripe);
  // Removes from `stripes` (ungracefully closed stripes that may be committed again) each one
  // holding an object whose commit id is neither 0 nor its row's version as the commit check
  // sees it (RowVersionsForCommitUnmutexed); those stay OUTDATED for the restore or catch-up.
  // The stripes kept pass the commit check at the current commit id. Returns those removed.
  std::vector<int32_t> DropStaleRecommits(std::set<int32_t>* stripes);

  // ---- Mutators of health ----
  void MarkLostUnmutexed(int32_t stripe);
  void MarkLost(int32_t stripe);
  void MarkOutdatedUnmutexed(int32_t stripe);
  void MarkOutdated(int32_t stripe);
  void MarkUnused(int32_t stripe);
  void MarkResetForRebuild(int32_t stripe);
  // For a stripe whose stored content was found corrupt while its device still calls it
  // current: MarkResetForRebuild, kept through every later merge of fresh states (a refresh
  // would bring it back) until MarkResetOnDevice. Not kept in emergency reading.
  void DisableStripe(int32_t stripe);
  bool IsStripeDisabled(int32_t stripe);
  // MarkResetForRebuild once the stripe's device emptied it for a rebuild: the device's own
  // state says so from now on, a disabling of the stripe ends.
  void MarkResetOnDevice(int32_t stripe);
  void ResetForEmergencyReading();
  // For each listed stripe whose fresh health is UNUSED or HEALTHY: takes the fresh state
  // when its commit id is the current one - 1, else OUTDATED. `fresh` has k + m entries.
  void RefreshStripeStates(const std::vector<int32_t>& stripes, const StripeStates& fresh);

  // ---- Row queries ----
  // Largest object commit id of `row` over HEALTHY stripes at the current commit id.
  int64_t GetMaxObjectCommitIdForRow(int64_t row);
  // Largest object commit id of `row` over stripes whose health is known.
  int64_t GetMaxObjectCommitIdForRestore(int64_t row);
  // Whether a write of `row` must keep the row's other blocks: the row holds committed data
  // or was already written under the current commit id.
  bool NeedsInPlaceUpdates(int64_t row);
  bool CodingRowWasWrittenOnCurrentCommitId(int64_t row);
  void MarkCodingRowWrittenOnCurrentCommitId(int64_t row);
  // True when some stripe is OUTDATED. Fatal before the first Update.
  bool NeedsCatchUp();

  // ---- Restore and catch-up plans (lengths in bytes of the segment) ----
  // Per row that needs it, the stripes to rewrite and the version that survives. Throws
  // EcErrorException (EAGAIN, TOO_MANY_STRIPES_UNAVAILABLE) when more than m stripes are
  // UNKNOWN, and the not-initialized KelvaneException before the first Update.
  std::map<int64_t, RowRestorePlan> GetRestorePlan(int64_t length);
  // Per row with committed data, the OUTDATED stripes (ascending) whose commit id is below
  // the row's newest object commit id.
  std::map<int64_t, std::vector<int32_t>> GetCatchUpRepairPlan(int64_t length);
  // Rows with committed data, once per UNUSED or HEALTHY data stripe of the row that holds
  // no object commit id for it.
  std::vector<int64_t> GetRowsWithMissingDataObjectCommitIds(int64_t length);

  // ---- Write, commit and truncate bookkeeping ----
  bool NeedsCommit() const { return needs_commit_.load(); }
  int64_t GetObjectCommitId(int32_t stripe, int64_t object_no);
  std::vector<int64_t> GetObjectCommitIdsForStripe(int32_t stripe);
  int32_t GetNumObjectCommitIdsForStripe(int32_t stripe);
  std::vector<int64_t> GetStripeCommitIds();
  int64_t GetCommitIdToWriteBack(int64_t row);
  int32_t GetMaxHealthyDataObjectRows();
  bool HasDirtyStripe();
  void ReflectWrite(int32_t stripe, int64_t object_no, int64_t object_commit_id);
  void ReflectCommit(int64_t new_commit_id, const std::unordered_set<int32_t>& committed,
                     bool all_objects_restored);
  void ReflectTruncate(int64_t object_commit_id, const std::vector<int64_t>& new_stripe_sizes,
                       const std::vector<int32_t>& stripes);
  void ReflectStripeTruncate(int32_t stripe, int64_t new_stripe_size, int64_t object_commit_id);
  // Throws EcErrorException (EIO, TOO_MANY_STRIPES_LOST) when the operation can never
  // succeed; false when it has too few successes yet; else marks and answers true.
  bool ReflectOperationResult(const std::vector<int32_t>& successful,
                              const std::vector<int32_t>& mark_outdated,
                              const std::vector<int32_t>& mark_lost, int32_t required,
                              bool outdated_counts);

  // ---- Commit validation ----
  // Returns when committing `commit_id` on `stripes` keeps the segment consistent; otherwise
  // logs and throws KelvaneException "<condition> has failed: " + a support text with the
  // full state dump. EINVAL for a stripe number out of range. Takes mutex().
  void ValidateStripesAreCommitable(const std::set<int32_t>& stripes, int64_t commit_id,
                                    bool repair_overwrite);

  // ---- Dumps and health ----
  std::string ShortDebugStringUnmutexed();
  std::string ShortDebugString();
  std::string DebugStringUnmutexed(bool include_object_commit_ids);
  std::string DebugString();
  std::string DebugString(bool include_object_commit_ids);
  // Publishes IsReadable, then renders the short form into the open-file information (when
  // attached). Lock held.
  void LogShortState();
  // Throws EcErrorException (EIO, TOO_MANY_STRIPES_LOST) when more stripes are lost than
  // tolerated (m for reading, m - 1 for writing).
  void ThrowIfTooManyLostStripes(bool for_write);
  nlohmann::ordered_json GetHealthStatus();
  nlohmann::ordered_json GetHealthStatusUnmutexed();

 private:
  using StripeFilter = std::function<bool(const StripeState&)>;

  // EINVAL for a stripe outside 0..k+m-1.
  void CheckStripe(int32_t stripe) const;
  // Stores IsReadable from the states held now. Expects mutex_ held.
  void PublishReadableUnmutexed();
  // Fatal "initialized_" unless an Update was seen.
  void AssertInitializedUnmutexed() const;
  StripeState& StateUnmutexed(int32_t stripe);
  // Throws the not-initialized KelvaneException.
  [[noreturn]] void ThrowNotInitialized() const;
  int64_t GetMaxObjectCommitIdUnmutexed(int64_t row, const StripeFilter& filter);
  // Per row, the version a commit of `stripes` must not contradict: the newest object commit
  // id over the HEALTHY stripes at the current commit id. A commit again at the current
  // commit id (`recommit`) has no other witness for a row none of them holds a version of
  // (all stripes closed ungracefully, or the healthy ones too short): there the newest over
  // the clean, ungracefully closed stripes of `stripes` committed at the current commit id
  // counts. Rows beyond the vector have version 0.
  std::vector<int64_t> RowVersionsForCommitUnmutexed(const std::set<int32_t>& stripes,
                                                     bool recommit) const;
  bool AreAllObjectCommitIdsUpToDateUnmutexed(int32_t stripe, const osd::EcState& state);
  // Makes fresh states that peers could not legally send OUTDATED (logged, counted).
  void SanitizeFreshStatesUnmutexed(StripeStates* fresh);
  // The merge; false (with the newest fresh commit id in *k_out) when the commit id would
  // go down.
  bool MergeUnmutexed(std::unique_ptr<StripeStates>* new_states, int64_t* k_out);
  void SetObjectCommitIdUnmutexed(int32_t stripe, int64_t object_no, int64_t value);
  void ReflectStripeTruncateUnmutexed(int32_t stripe, int64_t new_stripe_size,
                                      int64_t object_commit_id);
  // Resets the disabled stripes the devices did not lose again after a merge.
  void KeepDisabledStripesResetUnmutexed();
  int32_t CountUnmutexed(const StripeFilter& filter);
  std::vector<int32_t> ListUnmutexed(const StripeFilter& filter);

  const std::string file_name_;
  const int32_t segment_no_;
  const int64_t segment_size_;
  const int32_t num_data_stripes_;
  const int32_t num_code_stripes_;
  const int32_t block_size_;
  const int64_t object_size_;
  const int32_t required_code_stripe_writes_;
  const int64_t num_coding_rows_;
  const bool block_level_striping_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;

  Mutex mutex_;
  bool initialized_ = false;                      // guarded by mutex_
  bool emergency_reading_ = false;                // guarded by mutex_
  std::atomic<bool> needs_commit_{false};
  std::atomic<bool> readable_{false};             // written under mutex_
  int64_t current_commit_id_ = 0;                 // guarded by mutex_
  int64_t highest_object_commit_id_ = 0;          // guarded by mutex_
  std::unique_ptr<StripeStates> stripe_states_;   // guarded by mutex_
  int32_t ec_version_;                            // guarded by mutex_
  // Rows written under the current commit id. A set, not a bitmap of all rows: an
  // open-ended segment has about 10^12 rows.
  std::unordered_set<int64_t> rows_written_on_current_commit_id_;  // guarded by mutex_
  std::set<int32_t> disabled_stripes_;  // guarded by mutex_
};

}  // namespace kelvane
