// The encode, preload and write-back of a coding row.
#include <algorithm>
#include <cstring>

#include "base/scoped_cleanup.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_operation.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_writeback_operation.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/coding_row_manager.h"
#include "file/ec_encode_memory_holder.h"
#include "file/file_options.h"
#include "net/buffer_view.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Block rows one encode task takes: small blocks are grouped, so that a task codes at least
// 64 KiB per stripe and the pool's hand-over does not dominate.
int32_t BlockRowsPerEncodeTask(int32_t block_size) {
  return std::max<int32_t>(1, (64 * 1024) / std::max<int32_t>(1, block_size));
}

}  // namespace

std::vector<CachedObject*> CodingRow::ObjectsSnapshot() {
  MutexLock lock(&referenced_objects_mutex_);
  return referenced_objects_;
}

void CodingRow::EncodeBlockRow(int32_t block_row, const std::vector<CachedObject*>& objects) {
  EcEncodeMemoryHolder table(segment_->GetFileName(), data_blocks_, code_blocks_,
                             static_cast<uint32_t>(block_row));
  // Views keep the block buffers alive while the encoder reads them.
  std::vector<BufferView> keep;
  keep.reserve(static_cast<size_t>(data_blocks_));
  for (int32_t i = 0; i < data_blocks_; ++i) {
    CachedObject* object = objects[static_cast<size_t>(i)];
    BufferView block;
    if (object != nullptr && object->IsBlockPresent(block_row)) {
      block = object->GetBlockBuffer(block_row);
    }
    if (block.size() < block_size_) {
      // Missing or short blocks (beyond the end of the file) code as zeros.
      BufferView padded = BufferView::CreateOwned(block_size_);
      padded.ZeroRange(Range(0, block_size_));
      if (!block.empty()) std::memcpy(padded.data(), block.data(), static_cast<size_t>(block.size()));
      block = std::move(padded);
    }
    table.SetData(i, reinterpret_cast<char*>(block.data()));
    keep.push_back(std::move(block));
  }
  for (int32_t p = 0; p < code_blocks_; ++p) {
    CachedObject* object = objects[static_cast<size_t>(data_blocks_ + p)];
    KCHECK(object != nullptr) << segment_->GetFileName() << " " << object_no_;
    table.SetData(data_blocks_ + p, object->PrepareParityBlock(block_row));
  }
  encoder_.Encode(table.data(), table.parity());
}

void CodingRow::Encode() {
  LatencyHistogramMetric::ScopeTimer timer(&GetErasureCodingMetrics().ec_encode_latency_histo);
  const std::vector<int32_t> block_rows = WrittenBlockRows();
  if (block_rows.empty()) return;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  const size_t per_task = static_cast<size_t>(BlockRowsPerEncodeTask(block_size_));
  if (block_rows.size() <= per_task) {
    for (int32_t j : block_rows) EncodeBlockRow(j, objects);
    return;
  }
  TaskGroupWithException group(EcEncoderExecutor(), GetCurrentOperationContext());
  for (size_t begin = 0; begin < block_rows.size(); begin += per_task) {
    const size_t end = std::min(block_rows.size(), begin + per_task);
    group.Add("CodingRow::Encode", [this, &block_rows, &objects, begin, end] {
      for (size_t r = begin; r < end; ++r) EncodeBlockRow(block_rows[r], objects);
    });
  }
  group.Join();
}

void CodingRow::PreloadBlockRows(int64_t file_size, int32_t first_block_row,
                                 int32_t last_block_row) {
  TraceScope trace("CodingRow::PreloadBlockRows::begin", "CodingRow::PreloadBlockRows::end");
  GetErasureCodingMetrics().rmw_on_coding_row.Increment();
  EcGenericOperation preload("Preload", [this, file_size, first_block_row, last_block_row] {
    return PreloadStep(file_size, first_block_row, last_block_row);
  });
  EcRetryLoop(segment_->GetFileName()).Run(preload);
}

