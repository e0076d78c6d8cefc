// The data path of the snapshotted file: reads that fall through to the underlay below the
// read-through limit, partial-block writes that copy the block into the overlay first, Merge,
// and the move of a frozen file's dirty data into its new overlay.
#include "file/snapshotted_file.h"
#include "file/snapshotted_file_retry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "base/secret_replace_printer.h"
#include "cache/block_marker.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "file/file_options.h"
#include "file/helper.h"
#include "file/volume_interface.h"
#include "metrics/latency_histogram_metric.h"
#include "net/buffer_pool.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/RPC.pb.h"
#include "threads/operation_readings.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// The dirty data of a frozen file moves in pieces of this size through one pooled buffer.
constexpr int64_t kTransferChunkBytes = 8388608;

// Both helpers need a block size above zero and values of zero or more, since integer division
// cuts toward zero. With blocks of 8, 9 goes down to 8 and up to 16, while 16 stays 16 either way.
int64_t RoundDown(int64_t value, int64_t block) { return value / block * block; }
int64_t RoundUp(int64_t value, int64_t block) { return (value + block - 1) / block * block; }

// Every block of the view's window is marked; a window without blocks counts as complete.
bool IsComplete(const BlockMarkerView& view) {
  // Marks are addressed relative to the view's own window, so the range starts at 0 wherever the
  // window lies in the file.
  return view.view_range().size() <= 0 ||
         view.IsRangeMarked(Range(0, view.view_range().size()));
}

[[noreturn]] void ThrowLogged(const std::string& text) {
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

// A read combined from the overlay and the underlay is more than the overlay's timed read:
// its frame must not end at that timer's end.
class ForgetOfferedEndAtExit {
 public:
  ForgetOfferedEndAtExit() = default;
  // Resetting in the destructor covers normal returns and exceptions alike, and happens after the
  // timed reads inside the scope have finished.
  ~ForgetOfferedEndAtExit() { operation_readings.offered_end_ns = 0; }
  ForgetOfferedEndAtExit(const ForgetOfferedEndAtExit&) = delete;
  ForgetOfferedEndAtExit& operator=(const ForgetOfferedEndAtExit&) = delete;
};

}  // namespace

int32_t SnapshottedFile::Read(ReadResultView* view, const Range& range, bool direct,
                              const FileIoCallback& callback, uint64_t stream_id,
                              BlockMarkerView* block_marker) {
  std::string global_file_id;
  const int32_t bytes_read = RunWithFreezeRetry([&]() -> int32_t {
    const int32_t result =
        ReadUnmutexed(view, range, direct, callback, stream_id, block_marker);
    // The wrapped file may be swapped once the lock is released, so the id for the failure text is
    // taken inside the operation, from the very file that gave the bad count. Ordinary reads skip
    // the string copy.
    if (result > range.size()) global_file_id = file_io_->GetGlobalFileId();
    return result;
  });
  KCHECK_AS(bytes_read <= range.size(), "bytes_read <= range.size()")
      << global_file_id << " Range{" << range.Begin() << "," << range.size() << "} "
      << bytes_read;
  return bytes_read;
}

