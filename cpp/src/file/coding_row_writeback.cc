// The encode, preload and write-back of a coding row.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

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
#include "net/buffer_pool.h"
#include "net/buffer_view.h"
#include "net/scoped_global_buffer_pool.h"
#include "tasks/task.h"
#include "tasks/task_group.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Block rows one encode chunk takes: small blocks are grouped, so that a chunk codes at least
// 64 KiB per stripe and taking a chunk does not dominate.
int32_t BlockRowsPerEncodeChunk(int32_t block_size) {
  return std::max<int32_t>(1, (64 * 1024) / std::max<int32_t>(1, block_size));
}

// The threads of "ec_encoder" (see EcEncoderExecutor).
size_t EncoderThreads() {
  return static_cast<size_t>(
      std::max(4, static_cast<int32_t>(std::thread::hardware_concurrency())) - 2);
}

// The chunks of one encode, taken in turn by the encoding thread and by helper tasks on
// "ec_encoder", once all blocks are gathered. The encoding thread codes until none is left
// and then waits only for chunks that helpers took: helpers that are slow to wake, or find
// the pool busy, cost nothing, as they come too late to take one. The state is co-owned by
// the helpers, and a helper that comes too late touches nothing else (the row may be gone by
// then).
struct EncodeChunks {
  explicit EncodeChunks(size_t count) : total(count) {}

  // Codes chunk i; called only while the encoding thread waits for that chunk.
  std::function<void(size_t)> code;
  const size_t total;
  std::atomic<size_t> next{0};
  Mutex mutex;
  ConditionVariable all_done;    // waited on with mutex
  size_t done = 0;               // guarded by mutex
  std::exception_ptr failure;    // guarded by mutex; the first one
};

void TakeEncodeChunks(EncodeChunks* chunks) {
  while (true) {
    const size_t i = chunks->next.fetch_add(1);
    if (i >= chunks->total) return;
    std::exception_ptr failure;
    try {
      chunks->code(i);
    } catch (...) {
      failure = std::current_exception();
    }
    MutexLock lock(&chunks->mutex);
    if (failure != nullptr && chunks->failure == nullptr) chunks->failure = failure;
    if (++chunks->done == chunks->total) chunks->all_done.NotifyAll();
  }
}

}  // namespace

std::vector<CachedObject*> CodingRow::ObjectsSnapshot() {
  MutexLock lock(&referenced_objects_mutex_);
  return referenced_objects_;
}

BufferView CodingRow::ZeroBlock(int32_t stripe, int32_t block_row) {
  if (!IsStripeEncrypted(stripe)) {
    BufferView zeros = BufferView::CreateOwned(block_size_);
    zeros.ZeroRange(Range(0, block_size_));
    return zeros;
  }
  // The cache holds ciphertext: a block that reads as zeros is coded as the encryption of
  // zeros at its place, so that a block rebuilt from the parity decrypts to zeros.
  const int64_t object_no = kEcEncodeWithLegacyZeroBlockEncryption.Get() ? 0 : object_no_;
  ObjectCacheIO* cache = segment_->GetStripeCache(stripe);
  BufferView zeros = ScopedGlobalBufferPool::GetBufferPool()->AllocateViewWithOperations(
      block_size_, cache->CreateEncryptDecryptBufferOperations(object_no, block_row, 0));
  zeros.ZeroRange(Range(0, block_size_));
  return zeros;
}

void CodingRow::GatherBlockRow(int32_t block_row, const std::vector<CachedObject*>& objects,
                               uint64_t old_content, uint64_t snapshots, char** blocks,
                               std::vector<BufferView>* keep) {
  for (int32_t i = 0; i < data_blocks_; ++i) {
    CachedObject* object = objects[static_cast<size_t>(i)];
    const uint64_t bit = uint64_t{1} << i;
    BufferView block;
    if ((snapshots & bit) != 0) {
      block = object->GetBlockOrSnapshot(block_row);
    } else if ((old_content & bit) == 0 && object != nullptr &&
               object->IsBlockPresent(block_row)) {
      block = object->GetBlockBuffer(block_row);
    }
    if (block.empty()) {
      // A block the stripe does not hold (beyond the end of the file, or before a pending
      // write that found nothing stored) reads as zeros.
      block = ZeroBlock(i, block_row);
    } else if (block.size() < block_size_) {
      BufferView padded = BufferView::CreateOwned(block_size_);
      padded.ZeroRange(Range(0, block_size_));
      std::memcpy(padded.data(), block.data(), static_cast<size_t>(block.size()));
      block = std::move(padded);
    }
    blocks[i] = reinterpret_cast<char*>(block.data());
    keep->push_back(std::move(block));
  }
  for (int32_t p = 0; p < code_blocks_; ++p) {
    CachedObject* object = objects[static_cast<size_t>(data_blocks_ + p)];
    KCHECK(object != nullptr) << segment_->GetFileName() << " " << object_no_;
    blocks[data_blocks_ + p] = object->PrepareParityBlock(block_row);
  }
}

