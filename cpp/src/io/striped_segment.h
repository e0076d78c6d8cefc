// `StripedSegment`: the segment of replicated and striped data (stripes without parity). It
// keeps no data: it cuts every request into steps of at most one chunk on one stripe object
// and hands each step to that stripe's cache; asynchronous steps meet in one collector whose
// callback the caller gets once, with the byte count when every step succeeded and otherwise
// the first error. Whole-stripe operations (sync, flush, truncate) run one task per stripe on
// the "stripes" pool and rethrow the first failure after all have ended.
//
// Thread-safe as BaseSegment; steps are issued on the calling thread without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "io/base_segment.h"

namespace kelvane {

class StripedSegment : public BaseSegment {
 public:
  // `object_callback` receives segment object numbers (n * W + s) and `pagecache_store_cb`
  // (segment object number, data, range); either may be empty.
  StripedSegment(const BaseFileFactory& factory, std::string file_name,
                 int64_t segment_start_offset, int64_t segment_length, int64_t object_size,
                 int32_t block_size, int32_t replication_factor,
                 const pbrpc::DistributionSchema& schema, bool writeable,
                 std::function<void(int64_t)> object_callback,
                 std::function<void(int64_t, const uint8_t*, const Range&)> pagecache_store_cb);
  ~StripedSegment() override;

  int64_t Read(int64_t object_no, const Range& range, ReadResultView* result, bool odirect,
               IoCallback callback, AccessPattern pattern, BlockMarkerView* read_blocks) override;
  int64_t ReadDirtyAndDiscard(int64_t object_no, const Range& range, ReadResultView* result,
                              BlockMarkerView* read_blocks, bool discard) override;
  int32_t Prefetch(int64_t object_no, IoCallback callback) override;
  using BaseSegment::Prefetch;
  void Write(int64_t object_no, const Range& range, const char* data, bool sync, bool odirect,
             IoCallback callback, bool deallocate, std::optional<int64_t> expected_truncate_epoch,
             AccessPattern pattern) override;
  void Sync() override;
  void Flush() override;
  void Freeze() override;
  // The stripe holding the new last byte first, on the calling thread; then the others.
  void Truncate(int64_t new_segment_size, int64_t truncate_epoch) override;
  void Close() override;
  void DiscardUnwrittenData() override;

 private:
  // As CalculateOperationParameters, but with a single stripe the step runs to the range's
  // end: that stripe holds the object's bytes in order, so one cache operation serves them
  // instead of one per chunk.
  void CalculateStep(int64_t object_no, const Range& range, int64_t done, int32_t* stripe_no,
                     Range* op_range, int64_t width) const;
  void OnEveryStripe(const char* task_name, void (ObjectCacheIO::*operation)());
  // Whether a synchronous read of `range` of a segment object may go to each stripe as one
  // range: block-level striping, every stripe holding chunks of each object, a range that
  // starts on a chunk and spans more than one stripe.
  bool ReadsStripesAtOnce(const Range& range) const;
  // That read: each stripe's chunks of the range, which lie one after the other in its
  // object, in one cache read through a strided view of the result. The total read, or a
  // stripe's error; nothing when a stripe read less than its share (the caller then reads
  // step by step, so that holes and the end of file count per chunk).
  std::optional<int64_t> ReadStripesAtOnce(int64_t object_no, const Range& range,
                                           ReadResultView* result, bool odirect,
                                           AccessPattern pattern);
};

}  // namespace kelvane