int32_t SnapshottedFile::ReadUnmutexed(ReadResultView* view, const Range& range, bool direct,
                                       const FileIoCallback& callback, uint64_t stream_id,
                                       BlockMarkerView* block_marker) {
  // With no underlay the wrapped file's answer is final, so callbacks and a null marker pass
  // straight through.
  if (underlay_file_handle_ == nullptr) {
    return file_io_->Read(view, range, direct, callback, stream_id, block_marker);
  }
  // What to ask of the underlay is known only from the marks the overlay read has left, so the two
  // reads must run one after the other. This test comes before the empty-range one, so an empty
  // asynchronous read is refused too.
  if (callback) {
    ThrowLogged("!io_callback has failed: Asynchronous IO with overlays is not implemented yet");
  }
  // Nothing to combine: no block to ask the underlay for.
  if (range.size() <= 0) {
    return file_io_->Read(view, range, direct, callback, stream_id, block_marker);
  }
  // Declared after the early returns, so a read served by the wrapped file alone keeps the end
  // time its timer offered.
  const ForgetOfferedEndAtExit combined;
  // A marker passed in is used as it stands, so the caller sees afterwards which blocks were found
  // in either file.
  if (block_marker != nullptr) {
    return ReadWithUnderlay(view, range, direct, callback, stream_id, block_marker);
  }
  const int64_t block_size = block_size_;
  // The marker spans whole blocks while its view covers just the requested bytes. With blocks of 8
  // and a range of 10 bytes at 10, the marker has 24 - 8 = 16 bytes, two blocks, and the view
  // starts at 10 % 8 = 2 with size 10.
  const int64_t size_of_marker =
      RoundUp(range.End(), block_size) - RoundDown(range.Begin(), block_size);
  KCHECK_AS(size_of_marker % block_size == 0, "size_of_marker % block_size_ == 0")
      << size_of_marker;
  BlockMarker marker(size_of_marker, block_size_);
  BlockMarkerView marker_view = marker.CreateView(Range(range.Begin() % block_size, range.size()));
  return ReadWithUnderlay(view, range, direct, callback, stream_id, &marker_view);
}

int32_t SnapshottedFile::ReadWithUnderlay(ReadResultView* view, const Range& range, bool direct,
                                          const FileIoCallback& callback, uint64_t stream_id,
                                          BlockMarkerView* already_read) {
  KCHECK_AS(already_read != nullptr, "already_read_blocks != nullptr");
  KCHECK_AS(underlay_file_handle_ != nullptr, "underlay_file_handle_ != nullptr");
  KCHECK_AS(read_through_limit_ >= 0, "read_through_limit_ >= 0");
  // IsComplete also counts an empty window as complete, so an empty range must not get this far;
  // ReadUnmutexed sends those to the wrapped file directly.
  KCHECK_AS(!IsComplete(*already_read), "!already_read_blocks->AreAllBlocksMarked()")
      << already_read->ToString();

  // The newer data goes first and marks its blocks. The same marks then go to the underlay read,
  // which keeps older bytes from replacing what the overlay has delivered.
  const int32_t from_overlay =
      file_io_->Read(view, range, direct, callback, stream_id, already_read);
  if (IsComplete(*already_read)) return from_overlay;

  GetSnapshotMetrics().read_misses.Increment();
  // Nothing at or above the limit exists in the underlay for this overlay.
  if (range.Begin() >= read_through_limit_) return from_overlay;

  // Above zero, because the range begins below the limit here. For 300 bytes at 0 and a limit of
  // 200, the underlay is asked for 200 bytes and the last 100 rest with the overlay's answer.
  const int64_t below_limit = std::min(range.End(), read_through_limit_) - range.Begin();
  ReadResultView underlay_view(*view, 0, below_limit);
  BlockMarkerView underlay_marker = already_read->CreateView(Range(0, below_limit));
  const int32_t from_underlay = underlay_file_handle_->Read(
      &underlay_view, Range(range.Begin(), below_limit), callback, &underlay_marker);
  // Both counts start at the beginning of the range, so the larger one is the reach of the
  // combined data; adding them would count bytes twice. 50 from the overlay and 200 from the
  // underlay give 200.
  return std::max(from_overlay, from_underlay);
}

int64_t SnapshottedFile::Write(const char* buf, const Range& range, bool sync, bool direct,
                               const FileIoCallback& callback, bool deallocate,
                               bool clear_special_capabilities,
                               const std::optional<int64_t>& expected_truncate_epoch,
                               uint64_t stream_id) {
  // A repeat after a freeze runs all of WriteUnmutexed again, because the switch can change the
  // underlay, block size and limit on which the choice between a plain and a copying write
  // depends.
  return RunWithFreezeRetry([&]() -> int64_t {
    return WriteUnmutexed(buf, range, sync, direct, callback, deallocate,
                          clear_special_capabilities, expected_truncate_epoch, stream_id);
  });
}

