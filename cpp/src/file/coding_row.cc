/*
 * Tracks one row of an erasure-coded segment in memory: the pinned cache objects, the block rows
 * already written or loaded, and how many bytes each stripe holds for a given file size. A write
 * first goes through LoadBlockRowsForWrite, which fetches stored block rows and may snapshot them,
 * and is then recorded by MarkBlockRowsWritten; ClearWriteMarks resets that bookkeeping for the
 * next round. Write marks are bit masks, one per block row with one bit per data stripe. Object
 * pointers and write marks have separate mutexes, and the code here holds only one of them at a
 * time.
 */
#include "file/coding_row.h"

#include <algorithm>
#include <bitset>
#include <stdexcept>
#include <thread>

#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "file/coded_segment.h"
#include "file/file_options.h"
#include "threads/thread_pool_executor.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Rounds up for a non-negative `a` and a positive `b`: 75 bytes in block rows of 30 give (75 + 29)
// / 30 = 3, and 0 bytes give 0.
int64_t CeilDivRow(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Validates the counts before any member is built from them.
int32_t CheckedDataBlocks(int32_t data_blocks, int32_t num_block_rows, int32_t block_size) {
  if (data_blocks < 0 || num_block_rows < 0 || block_size < 0) {
    throw std::length_error("CodingRow: negative geometry");
  }
  // Each data stripe needs its own bit in a 64-bit mask, so 64 is the largest usable count; 65
  // would need bit position 64.
  if (data_blocks > 64) {
    throw std::out_of_range("bitset::set: __position (which is " +
                            std::to_string(data_blocks - 1) + ") >= _Nb (which is 64)");
  }
  return data_blocks;
}

}  // namespace

Executor* EncodeAndWritebackExecutor() {
  // The pointer is deliberately not deleted, so no static destructor tears the pool down at
  // process exit while tasks may still use it.
  static ThreadPoolExecutor* const pool = new ThreadPoolExecutor("encode_and_writeback", 64);
  return pool;
}

Executor* CodingRowsExecutor() {
  // The option comes from the user: a count the pool would refuse still gives one thread.
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("ec_coding_rows", std::max(1, kThreadsCodingRows.Get()));
  return pool;
}

Executor* EcEncoderExecutor() {
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 4 then still
  // yields 2 threads. With 16 hardware threads the pool gets 14.
  static ThreadPoolExecutor* const pool = new ThreadPoolExecutor(
      "ec_encoder", std::max(4, static_cast<int32_t>(std::thread::hardware_concurrency())) - 2);
  return pool;
}

int64_t GetBytesInObject(int64_t file_size, int64_t object_size, int32_t block_size,
                         int32_t data_blocks, int64_t object_no) {
  // Rows that the file fills completely stop here, including one whose end is exactly the file's
  // end, so the remainder below is always shorter than a row.
  if (file_size >= object_size * data_blocks * (object_no + 1)) return object_size;
  const int64_t bytes_on_object_row = file_size - object_size * data_blocks * object_no;
  KCHECK(bytes_on_object_row < data_blocks * object_size);
  // A row at or beyond the end holds nothing yet.
  if (bytes_on_object_row <= 0) return 0;
  // Every stripe reserves the same whole blocks, even if the last block row is partly filled. With
  // 3 data blocks of 10 bytes, 50 bytes on the row make 2 block rows, hence 20 bytes per object.
  const int64_t block_rows =
      CeilDivRow(bytes_on_object_row, static_cast<int64_t>(data_blocks) * block_size);
  const int64_t result = block_size * block_rows;
  KCHECK(result >= 0 && result <= object_size)
      << result << " " << object_size << " " << block_rows;
  return result;
}

CodingRow::CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder,
                     CodedSegment* segment, int64_t object_no, int32_t num_block_rows,
                     int32_t data_blocks, int32_t code_blocks, int32_t block_size,
                     bool block_striping, std::string owner_name)
    : coding_row_manager_(manager),
      ec_state_holder_(ec_state_holder),
      segment_(segment),
      object_no_(object_no),
      num_block_rows_(num_block_rows),
      data_blocks_(CheckedDataBlocks(data_blocks, num_block_rows, block_size)),
      code_blocks_(code_blocks),
      num_stripes_(data_blocks + code_blocks),
      block_size_(block_size),
      block_striping_(block_striping),
      data_bytes_in_coding_row_(static_cast<int64_t>(data_blocks) * block_size * num_block_rows),
      data_bytes_per_block_row_(static_cast<int64_t>(data_blocks) * block_size),
      written_stripes_(static_cast<size_t>(num_block_rows), 0),
      snapshotted_stripes_(static_cast<size_t>(num_block_rows), 0),
      loaded_block_rows_(static_cast<int64_t>(num_block_rows) * block_size, block_size),
      owner_name_(std::move(owner_name)),
      referenced_objects_(static_cast<size_t>(data_blocks + code_blocks), nullptr),
      encoder_(data_blocks, code_blocks, block_size) {
  // Bits 0 to k-1 set, so 3 data blocks give 7. Shifting a 64-bit value by 64 is undefined in C++,
  // which is why 64 data blocks need their own case.
  full_block_row_mask_ = data_blocks == 64 ? ~uint64_t{0} : (uint64_t{1} << data_blocks) - 1;
}

