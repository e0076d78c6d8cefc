// Reads, prefetches and the discard of dirty data: a range is split at segment borders, each
// chunk goes to its segment as a window of the caller's view, holes are zero-filled locally.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/read_result.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "file/plain_file.h"
#include "file/read_latency.h"
#include "io/file_segment.h"
#include "io/prefetch_send_deferral.h"
#include "io/wait_on_callbacks.h"
#include "metrics/latency_histogram_metric.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {
namespace {

// Set while the detector's prefetch callback submits for that detector (its mutex held): a
// prefetch that completes on the submitting thread must not take the mutex again.
thread_local PatternDetector* t_prefetch_submitting_detector = nullptr;

class PrefetchSubmissionMarker {
 public:
  explicit PrefetchSubmissionMarker(PatternDetector* detector)
      : previous_(t_prefetch_submitting_detector) {
    t_prefetch_submitting_detector = detector;
  }
  ~PrefetchSubmissionMarker() { t_prefetch_submitting_detector = previous_; }
  PrefetchSubmissionMarker(const PrefetchSubmissionMarker&) = delete;
  PrefetchSubmissionMarker& operator=(const PrefetchSubmissionMarker&) = delete;

 private:
  PatternDetector* const previous_;
};

// Releases the implicit range lock of a read on every way out.
class ImplicitLockRelease {
 public:
  ImplicitLockRelease(AdvisoryLockManager* manager, std::unique_ptr<osd::Lock> lock,
                      const std::string& file_id)
      : manager_(manager), lock_(std::move(lock)), file_id_(file_id) {}
  ~ImplicitLockRelease() {
    if (lock_ == nullptr) return;
    try {
      manager_->Unlock(*lock_);
    } catch (const std::exception& e) {
      // The read is over either way; the lock expires on storage if this did not reach it.
      KLOG_WARNING << "Failed to release the implicit read lock of " << file_id_ << ": "
                   << e.what();
    }
  }
  ImplicitLockRelease(const ImplicitLockRelease&) = delete;
  ImplicitLockRelease& operator=(const ImplicitLockRelease&) = delete;

  bool held() const { return lock_ != nullptr; }

 private:
  AdvisoryLockManager* const manager_;
  const std::unique_ptr<osd::Lock> lock_;
  const std::string& file_id_;
};

// A short answer inside the file is a hole read as zeros; past the end of file only the bytes
// before it count. Failures and full answers pass unchanged.
int64_t CorrectChunkResult(int64_t result, int64_t chunk_offset, int64_t chunk_length,
                           int64_t logical_size) {
  if (result < 0 || result >= chunk_length) return result;
  const int64_t inside = std::min(logical_size, chunk_offset + chunk_length) - chunk_offset;
  return std::max<int64_t>(0, inside);
}

// Adds a chunk's count; the first failure replaces the count and stays.
void AccumulateResult(int64_t value, int64_t* total) {
  if (*total < 0) return;
  *total = value < 0 ? value : *total + value;
}

// The chunk starting at `offset` and ending no later than `end`: up to the end of the
// containing segment, or, in a hole, up to the next segment's start. A layout whose segments
// leave no room (an empty segment) is refused rather than looped on.
int64_t ChunkLength(const PlainFile::SegmentLookup& lookup, int64_t offset, int64_t end,
                    const std::string& file_id) {
  int64_t length = end - offset;
  if (lookup.second != nullptr) {
    const Range& segment = lookup.second->GetSegmentRange();
    length = std::min(length, segment.size() - (offset - segment.Begin()));
  } else if (lookup.first != nullptr) {
    length = std::min(length, lookup.first->GetSegmentRange().Begin() - offset);
  }
  if (length <= 0) {
    throw PosixErrorException(
        EIO, "No segment progress at offset " + std::to_string(offset) + " of " + file_id);
  }
  return length;
}

}  // namespace

