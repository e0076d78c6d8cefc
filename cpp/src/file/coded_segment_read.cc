// CodedSegment: reads (each piece from the data stripe that holds it, pieces of unusable
// stripes rebuilt from their coding row) and prefetches.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "async_io/async_io_response_collector.h"
#include "base/kelvane_exception.h"
#include "cache/object_cache_io.h"
#include "cache/read_result.h"
#include "ec/ec_operation.h"
#include "ec/ec_retry_loop.h"
#include "file/coded_segment.h"
#include "file/coding_row.h"
#include "file/file_options.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// Serves reads of a striped segment in attempts. Read runs ReadOnce, which cuts the range into
// pieces, takes each from its data stripe through ReadStripePiece and turns to the coding row when
// a stripe cannot deliver. HandleReadError records a stripe's failure in ec_state_holder_, the
// state shared by all these paths, and Read refreshes that state before it tries again. Reads of a
// readable segment do not take segment_mutex_ here, while the prefetches may take it to make the
// segment readable first.
enum class StripeReadFailure { kRebuild, kLost, kRetry };

// Decides what a failed answer does to the stripe's recorded state: kRebuild marks it outdated,
// kLost marks it lost, kRetry leaves it alone. Error types not listed fall to kRetry, so an
// unknown failure never condemns a stripe.
StripeReadFailure ClassOfStripeReadError(int32_t error_type) {
  switch (error_type) {
    case pbrpc::OBJECT_CHECKSUM_MISMATCH:
    case pbrpc::UNGRACEFULLY_CLOSED:
    case pbrpc::INCONSISTENT_FILESIZE:
    case pbrpc::DEVICE_IO_ERROR:
      return StripeReadFailure::kRebuild;
    case pbrpc::ENTITY_NOT_FOUND:
    case pbrpc::MAJORITY_INACCESSIBLE:
      return StripeReadFailure::kLost;
    default:
      return StripeReadFailure::kRetry;
  }
}

const char* StripeReadFailureText(StripeReadFailure failure) {
  switch (failure) {
    case StripeReadFailure::kRebuild:
      return "Stripe needs to be rebuilt";
    case StripeReadFailure::kLost:
      return "Stripe is lost and needs to be rebuilt";
    case StripeReadFailure::kRetry:
      break;
  }
  return "Read can be retried";
}

}  // namespace

// The callback runs on the calling thread just before the return and gets the returned byte count.
// If the retry loop throws, the callback is not called, so the caller has to handle the exception
// as well.
int64_t CodedSegment::Read(int64_t object_no, const Range& range, ReadResultView* result,
                           bool odirect, IoCallback callback, AccessPattern pattern,
                           BlockMarkerView* /*read_blocks*/) {
  TraceScope trace("CodedSegment::Read::begin", "CodedSegment::Read::end");
  // The first attempt runs before the retry loop is built: most reads need no other.
  int64_t bytes = ReadOnce(object_no, range, result, odirect, pattern);
  if (bytes >= 0) {
    if (callback) callback(bytes);
    return bytes;
  }
  bool first_failure = true;
  EcGenericOperation read("Read", [&] {
    // The loop's first round stands for the attempt that already failed above: it skips the read
    // and goes straight to the checks and the state refresh. Later rounds read again.
    if (!std::exchange(first_failure, false)) {
      bytes = ReadOnce(object_no, range, result, odirect, pattern);
    }
    if (bytes >= 0) return true;
    const int32_t unusable = ec_state_holder_.GetNumOutdatedOrLostStripes();
    // As many stripes may be missing as there are coding blocks. With 3 coding blocks, 3 unusable
    // stripes still lead to another attempt, while a fourth ends the read with EIO.
    if (unusable > coding_blocks_) {
      const std::string text =
          "Reading from segment " + std::to_string(segment_offset_) + " of file " + file_name_ +
          " failed, since " + std::to_string(unusable) +
          " stripes reported unrecoverable errors. Please try to get all available devices "
          "online, or delete the file. " +
          ec_state_holder_.ShortDebugString();
      KLOG_ERROR << text;
      GetErasureCodingMetrics().aborted_reads.Increment();
      throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
    }
    UpdateEcState();
    return false;
  });
  EcRetryLoop(file_name_).Run(read);
  if (callback) callback(bytes);
  return bytes;
}

