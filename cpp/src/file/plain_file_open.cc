// The open sequence: size check and repair at open, reopen, the archive rule.
#include "file/plain_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "file/file_options.h"
#include "file/file_size_updater.h"
#include "file/pattern_detector.h"
#include "file/pattern_detector_ng.h"
#include "io/file_segment.h"
#include "metadata/GlobalTypes.pb.h"
#include "pbrpc/RPC.pb.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/trace_scope.h"
#include "util/logging.h"
#include "util/open_file_info.h"

namespace kelvane {
namespace {

constexpr int64_t kEndOfFilePrefetchBytes = 1024 * 1024;

// Seconds from the metadata service as nanoseconds; an absurd value saturates instead of
// overflowing.
int64_t SecondsToNanos(int64_t seconds) {
  // 5 seconds become 5000000000. The builtin reports overflow instead of running into undefined
  // signed arithmetic, and the sign of the input then picks the limit.
  int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &nanos)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min()
                       : std::numeric_limits<int64_t>::max();
  }
  return nanos;
}

// Logs and throws EIO for an answer of the metadata service that cannot be used. Being noreturn,
// it lets callers go on without an else branch.
[[noreturn]] void ThrowBadOpenAnswer(const std::string& global_file_id, const std::string& what) {
  const std::string text = "Invalid open response for " + global_file_id + ": " + what;
  KLOG_ERROR << "Throwing as " << text;
  throw PosixErrorException(EIO, text);
}

}  // namespace

// Tests whether the name ends with one of the comma-separated pieces, case-sensitively: "a.tar"
// matches ".zip,.tar" on the second round, while "a.TAR" does not match.
bool FileNameMatchesExtensionList(std::string_view file_name, std::string_view extensions) {
  // An empty list names nothing; empty pieces of a non-empty list are kept and match all.
  if (extensions.empty()) return false;
  size_t begin = 0;
  while (true) {
    const size_t comma = extensions.find(',', begin);
    const std::string_view piece =
        extensions.substr(begin, comma == std::string_view::npos ? std::string_view::npos
                                                                 : comma - begin);
    if (file_name.ends_with(piece)) return true;
    if (comma == std::string_view::npos) return false;
    // After a trailing comma `begin` equals the length of the list. That is still a valid start
    // for substr, which gives the empty last piece.
    begin = comma + 1;
  }
}

void PlainFile::OpenWithPrefetch(uint32_t open_flags, const pbrpc::openResponse& open_response,
                                 bool may_retry_open,
                                 const std::shared_ptr<OpenFileInfo>& open_file_info,
                                 bool preopen_prefetch, std::function<void()> preopen_done) {
  {
    // The scope ends before the prefetch starts, so the layout lock is released by then. If Open
    // throws, no prefetch is started.
    WriterLock layout_lock(&layout_lock_);
    Open(open_flags, open_response, may_retry_open, /*skip_size_initialization=*/false,
         open_file_info);
  }
  // The prefetch takes io_lock_, which comes before layout_lock_.
  if (preopen_prefetch) PreopenPrefetch(std::move(preopen_done));
}

// Opens again with a size the caller already knows. Updater and segments take that record first,
// because Open skips the size initialisation here and computes the end of the file from what the
// segments hold.
void PlainFile::Reopen(uint32_t open_flags, const pbrpc::openResponse& open_response,
                       const FileSizeRecord& file_size_record,
                       const std::shared_ptr<OpenFileInfo>& open_file_info) {
  WriterLock layout_lock(&layout_lock_);
  if (file_size_updater_ != nullptr) {
    file_size_updater_->SetFileSizeRecord(
        file_size_record, SecondsToNanos(open_response.stat().posix_attrs().mtime_s()));
  }
  for (const std::unique_ptr<FileSegment>& segment : segments_) {
    // Each segment gets the same size and epoch of the whole file, not its own share of them.
    segment->SetFileSize(file_size_record.logical_size_in_bytes(),
                         file_size_record.truncate_epoch());
  }
  Open(open_flags, open_response, /*may_retry_open=*/false, /*skip_size_initialization=*/true,
       open_file_info);
}