void CodingRow::EncodeBlockRow(int32_t block_row, char* const* blocks) {
  EcEncodeMemoryHolder table(segment_->GetFileName(), data_blocks_, code_blocks_,
                             static_cast<uint32_t>(block_row));
  for (int32_t s = 0; s < num_stripes_; ++s) table.SetData(s, blocks[s]);
  encoder_.Encode(table.data(), table.parity());
}

void CodingRow::Encode(int32_t stripe_filter) {
  uint64_t unsent = 0;
  if (stripe_filter != kEncodeAllStripes) {
    const std::vector<CachedObject*> objects = ObjectsSnapshot();
    for (int32_t i = 0; i < data_blocks_; ++i) {
      CachedObject* object = objects[static_cast<size_t>(i)];
      if (object != nullptr && object->UpdateDirtyFlag()) unsent |= uint64_t{1} << i;
    }
  }
  EncodeStripes(stripe_filter, unsent);
}

void CodingRow::EncodeStripes(int32_t stripe_filter, uint64_t unsent_stripes) {
  KCHECK_AS(stripe_filter == kEncodeAllStripes || (stripe_filter >= 0 && stripe_filter < data_blocks_),
            "stripe_filter == kEncodeAllStripes || stripe_filter < data_blocks_");
  LatencyHistogramMetric::ScopeTimer timer(&GetErasureCodingMetrics().ec_encode_latency_histo);
  // Per written block row: the stripes that code with their old content, and the snapshots.
  struct BlockRowJob {
    int32_t block_row;
    uint64_t old_content;
    uint64_t snapshots;
  };
  std::vector<BlockRowJob> jobs;
  {
    MutexLock lock(&state_mutex_);
    for (int32_t j = 0; j < num_block_rows_; ++j) {
      const uint64_t written = written_stripes_[static_cast<size_t>(j)];
      if (written == 0) continue;
      uint64_t old_content = 0;
      uint64_t snapshots = 0;
      if (stripe_filter != kEncodeAllStripes) {
        const uint64_t others = full_block_row_mask_ & ~(uint64_t{1} << stripe_filter);
        snapshots = snapshotted_stripes_[static_cast<size_t>(j)] & others;
        old_content = (written & unsent_stripes & others) | snapshots;
      }
      jobs.push_back(BlockRowJob{j, old_content, snapshots});
    }
  }
  if (jobs.empty()) return;
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  // The blocks are gathered by this thread before any is coded: every gathering takes a
  // cached object's mutex, and coders taking turns on the same six mutexes would spend more
  // on them than on the coding. The views keep the blocks alive until the end.
  const size_t n = static_cast<size_t>(num_stripes_);
  std::vector<char*> blocks(jobs.size() * n, nullptr);
  std::vector<BufferView> keep;
  keep.reserve(jobs.size() * static_cast<size_t>(data_blocks_));
  for (size_t r = 0; r < jobs.size(); ++r) {
    GatherBlockRow(jobs[r].block_row, objects, jobs[r].old_content, jobs[r].snapshots,
                   &blocks[r * n], &keep);
  }
  const size_t per_chunk = static_cast<size_t>(BlockRowsPerEncodeChunk(block_size_));
  auto encode = [this, &jobs, &blocks, n](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) EncodeBlockRow(jobs[r].block_row, &blocks[r * n]);
  };
  const size_t count = (jobs.size() + per_chunk - 1) / per_chunk;
  if (count == 1) {
    encode(0, jobs.size());
    return;
  }
  auto chunks = std::make_shared<EncodeChunks>(count);
  chunks->code = [&encode, &jobs, per_chunk](size_t i) {
    encode(i * per_chunk, std::min(jobs.size(), (i + 1) * per_chunk));
  };
  const size_t helpers = std::min(count - 1, EncoderThreads());
  for (size_t h = 0; h < helpers; ++h) {
    StartTask("CodingRow::Encode", EcEncoderExecutor(),
              [chunks] { TakeEncodeChunks(chunks.get()); });
  }
  TakeEncodeChunks(chunks.get());
  MutexLock lock(&chunks->mutex);
  while (chunks->done < chunks->total) chunks->all_done.Wait(&lock);
  if (chunks->failure != nullptr) std::rethrow_exception(chunks->failure);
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

