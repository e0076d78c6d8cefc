// CodedSegment: construction, pools, the writes and the small operations.
#include "file/coded_segment.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "threads/operation_context.h"
#include "threads/thread_pool_executor.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// A schema that names no striping method counts as block level, so object level striping has to be
// asked for explicitly.
bool IsBlockLevel(const pbrpc::DistributionSchema& schema) {
  return !schema.has_striping_method() ||
         schema.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL;
}

// The base calls the object callback with a stripe object number r: row r holds the segment
// objects r * k .. r * k + k - 1.
SegmentObjectCallback RowCompletionCallback(std::function<void(int64_t)> completion,
                                            int32_t data_stripes) {
  // An empty completion becomes a null callback; wrapping it would make the lambda throw
  // std::bad_function_call on its first call.
  if (!completion) return nullptr;
  return [completion = std::move(completion), data_stripes](int32_t, int64_t row) {
    // With data_stripes = 3, stripe object 2 reports segment objects 6, 7 and 8. The stripe
    // argument is ignored, as the row alone determines these numbers.
    for (int32_t i = 0; i < data_stripes; ++i) completion(row * data_stripes + i);
  };
}

}  // namespace

// The option is read when the first caller initialises the static, so changing it afterwards does
// not resize the pool.
Executor* EcStripesExecutor() {
  // The option comes from the user: a count the pool would refuse still gives one thread.
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("ec_stripes", std::max(1, kThreadsEcStripes.Get()));
  return pool;
}

// Kept apart from "ec_stripes" because a flush-and-commit that waited for stripe work queued on
// its own pool could occupy the last thread that work needs.
Executor* EcAsyncStripesExecutor() {
  static ThreadPoolExecutor* const pool =
      new ThreadPoolExecutor("ec_stripes_async", std::max(1, kThreadsEcAsyncStripes.Get()));
  return pool;
}

// The file name is moved into the base, so everything after it reads `file_name_`. The state
// holder must stay declared ahead of the lease holder and the row manager: both keep a pointer to
// it, and members are destroyed in reverse order.
CodedSegment::CodedSegment(const std::string& owner_name, const BaseFileFactory& factory,
                           FileSizeUpdater* file_size_updater, std::string file_name,
                           int32_t segment_index, int64_t segment_offset,
                           int64_t segment_max_length, int64_t object_size, int32_t block_size,
                           int32_t replication_factor, int64_t max_open_coding_rows,
                           int32_t required_code_stripe_writes,
                           const pbrpc::DistributionSchema& schema, bool writeable,
                           std::shared_ptr<OpenFileInfo> open_file_info, int32_t ec_version,
                           std::function<void(int64_t)> object_completion,
                           FileSizeRetriever file_size_retriever)
    : BaseSegment(factory, std::move(file_name), segment_offset, segment_max_length, object_size,
                  block_size, replication_factor, schema, writeable,
                  RowCompletionCallback(std::move(object_completion), schema.data_stripe_count()),
                  /*pagecache_store_cb=*/nullptr,
                  // Only reads carry the object commit id the data must have.
                  [this](osd::StorageServiceRequest* request, int32_t stripe) {
                    // PrepareRequest calls mutable_read_request(), which would add a read request
                    // to a request of another kind.
                    if (request->has_read_request()) PrepareRequest(request, stripe);
                  }),
      owner_name_(owner_name),
      segment_index_(segment_index),
      segment_offset_(segment_offset),
      segment_max_length_(segment_max_length),
      max_open_coding_rows_(max_open_coding_rows),
      required_code_stripe_writes_(required_code_stripe_writes),
      ec_state_holder_(file_name_, segment_index, segment_max_length, data_blocks_,
                       coding_blocks_, block_size, object_size, required_code_stripe_writes,
                       segment_max_length / (object_size * data_blocks_), IsBlockLevel(schema),
                       ToEcVersion(ec_version), open_file_info),
      lease_holder_(&ec_state_holder_, EcLeaseHolder::StripesOf(stripes_), data_blocks_,
                    file_name_, segment_index, owner_name_, open_file_info),
      coding_row_manager_(data_blocks_, coding_blocks_, object_size, block_size,
                          max_open_coding_rows_, &ec_state_holder_, this),
      file_size_updater_(file_size_updater),
      file_size_retriever_(std::move(file_size_retriever)) {
  // The segment must consist of whole rows, since the row count given to the state holder is this
  // quotient. With k = 2 and 4 MiB objects a row is 8 MiB, so 64 MiB gives 8 rows; with k = 3 a
  // row is 12 MiB and 64 MiB is fatal.
  KCHECK(segment_max_length_ % (data_blocks_ * object_size_) == 0)
      << file_name_ << " " << segment_max_length_;
  KCHECK(object_size_ % block_size_ == 0) << file_name_ << " " << object_size_;
  // The chunk is the unit in which data moves on to the next stripe: one block for block level
  // striping, a whole object otherwise.
  if (IsBlockLevel(schema)) {
    KCHECK(block_size_ == chunk_size_) << file_name_;
  } else {
    KCHECK(object_size_ == chunk_size_) << file_name_;
    if (!kObjectLevelEc.Get()) {
      throw KelvaneException("EC with object level striping is not available yet");
    }
  }
  // The version reported is the one the state holder settled on, not the raw constructor argument.
  if (file_size_updater_ != nullptr) {
    file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  }
}