// Applies one open answer to the file: validation, access mode, read policy, then size. Both
// callers here hold layout_lock_ exclusively, which keeps `segments_` stable throughout.
// Exceptions leave the steps already taken in place, so the order of the steps matters.
void PlainFile::Open(uint32_t open_flags, const pbrpc::openResponse& open_response,
                     bool may_retry_open, bool skip_size_initialization,
                     const std::shared_ptr<OpenFileInfo>& open_file_info) {
  TraceScope trace("PlainFile::Open::begin", "PlainFile::Open::end");
  {
    MutexLock lock(&background_mutex_);
    closed_ = false;
  }
  // What the metadata service sent is checked before anything of it is used.
  if (open_response.file_storage_descriptor().file_layout().segment_size() == 0) {
    ThrowBadOpenAnswer(global_file_id_, "the layout has no segments");
  }
  if (!open_response.has_stat()) ThrowBadOpenAnswer(global_file_id_, "no stat");
  // The file's own segment list is checked by assertion, unlike the answer above, which fails with
  // EIO. Later steps use segments_.front() and count on this.
  KCHECK_AS(!segments_.empty(), "!segments_.empty()") << global_file_id_;

  const pbrpc::Stat& stat = open_response.stat();
  open_ctime_s_.store(stat.posix_attrs().ctime_s());
  const bool write_access =
      open_response.file_storage_descriptor().access_capability().access_mode() !=
      pbrpc::FileAccessCapability::READ_ONLY;
  if (open_response.has_encryption_context() && open_file_info != nullptr) {
    open_file_info->SetEncryption(open_response.encryption_context());
  }
  {
    MutexLock lock(&file_size_mutex_);
    file_owner_ = stat.posix_attrs().owner();
    // Writes are enabled on the segments once, at the first open with write access. A later
    // read-only open does not clear the flag, so InitializeFileSize may repair storage during such
    // an open.
    if (!opened_for_write_ && write_access) {
      opened_for_write_ = true;
      for (const std::unique_ptr<FileSegment>& segment : segments_) segment->EnableWrites();
    }
  }

  const pbrpc::IoPolicy& policy = open_response.effective_io_policy();
  // An absent enable_prefetching reads as false, so its presence is tested first; otherwise a
  // policy that is silent on it would turn prefetching off.
  prefetching_disabled_.store(policy.has_enable_prefetching() && !policy.enable_prefetching());
  // The low two bits of the flags hold the access mode as one value, so they are masked and
  // compared, not tested bit by bit.
  const bool read_only_flags = (open_flags & 3) == pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  if (open_file_info != nullptr) {
    if (pattern_detector_ != nullptr) pattern_detector_->SetOpenFileInfo(open_file_info);
    if (pattern_detector_ng_ != nullptr) open_file_info->SetPatternDetector(pattern_detector_ng_);
  }
  if (prefetching_disabled_.load()) {
    if (pattern_detector_ != nullptr) pattern_detector_->DisablePrefetch();
  } else if (read_only_flags) {
    // Reached only for a read-only open with prefetching allowed, since the rule switches to
    // sequential reading and may start a prefetch.
    ApplyArchiveRule(open_response);
  }
  // An absent direct_io reads as its first value, ENABLE_ALWAYS: only a present one counts.
  if (cache_configuration_ != nullptr &&
      (!read_only_flags || policy.io_priority_override() < 0 ||
       (policy.has_direct_io() && policy.direct_io() == pbrpc::ENABLE_ALWAYS) || prefetching_disabled_.load())) {
    // Open only ever switches quorum reads off. Opening for write, a negative priority override,
    // direct I/O that is explicitly always on, or disabled prefetching is each enough.
    cache_configuration_->set_quorum_read_enabled(false);
  }

  if (open_response.file_was_created()) {
    // A new file has one segment; more come from a metadata service we cannot trust here.
    if (segments_.size() != 1) {
      ThrowBadOpenAnswer(global_file_id_, "a new file with " + std::to_string(segments_.size()) +
                                              " segments");
    }
    for (const std::unique_ptr<FileSegment>& segment : segments_) {
      segment->SetFileHasJustBeenCreated();
    }
  } else if (!skip_size_initialization) {
    // Runs before the size is computed below, since it may correct or truncate segment records
    // that the computation reads.
    InitializeFileSize(open_flags, open_response, may_retry_open, write_access);
  }

  implicit_locking_mode_.store(policy.implicit_locking_mode());
  // Without the field, the behaviour set by an earlier open stays in force.
  if (policy.has_fsync_behavior()) fsync_behavior_.store(policy.fsync_behavior());

  const int64_t mtime_ns = SecondsToNanos(stat.posix_attrs().mtime_s());
  if (file_size_updater_ != nullptr) {
    FileSizeRecord reported;
    reported.set_logical_size_in_bytes(stat.posix_attrs().size());
    reported.set_truncate_epoch(stat.system_attrs().truncate_epoch());
    *reported.mutable_allocated_size_record() = open_response.allocated_size_record();
    // The updater gets the reported record first and the one computed from the segments
    // afterwards, both with the same modification time.
    file_size_updater_->SetFileSizeRecord(reported, mtime_ns);
  }
  FileSizeRecord computed = ComputeEndOfFileRecord();
  if (!open_response.file_was_created()) {
    ReaderLock allocated_lock(&allocated_bytes_lock_);
    MaybeUpdateFileSizeWithAllocatedBytes(&computed);
  }
  // This record may differ from the reported one, as it comes from the segments and, for a file
  // that is not new, may include the allocated bytes.
  if (file_size_updater_ != nullptr) file_size_updater_->SetFileSizeRecord(computed, mtime_ns);
  AbsorbFileSizeRecord(computed);
  // A record equal to the one kept is not absorbed: the detector is told the size anyway,
  // so that every open path sets it before the first read.
  MutexLock lock(&file_size_mutex_);
  SetDetectorFileSizeLocked(file_size_record_.logical_size_in_bytes());
}

