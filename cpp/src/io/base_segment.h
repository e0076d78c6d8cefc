// `BaseSegment`: one segment of a file's layout: a contiguous byte range cut into segment
// objects of `object_size_` bytes and spread over its stripes (data stripes first, then
// parity stripes) in chunks of `chunk_size_`. The base of the striped (replicated) segment and
// of the coded segment: it owns the stripes, holds the geometry, maps a range of a segment
// object onto a stripe, keeps the segment's file-size record and carries the operations both
// kinds share. The file layer reaches it only through its FileSegment.
//
// Geometry members are written by the constructor only and read without locking. `mutex_`
// guards the file-size record, the allocated-bytes table and the call of the local listener;
// the size sink is always called after `mutex_` is released, the listener while it is held.
// Reads, writes and prefetches of many threads run at once; per-stripe state lives in the
// stripes' caches. `Close` must run before destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/access_pattern.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "cache/prefetch_operation.h"
#include "base/range.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "tasks/task_group.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace google::protobuf {
class Message;
}

namespace kelvane {

class BlockMarkerView;
class DeleteFileLimiter;
class ReadResultView;

using SegmentFileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;
// The segment's object callback: (stripe number, stripe object number).
using SegmentObjectCallback = std::function<void(int32_t, int64_t)>;
// (stripe object number, stripe number, data, range in the object).
using SegmentPagecacheCallback =
    std::function<void(int64_t, int32_t, const uint8_t*, const Range&)>;
using LocalFileSizeListener = std::function<void(const SegmentFileSizeRecord&)>;

class BaseSegment : public FileSizeSinkWithSource {
 public:
  // Builds one FileStripe per stripe of `schema`, each with the BaseFile the factory makes
  // for "<file_name>#<segment start>,<stripe>". Fatal when replication_factor < 1. Throws
  // KelvaneException for a layout the geometry cannot divide by, or whose block-level
  // placement would put bytes outside a segment object's share of its stripe object.
  BaseSegment(const BaseFileFactory& factory, std::string file_name,
              int64_t segment_start_offset, int64_t segment_length, int64_t object_size,
              int32_t block_size, int32_t replication_factor,
              const pbrpc::DistributionSchema& schema, bool writeable,
              SegmentObjectCallback object_callback, SegmentPagecacheCallback pagecache_store_cb,
              StorageRequestCallback request_callback);
  // Destroys the prefetch task group (no task may run: Close first), then the stripes.
  ~BaseSegment() override;
  BaseSegment(const BaseSegment&) = delete;
  BaseSegment& operator=(const BaseSegment&) = delete;

  // ---- File sizes (shared bodies, striped behaviour) ----
  // At open: fetches every stripe's record from storage and checks its truncate epoch
  // against `expected_truncate_epoch`; repairs stripes when allowed (see the .cc).
  virtual void InitializeFileSize(int64_t expected_segment_size, int64_t expected_truncate_epoch,
                                  bool fix, bool* wrong_size_found, bool* second_flag);
  virtual void SetFileSize(int64_t segment_size, int64_t truncate_epoch);
  virtual void MarkFileSizeKnown();
  virtual void UpdateFileSizeFromStorage();
  virtual void SetFileHasJustBeenCreated();
  virtual SegmentFileSizeRecord GetFileSizeRecord();
  // The record's logical size alone, without copying the record (the read path's question).
  int64_t GetLogicalSizeInBytes();
  virtual int64_t GetMinimumTruncateEpochForSanityCheck();
  virtual void SetFileSizeRecord(const SegmentFileSizeRecord& record);

