/*
 * Opens, shares, writes back and retires the coding rows of a segment. Writers pass through
 * `GetOrCreateLockedCodingRowUnmutexed`, which waits for readers and flushes, then finds the row
 * or calls `CreateRow`; readers take an open row or only register. A row's reference count decides
 * its life: it is retired once clean and unreferenced, while dirty rows wait for a write-back from
 * a release, back pressure, the periodic task or `SyncEncodeAll`. Waiters sleep on three
 * conditions: a row left the table, references were given back, or read registrations ended.
 */
#include "file/coding_row_manager.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "ec/ec_state_holder.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "tasks/task.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Waits for a row to leave the table are cut into rounds, so that a waiter notices an interruption
// and can start another write-back even when no notification comes.
constexpr int64_t kWaitForFreeRowRoundMs = 500;
constexpr int64_t kWaitForEmptyTableRoundMs = 1000;

}  // namespace

CodingRowManager::CodingRowManager(int32_t data_stripes, int32_t code_stripes,
                                   int64_t object_size, int32_t block_size,
                                   int64_t max_open_rows, EcStateHolder* state_holder,
                                   CodedSegment* segment)
    : data_blocks_(data_stripes),
      code_blocks_(code_stripes),
      object_size_(object_size),
      block_size_(block_size),
      // The limit is an option: a value below one still lets a writer open a row.
      max_open_rows_(std::max<int64_t>(1, max_open_rows)),
      ec_state_holder_(state_holder),
      segment_(segment) {}

CodingRowManager::~CodingRowManager() {
  MutexLock lock(&mutex_);
  KCHECK(coding_rows_.empty());
}

// The number of the last full row that fits the segment's maximum length. With 4 data stripes, 8
// MiB objects and a maximum of 320 MiB, a row covers 32 MiB and the result is 320 / 32 - 1 = 9.
int64_t CodingRowManager::LastRowNumber() const {
  return segment_->segment_max_length() / (static_cast<int64_t>(data_blocks_) * object_size_) - 1;
}

void CodingRowManager::ThrowInterrupted() {
  throw PosixErrorException(EINTR, "Operation interrupted " + segment_->GetFileName());
}

void CodingRowManager::NotifyReferencesReleased() { references_released_.NotifyAll(); }

bool CodingRowManager::AnyRowReferencedUnmutexed() {
  for (const auto& [number, row] : coding_rows_) {
    if (row->HasReferences()) return true;
  }
  return false;
}

void CodingRowManager::WaitForUnreferencedRows() {
  MutexLock lock(&mutex_);
  WaitForUnreferencedRowsUnmutexed(&lock);
}

void CodingRowManager::WaitForUnreferencedRowsUnmutexed(MutexLock* lock) {
  while (AnyRowReferencedUnmutexed()) references_released_.Wait(lock);
}

void CodingRowManager::WaitForFlushAndCommit() {
  while (segment_->flush_and_commit_in_progress()) segment_->WaitForFlushAndCommit();
}

// `access_lock` stays released on return, so a caller that goes on to look at the table again must
// relock it first.
CodingRow* CodingRowManager::ReferenceAndLockOutside(MutexLock* lock, MutexLock* access_lock,
                                                     CodingRow* row) {
  row->Reference();
  lock->unlock();
  access_lock->unlock();
  row->LockRow();
  return row;
}

CodingRowHolder CodingRowManager::GetOrCreateLockedCodingRow(
    int64_t object_no, bool limit_to_file_size, bool exclusive, AccessPattern access_pattern,
    std::optional<int64_t> truncate_epoch, const std::string& owner_name) {
  // A running flush-and-commit waits for rows; it is waited for before access_mutex_.
  WaitForFlushAndCommit();
  MutexLock access(&access_mutex_);
  return GetOrCreateLockedCodingRowUnmutexed(&access, object_no, limit_to_file_size, exclusive,
                                             access_pattern, truncate_epoch, owner_name);
}

