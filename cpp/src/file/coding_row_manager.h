// `CodingRowManager`: the open coding rows of one coded segment in a table keyed by storage
// object number. It creates rows and hands them out locked (through `CodingRowHolder` and
// `CodingRowReadReference`), bounds how many rows and how much cache memory the segment
// holds, starts write-backs (complete rows on release, back pressure, idle rows from the
// periodic task, all rows for a commit) and retires rows that are clean and unused.
//
// Owned by its `CodedSegment`. Thread-safe. Lock order (the segment's, see coded_segment.h):
// the segment's truncate mutex, flush mutex and segment mutex, then `access_mutex_`, then
// `mutex_`, then a row's `row_mutex_`, then the row's inner mutexes, the lease holder and the
// state holder. Nothing waits for a row's lock while holding `mutex_`: a lookup takes a
// reference under `mutex_` (which keeps the row in the table), releases it, then locks the
// row. Writers wait for a running flush-and-commit before they take `access_mutex_`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/access_pattern.h"
#include "file/coding_row_holder.h"
#include "threads/mutex.h"

namespace kelvane {

class CodedSegment;
class CodingRow;
class EcStateHolder;
class RegisteredTimer;

class CodingRowManager {
 public:
  // `state_holder` and `segment` are not owned and outlive the manager. `max_open_rows` is
  // the limit of rows open at once (at least 1 is used).
  CodingRowManager(int32_t data_stripes, int32_t code_stripes, int64_t object_size,
                   int32_t block_size, int64_t max_open_rows, EcStateHolder* state_holder,
                   CodedSegment* segment);
  // Fatal while rows are open (Close first).
  ~CodingRowManager();
  CodingRowManager(const CodingRowManager&) = delete;
  CodingRowManager& operator=(const CodingRowManager&) = delete;

  // ---- Writers and readers ----
  // The row of `object_no`, created when missing, referenced and locked. Waits for a running
  // flush-and-commit first, then takes access_mutex_. `exclusive` (synchronous writes) keeps
  // a single clean row. Throws PosixErrorException EINTR when the operation is interrupted
  // while waiting for a free row, and what a needed flush-and-commit throws.
  CodingRowHolder GetOrCreateLockedCodingRow(int64_t object_no, bool limit_to_file_size,
                                             bool exclusive, AccessPattern access_pattern,
                                             std::optional<int64_t> truncate_epoch,
                                             const std::string& owner_name);
  // The same with access_mutex_ held through `access_lock`; the lock is given up (and taken
  // again) to wait for a flush-and-commit or run one, and given up for good before waiting
  // for an open row's lock (it may be released when this returns).
  CodingRowHolder GetOrCreateLockedCodingRowUnmutexed(MutexLock* access_lock, int64_t object_no,
                                                      bool limit_to_file_size, bool exclusive,
                                                      AccessPattern access_pattern,
                                                      std::optional<int64_t> truncate_epoch,
                                                      const std::string& owner_name);
  // A reader's handle: the locked row when it is open (or created with `create_row`), else a
  // registered read reference that keeps writers of that row waiting until it ends.
  CodingRowReadReference MaybeGetLockedCodingRowForRead(int64_t object_no, bool create_row,
                                                        AccessPattern access_pattern,
                                                        const std::string& owner_name);
  // The row of `object_no` for a repair of the segment, created when missing, referenced and
  // locked; waits for registered readers of the row, never for a flush-and-commit (the
  // caller holds the segment's flush mutex, so none runs). Defined in
  // coding_row_manager_repair.cc.
  CodingRowHolder GetOrCreateLockedCodingRowForRepair(int64_t object_no,
                                                      AccessPattern access_pattern,
                                                      const std::string& owner_name);
  // Turns a registered read reference into a locked row.
  void Upgrade(int64_t object_no, bool limit_to_file_size, bool exclusive,
               AccessPattern access_pattern, std::optional<int64_t> truncate_epoch,
               const std::string& owner_name, CodingRowReadReference* read_reference);
  void UpgradeUnmutexed(MutexLock* access_lock, int64_t object_no, bool limit_to_file_size,
                        bool exclusive, AccessPattern access_pattern,
                        std::optional<int64_t> truncate_epoch, const std::string& owner_name,
                        CodingRowReadReference* read_reference);
  // Ends one registered read reference. Takes access_mutex_ (a fast one only when a row is
  // being opened).
  void ReleaseReadReference(int64_t basefile_object_no, bool fast = false);
  // Unlocks the row and gives its reference back; a clean unused row is retired (its cached
  // objects released with `release_mode`), and with `trigger_commit` an emptied table starts
  // the segment's asynchronous flush-and-commit. Takes mutex_.
  void ReleaseRow(CodingRow* row, bool trigger_commit, int32_t release_mode);
  // Unlocks the row and gives its reference back; a complete row is written back at once.
  // The row stays in the table. Takes mutex_.
  void ReleaseDirtyRow(CodingRow* row);