int32_t PlainFile::Read(ReadResultView* view, const Range& range, bool direct,
                        const FileIoCallback& callback, uint64_t stream_id,
                        BlockMarkerView* block_marker) {
  TraceScope trace("PlainFile::read::begin", "PlainFile::read::end");
  KCHECK_AS(!no_data_access_, "!no_data_access_") << global_file_id_;
  FileIoMetrics& metrics = GetFileIoMetrics();
  // From the adapter read's entry when it offers its reading: the same instant but for the
  // argument checks between.
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency,
                                           LatencyHistogramMetric::ScopeTimer::Offered::kStart);
  // Declared before the locks so that the caller's callback, when this thread completes the
  // read, runs after they are released.
  std::shared_ptr<WaitOnCallbacks<int64_t>> joiner;
  // The rule-based detector's view of this read's latency: completed, with the time taken,
  // when the read is over on any path (returned, thrown, or its callback ran).
  std::shared_ptr<ReadLatencyTimer> latency_timer;
  if (pattern_detector_ng_ != nullptr) {
    latency_timer =
        std::allocate_shared<ReadLatencyTimer>(ReadLatencyAllocator<ReadLatencyTimer>());
  }
  // A read of nothing touches no data, size or layout that the lock's exclusive holders
  // change; only the rule-based detector may start a prefetch from it, which needs the lock.
  std::optional<ReaderLock> io_lock;
  if (!range.empty() || pattern_detector_ng_ != nullptr) io_lock.emplace(&io_lock_);
  metrics.read_size.Add(range.size(), 1);
  EnforceLostLockPolicy();

  if (callback) {
    joiner = WaitOnCallbacks<int64_t>::Create(
        [callback, latency_timer](std::vector<int64_t> values) {
          callback(static_cast<int>(CombineIoResults(values)));
        });
  }

  std::unique_ptr<osd::Lock> lock;
  const int32_t locking_mode = implicit_locking_mode_.load();
  if ((locking_mode == 4 || locking_mode == 5) && !callback && lock_manager_ != nullptr &&
      !range.empty()) {
    const Range lock_range = GetLockRange(range.Begin(), range.size());
    lock = lock_manager_->SetImplicitLock(lock_range.Begin(), lock_range.size(),
                                          /*exclusive=*/false, /*wait=*/locking_mode == 5);
  }
  ImplicitLockRelease lock_release(lock_manager_, std::move(lock), global_file_id_);

  const bool effective_direct =
      lock_release.held() ||
      (cache_configuration_ != nullptr ? cache_configuration_->IsDirectIo(direct) : direct);
  AccessPattern pattern = AccessPattern::kRandom;
  if (!effective_direct && pattern_detector_ng_ != nullptr) {
    PatternDetectorNg::ReadDecision decision = pattern_detector_ng_->RecordReadOperation(
        stream_id, range.Begin(), range.size(), latency_timer->GetFuture());
    pattern = decision.pattern;
    // A prefetch the I/O policy forbids is released unstarted.
    if (decision.prefetch.IsValid() && !prefetching_disabled_.load()) {
      StartPrefetch(std::move(decision.prefetch));
    }
  } else if (!effective_direct) {
    // Decided under the detector's mutex, sent here once it is released, still under
    // io_lock_, which keeps the segments open.
    PrefetchSendDeferral read_ahead;
    pattern = pattern_detector_->RecordRead(range.Begin(), range.size());
    read_ahead.Send();
  }

  int64_t total = 0;
  const int64_t end = range.End();
  for (int64_t offset = range.Begin(); offset < end;) {
    const SegmentLookup lookup = GetAndFetchSegment(offset, /*allocate_segment=*/false,
                                                    /*adopt_truncate_epoch=*/false,
                                                    /*cache_absent_segments=*/!direct);
    const int64_t length = ChunkLength(lookup, offset, end, global_file_id_);
    const int64_t done = offset - range.Begin();
    ReadResultView chunk_view(*view, done, length);
    BlockMarkerView chunk_marker;
    if (block_marker != nullptr) chunk_marker = block_marker->CreateView(Range(done, length));
    BlockMarkerView* chunk_marker_ptr = block_marker != nullptr ? &chunk_marker : nullptr;

    int64_t count;
    if (lookup.second == nullptr) {
      chunk_view.AddZeros(0, length);
      count = offset < LogicalSize() ? length : 0;
      if (joiner != nullptr) joiner->Add(count);
    } else {
      IoCallback chunk_callback;
      // The file outlives its pending reads: its handles hold it until their callbacks ran.
      if (joiner != nullptr) {
        chunk_callback = [this, joiner, offset, length](int64_t result) {
          joiner->Add(CorrectChunkResult(result, offset, length, LogicalSize()));
        };
      }
      const int64_t result =
          lookup.second->Read(Range(offset, length), chunk_view, effective_direct,
                              std::move(chunk_callback), pattern, chunk_marker_ptr);
      count = CorrectChunkResult(result, offset, length, LogicalSize());
    }
    AccumulateResult(count, &total);
    offset += length;
  }
  timer.Returning();
  return static_cast<int32_t>(total);
}

int64_t PlainFile::StartPrefetchObjectFromDetector(const Range& range) {
  PrefetchSubmissionMarker marker(pattern_detector_.get());
  return StartPrefetchObject(range);
}

int64_t PlainFile::StartPrefetchObject(const Range& range) {
  PatternDetector* const detector = pattern_detector_.get();
  // One report per call, for the whole range, when its last chunk is in. Inside the
  // detector's callback the marker is still set when this call lets go of its reference.
  const int64_t begin = range.Begin();
  auto available = std::make_shared<CallOnDestruct>([detector, begin] {
    // The rule-based detector follows its own prefetch operations instead.
    if (detector == nullptr) return;
    if (t_prefetch_submitting_detector == detector) {
      detector->PrefetchFinishedUnmutexed(begin);
    } else {
      detector->PrefetchFinished(begin);
    }
  });
  int64_t covered = 0;
  try {
    const int64_t end = range.End();
    for (int64_t offset = range.Begin(); offset < end;) {
      const SegmentLookup lookup = GetAndFetchSegment(offset, /*allocate_segment=*/false,
                                                      /*adopt_truncate_epoch=*/false,
                                                      /*cache_absent_segments=*/true);
      const int64_t length = ChunkLength(lookup, offset, end, global_file_id_);
      if (lookup.second != nullptr) {
        const int64_t result =
            lookup.second->Prefetch(Range(offset, length), [available](int64_t) {});
        if (result > 0) covered += result;
      }
      offset += length;
    }
  } catch (const KelvaneException& e) {
    KLOG_WARNING << "Failed to prefetch data for " << global_file_id_ << ": " << e.what();
  }
  available.reset();
  return covered;
}