// The pins may only go once nobody can use the row any more, so both checks come before the
// release. Slots already emptied by an earlier release are skipped.
CodingRow::~CodingRow() {
  KCHECK(!IsDoingWriteback());
  KCHECK(!HasReferences());
  ReleaseCachedObjects(0);
}

void CodingRow::AcquireCachedObjects(int64_t bytes_per_object, bool all_stripes_flagged,
                                     std::optional<int64_t> truncate_epoch,
                                     AccessPattern access_pattern) {
  // The list is filled without the mutex and then published in one move, so other threads see
  // either the old set or the complete new one. The move overwrites the old pointers without
  // releasing them: call this only while the row pins nothing.
  std::vector<CachedObject*> objects(static_cast<size_t>(num_stripes_), nullptr);
  for (int32_t i = 0; i < num_stripes_; ++i) {
    const bool flag = all_stripes_flagged || (i >= data_blocks_ && IsStripeEncrypted(i));
    objects[static_cast<size_t>(i)] = segment_->GetStripeCache(i)->GetOrCreateEcObject(
        object_no_, flag, bytes_per_object, /*memory_reserved=*/true, /*pin=*/true,
        /*second_hint=*/false, truncate_epoch, access_pattern);
  }
  MutexLock lock(&referenced_objects_mutex_);
  referenced_objects_ = std::move(objects);
}

void CodingRow::SetExpectedTruncateEpoch(std::optional<int64_t> truncate_epoch) {
  // Nothing to hand over: an object keeps an epoch it was given (every write of a row
  // passes here, most without one).
  if (!truncate_epoch.has_value()) return;
  MutexLock lock(&referenced_objects_mutex_);
  for (CachedObject* object : referenced_objects_) {
    if (object != nullptr) object->SetExpectedTruncateEpoch(truncate_epoch);
  }
}

void CodingRow::ReleaseCachedObjects(int32_t mode) {
  MutexLock lock(&referenced_objects_mutex_);
  for (int32_t i = 0; i < num_stripes_; ++i) {
    CachedObject*& object = referenced_objects_[static_cast<size_t>(i)];
    if (object == nullptr) continue;
    segment_->GetStripeCache(i)->ReleaseEcObject(object_no_, object, mode);
    // Emptying the slot makes a repeated release harmless and lets the other methods recognise
    // that the object is no longer pinned.
    object = nullptr;
  }
}

CachedObject* CodingRow::GetCachedObject(int32_t stripe) {
  MutexLock lock(&referenced_objects_mutex_);
  return referenced_objects_.at(static_cast<size_t>(stripe));
}

void CodingRow::MarkBlockRowsWritten(int32_t stripe, int32_t first_block_row,
                                     int32_t last_block_row, bool ends_on_block_boundary) {
  MutexLock lock(&state_mutex_);
  if (last_block_row >= first_block_row) {
    if (stripe < 0 || stripe > 63) {
      throw std::out_of_range("bitset::test: __position (which is " + std::to_string(stripe) +
                              ") >= _Nb (which is 64)");
    }
    KCHECK(first_block_row >= 0 && last_block_row < num_block_rows_)
        << first_block_row << ".." << last_block_row;
    const uint64_t bit = uint64_t{1} << stripe;
    for (int32_t j = first_block_row; j <= last_block_row; ++j) {
      uint64_t& written = written_stripes_[static_cast<size_t>(j)];
      // A stripe counts once per block row, so rewriting a block cannot raise complete_block_rows_
      // again. With k = 3 the mask goes 1, 3, 7 as stripes 0, 1 and 2 arrive, and the counter
      // moves only at 7.
      if ((written & bit) != 0) continue;
      written |= bit;
      if (written == full_block_row_mask_) ++complete_block_rows_;
    }
  }
  // Reached for an empty block row range too: the row still becomes dirty and its parity has to be
  // computed again.
  dirty_ = true;
  encoded_ = false;
  // A mark says only that a block was touched, perhaps in part. The last block of the last data
  // stripe therefore needs this extra flag to show that the data reached the row's very end.
  if (ends_on_block_boundary && last_block_row == num_block_rows_ - 1 &&
      stripe == data_blocks_ - 1) {
    row_end_written_ = true;
  }
}