// Tunes reading for files whose names are on the archive list. The end-of-file list is consulted
// only after the first list has matched, so an extension on the second list alone has no effect.
void PlainFile::ApplyArchiveRule(const pbrpc::openResponse& open_response) {
  const std::string& file_name = open_response.file_name();
  if (!FileNameMatchesExtensionList(file_name, kArchiveFileExtensions.Get())) return;
  if (pattern_detector_ != nullptr) pattern_detector_->SwitchToSequential();
  if (cache_configuration_ != nullptr) {
    const int64_t object_size = segments_.front()->GetObjectSize();
    // The limit is a 32-bit field: an object size of 4 GiB is cut to 2147483647 instead of
    // wrapping in the cast.
    cache_configuration_->set_quorum_read_size_limit(static_cast<int32_t>(
        std::min<int64_t>(object_size, std::numeric_limits<int32_t>::max())));
  }
  if (!FileNameMatchesExtensionList(file_name, kPrefetchEndOfFileExtensions.Get())) return;
  // The last MiB, cut to the file: nothing to fetch from an empty file.
  const int64_t size = open_response.stat().posix_attrs().size();
  if (size <= 0) return;
  const int64_t length = std::min(kEndOfFilePrefetchBytes, size);
  // A file of 3 MiB gives offset 2097152 and length 1048576; a file of 300 bytes gives offset 0
  // and length 300.
  const Range range(size - length, length);
  AddBackgroundTask("PrefetchEndOfFile", [this, range] {
    try {
      // The task takes io_lock_ itself. Open runs under layout_lock_, and io_lock_ comes before
      // that one in the lock order.
      ReaderLock io_lock(&io_lock_);
      StartPrefetchObject(range);
    } catch (const std::exception& e) {
      // Only an optimisation: the reads fetch what they need.
      KLOG_WARNING << "Prefetch of the end of " << global_file_id_ << " failed: " << e.what();
    }
  });
}