void PlainFile::StartPrefetch(PrefetchOperation::Range range) {
  const Range relative = range.GetRelativeRange();
  try {
    const int64_t end = relative.End();
    for (int64_t offset = relative.Begin(); offset < end;) {
      const SegmentLookup lookup = GetAndFetchSegment(offset, /*allocate_segment=*/false,
                                                      /*adopt_truncate_epoch=*/false,
                                                      /*cache_absent_segments=*/true);
      const int64_t length = ChunkLength(lookup, offset, end, global_file_id_);
      if (lookup.second != nullptr) {
        const int64_t segment_start = lookup.second->GetSegmentRange().Begin();
        std::expected<PrefetchOperation::Range, std::string> sub =
            range.CreateSubRange(Range(offset - segment_start, length), Range(offset, length));
        if (sub.has_value()) {
          lookup.second->Prefetch(std::move(*sub));
        } else {
          range.MarkFailed(sub.error());
        }
      }
      offset += length;
    }
  } catch (const KelvaneException& e) {
    KLOG_WARNING << "Failed to prefetch data for " << global_file_id_ << ": " << e.what();
  }
}

void PlainFile::PreopenPrefetch(std::function<void()> preopen_done) {
  if (pattern_detector_ng_ != nullptr) {
    PreopenPrefetchRuleBased();
    if (preopen_done) preopen_done();
    return;
  }
  const int objects = kPrefetchOnPreopen.Get();
  if (objects > 0) {
    // The detector calls back into StartPrefetchObjectFromDetector, which needs io_lock_ held
    // shared: taken here, before the detector's mutex, as reads and writes take it.
    ReaderLock io_lock(&io_lock_);
    pattern_detector_->PrefetchFirstObjects(objects, std::move(preopen_done));
  } else {
    pattern_detector_->SwitchToSequential();
    // Nothing is prefetched: whoever waits for the pre-open prefetch must not wait forever.
    if (preopen_done) preopen_done();
  }
}

void PlainFile::PreopenPrefetchRuleBased() {
  const int64_t size = kPrefetchSizeOnPreopen.Get();
  if (size <= 0 || prefetching_disabled_.load()) return;
  auto operation = std::make_shared<PrefetchOperation>(Range(0, size));
  PrefetchOperation::Range root = operation->CreateRange();
  pattern_detector_ng_->SetPreopenPrefetch(std::move(operation));
  ReaderLock io_lock(&io_lock_);
  StartPrefetch(std::move(root));
}

int64_t PlainFile::ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                                       BlockMarker* block_marker) {
  return ReadDirtyData(range, view, block_marker, /*discard=*/true);
}

int64_t PlainFile::ReadDirty(const Range& range, ReadResultView* view,
                             BlockMarker* block_marker) {
  return ReadDirtyData(range, view, block_marker, /*discard=*/false);
}

int64_t PlainFile::ReadDirtyData(const Range& range, ReadResultView* view,
                                 BlockMarker* block_marker, bool discard) {
  WriterLock io_lock(&io_lock_);
  int64_t data_end = LogicalSize();
  {
    ReaderLock layout_lock(&layout_lock_);
    if (!segment_ranges_.empty()) data_end = std::max(data_end, segment_ranges_.back().End());
  }
  // A caller walking the file chunk by chunk stops at the first chunk not covered whole.
  int64_t total = 0;
  const int64_t end = std::min(range.End(), std::max(data_end, range.Begin()));
  for (int64_t offset = range.Begin(); offset < end;) {
    const SegmentLookup lookup = GetAndFetchSegment(offset, /*allocate_segment=*/false,
                                                    /*adopt_truncate_epoch=*/false,
                                                    /*cache_absent_segments=*/true);
    const int64_t length = ChunkLength(lookup, offset, end, global_file_id_);
    const int64_t done = offset - range.Begin();
    if (lookup.second == nullptr) {
      AccumulateResult(length, &total);
    } else {
      ReadResultView chunk_view(*view, done, length);
      BlockMarkerView chunk_marker;
      if (block_marker != nullptr)
        chunk_marker = BlockMarkerView(block_marker, Range(done, length));
      AccumulateResult(
          lookup.second->ReadDirtyAndDiscard(Range(offset, length), chunk_view,
                                             block_marker != nullptr ? &chunk_marker : nullptr,
                                             discard),
          &total);
    }
    offset += length;
  }
  return total;
}

}  // namespace kelvane