bool CodingRow::IsComplete() {
  MutexLock lock(&state_mutex_);
  // The counter alone is not enough, because a partly written final block also sets its mark.
  return complete_block_rows_ == num_block_rows_ && row_end_written_;
}

bool CodingRow::IsDirty() {
  MutexLock lock(&state_mutex_);
  return dirty_;
}

bool CodingRow::IsEncoded() {
  MutexLock lock(&state_mutex_);
  return encoded_;
}

bool CodingRow::IsBlockRowWritten(int32_t block_row) {
  MutexLock lock(&state_mutex_);
  return written_stripes_.at(static_cast<size_t>(block_row)) != 0;
}

int32_t CodingRow::complete_block_rows() {
  MutexLock lock(&state_mutex_);
  return complete_block_rows_;
}

void CodingRow::ClearWriteMarks() {
  std::vector<CachedObject*> objects;
  {
    // The pointers are copied and this mutex is dropped before state_mutex_ is taken, so the two
    // inner mutexes are never nested.
    MutexLock lock(&referenced_objects_mutex_);
    objects = referenced_objects_;
  }
  MutexLock lock(&state_mutex_);
  complete_block_rows_ = 0;
  dirty_ = false;
  row_end_written_ = false;
  std::fill(written_stripes_.begin(), written_stripes_.end(), 0);
  // Must be evaluated before the masks are zeroed, since it decides whether the objects are asked
  // to drop their snapshots.
  const bool any_snapshot = std::any_of(snapshotted_stripes_.begin(), snapshotted_stripes_.end(),
                                        [](uint64_t stripes) { return stripes != 0; });
  std::fill(snapshotted_stripes_.begin(), snapshotted_stripes_.end(), 0);
  if (any_snapshot || loaded_block_rows_.IsAnyBlockMarked()) {
    for (int32_t i = 0; i < data_blocks_; ++i) {
      CachedObject* object = objects[static_cast<size_t>(i)];
      if (object != nullptr) object->ReleaseSnapshotsLocked();
    }
  }
  // Cleared last because the condition above still reads these marks. Without the reset, a later
  // write would take the block rows for loaded and skip both the load and the new snapshots.
  loaded_block_rows_.Clear();
}

std::vector<int32_t> CodingRow::WrittenBlockRows() {
  MutexLock lock(&state_mutex_);
  std::vector<int32_t> rows;
  for (int32_t j = 0; j < num_block_rows_; ++j) {
    if (written_stripes_[static_cast<size_t>(j)] != 0) rows.push_back(j);
  }
  return rows;
}

void CodingRow::Unreference() {
  // Stamped before the count drops, so a thread that sees the row unreferenced does not judge its
  // idle time by an older release.
  last_release_ms_.store(Clock::Get()->GetRealtimeCoarseMillis());
  references_.Decrease();
}

int64_t CodingRow::GetDataBytesOnRow(int64_t file_size) const {
  // For rows of 120 bytes and a 150-byte file, row 1 gets 30 bytes, row 0 is capped at 120 and row
  // 2 is raised from -90 to 0.
  return std::clamp<int64_t>(file_size - row_start(), 0, data_bytes_in_coding_row_);
}