// Each round of the loop starts from nothing known: whenever `access_mutex_` has been given up,
// rows, readers and flushes may have changed. The call ends by returning an open row, with
// `access_mutex_` released, or by creating one with the mutex held throughout the creation.
CodingRowHolder CodingRowManager::GetOrCreateLockedCodingRowUnmutexed(
    MutexLock* access_lock, int64_t object_no, bool limit_to_file_size, bool exclusive,
    AccessPattern access_pattern, std::optional<int64_t> truncate_epoch,
    const std::string& owner_name) {
  TraceScope trace("CodingRowManager::GetOrCreateLockedCodingRow::begin",
                   "CodingRowManager::GetOrCreateLockedCodingRow::end");
  // Read once, so that all checks of this call agree even if the option changes meanwhile.
  const bool fast_overwrites = kEcEnableFastOverwrites.Get();
  // From here on new readers register in the table, where this call sees them.
  row_openers_.fetch_add(1);
  // Runs on every way out, exceptions included; a count left behind would keep readers off the
  // lock-free path for good.
  ScopedCleanup opened([this] { row_openers_.fetch_sub(1); });
  for (;;) {
    if (exclusive) WaitForUnreferencedRows();
    while (HasReadersUnmutexed(object_no)) read_references_released_.Wait(access_lock);
    if (segment_->flush_and_commit_in_progress()) {
      // Never wait for the flush (which needs rows released) holding access_mutex_.
      access_lock->unlock();
      WaitForFlushAndCommit();
      access_lock->relock();
      continue;
    }
    // Without fast overwrites, a row already written under the current commit id, or one that
    // needs in-place updates, may be written again only after a flush-and-commit.
    bool sync_first = !fast_overwrites &&
                      (ec_state_holder_->CodingRowWasWrittenOnCurrentCommitId(object_no) ||
                       ec_state_holder_->NeedsInPlaceUpdates(object_no));
    if (!sync_first) {
      MutexLock lock(&mutex_);
      auto found = coding_rows_.find(object_no);
      if (found != coding_rows_.end()) {
        // From here on neither mutex is held, only the row's lock and a reference.
        CodingRow* row = ReferenceAndLockOutside(&lock, access_lock, found->second);
        row->SetExpectedTruncateEpoch(truncate_epoch);
        // The marks are read again because a write-back may have set them while this call waited
        // for the row's lock. An exclusive writer also refuses a dirty row and has it flushed
        // first.
        sync_first = (!fast_overwrites &&
                      (ec_state_holder_->CodingRowWasWrittenOnCurrentCommitId(object_no) ||
                       ec_state_holder_->NeedsInPlaceUpdates(object_no))) ||
                     (exclusive && row->IsDirty());
        if (!sync_first) return CodingRowHolder(this, row);
        // Give the row back as it was; the flush below writes it back.
        row->UnlockRow();
        {
          MutexLock relock(&mutex_);
          row->Unreference();
          NotifyReferencesReleased();
        }
        access_lock->relock();
      }
    }
    if (sync_first) {
      GetErasureCodingMetrics().rewrite_to_flushed_uncommitted_row.Increment();
      // Done while `access_mutex_` still keeps new users out, so that the flush does not begin
      // with rows in use.
      WaitForUnreferencedRows();
      // The flush mutex comes before access_mutex_.
      access_lock->unlock();
      segment_->FlushAndCommit();
      access_lock->relock();
      // A commit clears the row's mark; still set means another writer wrote meanwhile: go
      // again. (A committed row keeps needing in-place updates: that is no reason to loop.)
      if (!fast_overwrites && ec_state_holder_->CodingRowWasWrittenOnCurrentCommitId(object_no)) {
        continue;
      }
    }
    {
      // A second lookup is needed after a flush, as another writer may have opened the row while
      // `access_mutex_` was free.
      MutexLock lock(&mutex_);
      auto found = coding_rows_.find(object_no);
      if (found != coding_rows_.end()) {
        CodingRow* row = ReferenceAndLockOutside(&lock, access_lock, found->second);
        row->SetExpectedTruncateEpoch(truncate_epoch);
        // The row became dirty again after the checks above. The next round finds it dirty and
        // goes through the flush.
        if (exclusive && row->IsDirty()) {
          row->UnlockRow();
          {
            MutexLock relock(&mutex_);
            row->Unreference();
            NotifyReferencesReleased();
          }
          access_lock->relock();
          continue;
        }
        return CodingRowHolder(this, row);
      }
    }
    // The row is known to be missing, and `access_mutex_` has been held since that lookup, so
    // nobody else can add it first.
    return CreateRow(object_no, limit_to_file_size, exclusive, access_pattern, truncate_epoch,
                     owner_name);
  }
}

