// `FileSegment`: the boundary between file coordinates and one segment of the file's layout.
// It owns the segment's BaseSegment, cuts a file range into segment objects and calls the
// segment once per object (in increasing order, on the calling thread), joins the per-object
// answers of asynchronous reads, writes and prefetches into one answer for the caller (the
// byte count when every object succeeded, else the first error), and converts file sizes to
// segment sizes on the way down and segment records to file records on the way up.
//
// Members do not change after construction; no lock of its own. Operations may run on many
// threads at once; per-object answers arrive on cache and RPC threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/access_pattern.h"
#include "cache/file_size_sink.h"
#include "cache/prefetch_operation.h"
#include "base/range.h"
#include "io/base_segment.h"

namespace kelvane {

class BlockMarkerView;
class DeleteFileLimiter;
class OsdClientFactory;
class ReadResultView;

// max(0, min(file_size, start + length) - start).
int64_t ClipToSegment(int64_t file_size, int64_t start, int64_t length);

class FileSegment : public FileSizeSink {
 public:
  using LocalFileSizeUpdater = std::function<void(const SegmentFileSizeRecord&)>;

  // Takes ownership of `base_segment`. `file_size_sink` (not owned) is the file.
  // `local_filesize_updater` must be set (fatal otherwise).
  FileSegment(std::string file_name, int64_t segment_offset, int64_t segment_length,
              int64_t object_size, int32_t block_size, std::unique_ptr<BaseSegment> base_segment,
              FileSizeSinkWithSource* file_size_sink, LocalFileSizeUpdater local_filesize_updater);
  // Deletes the segment, which must have been closed.
  ~FileSegment() override;
  FileSegment(const FileSegment&) = delete;
  FileSegment& operator=(const FileSegment&) = delete;

  // ---- Range queries ----
  bool ContainsOffset(int64_t offset) const;
  bool MatchesLayoutSegment(const pbrpc::Segment& segment) const;
  int64_t GetSegmentOffset() const { return segment_range_.Begin(); }
  const Range& GetSegmentRange() const { return segment_range_; }
  int64_t GetObjectSize() const { return object_size_; }
  int32_t GetBlockSize() const { return block_size_; }
  int64_t FileSizeToSegmentSize(int64_t file_size) const;

  // ---- Data (file coordinates; a range outside the segment is fatal) ----
  void Write(const Range& range, const char* data, bool sync, bool odirect, IoCallback callback,
             bool deallocate, std::optional<int64_t> expected_truncate_epoch,
             AccessPattern pattern);
  // `result` covers exactly `range`; `markers` (may be null) too.
  int64_t Read(const Range& range, const ReadResultView& result, bool odirect,
               IoCallback callback, AccessPattern pattern, BlockMarkerView* markers);
  // Hands out the dirty cached data of `range`; drops it too when `discard` is set.
  int64_t ReadDirtyAndDiscard(const Range& range, const ReadResultView& result,
                              BlockMarkerView* markers, bool discard = true);
  // Bytes covered by the objects prefetched; `io_callback` (required) is called once, perhaps
  // on an RPC client's I/O thread inside a NoWaitScope, where it must not wait (nor may the
  // destruction of what it holds).
  int64_t Prefetch(const Range& range, IoCallback io_callback);
  void Prefetch(PrefetchOperation::Range prefetch_range);
  void Truncate(int64_t new_file_size, int64_t truncate_epoch);

  // ---- File sizes ----
  void InitializeFileSize(int64_t file_size, int64_t truncate_epoch, bool fix,
                          bool* wrong_size_found, bool* second_flag);
  void SetFileSize(int64_t file_size, int64_t truncate_epoch);
  void SetFileSizeRecord(const SegmentFileSizeRecord& record);
  SegmentFileSizeRecord GetSegmentFileSizeRecord();
  SegmentFileSizeRecord GetFileSizeRecord();
  // FileSizeSink: a segment-level record from the segment, passed to the file.
  bool MarkFileSizeDirty() override;
  void HandleNewFileSizeRecord(const SegmentFileSizeRecord& update) override;
  // The body of the segment's local file-size listener.
  void HandleSegmentFileSizeRecord(const SegmentFileSizeRecord& record);

  // ---- Forwards to the segment ----
  void MarkFileSizeKnown();
  void UpdateFileSizeFromStorage();
  void SetFileHasJustBeenCreated();
  int64_t GetMinimumTruncateEpochForSanityCheck();
  void Close();
  void DeleteOnStorage(OsdClientFactory* client_factory, DeleteFileLimiter* delete_limiter);
  osd::StorageService* GetLockingOsdClientForStripe(int32_t index);
  void Sync();
  void Flush();
  void Freeze();
  bool EnableWrites();
  void CatchUp(const std::vector<int32_t>& stripes);
  void GetRebuildState(google::protobuf::Message* state);
  void RebuildObject(int64_t first, int64_t second);
  void RebuildStripes(int64_t stripes);
  int64_t ConvertEcEncryption();
  void CheckConsistencyAndRepair(int64_t modification_time,
                                 const std::vector<int64_t>& replica_set_versions);
  void UpdateEcState();
  void ResetEcStateForEmergencyReading();
  void ValidateFileSize();
  void DiscardUnwrittenData();
  void DropCachedObjects();
  std::string GetEcStateString();
  nlohmann::json GetHealth();
  int64_t GetNumberOfStripes();
  bool IsErasureCoded();
  // Numbers the segment's objects from segment begin / object size.
  void GetChangedObjects(const int64_t* minimal_versions, int64_t* max_versions, uint8_t* bitmap,
                         int64_t bitmap_size);
  // File offsets in and out.
  Range GetBlockAlignedRange(int64_t file_offset, int64_t size);

  BaseSegment* base_segment() const { return base_segment_.get(); }

 private:
  const std::string file_name_;
  const Range segment_range_;
  const int64_t object_size_;
  const int32_t block_size_;
  std::unique_ptr<BaseSegment> base_segment_;
  FileSizeSinkWithSource* const file_size_sink_;
  const LocalFileSizeUpdater local_filesize_updater_;
};

}  // namespace kelvane