int64_t CodingRow::GetNumBytesOnRowForStripe(int64_t file_size, int32_t stripe) const {
  const int64_t start = row_start();
  const int64_t end = start + data_bytes_in_coding_row_;
  if (file_size <= start) return 0;
  if (file_size >= end) return object_size();
  // The file ends strictly inside this row here and row_start() is a multiple of the row size, so
  // the remainder equals file_size - start and cannot be 0.
  const int64_t bytes_in_coding_row = file_size % data_bytes_in_coding_row_;
  KCHECK(0 < bytes_in_coding_row && bytes_in_coding_row < data_bytes_in_coding_row_)
      << bytes_in_coding_row << " " << file_size << " " << start << " - " << end;
  if (stripe >= data_blocks_) {
    if (block_striping_) {
      return block_size_ * CeilDivRow(bytes_in_coding_row, data_bytes_per_block_row_);
    }
    // With object striping the first data stripe fills first and is the longest, so parity follows
    // it up to a full object. With 10-byte blocks and 4 block rows, 25 bytes give 30 and 75 bytes
    // give 40.
    return block_size_ *
           std::min<int64_t>(CeilDivRow(bytes_in_coding_row, block_size_), num_block_rows_);
  }
  if (block_striping_) {
    // Whole block rows give every stripe a full block; the remainder is dealt out in stripe order.
    // With k = 3, 10-byte blocks and 75 bytes, full is 2 and 15 bytes remain, so stripes 0, 1 and
    // 2 hold 30, 25 and 20.
    const int64_t full = bytes_in_coding_row / data_bytes_per_block_row_;
    const int64_t rest = (bytes_in_coding_row % data_bytes_per_block_row_) -
                         static_cast<int64_t>(stripe) * block_size_;
    const int64_t bytes_on_stripe =
        block_size_ * full + std::clamp<int64_t>(rest, 0, block_size_);
    KCHECK(bytes_on_stripe <= object_size());
    return bytes_on_stripe;
  }
  // Stripes before the one holding the end are full and those after it are empty. With 40-byte
  // objects and 75 bytes, stripe 0 holds 40, stripe 1 holds 75 % 40 = 35 and stripe 2 holds 0.
  if (bytes_in_coding_row < object_size() * (stripe + 1)) {
    if (bytes_in_coding_row < object_size() * stripe) return 0;
    return bytes_in_coding_row % object_size();
  }
  return object_size();
}

std::pair<int64_t, std::vector<std::vector<int64_t>>> CodingRow::GetBlockRowLayout(
    int64_t file_size) const {
  const int64_t bytes_in_row = std::min(data_bytes_in_coding_row_, file_size - row_start());
  std::vector<std::vector<int64_t>> rows;
  // The byte count is returned unclamped, so it is negative for a row that starts beyond the
  // file's end; the list is then empty.
  if (bytes_in_row <= 0) return {bytes_in_row, rows};
  const int64_t count = CeilDivRow(bytes_in_row, data_bytes_per_block_row_);
  for (int64_t j = 0; j < count; ++j) {
    const int64_t l = std::min(data_bytes_per_block_row_, bytes_in_row - j * data_bytes_per_block_row_);
    // Parity entries keep the full block size even in a short block row; only data stripes are cut
    // down. A last block row with 15 bytes, k = 3 and 10-byte blocks lists 10, 5, 0 and then 10
    // per parity stripe.
    std::vector<int64_t> sizes(static_cast<size_t>(num_stripes_), block_size_);
    for (int32_t i = 0; i < data_blocks_; ++i) {
      sizes[static_cast<size_t>(i)] = std::min<int64_t>(
          block_size_, std::max<int64_t>(0, l - static_cast<int64_t>(i) * block_size_));
    }
    rows.push_back(std::move(sizes));
  }
  return {bytes_in_row, rows};
}

std::vector<int32_t> CodingRow::LoadBlockRowsIfRequired(int64_t file_size,
                                                        const Range& range_in_row) {
  KCHECK_AS(range_in_row.End() <= static_cast<int64_t>(data_blocks_) * num_block_rows_ * block_size_,
            "range_in_row.End() <= data_blocks_ * num_block_rows_ * block_size_");
  if (nothing_to_load_) return {};
  if (row_start() < file_size && data_bytes_in_coding_row_ > 0) {
    const int64_t bytes_in_row = std::min(file_size - row_start(), data_bytes_in_coding_row_);
    if (block_striping_) return LoadBlockRowsBlockStriped(file_size, bytes_in_row, range_in_row);
    return LoadBlockRowsObjectStriped(file_size, range_in_row);
  }
  // The row starts at or past the file's end, or has no capacity. The flag makes later calls
  // return at once, even if file_size has grown past the row's start by then.
  nothing_to_load_ = true;
  return {};
}