int64_t SnapshottedFile::WriteUnmutexed(const char* buf, const Range& range, bool sync,
                                        bool direct, const FileIoCallback& callback,
                                        bool deallocate, bool clear_special_capabilities,
                                        const std::optional<int64_t>& expected_truncate_epoch,
                                        uint64_t stream_id) {
  if (deallocate && underlay_file_handle_ != nullptr) {
    throw ErrorResponseException(pbrpc::NOT_IMPLEMENTED, pbrpc::POSIX_ERROR_NONE,
                                 "Punch hole on snapshotted files is not supported");
  }
  const int64_t block_size = block_size_;
  // The underlay test comes first, which also keeps the modulo away from a block size still at its
  // initial 0. With blocks of 8, a write of 8 bytes at 8 is whole; 8 bytes at 4 or 5 bytes at 8
  // are partial.
  const bool partial_blocks = underlay_file_handle_ != nullptr && range.size() > 0 &&
                              (range.Begin() % block_size != 0 || range.size() % block_size != 0);
  if (partial_blocks && read_through_limit_ >= range.Begin()) {
    // The blocks the write touches only partly may still live in the underlay: the overlay
    // must hold them whole before the write lands, or their other bytes would read as zeros.
    WriterLock overlay_write_lock(&overlay_write_mutex_);
    // The exclusive lock is held across both the read and the write call below. A plain write
    // landing between them in the same blocks would be overwritten with the older bytes read here.
    GetSnapshotMetrics().write_copy_to_overlay.Increment();
    // With blocks of 8, a write of 3 bytes at 10 becomes the span 8 to 16, and the caller's bytes
    // go to offset 2 of the buffer.
    const int64_t aligned_begin = RoundDown(range.Begin(), block_size);
    const int64_t aligned_end = RoundUp(range.End(), block_size);
    // Shared with the completion: an asynchronous write may use the bytes after returning.
    auto buffer = std::make_shared<std::vector<char>>(aligned_end - aligned_begin, '\0');
    int64_t bytes_read;
    {
      ReadResultCollector collector(aligned_end - aligned_begin,
                                    reinterpret_cast<uint8_t*>(buffer->data()));
      // Calls the unmutexed variant because the caller already holds `file_io_mutex_` shared. A
      // freeze error from here reaches the retry around the whole write. The read passes no
      // callback, as one would be refused with an underlay present.
      bytes_read = ReadUnmutexed(collector.GetView(), Range(aligned_begin, buffer->size()),
                                 direct, FileIoCallback(), stream_id, nullptr);
    }
    std::memcpy(buffer->data() + (range.Begin() - aligned_begin), buf, range.size());
    FileIoCallback write_callback;
    if (callback) {
      write_callback = [buffer, callback](int result) { callback(result); };
    }
    // Ends the write where real data ends, so the padding of the last block does not lengthen the
    // file. For 3 bytes at 10 in the block 8 to 16, a full read of 8 bytes gives 16; a read of 1
    // byte gives max(9, 13) = 13, with byte 9 left zero.
    const int64_t write_end = std::max(aligned_begin + std::max<int64_t>(bytes_read, 0),
                                       range.End());
    file_io_->Write(buffer->data(), Range(aligned_begin, write_end - aligned_begin), sync,
                    direct, write_callback, /*deallocate=*/false, clear_special_capabilities,
                    expected_truncate_epoch, stream_id);
    // The caller's own count, since the write above can be longer by the bytes added around the
    // range.
    return range.size();
  }
  // Shared, so plain writes run side by side but wait while a copying write is between its read
  // and its write.
  ReaderLock overlay_write_lock(&overlay_write_mutex_);
  if (clear_special_capabilities) MaybeClearSpecialCapabilities();
  return file_io_->Write(buf, range, sync, direct, callback, deallocate,
                         clear_special_capabilities, expected_truncate_epoch, stream_id);
}

void SnapshottedFile::MaybeClearSpecialCapabilities() {
  // The exchange hands the pending request to a single writer, so concurrent writes do not repeat
  // the call to the volume.
  if (!clear_special_capabilities_pending_.exchange(false)) return;
  try {
    // The caller holds file_io_mutex_ shared: read the id from the wrapped file directly
    // rather than taking the mutex again behind a waiting exclusive locker.
    volume_->ClearSpecialCapabilities(
        file_id_t(static_cast<int64_t>(
            ExtractFileIdFromGlobalFileId(file_io_->GetGlobalFileId()))));
  } catch (...) {
    // Puts the request back, so that a later write tries again; the current write fails with the
    // exception.
    clear_special_capabilities_pending_.store(true);
    throw;
  }
}