// One attempt. Returns -1 when a piece could not be rebuilt, which sends Read into its retry loop;
// the result may then be partly filled and is written again by the next attempt. EnsureReadable
// can also throw out of here.
int64_t CodedSegment::ReadOnce(int64_t object_no, const Range& range, ReadResultView* result,
                               bool odirect, AccessPattern pattern) {
  KCHECK_AS(object_no >= 0, "object_no >= 0") << file_name_;
  KCHECK_AS(Range(0, object_size_).contains(range), "Range(0, object_size_).contains(range)")
      << file_name_ << " " << range << " " << object_size_;
  const int64_t row = object_no / data_blocks_;
  // A readable segment needs no preparation: readers do not queue on segment_mutex_.
  bool prepared = prepared_for_write_.load();
  if (!ec_state_holder_.IsReadable()) prepared = EnsureReadable(/*throw_if_unreadable=*/false);
  const bool create_row = odirect && prepared;
  // The owner names a row only when one is made: not copied for a healthy read.
  static const std::string kNoOwner;
  // The handle may come back empty. It lives until this function returns, so a row that was
  // obtained stays held while the pieces are read.
  CodingRowReadReference handle = coding_row_manager_.MaybeGetLockedCodingRowForRead(
      row, create_row, pattern, create_row ? lease_holder_.GetLockOwnerId() : kNoOwner);

  // Taken once, so that all pieces and the zero fill below agree on where the segment ends even if
  // the size changes meanwhile.
  const int64_t segment_size = GetLogicalSizeInBytes();
  // Bytes of the range that lie before the segment's end. With objects of 100 bytes and a segment
  // of 250, reading 60 bytes at offset 20 of object 2 gives 250 - 200 - 20 = 30. A range wholly
  // behind the end gives 0.
  const int64_t in_range = std::clamp<int64_t>(
      segment_size - object_no * object_size_ - range.Begin(), 0, range.size());
  const Range to_read(range.Begin(), in_range);
  int64_t total = 0;
  if (in_range > 0) {
    // The last block row this read reaches: recovery rebuilds up to it in one go.
    int32_t last_block_row = 0;
    {
      int32_t stripe = 0;
      Range last_piece;
      CalculateOperationParameters(object_no, to_read, in_range - 1, &stripe, &last_piece,
                                   data_blocks_);
      // End() is exclusive, hence the -1: with blocks of 4096 bytes, a piece ending at 8192 lies
      // in block row 1, not 2.
      last_block_row = static_cast<int32_t>((last_piece.End() - 1) / block_size_);
    }
    // Stripes that failed in this attempt are not asked again before the next one.
    uint64_t failed_stripes = 0;
    // The window of block rows already recovered starts out empty (last before first), so the
    // first piece that needs recovery triggers it.
    int32_t recovered_first = 0;
    int32_t recovered_last = -1;
    for (int64_t done = 0; done < in_range;) {
      int32_t stripe = 0;
      Range piece;
      CalculateOperationParameters(object_no, to_read, done, &stripe, &piece, data_blocks_);
      KCHECK_AS(piece.size() <= chunk_size_, "read_op.size() <= chunk_size_")
          << file_name_ << " " << piece << " " << chunk_size_;
      const uint64_t bit = uint64_t{1} << stripe;
      int64_t got = -1;
      int64_t expected_object_commit_id = 0;
      // A stripe without a readable commit id for this row is not asked at all; got stays -1 and
      // the piece is rebuilt, just as after a failed read.
      if ((failed_stripes & bit) == 0 &&
          ec_state_holder_.GetReadableObjectCommitId(stripe, row, &expected_object_commit_id)) {
        got = ReadStripePiece(stripe, piece, odirect, result, done, pattern, segment_size, row,
                              expected_object_commit_id,
                              object_no * object_size_ + range.Begin() + done);
        if (got < 0) failed_stripes |= bit;
      }
      if (got < 0) {
        // The piece comes from the other stripes of its row, which the read then holds.
        if (!handle) {
          // Without the row there is nothing to rebuild from, so a read that began without a
          // handle obtains one only now.
          coding_row_manager_.Upgrade(row, /*limit_to_file_size=*/false, /*exclusive=*/false,
                                      pattern, std::nullopt, lease_holder_.GetLockOwnerId(),
                                      &handle);
        }
        KCHECK(static_cast<bool>(handle)) << file_name_ << " " << row;
        int64_t delivered = 0;
        while (delivered < piece.size()) {
          const int64_t offset = piece.Begin() + delivered;
          const int32_t block_row = static_cast<int32_t>(offset / block_size_);
          if (block_row < recovered_first || block_row > recovered_last) {
            // The maximum matters when this piece lies in a higher block row than the read's last
            // byte; otherwise the window would end before it starts.
            const int32_t last = std::max(block_row, last_block_row);
            if (!handle->EnsureBlockRowsRecovered(segment_size, block_row, last,
                                                  /*data_first=*/false)) {
              return -1;
            }
            recovered_first = block_row;
            recovered_last = last;
          }
          // A step stops at the block's end, since recovery is checked per block row. With blocks
          // of 4096, offset 5000 allows 4096 - 904 = 3192 bytes.
          const int64_t step =
              std::min<int64_t>(block_size_ - offset % block_size_, piece.size() - delivered);
          ReadResultView step_view(*result, done + delivered, step);
          const int64_t answer = handle->ReadBlockOfRecoveredRow(stripe, offset, step, &step_view);
          if (answer < 0) return -1;
          if (answer == 0) break;
          delivered += answer;
        }
        got = delivered;
      }
      total += got;
      // Advances by the whole piece even when fewer bytes were counted, because the next piece's
      // position follows from the range and not from the total.
      done += piece.size();
    }
  }
  // The tail behind the segment's end is zeroed for the caller but not added to the total.
  if (in_range < range.size()) result->AddZeros(in_range, range.size() - in_range);
  return total;
}