// Works in three steps: wait for a free place, reserve the memory, then build and insert the row.
// `mutex_` is free between the steps so that releases can go on. The limit still holds at the
// insert, because rows are added only under `access_mutex_`, which the caller keeps; meanwhile the
// table can only shrink.
CodingRowHolder CodingRowManager::CreateRow(int64_t object_no, bool limit_to_file_size,
                                            bool exclusive, AccessPattern access_pattern,
                                            std::optional<int64_t> truncate_epoch,
                                            const std::string& owner_name) {
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  // An exclusive writer waits for an empty table: with a limit of 1, a size of 1 already blocks.
  const int64_t limit = exclusive ? 1 : max_open_rows_;
  metrics.wait_for_coding_row.IncrementBy(1);
  {
    MutexLock lock(&mutex_);
    if (static_cast<int64_t>(coding_rows_.size()) >= limit) {
      metrics.waited_for_coding_row.Increment();
      while (static_cast<int64_t>(coding_rows_.size()) >= limit) {
        // Asked again in each round, since the write-back started before may have ended without
        // bringing the table under the limit.
        TriggerEncodeOneUnmutexed();
        rows_released_.WaitForMilliseconds(&lock, kWaitForFreeRowRoundMs);
        if (IsCurrentOperationInterrupted()) {
          metrics.wait_for_coding_row.DecrementBy(1);
          ThrowInterrupted();
        }
      }
    }
  }
  // Full objects are assumed unless the caller limits the row to the file size, which takes effect
  // with block striping only. With 4 data and 2 code stripes and full 8 MiB objects, (4 + 2) * 8 =
  // 48 MiB are reserved below.
  int64_t bytes_per_object = object_size_;
  if (limit_to_file_size && segment_->block_striping()) {
    bytes_per_object =
        GetBytesInObject(segment_->GetFileSizeRecord().logical_size_in_bytes(), object_size_,
                         block_size_, data_blocks_, object_no);
  }
  ReserveRowMemory((data_blocks_ + code_blocks_) * bytes_per_object);
  auto row = std::make_unique<CodingRow>(this, ec_state_holder_, segment_, object_no,
                                         static_cast<int32_t>(object_size_ / block_size_),
                                         data_blocks_, code_blocks_, block_size_,
                                         segment_->block_striping(), owner_name);
  MutexLock lock(&mutex_);
  metrics.active_coding_rows.IncrementBy(1);
  metrics.created_coding_rows.Increment();
  row->AcquireCachedObjects(bytes_per_object, exclusive, truncate_epoch, access_pattern);
  // The table holds plain pointers, so from here on `EraseRowUnmutexed` has to delete the row.
  CodingRow* created = row.release();
  const bool inserted = coding_rows_.emplace(object_no, created).second;
  KCHECK(inserted) << segment_->GetFileName() << " " << object_no;
  // Published after the insert; a reader that sees a count other than 0 leaves the lock-free path.
  open_rows_.store(static_cast<int64_t>(coding_rows_.size()));
  created->Reference();
  // New: nobody else can hold it yet.
  created->LockRow();
  if (exclusive) KCHECK(coding_rows_.size() == 1);
  metrics.wait_for_coding_row.DecrementBy(1);
  return CodingRowHolder(this, created);
}

// Returns once the allocator has granted `bytes`, or at once when nothing is needed. As long as
// the segment has open rows, it tries to win memory by writing them back; `mutex_` is dropped
// before each new attempt.
void CodingRowManager::ReserveRowMemory(int64_t bytes) {
  if (bytes <= 0) return;
  ObjectCacheAllocator* allocator = segment_->GetStripeCache(0)->allocator();
  while (!allocator->TryAllocate(bytes)) {
    MutexLock lock(&mutex_);
    // No row of this segment can give memory back, so only the allocator itself can be waited for.
    // `mutex_` is released first, as that wait may be long.
    if (coding_rows_.empty()) {
      GetErasureCodingMetrics().wait_for_global_cache.Increment();
      lock.unlock();
      allocator->AllocateBlocking(bytes);
      return;
    }
    TriggerEncodeOneUnmutexed();
    // Rows leaving the table give their memory back.
    rows_released_.WaitForMilliseconds(&lock, kWaitForFreeRowRoundMs);
    if (IsCurrentOperationInterrupted()) ThrowInterrupted();
  }
}