  // ---- Data and whole-stripe operations ----
  virtual void Close() = 0;
  // Sends deleteFile for every replica of every stripe through `delete_limiter`.
  virtual void DeleteOnStorage(OsdClientFactory* client_factory, DeleteFileLimiter* delete_limiter);
  virtual osd::StorageService* GetLockingOsdClientForStripe(int32_t index);
  // `object_no` is the segment object number; `range` lies inside that object. Results are
  // bytes or negative errno values.
  virtual int64_t Read(int64_t object_no, const Range& range, ReadResultView* result,
                       bool odirect, IoCallback callback, AccessPattern pattern,
                       BlockMarkerView* read_blocks) = 0;
  // The object's dirty cached data of `range`; dropped too when `discard` is set.
  virtual int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range,
                                      ReadResultView* result, BlockMarkerView* read_blocks,
                                      bool discard) = 0;
  // Returns the number of segment objects from `object_no` on that this prefetch covers.
  virtual int32_t Prefetch(int64_t object_no, IoCallback callback) = 0;
  virtual void Prefetch(PrefetchOperation::Range range);
  virtual void Write(int64_t object_no, const Range& range, const char* data, bool sync,
                     bool odirect, IoCallback callback, bool deallocate,
                     std::optional<int64_t> expected_truncate_epoch, AccessPattern pattern) = 0;
  virtual void Sync() = 0;
  virtual void Flush() = 0;
  virtual void Freeze() = 0;
  virtual void Truncate(int64_t new_segment_size, int64_t truncate_epoch) = 0;
  // Atomically sets writeable_; returns the previous value.
  virtual bool EnableWrites();

  // ---- Coded segments only: refused here with KelvaneException("Calling <op> on a file that
  // does not support it:" + file name) ----
  virtual void CatchUp(const std::vector<int32_t>& stripes);
  virtual void GetRebuildState(google::protobuf::Message* state);
  virtual void RebuildObject(int64_t first, int64_t second);
  virtual void RebuildStripes(int64_t stripes);
  virtual int64_t ConvertEcEncryption();
  virtual void CheckConsistencyAndRepair(int64_t modification_time,
                                         const std::vector<int64_t>& replica_set_versions);
  virtual void UpdateEcState() {}
  virtual void ResetEcStateForEmergencyReading();

  virtual void DiscardUnwrittenData() = 0;
  virtual void DropCachedObjects();
  virtual std::string GetEcStateString() { return "N/A"; }
  virtual nlohmann::json GetHealth();
  // Block-aligned begin; size rounded up to whole blocks and cut at the segment's end.
  virtual Range GetBlockAlignedRange(int64_t begin, int64_t size);
  virtual int64_t GetNumberOfStripes() { return static_cast<int64_t>(stripes_.size()); }
  // Sets the bit of every segment object (numbered from `first_object_index`) changed since
  // the stripe's minimal version; `max_versions` receives each data stripe's highest version.
  virtual void GetChangedObjects(int64_t first_object_index, const int64_t* minimal_versions,
                                 int64_t* max_versions, uint8_t* bitmap, int64_t bitmap_size);
  virtual bool IsErasureCoded() { return false; }
  virtual void ValidateFileSize() {}

  // ---- FileSizeSinkWithSource (from the stripes; `source` is the stripe number) ----
  bool MarkFileSizeDirty() override;
  void HandleNewDataStripeFileSizeRecord(int64_t stripe_no,
                                         const SegmentFileSizeRecord& record) override;
  void HandleNewCodingStripeFileSizeRecord(int64_t stripe_no,
                                           const SegmentFileSizeRecord& record) override;