// Compares the size in the segments with the reported one, then repairs. A first pass only checks
// the stripes, FindEofSegment locates the end and marks stale segments, and validation may refuse
// the open. After that, a file never opened for write corrects its records in memory, while one
// opened for write changes the storage.
void PlainFile::InitializeFileSize(uint32_t open_flags, const pbrpc::openResponse& open_response,
                                   bool may_retry_open, bool write_access) {
  const int64_t reported_size = open_response.stat().posix_attrs().size();
  const int64_t reported_epoch = open_response.stat().system_attrs().truncate_epoch();
  const size_t count = segments_.size();

  // {a stripe disagreed with the expected size, second flag of the segment}.
  std::vector<std::pair<bool, bool>> check(count, {false, false});
  {
    TaskGroupWithException group(GetSegmentsExecutor(), GetCurrentOperationContext());
    for (size_t i = 0; i < count; ++i) {
      FileSegment* segment = segments_[i].get();
      // Each task writes to its own element. The vector was sized up front and does not grow, so
      // the pointers stay valid until the join.
      std::pair<bool, bool>* flags = &check[i];
      group.Add("FileSegment::InitializeFileSize", [segment, flags, reported_size,
                                                     reported_epoch] {
        segment->InitializeFileSize(reported_size, reported_epoch, /*fix=*/false, &flags->first,
                                    &flags->second);
      });
    }
    // The join has to come before the records and flags are read, since the tasks fill them.
    group.Join();
  }

  int64_t expected_epoch = 0;
  {
    WriterLock allocated_lock(&allocated_bytes_lock_);
    for (const std::unique_ptr<FileSegment>& segment : segments_) {
      const FileSizeRecord record = segment->GetFileSizeRecord();
      // The highest epoch of the segments is the current one: with epochs 4, 5 and 5 it is 5, and
      // the first segment is behind.
      expected_epoch = std::max(expected_epoch, record.truncate_epoch());
      AbsorbSegmentAllocatedBytes(segment->GetSegmentOffset(), record);
    }
  }

  int64_t eof_size = 0;
  std::vector<bool> needs_repair;
  // The start of a segment is derived from its index and the length of the first layout segment.
  FindEofSegment(open_response.file_storage_descriptor().file_layout().segment(0).length(),
                 expected_epoch, &eof_size, &needs_repair);
  const FileSizeRecord computed = ComputeEndOfFileRecord();

  // Only mode 0 compares with the reported size. In other modes the repair below still runs.
  if (file_size_validation_mode_ == 0) {
    // With equal epochs, 60 computed bytes against 100 reported are inconsistent. A computed epoch
    // of 3 against a reported 2 is accepted even with fewer bytes, since a newer truncate explains
    // the smaller size.
    const bool inconsistent =
        reported_epoch > computed.truncate_epoch() ||
        (reported_epoch == computed.truncate_epoch() &&
         computed.logical_size_in_bytes() < reported_size);
    if (inconsistent) {
      if (computed.truncate_epoch() == 0 && computed.logical_size_in_bytes() == 0 &&
          may_retry_open) {
        // Epoch 0 and size 0 although the service reported more look like a file deleted
        // meanwhile. This error is kept apart so that the caller can retry; without permission to
        // retry, the general check below decides.
        throw ErrorResponseException(pbrpc::CONCURRENT_MODIFICATION, pbrpc::POSIX_ERROR_NONE,
                                     "File seems to be deleted concurrently. Please doublecheck");
      }
      // An open with O_TRUNC discards the old contents, so a mismatch in their size does not stop
      // it.
      if ((open_flags & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC) == 0) {
        GetFileIoMetrics().inconsistent_filesize.Increment();
        // Ids, sizes and epochs only: the open answer carries the capability.
        const std::string text =
            "Was about to open file " + global_file_id_ +
            " with smaller computed file size than reported by metadata service. This might "
            "happen if you try to open a mirrored file that is currently being synchronized. "
            "Please check if mirroring is progressing correctly and try again later. If you are "
            "not accessing a mirrored volume, you've hit a bug. In this case, contact Kelvane "
            "Support and include this message and the files generated by 'kelvane-tool "
            "file-metadata " +
            global_file_id_ + "': reported file size: " + std::to_string(reported_size) +
            "; reported truncate epoch: " + std::to_string(reported_epoch) +
            "; computed file size: " + std::to_string(computed.logical_size_in_bytes()) +
            "; computed truncate epoch: " + std::to_string(computed.truncate_epoch()) +
            "; may retry open: " + (may_retry_open ? "true" : "false");
        KLOG_ERROR << text;
        throw ErrorResponseException(pbrpc::INCONSISTENT_FILESIZE, pbrpc::POSIX_ERROR_NONE,
                                     text);
      }
    }
  }

  bool opened_for_write = false;
  {
    // The flag is copied so that file_size_mutex_ is not held during the repairs below.
    MutexLock lock(&file_size_mutex_);
    opened_for_write = opened_for_write_;
  }

  if (!opened_for_write) {
    // Read-only so far: correct what this client believes, leave the storage alone.
    FileSizeRecord record;
    record.set_logical_size_in_bytes(eof_size);
    record.set_truncate_epoch(expected_epoch);
    for (size_t i = 0; i < count; ++i) {
      // Only stale segments are corrected. They take the file-wide end and the current epoch, so
      // later computations agree with the other segments.
      if (needs_repair[i]) segments_[i]->SetFileSizeRecord(record);
    }
    return;
  }

  bool repaired = false;
  for (size_t i = 0; i < count; ++i) {
    FileSegment* segment = segments_[i].get();
    // Stripes are brought into line before the truncate, so that the truncate works on a segment
    // whose stripes agree. One segment can need both steps.
    if (check[i].first) {
      KLOG_ERROR << "Fixing striped file " << global_file_id_ << "#"
                 << segment->GetSegmentOffset();
      bool wrong_size = false;
      bool second = false;
      segment->InitializeFileSize(reported_size, reported_epoch, /*fix=*/true, &wrong_size,
                                  &second);
      repaired = true;
    }
    if (needs_repair[i]) {
      segment->Truncate(eof_size, expected_epoch);
      KLOG_ERROR << "Fixed inconsistent segment file size " << global_file_id_ << "#"
                 << segment->GetSegmentOffset() << " to " << eof_size
                 << " with truncate epoch " << expected_epoch;
      repaired = true;
    }
  }
  if (!repaired) return;
  {
    MutexLock lock(&file_size_mutex_);
    size_repaired_on_open_ = true;
  }
  // A read-only open can get here when an earlier open had write access; it skips the check that
  // guards writing.
  if (!write_access) return;
  for (const std::unique_ptr<FileSegment>& segment : segments_) {
    // After a repair, a segment still below the expected epoch means the repair did not fully take
    // effect, so the open for write is refused.
    if (segment->GetMinimumTruncateEpochForSanityCheck() >= expected_epoch) continue;
    const std::string text =
        "segment->GetMinimumTruncateEpochForSanityCheck() >= expected_truncate_epoch has "
        "failed: Was about to open " +
        global_file_id_ + " with write permissions that has inconsistent stripe/segment file size";
    KLOG_ERROR << "Throwing as " << text;
    throw KelvaneException(text);
  }
}