// Tries the cheapest way first: a lock-free count, then the open row, then an entry in the table
// of read references. With `create_row` the first and last are skipped, since the caller needs a
// row in any case.
CodingRowReadReference CodingRowManager::MaybeGetLockedCodingRowForRead(
    int64_t object_no, bool create_row, AccessPattern access_pattern,
    const std::string& owner_name) {
  if (!create_row) {
    // Shards are shared by rows whose numbers differ by a multiple of 64: a fast reader of row 3
    // also holds up an opener of row 67. That costs waiting time but not correctness.
    std::atomic<int32_t>& readers = FastReaders(object_no);
    // Counted before the two loads below. With the order reversed, an opener could pass its own
    // check between them and miss this reader.
    readers.fetch_add(1);
    if (open_rows_.load() == 0 && row_openers_.load() == 0) {
      return CodingRowReadReference(object_no, this, /*fast=*/true);
    }
    // A row is open or may be opening: the count is taken back, with a wake-up for an opener that
    // may already have seen it.
    ReleaseReadReference(object_no, /*fast=*/true);
  }
  MutexLock access(&access_mutex_);
  // `create_row` needs no test of the count, as it goes to the opening call below anyway when the
  // lookup finds nothing.
  if (open_rows_.load() != 0 || create_row) {
    MutexLock lock(&mutex_);
    auto found = coding_rows_.find(object_no);
    if (found != coding_rows_.end()) {
      KCHECK(read_references_in_flight_.find(object_no) == read_references_in_flight_.end())
          << object_no;
      CodingRow* row = ReferenceAndLockOutside(&lock, &access, found->second);
      return CodingRowReadReference(CodingRowHolder(this, row));
    }
  }
  if (create_row) {
    return CodingRowReadReference(GetOrCreateLockedCodingRowUnmutexed(
        &access, object_no, false, false, access_pattern, std::nullopt, owner_name));
  }
  // Several readers of one row share an entry; the map creates it at 0, and the release that
  // brings it back to 0 erases it.
  ++read_references_in_flight_[object_no];
  return CodingRowReadReference(object_no, this);
}

void CodingRowManager::Upgrade(int64_t object_no, bool limit_to_file_size, bool exclusive,
                               AccessPattern access_pattern,
                               std::optional<int64_t> truncate_epoch,
                               const std::string& owner_name,
                               CodingRowReadReference* read_reference) {
  MutexLock access(&access_mutex_);
  UpgradeUnmutexed(&access, object_no, limit_to_file_size, exclusive, access_pattern,
                   truncate_epoch, owner_name, read_reference);
}

// The caller's own registration has to end first, because the opening call waits until the row has
// no readers and would otherwise wait for this one. In between, other writers may change the row,
// so what was read before the upgrade may no longer hold.
void CodingRowManager::UpgradeUnmutexed(MutexLock* access_lock, int64_t object_no,
                                        bool limit_to_file_size, bool exclusive,
                                        AccessPattern access_pattern,
                                        std::optional<int64_t> truncate_epoch,
                                        const std::string& owner_name,
                                        CodingRowReadReference* read_reference) {
  if (read_reference->fast()) {
    // The shard's count is not tested for zero: a waiter woken too early checks its condition
    // again.
    FastReaders(object_no).fetch_sub(1);
    read_references_released_.NotifyAll();
  } else {
    auto it = read_references_in_flight_.find(object_no);
    KCHECK(it != read_references_in_flight_.end());
    if (--it->second == 0) {
      read_references_in_flight_.erase(it);
      // Another reader of the row may be waiting in its own upgrade for this reference.
      read_references_released_.NotifyAll();
    }
  }
  // Comes before the row is requested, so that an exception from the request leaves a handle that
  // is neither registered nor holding a row.
  read_reference->PrepareForUpgrade();
  read_reference->Upgrade(GetOrCreateLockedCodingRowUnmutexed(
      access_lock, object_no, limit_to_file_size, exclusive, access_pattern, truncate_epoch,
      owner_name));
}

void CodingRowManager::ReleaseReadReference(int64_t basefile_object_no, bool fast) {
  if (fast) {
    // An opener counted before it looked at the shard: it is told under access_mutex_.
    if (FastReaders(basefile_object_no).fetch_sub(1) == 1 && row_openers_.load() != 0) {
      // An opener tests the count with this mutex held and gives it up only by waiting. Taking it
      // here keeps the notification from falling between that test and the wait.
      MutexLock access(&access_mutex_);
      read_references_released_.NotifyAll();
    }
    // Other fast releases wake nobody: either the shard still has readers, or no opener was
    // counted.
    return;
  }
  MutexLock access(&access_mutex_);
  auto it = read_references_in_flight_.find(basefile_object_no);
  KCHECK(it != read_references_in_flight_.end()) << basefile_object_no;
  if (--it->second == 0) {
    read_references_in_flight_.erase(it);
    read_references_released_.NotifyAll();
  }
}