  // Sets the sink once (fatal on a second call).
  void file_size_sink(FileSizeSink* sink);
  std::string GetFileName() const { return file_name_; }
  // A data stripe's record as read from storage (stripe units); updates the segment's record
  // and tells the local listener.
  void HandleStripeFileSizeFromStorage(int32_t stripe_no, const SegmentFileSizeRecord& record);
  bool is_writeable() const { return writeable_.load(); }
  // Adds a task "BaseSegment::AsyncPrefetch" to the segment's prefetch group.
  void QueueAsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no, IoCallback callback);
  // As QueueAsyncPrefetch, but kept by the thread's PrefetchSendDeferral when one lives: the
  // prefetch then runs on that thread when it sends. Only for prefetches that need no thread
  // while their read is in flight.
  void DeferOrQueueAsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no,
                                 IoCallback callback);
  // One stripe object's prefetch from a "prefetch" thread (or the deciding one); reports
  // bytes or -5 (-EIO), once the object is in (the read needs no thread while in flight).
  virtual void AsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no, IoCallback io_callback);
  // Waits for the queued prefetches and for the reads they have in flight.
  void JoinPrefetches();

  // ---- Geometry ----
  // Maps the part of segment object `object_no`'s `range` that starts `done` bytes into it
  // onto one stripe: `*stripe_no` and the range inside the stripe object (object_no / width).
  // Steps never cross a chunk.
  void CalculateOperationParameters(int64_t object_no, const Range& range, int64_t done,
                                    int32_t* stripe_no, Range* op_range, int64_t width) const;
  // The bytes of [offset_in_object, + length) of the object below the segment's recorded size.
  int64_t GetBytesAvailable(int64_t object_no, int64_t offset_in_object, int64_t length);

  // ---- Size bookkeeping shared with the coded segment ----
  // Expects mutex_ held; see the .cc.
  bool AbsorbStripeAllocatedBytes(int32_t stripe_no, const SegmentFileSizeRecord& update,
                                  SegmentFileSizeRecord* segment_size_to_update);
  void SetLocalFileSizeListener(LocalFileSizeListener listener);
  bool HasLocalFileSizeListener();
  // Expects mutex_ held.
  void NotifyLocalFileSizeListenerUnmutexed();
  bool MaybeSetFileSizeRecord(const SegmentFileSizeRecord& record);
  void NotifyLocalFileSizeListener();
  void ApplyAllocatedBytesLocked(int32_t stripe_no, const SegmentFileSizeRecord& record);

  int64_t segment_start_offset() const { return segment_start_offset_; }
  int64_t segment_length() const { return segment_length_; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  int64_t chunk_size() const { return chunk_size_; }
  int32_t data_blocks() const { return data_blocks_; }
  int32_t coding_blocks() const { return coding_blocks_; }
  int32_t replication_factor() const { return replication_factor_; }
  const pbrpc::DistributionSchema& distribution_schema() const { return distribution_schema_; }
  FileStripe* stripe(int32_t stripe_no) const { return stripes_.at(stripe_no).get(); }

 protected:
  // The stripe's cache; fatal for a stripe number outside the segment.
  ObjectCacheIO* StripeCache(int32_t stripe_no) const;
  // BLOCK_LEVEL, also when the schema leaves the striping method unset.
  bool IsBlockLevelStriping() const;

  const std::string file_name_;
  const int64_t segment_start_offset_;
  const int64_t segment_length_;
  const int64_t object_size_;
  const int32_t block_size_;
  const pbrpc::DistributionSchema distribution_schema_;
  const int32_t data_blocks_;
  const int32_t coding_blocks_;
  const int64_t chunk_size_;
  const int32_t replication_factor_;
  // Held here for the stripes, whose caches reach them through this segment: each stripe's
  // callback is then small enough for std::function to keep without an allocation. Declared
  // before the stripes, which go first.
  const SegmentObjectCallback object_callback_;
  const SegmentPagecacheCallback pagecache_store_cb_;
  std::vector<std::unique_ptr<FileStripe>> stripes_;
  std::atomic<bool> writeable_;
  FileSizeSink* file_size_sink_ = nullptr;
  Mutex mutex_;
  SegmentFileSizeRecord file_size_record_;                          // guarded by mutex_
  std::vector<std::pair<int32_t, int64_t>> stripe_allocated_bytes_;  // guarded by mutex_
  LocalFileSizeListener local_file_size_listener_;                  // guarded by mutex_
  TaskGroup prefetch_tasks_;
  // Prefetches whose read is still in flight after their task has ended.
  ReferenceCount prefetches_in_flight_;
};

}  // namespace kelvane