// Reads one piece from one stripe and does not let a KelvaneException out: a failure is recorded
// by HandleReadError and returned as -1, upon which ReadOnce rebuilds the piece.
int64_t CodedSegment::ReadStripePiece(int32_t stripe, const Range& piece, bool odirect,
                                      ReadResultView* result, int64_t offset_in_read,
                                      AccessPattern pattern, int64_t segment_size,
                                      int64_t stripe_object_no, int64_t expected_object_commit_id,
                                      int64_t piece_start) {
  // The stripe's failure comes back at once; the EC retry loop does the retrying.
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
  const ReadResultView view(*result, offset_in_read, piece.size());
  try {
    int64_t bytes = StripeCache(stripe)->Read(stripe_object_no, piece, view, odirect,
                                              expected_object_commit_id, IoCallback(), pattern,
                                              /*already_read=*/nullptr);
    if (bytes < 0) return -1;
    if (bytes < piece.size()) {
      // The rest lies in a hole or behind the stripe's data: zeros, counted up to the size.
      ReadResultView rest(view, bytes, piece.size() - bytes);
      rest.AddZeros(0, piece.size() - bytes);
      // Example: a piece of 100 bytes at 900 in a segment of 1000, of which the stripe delivers
      // 40. The other 60 become zeros, and min(1000, 1000) - 900 = 100 bytes are counted.
      bytes = std::max<int64_t>(0, std::min(segment_size, piece_start + piece.size()) -
                                       piece_start);
    }
    return bytes;
  } catch (const ErrorResponseException& e) {
    HandleReadError(stripe, e);
  } catch (const KelvaneException& e) {
    // Wrapped in an error type that classifies as kRetry, so a failure that is not a storage
    // answer leaves the stripe's state unchanged.
    HandleReadError(stripe, ErrorResponseException(pbrpc::NOT_IMPLEMENTED,
                                                   ErrorResponseException::kNoErrno, e.what()));
  }
  return -1;
}