// Takes a position and returns the next one, so that a caller can erase while it walks the table.
// The row is deleted here and must not be touched afterwards. Waiters woken by the notification
// need `mutex_` to go on, so they see the table without the row.
CodingRowManager::RowTable::iterator CodingRowManager::EraseRowUnmutexed(
    RowTable::iterator position, int32_t release_mode) {
  CodingRow* row = position->second;
  row->ReleaseCachedObjects(release_mode);
  delete row;
  GetErasureCodingMetrics().active_coding_rows.DecrementBy(1);
  rows_released_.NotifyAll();
  RowTable::iterator next = coding_rows_.erase(position);
  open_rows_.store(static_cast<int64_t>(coding_rows_.size()));
  return next;
}

void CodingRowManager::EraseRowUnmutexed(CodingRow* row, int32_t release_mode) {
  auto position = coding_rows_.find(row->GetObjectNo());
  // Guards against retiring a different row that is stored under the same number.
  KCHECK(position != coding_rows_.end() && position->second == row) << row->GetObjectNo();
  EraseRowUnmutexed(position, release_mode);
}

void CodingRowManager::ReleaseRow(CodingRow* row, bool trigger_commit, int32_t release_mode) {
  TraceScope trace("CodingRowManager::ReleaseRow::begin", "CodingRowManager::ReleaseRow::end");
  // Unlocked while the reference still protects the row; once unreferenced, another thread could
  // retire and delete it.
  row->UnlockRow();
  bool commit_started = false;
  {
    MutexLock lock(&mutex_);
    row->Unreference();
    // A dirty row stays in the table even without users, since its data still has to be written
    // back.
    if (!row->HasReferences() && !row->IsDirty()) {
      EraseRowUnmutexed(row, release_mode);
      if (coding_rows_.empty() && trigger_commit) {
        // The flush-and-commit takes over the reference StartAsyncEncodeAndWriteback took.
        commit_started = true;
      }
    }
    NotifyReferencesReleased();
  }
  if (commit_started) {
    // Started after `mutex_` is released, because the segment's own mutexes come first in the lock
    // order.
    segment_->AsyncFlushAndCommit();
  } else if (trigger_commit) {
    // The table was not emptied, so no commit follows from this release and the count taken for it
    // is given back here.
    segment_->async_flush_and_commits_in_flight()->Decrease();
  }
}

void CodingRowManager::ReleaseDirtyRow(CodingRow* row) {
  TraceScope trace("CodingRowManager::ReleaseDirtyRow::begin",
                   "CodingRowManager::ReleaseDirtyRow::end");
  row->UnlockRow();
  MutexLock lock(&mutex_);
  row->Unreference();
  // Waiters look for a count of zero, so there is nothing to report while another user holds the
  // row.
  if (row->HasReferences()) return;
  // An incomplete row simply stays, open to further writes, until the periodic task, back pressure
  // or a commit writes it back.
  if (row->IsComplete()) {
    GetErasureCodingMetrics().fully_marked_coding_rows_released.Increment();
    row->Reference();
    // Only the segment's last row asks for a commit; the reference taken above now belongs to the
    // task.
    StartAsyncEncodeAndWriteback(row, row->GetObjectNo() == LastRowNumber(),
                                 /*row_locked=*/false);
  }
  NotifyReferencesReleased();
}

// Keeps back pressure to one write-back at a time: it does nothing when any row reports one
// running. Otherwise it takes the unreferenced row with the lowest number, as that one needs no
// wait for a user.
void CodingRowManager::TriggerEncodeOneUnmutexed() {
  TraceScope trace("CodingRowManager::TriggerEncodeOne::begin",
                   "CodingRowManager::TriggerEncodeOne::end");
  if (coding_rows_.empty()) return;
  for (const auto& [number, row] : coding_rows_) {
    if (row->IsDoingWriteback()) return;
  }
  GetErasureCodingMetrics().overflow_encodes_triggered.Increment();
  for (const auto& [number, row] : coding_rows_) {
    if (!row->HasReferences()) {
      row->Reference();
      StartAsyncEncodeAndWriteback(row, false, false);
      return;
    }
  }
  // Every row is in use, so the lowest one is chosen. The task is started without the row's lock,
  // which is never waited for under `mutex_`.
  CodingRow* first = coding_rows_.begin()->second;
  KCHECK(first != nullptr);
  first->Reference();
  StartAsyncEncodeAndWriteback(first, false, false);
}