CodedSegment::~CodedSegment() {
  // A queued task still uses this segment and gives its reference back as its last step, so
  // destruction before the count reaches zero would leave it with a dangling pointer. Close does
  // the waiting.
  KCHECK_AS(async_flush_and_commits_in_flight_.GetReferences() == 0,
            "async_flush_and_commits_in_flight_.value() == 0")
      << file_name_;
}

// The checks run in order of precedence: direct I/O and the synchronous write pattern win over the
// policy, and the policy wins over the caller's flag. DISABLE_ALWAYS therefore turns a plain
// `sync` write into a buffered one, but not a direct one.
bool CodedSegment::IsWriteThrough(bool sync, bool odirect) const {
  const CacheConfiguration* config = StripeCache(0)->GetCacheConfiguration();
  if (config == nullptr) return sync || odirect;
  if (config->IsDirectIo(odirect)) return true;
  if (config->sync_write_pattern()) return true;
  const pbrpc::IoPolicy& policy = config->io_policy();
  if (policy.has_sync_writes()) {
    if (policy.sync_writes() == pbrpc::ENABLE_ALWAYS) return true;
    if (policy.sync_writes() == pbrpc::DISABLE_ALWAYS) return false;
  }
  // `odirect` is not consulted here: if the configuration did not treat it as direct I/O above, it
  // does not force write-through on its own.
  return sync;
}

void CodedSegment::Write(int64_t object_no, const Range& range, const char* data, bool sync,
                         bool odirect, IoCallback callback, bool deallocate,
                         std::optional<int64_t> expected_truncate_epoch, AccessPattern pattern) {
  TraceScope trace("CodedSegment::Write::begin", "CodedSegment::Write::end");
  // An empty write succeeds before the bounds and deallocate checks, and without taking a lease.
  if (range.size() == 0) {
    if (callback) callback(0);
    return;
  }
  KCHECK_AS(object_no >= 0, "object_no >= 0") << file_name_;
  KCHECK_AS(Range(0, object_size_).contains(range), "Range(0, object_size_).contains(range)")
      << range << " " << object_size_;
  // End of the write within the segment: with 4 MiB objects, object 5 and range [0, 1 MiB) give 21
  // MiB.
  const int64_t max = object_size_ * object_no + range.Begin() + range.size();
  KCHECK_AS(max <= segment_max_length_, "max <= segment_max_length_")
      << "Writing out of segment bounds!" << "object_no: " << object_no << " max: " << max;
  if (deallocate) {
    throw ErrorResponseException(pbrpc::NOT_IMPLEMENTED, ErrorResponseException::kNoErrno,
                                 "Calling deallocate on " + file_name_ +
                                     " which is not supported for EC files");
  }
  const int64_t row = object_no / data_blocks_;
  const bool write_through = IsWriteThrough(sync, odirect);
  // Must precede taking a row, because the preparation takes flush_mutex_ and segment_mutex_. The
  // reference lives until the method returns and so covers every piece.
  const EcLeaseReference lease = EnsureWriteable();
  trace.Checkpoint("CodedSegment::Write AvailableDevices Ensured");

  // Offset of the write within its row. With k = 2 and 4 MiB objects, object 5 lies in row 2 at 20
  // MiB % 8 MiB = 4 MiB. The range fits one object, so it cannot run past the row.
  const int64_t position = (object_size_ * object_no + range.Begin()) % (object_size_ * data_blocks_);
  const std::string owner = lease_holder_.GetLockOwnerId();
  ErasureCodingMetrics& metrics = GetErasureCodingMetrics();
  for (int64_t written = 0; written < range.size();) {
    // Interruption is noticed only between pieces; pieces already written are not undone, and the
    // callback is not called.
    if (IsCurrentOperationInterrupted()) {
      throw PosixErrorException(EINTR, "Operation interrupted " + file_name_);
    }
    CodingRowHolder holder = coding_row_manager_.GetOrCreateLockedCodingRow(
        row, /*limit_to_file_size=*/false, /*exclusive=*/write_through, pattern,
        expected_truncate_epoch, owner);
    trace.Checkpoint("CodedSegment::Write Acquired Coding Row");
    if (!write_through) holder.MarkDirty();
    holder->LoadBlockRowsForWrite(GetFileSizeRecord().logical_size_in_bytes(),
                                  Range(position + written, range.size() - written));

    int32_t stripe = 0;
    Range op(0, 0);
    // Picks the data stripe and the range in its object for the next piece. `written` advances by
    // the size of `op`, so the loop ends only if each piece is non-empty.
    CalculateOperationParameters(object_no, range, written, &stripe, &op, data_blocks_);
    KCHECK_AS(op.size() <= chunk_size_, "write_op.size() <= chunk_size_")
        << file_name_ << " " << op << " " << chunk_size_;
    // Each stripe keeps one object per row, hence `row` as the object number. The flags are off
    // even for write-through, because the parity has to be encoded with the data; the
    // flush-and-commit below does both.
    StripeCache(stripe)->Write(row, op, data + written, /*sync=*/false, /*odirect=*/false,
                               IoCallback(), /*deallocate=*/false, expected_truncate_epoch,
                               pattern);

    const int32_t first = static_cast<int32_t>(op.Begin() / block_size_);
    const bool end_aligned = op.End() % block_size_ == 0;
    // Index of the last block touched, inclusive. With 4096-byte blocks, [4096, 8192) ends aligned
    // and gives 2 - 1 = 1, while [0, 5000) gives 1 and leaves that block partly written.
    const int32_t last = static_cast<int32_t>(op.End() / block_size_ - (end_aligned ? 1 : 0));
    // Here a chunk is one block, so a piece that touches two blocks means the geometry and the
    // computed parameters disagree.
    if (IsBlockLevelStriping()) {
      KCHECK_AS(first == last, "first_dirty_row == last_dirty_row")
          << "Your EC configuration may be wrong, please check and " << "contact the support."
          << " object_size " << object_size_ << " data_blocks " << data_blocks_
          << " chunk_size " << chunk_size_ << " block_size " << block_size_
          << " requested range " << range << " object_no " << object_no << " start_offset "
          << written << " calculated write op " << op;
    }
    holder->MarkBlockRowsWritten(stripe, first, last, end_aligned);
    trace.Checkpoint("CodedSegment::Write MarkBlockInRow");
    written += op.size();

    if (write_through) {
      metrics.direct_or_sync_ec_writes.Increment();
      // The row goes back before flush_mutex_ is taken: a running flush-and-commit holds that
      // mutex while it waits for every row to be let go.
      holder.MarkDirty();
      holder.Release();
      CodingRowHolder none;
      MutexLock flush(&flush_mutex_);
      // The leases are kept because further pieces may follow. The flush runs once per piece, so a
      // write-through write of several chunks commits several times.
      FlushAndCommitUnmutexed(&flush, /*release_leases=*/false, &none);
    } else if (synced_once_.load()) {
      metrics.direct_or_sync_ec_writes.Increment();
    }
    holder.Release();
  }
  if (callback) callback(range.size());
}