  // ---- Write-back control ----
  // Starts one back-pressure write-back unless one runs. Expects mutex_ held.
  void TriggerEncodeOneUnmutexed();
  // Writes back every row under the caller's lease, in rounds, until the table is empty (a
  // row opened during a round goes in the next). Rethrows the first failure of a write-back;
  // EINTR when interrupted while waiting.
  void SyncEncodeAll();
  // Starts the write-back task of `row` on "encode_and_writeback"; the caller took a reference
  // for it (and locked the row when `row_locked`).
  void StartAsyncEncodeAndWriteback(CodingRow* row, bool trigger_commit, bool row_locked);
  // Creates and schedules the periodic timer once.
  void StartPeriodicEncodeAndWriteback();
  // Cancels the periodic timer; when it returns no periodic run is in progress and none
  // follows. Close does it too.
  void StopPeriodicEncodeAndWriteback();
  // The timer's callback: idle rows are written back, an empty table commits or gives the
  // unused lease back. Only try-locks; always reschedules.
  void PerformPeriodicEncodeAndWriteback();
  // The idle time before a row is written back, shorter as the global cache fills.
  static int64_t GetIdleTimeBeforeWritebackMs(double cache_usage_ratio);
  // Discards every row with its unwritten data once no row is referenced. Takes mutex_.
  void DropAllRowsDueToUnrecoverableError();
  // Stops the timer and retires every row once unreferenced (dirty ones logged, not written).
  void Close();

  // Takes mutex_.
  bool HasRows();
  bool HasDirtyRows();
  size_t NumberOfRows();
  // Waits until no row in the table has references. Takes mutex_ / expects it held.
  void WaitForUnreferencedRows();
  void WaitForUnreferencedRowsUnmutexed(MutexLock* lock);

  int32_t data_stripes() const { return data_blocks_; }
  int32_t code_stripes() const { return code_blocks_; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  int64_t max_open_rows() const { return max_open_rows_; }
  EcStateHolder* state_holder() const { return ec_state_holder_; }
  CodedSegment* segment() const { return segment_; }
  Mutex* mutex() { return &mutex_; }

 private:
  using RowTable = std::map<int64_t, CodingRow*>;

  // Waits while the segment's flush-and-commit runs; takes the segment's flush mutex. The
  // caller holds no lock of this manager.
  void WaitForFlushAndCommit();
  // Under mutex_ (held through `lock`) and access_mutex_: references the row, releases both,
  // then locks the row. The reference keeps the row in the table meanwhile, so a row held for
  // long (a write-back waiting for devices) stops neither other rows nor their writers.
  CodingRow* ReferenceAndLockOutside(MutexLock* lock, MutexLock* access_lock, CodingRow* row);
  // Retires a clean, unreferenced row (or any row on close and drop). Expects mutex_ held.
  RowTable::iterator EraseRowUnmutexed(RowTable::iterator position, int32_t release_mode);
  void EraseRowUnmutexed(CodingRow* row, int32_t release_mode);
  bool AnyRowReferencedUnmutexed();
  void NotifyReferencesReleased();
  int64_t LastRowNumber() const;
  // Creates the row (the caller holds access_mutex_, not mutex_) and returns it locked.
  CodingRowHolder CreateRow(int64_t object_no, bool limit_to_file_size, bool exclusive,
                            AccessPattern access_pattern, std::optional<int64_t> truncate_epoch,
                            const std::string& owner_name);
  // The memory of a new row, reserved from the stripes' cache allocator; may trigger
  // write-backs and wait. Takes mutex_ between attempts.
  void ReserveRowMemory(int64_t bytes);
  [[noreturn]] void ThrowInterrupted();

  const int32_t data_blocks_;
  const int32_t code_blocks_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t max_open_rows_;
  EcStateHolder* const ec_state_holder_;
  CodedSegment* const segment_;

  Mutex timer_mutex_;  // taken alone
  std::shared_ptr<RegisteredTimer> periodic_timer_;  // guarded by timer_mutex_

  Mutex mutex_;
  RowTable coding_rows_;                     // guarded by mutex_; the manager owns the rows
  // The table's size, written under mutex_; rows are added only with access_mutex_ held too,
  // so under access_mutex_ a 0 read here means no row can be found (readers skip mutex_).
  std::atomic<int64_t> open_rows_{0};
  // Readers of rows that are not open register in `fast_readers_` (by row, sharded) without a
  // lock, when no row is open and none is being opened (`row_openers_`: the calls that may
  // open a row, counted under access_mutex_). An opener waits until the shard of its row has
  // no reader; both sides change their count before they read the other's (sequentially
  // consistent), so either the reader sees the opener or the opener sees the reader.
  static constexpr size_t kFastReaderShards = 64;
  // A cache line per shard: readers of different rows do not share one.
  struct alignas(64) FastReaderShard {
    std::atomic<int32_t> readers{0};
  };
  std::array<FastReaderShard, kFastReaderShards> fast_readers_{};
  std::atomic<int32_t> row_openers_{0};
  std::atomic<int32_t>& FastReaders(int64_t object_no) {
    return fast_readers_[static_cast<size_t>(object_no) % kFastReaderShards].readers;
  }
  // Whether a reader of the row, registered in either way, keeps openers away. Expects
  // access_mutex_ held.
  bool HasReadersUnmutexed(int64_t object_no) {
    return read_references_in_flight_.contains(object_no) || FastReaders(object_no).load() != 0;
  }
  ConditionVariable rows_released_;          // with mutex_
  ConditionVariable references_released_;    // with mutex_
  Mutex access_mutex_;
  std::map<int64_t, int32_t> read_references_in_flight_;  // guarded by access_mutex_
  ConditionVariable read_references_released_;            // with access_mutex_
};

}  // namespace kelvane