bool CodingRow::PreloadStep(int64_t /*file_size*/, int32_t first_block_row,
                            int32_t last_block_row) {
  if (!IsEncoded()) {
    Encode();
    MutexLock lock(&state_mutex_);
    encoded_ = true;
  }
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  const Range range(static_cast<int64_t>(first_block_row) * block_size_,
                    static_cast<int64_t>(last_block_row - first_block_row + 1) * block_size_);
  std::vector<int32_t> status(static_cast<size_t>(data_blocks_), 0);
  {
    TaskGroupWithException group(CodingRowsExecutor(), GetCurrentOperationContext());
    for (int32_t i = 0; i < data_blocks_; ++i) {
      CachedObject* object = objects[static_cast<size_t>(i)];
      group.Add("CodingRow::PreloadBlockRows", [object, range, slot = &status[static_cast<size_t>(i)]] {
        object->LoadToCache(range, /*for_read_modify_write=*/true, slot);
      });
    }
    group.Join();
  }
  std::vector<int32_t> failed;
  for (int32_t i = 0; i < data_blocks_; ++i) {
    if (status[static_cast<size_t>(i)] != 2) failed.push_back(i);
  }
  if (failed.empty()) return true;
  if (static_cast<int32_t>(failed.size()) > code_blocks_) {
    // Too many for any rebuild: learn the stripes' states (the fetch needs no segment mutex).
    segment_->RefreshEcStateOutsideSegmentMutex();
    return false;
  }
  // Rebuilding the missing data blocks from the parity stripes comes with the recovery of
  // rows; until then the retry loop waits for the stripes to come back.
  KLOG_WARNING << "Preload of row " << object_no_ << " of " << segment_->GetFileName()
               << " could not read " << failed.size() << " data stripes";
  return false;
}

void CodingRow::EncodeAndWriteback(bool trigger_commit, bool row_locked, bool lease_held) {
  if (!row_locked) LockRow();
  const bool complete = IsComplete();
  // Every way out gives the row back; a row still dirty stays in the manager's table.
  ScopedCleanup release([this, trigger_commit, complete] {
    coding_row_manager_->ReleaseRow(this, trigger_commit, complete ? 1 : 0);
  });
  if (!IsDirty()) return;
  EcLeaseReference lease;
  if (!lease_held) lease = segment_->lease_holder()->GetLeaseReference();
  EncodeAndWritebackUnLocked();
}

void CodingRow::EncodeAndWritebackUnLocked() {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetErasureCodingMetrics().encode_and_writeback_latency_histo);
  TraceScope trace("CodingRow::EncodeAndWriteback::begin", "CodingRow::EncodeAndWriteback::end");
  const bool was_running = doing_writeback_.exchange(true);
  KCHECK(!was_running) << segment_->GetFileName() << " " << object_no_;
  ScopedCleanup clear([this] { doing_writeback_.store(false); });
  // Every written block row is loaded whole before it is written, so a full encode of the
  // written block rows is also right for an overwrite of committed data.
  Encode();
  {
    MutexLock lock(&state_mutex_);
    encoded_ = true;
  }
  WriteBackRow();
}

void CodingRow::WriteBackRow() {
  std::set<int32_t> to_write;
  std::set<int32_t> to_update;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  for (int32_t i = 0; i < num_stripes_; ++i) {
    CachedObject* object = objects[static_cast<size_t>(i)];
    const int64_t committed = ec_state_holder_->GetObjectCommitId(i, object_no_);
    const bool dirty = object != nullptr && object->UpdateDirtyFlag();
    if (dirty || committed < 1 || i >= data_blocks_) {
      to_write.insert(i);
    } else {
      to_update.insert(i);
    }
  }
  const int64_t commit_id = ec_state_holder_->GetCommitIdToWriteBack(object_no_);
  EcStateHolder* state = ec_state_holder_;
  const int64_t object_no = object_no_;
  // Written stripes are recorded through the state holder's own mutex: the segment mutex
  // comes before this row's lock.
  EcWritebackOperation writeback(
      segment_->GetFileName(), CodingRowsExecutor(), ec_state_holder_, segment_->lease_holder(),
      std::move(to_write),
      [state, object_no, commit_id](int32_t stripe) {
        state->ReflectWrite(stripe, object_no, commit_id);
      },
      std::move(to_update), &objects, object_no_,
      ec_state_holder_->GetNumRequiredStripeWrites(), commit_id, /*repair_overwrite=*/false,
      owner_name_);
  EcRetryLoop(segment_->GetFileName()).Run(writeback);
  FinishWriteback(writeback.GetSuccessfulStripes());
}

void CodingRow::FinishWriteback(const std::set<int32_t>& successful_stripes) {
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (successful_stripes.contains(i)) continue;
    CachedObject* object = objects[static_cast<size_t>(i)];
    if (object != nullptr) object->DiscardDataAndSnapshots(/*keep_data=*/true);
  }
  if (static_cast<int32_t>(successful_stripes.size()) < num_stripes_) {
    segment_->PropagateFileSizeRecord();
  }
  ClearWriteMarks();
  ec_state_holder_->MarkCodingRowWrittenOnCurrentCommitId(object_no_);
}

}  // namespace kelvane