bool CodingRow::PreloadStep(int64_t file_size, int32_t first_block_row,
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
      // A stripe that is not up to date may hold nothing or an older version of the row:
      // coding with it would write parity that no longer protects its real data.
      if (!ec_state_holder_->IsStripeHealthyOrUnused(i)) continue;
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
  // The missing data blocks are rebuilt from the parity stripes.
  LoadStripesToCache(range.Begin(), range.size(), data_blocks_, num_stripes_, &failed);
  if (static_cast<int32_t>(failed.size()) > code_blocks_) {
    // Too many for any rebuild: learn the stripes' states (the fetch needs no segment mutex).
    segment_->RefreshEcStateOutsideSegmentMutex();
    return false;
  }
  std::sort(failed.begin(), failed.end());
  try {
    RecoverToVolatile(file_size, failed, first_block_row, last_block_row);
  } catch (const EcErrorException& e) {
    if (e.posix_errno() != EAGAIN) throw;
    segment_->RefreshEcStateOutsideSegmentMutex();
    return false;
  }
  return true;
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
  if (kEcEnableFastOverwrites.Get() && ec_state_holder_->NeedsInPlaceUpdates(object_no_) &&
      HoldsStoredData()) {
    EncodeAndWritebackPerStripe();
    return;
  }
  // Every written block row is loaded whole before it is written, so a full encode of the
  // written block rows is also right for an overwrite of committed data.
  Encode();
  {
    MutexLock lock(&state_mutex_);
    encoded_ = true;
  }
  WriteBackRow();
}

bool CodingRow::HoldsStoredData() {
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (ec_state_holder_->GetObjectCommitId(i, object_no_) > 0) return true;
  }
  return false;
}

void CodingRow::EncodeAndWritebackPerStripe() {
  const std::vector<CachedObject*> objects = ObjectsSnapshot();
  uint64_t unsent = 0;
  for (int32_t i = 0; i < data_blocks_; ++i) {
    CachedObject* object = objects[static_cast<size_t>(i)];
    if (object != nullptr && object->UpdateDirtyFlag()) unsent |= uint64_t{1} << i;
  }
  EcStateHolder* state = ec_state_holder_;
  const int64_t object_no = object_no_;
  int64_t commit_id = ec_state_holder_->GetCommitIdToWriteBack(object_no_);
  std::set<int32_t> successful;
  for (int32_t i = 0; i < num_stripes_; ++i) successful.insert(i);
  for (int32_t s = 0; s < data_blocks_; ++s) {
    const uint64_t bit = uint64_t{1} << s;
    if ((unsent & bit) == 0) continue;
    unsent &= ~bit;
    // The parity of s's new data and every other stripe's stored data: each step leaves the
    // devices consistent at its commit id.
    EncodeStripes(s, unsent);
    std::set<int32_t> targets{s};
    std::set<int32_t> bystanders;
    for (int32_t i = 0; i < num_stripes_; ++i) {
      if (i >= data_blocks_) {
        targets.insert(i);
      } else if (i != s) {
        bystanders.insert(i);
      }
    }
    EcWritebackOperation writeback(
        segment_->GetFileName(), CodingRowsExecutor(), ec_state_holder_, segment_->lease_holder(),
        std::move(targets),
        [state, object_no, commit_id](int32_t stripe) {
          state->ReflectWrite(stripe, object_no, commit_id);
        },
        std::move(bystanders), &objects, object_no_,
        ec_state_holder_->GetNumRequiredStripeWrites(), commit_id, /*repair_overwrite=*/false,
        owner_name_);
    EcRetryLoop(segment_->GetFileName()).Run(writeback);
    // A stripe missed by any step does not hold the row as the state says.
    const std::set<int32_t> written = writeback.GetSuccessfulStripes();
    std::erase_if(successful, [&written](int32_t stripe) { return !written.contains(stripe); });
    // From now on s's new content is the stored one.
    objects[static_cast<size_t>(s)]->ReleaseSnapshotsLocked();
    {
      MutexLock lock(&state_mutex_);
      for (uint64_t& stripes : snapshotted_stripes_) stripes &= ~bit;
    }
    ++commit_id;
  }
  FinishWriteback(successful);
  MutexLock lock(&state_mutex_);
  encoded_ = true;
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
  // The row's data are on the devices now: a later write into it loads what it needs.
  nothing_to_load_ = false;
  ec_state_holder_->MarkCodingRowWrittenOnCurrentCommitId(object_no_);
}

}  // namespace kelvane