// Walks back from the last segment to the last one that is current and not empty. With length
// 1000, expected epoch 5 and (epoch, size) records (5, 1000), (5, 400), (4, 700), segment 2 is
// marked for repair and segment 1 sets the end to 1000 + 400 = 1400.
void PlainFile::FindEofSegment(int64_t segment_length, int64_t expected_truncate_epoch,
                               int64_t* eof_size, std::vector<bool>* needs_repair) {
  const size_t count = segments_.size();
  needs_repair->assign(count, false);
  bool eof_segment_found = false;
  for (size_t i = count; i-- > 0;) {
    const FileSizeRecord record = segments_[i]->GetSegmentFileSizeRecord();
    const bool current = record.truncate_epoch() == expected_truncate_epoch;
    (*needs_repair)[i] = !current;
    // The loop goes on after the end is found, because earlier segments can be stale too and still
    // need their mark.
    if (eof_segment_found) continue;
    // Segment 0 is the fallback, whatever its epoch or size, so a file with nothing current in it
    // still gets an end.
    if ((current && record.logical_size_in_bytes() > 0) || i == 0) {
      eof_segment_found = true;
      // Lengths come from the layout: a sum past the largest offset ends the file there.
      int64_t start = 0;
      int64_t end = 0;
      if (__builtin_mul_overflow(static_cast<int64_t>(i), segment_length, &start) ||
          __builtin_add_overflow(start, record.logical_size_in_bytes(), &end)) {
        end = std::numeric_limits<int64_t>::max();
      }
      *eof_size = end;
    }
  }
  KCHECK_AS(eof_segment_found, "eof_segment_found") << global_file_id_;
}

// Returns the record of the last segment that starts before the end it reports. With starts 0,
// 1000 and 2000 and a size of 1400 in each record, segment 2 is passed over and segment 1 answers.
// Sizes here count from the start of the file, unlike those FindEofSegment reads.
FileSizeRecord PlainFile::ComputeEndOfFileRecord() {
  KCHECK_AS(!segments_.empty(), "!segments_.empty()") << global_file_id_;
  for (size_t i = segments_.size(); i-- > 0;) {
    FileSizeRecord record = segments_[i]->GetFileSizeRecord();
    // The comparison is strict: a size of exactly 1000 leaves no byte in a segment that starts at
    // 1000.
    if (i == 0 || segments_[i]->GetSegmentOffset() < record.logical_size_in_bytes()) {
      return record;
    }
  }
  // Index 0 returns unconditionally and the list was checked to be non-empty, so control cannot
  // leave the loop.
  __builtin_unreachable();
}

}  // namespace kelvane