// Probes the overlay for the blocks it holds, reads the others from the underlay, then writes
// those into the overlay. Runs outside RunWithFreezeRetry, so a freeze ends the merge instead of
// switching overlays.
void SnapshottedFile::Merge(const Range& range, int64_t expected_truncate_epoch) {
  ReaderLock file_io_lock(&file_io_mutex_);
  const std::string& global_file_id = file_io_->GetGlobalFileId();
  const int64_t block_size = block_size_;
  if (range.Begin() < 0 || range.size() < 0 ||
      (block_size > 0 && range.Begin() % block_size != 0)) {
    throw PosixErrorException(EINVAL, "Merge range of " + global_file_id + " must begin on a " +
                                          "block boundary: Range{" +
                                          std::to_string(range.Begin()) + "," +
                                          std::to_string(range.size()) + "}");
  }
  if (underlay_file_handle_ == nullptr) {
    throw PosixErrorException(ESTALE, "File " + global_file_id + " has no underlay");
  }
  try {
    const FileSizeRecord record = file_io_->GetFileSizeRecord();
    // Compared before any data is read; the same epoch also accompanies each block write below.
    if (record.truncate_epoch() != expected_truncate_epoch) {
      throw PosixErrorException(ESTALE, "The file size " +
                                            rpc::MessageToMaskedText(record, true) +
                                            " does not match the expected truncate epoch " +
                                            std::to_string(expected_truncate_epoch));
    }
    int64_t merge_size = range.size();
    // A block copied in part would count as present in the overlay and hide the rest of the
    // underlay's block. With blocks of 8, 12 bytes at 0 in a file of 100 become 16; in a file of
    // 12 they stay 12.
    if (range.size() % block_size != 0 && range.End() < record.logical_size_in_bytes()) {
      merge_size = RoundUp(range.size(), block_size);
    }
    if (merge_size == 0) return;

    // Which blocks the overlay already holds.
    const int64_t size_of_marker = RoundUp(range.End(), block_size) - range.Begin();
    KCHECK_AS(size_of_marker % block_size == 0, "size_of_marker % block_size_ == 0")
        << size_of_marker;
    BlockMarker in_overlay(size_of_marker, block_size_);
    BlockMarkerView overlay_view = in_overlay.CreateView(Range(0, merge_size));
    {
      // This read is made for its marks alone; neither data nor byte count is used.
      ReadResultCollector probe(merge_size, nullptr);
      file_io_->Read(probe.GetView(), Range(range.Begin(), merge_size), /*direct=*/false,
                     FileIoCallback(), /*stream_id=*/0, &overlay_view);
    }
    if (IsComplete(overlay_view)) return;

    // The underlay serves only what lies below the read-through limit.
    const int64_t underlay_size =
        std::min(range.Begin() + merge_size, read_through_limit_) - range.Begin();
    if (underlay_size <= 0) return;
    BufferView buffer = ScopedGlobalBufferPool::GetBufferPool()->AllocateView(merge_size);
    // Starting from the overlay's marks spares the underlay read the blocks already present. It
    // has to be a separate marker: the loop below compares the two to find the blocks the underlay
    // added.
    BlockMarker in_underlay = in_overlay;
    {
      ReadResultCollector collector(merge_size, buffer.data());
      ReadResultView underlay_view(*collector.GetView(), 0, underlay_size);
      BlockMarkerView underlay_marker = in_underlay.CreateView(Range(0, underlay_size));
      const int64_t bytes_read = underlay_file_handle_->Read(
          &underlay_view, Range(range.Begin(), underlay_size), FileIoCallback(),
          &underlay_marker);
      const int64_t delivered = std::clamp<int64_t>(bytes_read, 0, merge_size);
      // The pooled buffer may hold bytes of earlier use, and the loop writes up to `merge_size`.
      // If 10 of 16 bytes were delivered, bytes 10 to 15 are cleared.
      if (delivered < merge_size) buffer.ZeroRange(Range(delivered, merge_size - delivered));
    }
    for (int64_t offset = 0; offset < merge_size; offset += block_size) {
      const int32_t block = static_cast<int32_t>(offset / block_size);
      // Blocks found in neither file are skipped and stay unwritten. If the overlay holds block 0,
      // the underlay block 1 and nobody block 2, just block 1 is written.
      if (in_overlay.IsBlockMarked(block) || !in_underlay.IsBlockMarked(block)) continue;
      file_io_->Write(reinterpret_cast<const char*>(buffer.data()) + offset,
                      Range(range.Begin() + offset, std::min(block_size, merge_size - offset)),
                      /*sync=*/false, /*direct=*/false, FileIoCallback(), /*deallocate=*/false,
                      /*clear_special_capabilities=*/false, expected_truncate_epoch,
                      /*stream_id=*/0);
    }
  } catch (const ErrorResponseException& e) {
    // A merge is not repeated on a new overlay: a freeze meanwhile makes the caller's view of
    // the file stale, as a concurrent change does.
    if (e.error_type() == pbrpc::CONCURRENT_MODIFICATION ||
        e.error_type() == pbrpc::FILE_IS_FROZEN || e.error_type() == pbrpc::FILE_IS_NOT_FROZEN) {
      throw PosixErrorException(ESTALE, e.what());
    }
    throw;
  }
}