std::vector<int32_t> CodingRow::LoadBlockRowsBlockStriped(int64_t file_size,
                                                          int64_t bytes_in_row,
                                                          const Range& range_in_row) {
  const int64_t end = range_in_row.End();
  const int32_t first = static_cast<int32_t>(range_in_row.Begin() / data_bytes_per_block_row_);
  int32_t last = static_cast<int32_t>(end / data_bytes_per_block_row_);
  // End() is exclusive, so a range stopping on a block row boundary does not touch the next one.
  // With 30 bytes per block row, [30, 60) covers only block row 1, and the empty range [30, 30)
  // leaves last below first.
  if (end % data_bytes_per_block_row_ == 0) --last;
  if (last < first) return {};
  std::vector<int32_t> missing;
  for (int32_t j = first; j <= last; ++j) {
    if (!loaded_block_rows_.IsBlockMarked(j)) missing.push_back(j);
  }
  if (missing.empty()) return missing;
  // One call covers the span from the first to the last missing block row, including loaded ones
  // in between. Marks are set only afterwards, so if the preload throws, a later call tries again.
  PreloadBlockRows(file_size, missing.front(), missing.back());
  for (int32_t j : missing) loaded_block_rows_.MarkSingleBlock(j);
  // Block rows after the last one holding data hold nothing to load.
  if (last >= CeilDivRow(bytes_in_row, data_bytes_per_block_row_) - 1) {
    for (int32_t j = last; j < num_block_rows_; ++j) loaded_block_rows_.MarkSingleBlock(j);
  }
  return missing;
}

std::vector<int32_t> CodingRow::LoadBlockRowsObjectStriped(int64_t file_size,
                                                           const Range& range_in_row) {
  const int64_t object_bytes = object_size();
  KCHECK(range_in_row.size() <= object_bytes)
      << "Write request cannot be larger than configured object size. " << range_in_row;
  const int64_t stripe = range_in_row.Begin() / object_bytes;
  KCHECK(stripe <= data_blocks_);
  // The block row arithmetic below works on offsets inside a single object, so a range crossing
  // into the next stripe would give wrong indexes.
  KCHECK(range_in_row.last() / object_bytes == stripe);
  const int32_t first = static_cast<int32_t>((range_in_row.Begin() % object_bytes) / block_size_);
  const int64_t end = range_in_row.End();
  // An end on an object boundary leaves remainder 0 but means the object's last block row. With
  // 40-byte objects and 10-byte blocks, [50, 75) gives block rows 1 to 3, and an end of 80 also
  // gives 3.
  const int32_t last = end % object_bytes == 0
                           ? num_block_rows_ - 1
                           : static_cast<int32_t>(CeilDivRow(end % object_bytes, block_size_)) - 1;
  bool any_missing = false;
  std::vector<int32_t> missing;
  for (int32_t j = first; j <= last; ++j) {
    if (!loaded_block_rows_.IsBlockMarked(j)) {
      missing.push_back(j);
      any_missing = true;
    }
  }
  if (!any_missing) return missing;
  // Loads the whole requested span even if only part of it is missing, while the result still
  // lists just the block rows that were unmarked.
  PreloadBlockRows(file_size, first, last);
  // Only the loaded range is marked: later block rows may hold file data of other stripes.
  for (int32_t j = first; j <= last; ++j) loaded_block_rows_.MarkSingleBlock(j);
  return missing;
}

// Call this before the new bytes enter the cache; a snapshot taken afterwards would hold the new
// content instead of the old.
void CodingRow::LoadBlockRowsForWrite(int64_t file_size, const Range& range_in_row) {
  const std::vector<int32_t> loaded = LoadBlockRowsIfRequired(file_size, range_in_row);
  if (loaded.empty() || !kEcEnableFastOverwrites.Get()) return;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  // A block row is loaded once per write-back, before its first change: its blocks are clean.
  // An absent block held nothing, and codes as zeros without a snapshot.
  for (int32_t j : loaded) {
    // Collected in a local mask so that state_mutex_ is not held during calls into the cached
    // objects. If stripes 0 and 2 have the block, the mask is 5.
    uint64_t taken = 0;
    for (int32_t i = 0; i < data_blocks_; ++i) {
      CachedObject* object = objects[static_cast<size_t>(i)];
      if (object == nullptr || !object->IsBlockPresent(j)) continue;
      object->CreateSnapshotOfBlock(j);
      taken |= uint64_t{1} << i;
    }
    MutexLock lock(&state_mutex_);
    snapshotted_stripes_[static_cast<size_t>(j)] |= taken;
  }
}

bool CodingRow::IsStripeEncrypted(int32_t stripe) const {
  return segment_->GetStripeCache(stripe)->GetCacheConfiguration()->base_file_mode() == 3;
}

// Wider than IsStripeEncrypted, which accepts mode 3 only.
bool CodingRow::IsStripeInBaseFileMode3Or4(int32_t stripe) const {
  const int32_t mode = segment_->GetStripeCache(stripe)->GetCacheConfiguration()->base_file_mode();
  return mode == 3 || mode == 4;
}

}  // namespace kelvane