void CodingRowManager::StartAsyncEncodeAndWriteback(CodingRow* row, bool trigger_commit,
                                                    bool row_locked) {
  // Counted before the task exists, so that a planned commit is visible from the moment this call
  // returns.
  if (trigger_commit) segment_->async_flush_and_commits_in_flight()->Increase();
  // Copied for the warning, because the row may already have been retired when a failure is
  // logged.
  const std::string file_name = segment_->GetFileName();
  StartTask("CodingRow::EncodeAndWriteback", EncodeAndWritebackExecutor(),
            [row, trigger_commit, row_locked, file_name] {
              // Nobody waits for this task, so a failure ends in the log. `SyncEncodeAll` runs its
              // write-backs in a group instead, where the caller gets the failure.
              try {
                row->EncodeAndWriteback(trigger_commit, row_locked, /*lease_held=*/false);
              } catch (const KelvaneException& e) {
                KLOG_WARNING << "Failed to write back coding row of " << file_name << ": "
                             << e.what();
              }
            });
}

void CodingRowManager::SyncEncodeAll() {
  TraceScope trace("CodingRowManager::SyncEncodeAll::begin",
                   "CodingRowManager::SyncEncodeAll::end");
  for (;;) {
    {
      TaskGroupWithException group(EncodeAndWritebackExecutor(), GetCurrentOperationContext());
      {
        // Held only while the tasks are made. Keeping it during `Join` would block releases, which
        // need it to retire rows.
        MutexLock lock(&mutex_);
        if (coding_rows_.empty()) return;
        for (const auto& [number, row] : coding_rows_) {
          // One reference per task, so that the row cannot be retired before its task has run.
          row->Reference();
          CodingRow* task_row = row;
          group.Add("CodingRow::EncodeAndWriteback", [task_row] {
            task_row->EncodeAndWriteback(/*trigger_commit=*/false, /*row_locked=*/false,
                                         /*lease_held=*/true);
          });
        }
      }
      group.Join();
    }
    MutexLock lock(&mutex_);
    if (coding_rows_.empty()) return;
    // Rows still open are held by their users, or came in after the tasks were made (a
    // writer that passed its flush check just before): the next round writes them back.
    rows_released_.WaitForMilliseconds(&lock, kWaitForEmptyTableRoundMs);
    if (IsCurrentOperationInterrupted()) ThrowInterrupted();
  }
}

int64_t CodingRowManager::GetIdleTimeBeforeWritebackMs(double cache_usage_ratio) {
  const int64_t max_ms = static_cast<int64_t>(kEcMaxIdleSecsBeforeWriteback.Get()) * 1000;
  if (cache_usage_ratio <= kEcAdaptiveWritebackAtCacheUsage.Get()) return max_ms;
  const int64_t min_ms = static_cast<int64_t>(kEcMinIdleSecsBeforeWriteback.Get()) * 1000;
  return std::max(static_cast<int64_t>(static_cast<double>(max_ms) * (1.0 - cache_usage_ratio)),
                  min_ms);
}

void CodingRowManager::StartPeriodicEncodeAndWriteback() {
  MutexLock lock(&timer_mutex_);
  if (periodic_timer_ != nullptr) return;
  periodic_timer_ = std::make_shared<RegisteredTimer>(
      "CodingRowManager::PerformPeriodicEncodeAndWriteback",
      [this] { PerformPeriodicEncodeAndWriteback(); });
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      periodic_timer_, GetIdleTimeBeforeWritebackMs(
                           segment_->GetStripeCache(0)->allocator()->GetUsageRatio()));
}