// The order matters: the row manager closes while the stripe caches it writes through are still
// open, and the lease goes last so that it covers any remaining write-back.
void CodedSegment::Close() {
  JoinPrefetches();
  // The periodic task starts flush-and-commits and lease releases that the segment must
  // outlive: it is stopped before their count is waited for.
  coding_row_manager_.StopPeriodicEncodeAndWriteback();
  async_flush_and_commits_in_flight_.WaitForNoReferences();
  coding_row_manager_.Close();
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    ObjectCacheIO* cache = stripe->GetObjectCacheIO();
    if (cache != nullptr) cache->Close();
  }
  lease_holder_.Unlock();
}

bool CodedSegment::EnableWrites() {
  if (file_is_readonly_.load()) {
    const std::string text = std::string("!file_is_readonly_") + " has failed: " + "File " +
                             file_name_ +
                             " is read-only and cannot be opened with write permissions";
    KLOG_ERROR << "Throwing as " << text;
    throw KelvaneException(text);
  }
  // Returns the previous setting: false when this call turned writing on, true when it was on
  // already.
  return writeable_.exchange(true);
}

bool CodedSegment::MarkFileSizeDirty() {
  // Sizes a repair sets are not the user's changes.
  if (repair_in_progress_.load()) return true;
  return BaseSegment::MarkFileSizeDirty();
}

// Not for code that holds a coding row: segment_mutex_ comes before the row locks, so such code
// records writes through the state holder directly.
void CodedSegment::ReflectWrite(int32_t stripe, int64_t object_no, int64_t object_commit_id) {
  MutexLock lock(&segment_mutex_);
  ec_state_holder_.ReflectWrite(stripe, object_no, object_commit_id);
}

void CodedSegment::ReflectTruncateOfStripe(int32_t stripe, int64_t stripe_length,
                                           int64_t commit_id) {
  MutexLock lock(&segment_mutex_);
  std::vector<int64_t> lengths(stripes_.size(), 0);
  // Only this slot is filled, and the list passed below names it: stripe 3 of 5 cut to 8192 gives
  // {0, 0, 0, 8192, 0} with {3}. A stripe number out of range throws std::out_of_range.
  lengths.at(static_cast<size_t>(stripe)) = stripe_length;
  ec_state_holder_.ReflectTruncate(commit_id, lengths, {stripe});
}

void CodedSegment::PrepareRequest(osd::StorageServiceRequest* request, int32_t stripe) {
  // The expected id comes from the held states, so they must be loaded before the first read is
  // sent.
  KCHECK_AS(ec_state_holder_.IsInitialized(), "ec_state_holder_.IsInitialized()") << file_name_;
  osd::ReadRequest* read = request->mutable_read_request();
  read->mutable_read_ec_options()->set_expected_object_commit_id(
      ec_state_holder_.GetObjectCommitId(stripe, read->object_number()));
}

}  // namespace kelvane