// `file_io_` must already be the new overlay when this runs, and `previous` the frozen file it
// replaced.
void SnapshottedFile::TransferDirtyData(FileIO* previous, int64_t truncate_size) {
  LatencyHistogramMetric::ScopeTimer timer(&GetSnapshotMetrics().cache_transfer_latency);
  const std::string& global_file_id = file_io_->GetGlobalFileId();
  // Equal ids would mean writing the data back into the file it came from, and the discard below
  // would then drop it.
  if (previous->GetGlobalFileId() == global_file_id) {
    ThrowLogged(
        "previous_file_io->GetGlobalFileId() != file_io_->GetGlobalFileId() has failed: " +
        global_file_id);
  }
  KCHECK_AS(block_size_ > 0, "block_size_ > 0") << global_file_id;

  BufferView buffer =
      ScopedGlobalBufferPool::GetBufferPool()->AllocateView(kTransferChunkBytes);
  for (int64_t offset = 0;;) {
    BlockMarker dirty(kTransferChunkBytes, block_size_);
    ReadResultCollector collector(kTransferChunkBytes, buffer.data());
    const Range chunk(offset, kTransferChunkBytes);
    // The previous file keeps its dirty data until the overlay holds it.
    const int64_t covered = previous->ReadDirty(chunk, collector.GetView(), &dirty);
    // Runs are relative to the chunk, so `offset` turns them into file positions, while the buffer
    // is indexed by the run itself.
    for (const Range& run : dirty.GetMarkedRanges(Range(0, kTransferChunkBytes))) {
      const int64_t begin = offset + run.Begin();
      int64_t end = offset + run.End();
      // With a cut at 10 MiB, a run from 8 to 16 MiB is written up to 10 MiB, and one starting at
      // or past the cut is skipped. A cut at 0 drops everything.
      if (truncate_size >= 0) end = std::min(end, truncate_size);
      if (end <= begin) continue;
      file_io_->Write(reinterpret_cast<const char*>(buffer.data()) + run.Begin(),
                      Range(begin, end - begin), /*sync=*/false, /*direct=*/false,
                      FileIoCallback(), /*deallocate=*/false,
                      /*clear_special_capabilities=*/false, std::nullopt, /*stream_id=*/0);
    }
    // Reached after all writes of the chunk have returned, so a write that throws leaves the data
    // with the previous file. Dirty bytes past the cut are discarded here too.
    if (dirty.IsAnyBlockMarked()) {
      BlockMarker dropped(kTransferChunkBytes, block_size_);
      previous->ReadDirtyAndDiscard(chunk, collector.GetView(), &dropped);
    }
    // The end is judged by the covered length and not by the marks, so a chunk without dirty
    // blocks in the middle of the file does not stop the move.
    if (covered != kTransferChunkBytes) break;
    offset += covered;
  }
}

}  // namespace kelvane