// Both manager mutexes are only tried; a busy one throws, which skips this round. They are
// released at the end of the `try` block, so `timer_mutex_` is taken alone.
void CodingRowManager::PerformPeriodicEncodeAndWriteback() {
  const int64_t idle_ms =
      GetIdleTimeBeforeWritebackMs(segment_->GetStripeCache(0)->allocator()->GetUsageRatio());
  if (!segment_->flush_and_commit_in_progress()) {
    try {
      MutexLock access(&access_mutex_, /*try_lock=*/true);
      MutexLock lock(&mutex_, /*try_lock=*/true);
      if (coding_rows_.empty()) {
        // All rows are written back, but a commit is still due. The count goes up first, as
        // `AsyncFlushAndCommit` takes over one that its caller made.
        if (ec_state_holder_->NeedsCommit()) {
          segment_->async_flush_and_commits_in_flight()->Increase();
          GetErasureCodingMetrics().async_flush_and_commit.Increment();
          segment_->AsyncFlushAndCommit();
        } else {
          segment_->ReleaseUnusedLease();
        }
      }
      // A lone row can commit when its write-back empties the table. With several idle rows no
      // task asks for a commit; a later round that finds the table empty starts it.
      const bool only_row = coding_rows_.size() == 1;
      const int64_t now = Clock::Get()->GetRealtimeCoarseMillis();
      for (const auto& [number, row] : coding_rows_) {
        if (row->IsDoingWriteback() || row->HasReferences()) continue;
        const int64_t released = row->GetLastReleaseMs();
        // The idle time must have passed completely: for a row released at 100000 with 60000 ms of
        // idle time, 160000 is still too early and 160001 is not. A row without a release time is
        // left alone.
        if (released <= 0 || released + idle_ms >= now) continue;
        // An unreferenced row is unlocked (releases unlock before they unreference); the
        // try-lock only keeps this task from ever waiting for a row.
        if (!row->TryLockRow()) continue;
        row->Reference();
        // Set before the task starts, so that without fast overwrites a writer arriving now
        // flushes and commits before it changes the row again.
        ec_state_holder_->MarkCodingRowWrittenOnCurrentCommitId(number);
        GetErasureCodingMetrics().async_encode_and_writeback.Increment();
        StartAsyncEncodeAndWriteback(row, only_row, /*row_locked=*/true);
      }
    } catch (const MutexNotAcquiredException&) {
      // Busy: the next round tries again.
    }
  }
  MutexLock lock(&timer_mutex_);
  // A null timer means that `StopPeriodicEncodeAndWriteback` has run, and the chain of runs ends
  // here.
  if (periodic_timer_ != nullptr) periodic_timer_->RescheduleWithDefaultJitter(idle_ms);
}

void CodingRowManager::DropAllRowsDueToUnrecoverableError() {
  MutexLock lock(&mutex_);
  // Returns with `mutex_` held, and new references are taken under it, so all rows stay
  // unreferenced during the loop.
  WaitForUnreferencedRowsUnmutexed(&lock);
  for (auto position = coding_rows_.begin(); position != coding_rows_.end();) {
    KCHECK(!position->second->HasReferences());
    position = EraseRowUnmutexed(position, 2);
  }
}

void CodingRowManager::StopPeriodicEncodeAndWriteback() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    // Moved out so that `Cancel` runs without `timer_mutex_`. A run in progress needs that mutex
    // to finish, and waiting for the run while holding it would never end.
    timer = std::move(periodic_timer_);
  }
  if (timer != nullptr) timer->Cancel();
}

// Retires rows from the front of the table until none is left. Only the first row is looked at,
// and a referenced one is waited for. After each wait the search starts again from the beginning,
// as the row may have been erased meanwhile.
void CodingRowManager::Close() {
  StopPeriodicEncodeAndWriteback();
  MutexLock lock(&mutex_);
  for (;;) {
    auto position = coding_rows_.begin();
    while (position != coding_rows_.end() && position->second->HasReferences()) {
      references_released_.Wait(&lock);
      position = coding_rows_.begin();
    }
    if (position == coding_rows_.end()) break;
    // The row is erased all the same, so its unwritten data is lost; the log entry is the only
    // trace.
    if (position->second->IsDirty()) {
      KLOG_ERROR << "File " << segment_->GetFileName() << " dirty on close";
    }
    EraseRowUnmutexed(position, 0);
  }
}

// Like the two queries below, this describes the moment `mutex_` was held; the answer may be out
// of date when the caller uses it.
bool CodingRowManager::HasRows() {
  MutexLock lock(&mutex_);
  return !coding_rows_.empty();
}

bool CodingRowManager::HasDirtyRows() {
  MutexLock lock(&mutex_);
  for (const auto& [number, row] : coding_rows_) {
    if (row->IsDirty()) return true;
  }
  return false;
}

size_t CodingRowManager::NumberOfRows() {
  MutexLock lock(&mutex_);
  return coding_rows_.size();
}

}  // namespace kelvane