void CodedSegment::HandleReadError(int32_t stripe, const ErrorResponseException& error) {
  const StripeReadFailure failure = ClassOfStripeReadError(error.error_type());
  if (failure == StripeReadFailure::kRebuild) ec_state_holder_.MarkOutdated(stripe);
  if (failure == StripeReadFailure::kLost) ec_state_holder_.MarkLost(stripe);
  KLOG_INFO << "Failed to read file " << file_name_ << " with error: " << error.what() << ". "
            << StripeReadFailureText(failure);
}

int64_t CodedSegment::ReadDirtyAndDiscard(int64_t, const Range&, ReadResultView*,
                                          BlockMarkerView*, bool) {
  throw KelvaneException("EC underlays not implemented yet");
}

// Prefetches the whole row of the object, one request per data stripe that is up to date. An
// unreadable segment is no error by itself: the stripes that are usable are still fetched.
int32_t CodedSegment::Prefetch(int64_t object_no, IoCallback callback) {
  TraceScope trace("CodedSegment::Prefetch::begin", "CodedSegment::Prefetch::end");
  if (!ec_state_holder_.IsReadable()) {
    MutexLock lock(&segment_mutex_);
    EnsureReadableUnmutexed(&lock, /*throw_if_unreadable=*/false);
  }
  KCHECK_AS(ec_state_holder_.IsInitialized(), "ec_state_holder_.IsInitialized()") << file_name_;
  const int64_t row = object_no / data_blocks_;
  // Deletes itself once the started prefetches and the skipped ones are accounted for.
  auto* collector = new AsyncIoResponseCollector(
      [callback = std::move(callback)](int64_t bytes) {
        if (callback) callback(bytes);
      });
  // Counts all data stripes before any request starts; otherwise an early answer could complete
  // the collector while others are still to be queued.
  collector->set_operations_in_flight(data_blocks_);
  int32_t started = 0;
  for (int32_t stripe = 0; stripe < data_blocks_; ++stripe) {
    if (!ec_state_holder_.IsStripeUpToDate(stripe)) continue;
    ++started;
    QueueAsyncPrefetch(stripe, row, [collector](int64_t bytes) { collector->AddResponse(bytes); });
  }
  // Only locals are tested here, as the collector may already be gone when every stripe was
  // started. With 6 data stripes and 4 started, the task takes off the remaining 2; with none
  // started, it alone completes the collector.
  if (started < data_blocks_) {
    const int32_t skipped = data_blocks_ - started;
    StartTask("AsyncIoResponseCollector::set_operations_in_flight", EcStripesExecutor(),
              [collector, skipped] { collector->set_operations_in_flight(-skipped); });
  }
  // Number of objects from this one to the end of its row, which the request covered: object 8
  // with 6 data blocks gives 6 - 2 = 4.
  return static_cast<int32_t>(data_blocks_ - object_no % data_blocks_);
}

void CodedSegment::Prefetch(PrefetchOperation::Range range) {
  // Nothing may leave a prefetch: every failure becomes the prefetch's error.
  try {
    MutexLock lock(&segment_mutex_);
    EnsureReadableUnmutexed(&lock, /*throw_if_unreadable=*/true);
  } catch (const std::exception& e) {
    range.MarkFailed(e.what());
    return;
  }
  KCHECK_AS(ec_state_holder_.IsInitialized(), "ec_state_holder_.IsInitialized()") << file_name_;
  try {
    // The range is handed over here, so a later failure can only be logged and no longer marked on
    // it.
    BaseSegment::Prefetch(std::move(range));
  } catch (const std::exception& e) {
    KLOG_WARNING << "Prefetch of " << file_name_ << " failed: " << e.what();
  }
}

}  // namespace kelvane
