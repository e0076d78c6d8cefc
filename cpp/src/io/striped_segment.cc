/*
 * Serves operations on segment objects from the object caches of several stripes. Reads and writes
 * cut the object's range into steps, translate each to a stripe and a range in that stripe's
 * object, and join the results into one byte count or answer. Synchronous reads of aligned ranges
 * may instead issue one larger read per stripe. Whole-segment operations go to each stripe in turn
 * or through the stripes pool, and Truncate fixes which stripe goes first. Close waits for
 * prefetches before it closes the caches they use.
 */
#include "io/striped_segment.h"

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "async_io/async_io_response_collector.h"
#include "cache/block_marker.h"
#include "cache/read_result.h"
#include "io/file_stripe.h"
#include "io/segment_options.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/trace_scope.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The caller's callback of one asynchronous read or write. A step counts once its cache call
// has returned (a call that throws is taken not to answer). When issuing the steps throws, the
// caller learns of the failure from the exception; the steps already issued still answer into
// the collector, which then fires without calling the caller a second time.
class StepCollector {
 public:
  // The lambda holds its own reference to the state, so answers that arrive after this object is
  // gone still find the callback and the flag.
  explicit StepCollector(IoCallback callback)
      : state_(std::make_shared<State>(std::move(callback))),
        collector_(new AsyncIoResponseCollector([state = state_](int64_t result) {
          if (!state->abandoned.load(std::memory_order_acquire)) state->callback(result);
        })) {}
  StepCollector(const StepCollector&) = delete;
  StepCollector& operator=(const StepCollector&) = delete;
  // Issuing ended by an exception: declares the steps issued and silences the callback.
  ~StepCollector() {
    // A null pointer means Declare has run, so the normal path leaves nothing to do here.
    if (collector_ == nullptr) return;
    // Must precede the count: declaring it can complete the collector at once, and its lambda has
    // to see the flag by then.
    state_->abandoned.store(true, std::memory_order_release);
    collector_->set_operations_in_flight(steps_);
  }

  AsyncIoResponseCollector* collector() const { return collector_; }
  void CountStep() { ++steps_; }
  // All steps are issued: the collector belongs to its answers from now on.
  void Declare() {
    // Works on a local copy and clears the member first, because the last answer may complete the
    // collector during the call below and the destructor must not touch it again.
    AsyncIoResponseCollector* collector = collector_;
    collector_ = nullptr;
    collector->set_operations_in_flight(steps_);
  }

 private:
  // Shared by the issuing call and the collector's lambda; the flag is atomic because answers may
  // come on other threads than the one that issues the steps.
  struct State {
    explicit State(IoCallback cb) : callback(std::move(cb)) {}
    IoCallback callback;
    std::atomic<bool> abandoned{false};
  };

  std::shared_ptr<State> state_;
  AsyncIoResponseCollector* collector_;
  int32_t steps_ = 0;
};

}  // namespace

// The width is computed from the schema inside the callbacks because stripes_ cannot be used while
// the base class is still being constructed. An empty callback is passed on as an empty one
// instead of being wrapped, so that a test for emptiness further down still works.
StripedSegment::StripedSegment(
    const BaseFileFactory& factory, std::string file_name, int64_t segment_start_offset,
    int64_t segment_length, int64_t object_size, int32_t block_size, int32_t replication_factor,
    const pbrpc::DistributionSchema& schema, bool writeable,
    std::function<void(int64_t)> object_callback,
    std::function<void(int64_t, const uint8_t*, const Range&)> pagecache_store_cb)
    : BaseSegment(
          factory, std::move(file_name), segment_start_offset, segment_length, object_size,
          block_size, replication_factor, schema, writeable,
          // Stripe object n of stripe s is segment object n * W + s.
          object_callback
              ? SegmentObjectCallback(
                    [cb = std::move(object_callback),
                     width = static_cast<int64_t>(schema.data_stripe_count()) +
                             schema.code_stripe_count()](int32_t stripe_no, int64_t n) {
                      // With 2 data stripes and 1 code stripe, object 2 of stripe 1 becomes
                      // segment object 2 * 3 + 1 = 7.
                      cb(n * width + stripe_no);
                    })
              : SegmentObjectCallback(),
          pagecache_store_cb
              ? SegmentPagecacheCallback(
                    [cb = std::move(pagecache_store_cb),
                     width = static_cast<int64_t>(schema.data_stripe_count()) +
                             schema.code_stripe_count()](int64_t n, int32_t stripe_no,
                                                         const uint8_t* data,
                                                         const Range& range) {
                      // Here the object number comes before the stripe number, the reverse of the
                      // object callback; both are integers, so a swap would compile. The data and
                      // range pass through unchanged.
                      cb(n * width + stripe_no, data, range);
                    })
              : SegmentPagecacheCallback(),
          StorageRequestCallback()) {}

StripedSegment::~StripedSegment() = default;

// With a single stripe there is nothing to alternate with, so the first step is widened to the
// whole remaining range and the loops of Read and Write run once.
void StripedSegment::CalculateStep(int64_t object_no, const Range& range, int64_t done,
                                   int32_t* stripe_no, Range* op_range, int64_t width) const {
  CalculateOperationParameters(object_no, range, done, stripe_no, op_range, width);
  if (width == 1) *op_range = Range(op_range->Begin(), range.size() - done);
}

// Returns the sum of the steps' byte counts or the first negative result. With a callback, the
// steps' answers are also joined in the collector, which calls it once they are all in.
int64_t StripedSegment::Read(int64_t object_no, const Range& range, ReadResultView* result,
                             bool odirect, IoCallback callback, AccessPattern pattern,
                             BlockMarkerView* read_blocks) {
  KCHECK(result != nullptr);
  // The combined read has neither per-step answers nor marker views, so it serves only synchronous
  // reads without markers.
  if (!callback && read_blocks == nullptr && ReadsStripesAtOnce(range)) {
    const std::optional<int64_t> total =
        ReadStripesAtOnce(object_no, range, result, odirect, pattern);
    // An empty result means some stripe came back short; the loop below then reads the whole range
    // again from its start. An error is a value and is returned here.
    if (total.has_value()) return *total;
  }
  std::optional<StepCollector> steps;
  if (callback) steps.emplace(std::move(callback));
  if (range.size() < 1) {
    if (steps.has_value()) steps->Declare();
    return 0;
  }
  const int64_t width = static_cast<int64_t>(stripes_.size());
  // Objects 6, 7 and 8 of a segment with 3 stripes all map to object 2 within their stripes.
  const int64_t stripe_object_no = object_no / width;
  int64_t total = 0;
  int64_t done = 0;
  while (done < range.size()) {
    int32_t stripe_no = 0;
    Range op_range;
    CalculateStep(object_no, range, done, &stripe_no, &op_range, width);
    const int64_t step_offset = range.Begin() + done;
    const int64_t step_size = op_range.size();
    const ReadResultView step_result(*result, done, step_size);
    BlockMarkerView step_blocks;
    BlockMarkerView* step_blocks_pointer = nullptr;
    IoCallback step_callback;
    if (steps.has_value()) {
      // An asynchronous step may use its marker view until it answers: the view lives with
      // the step's callback.
      std::shared_ptr<BlockMarkerView> async_blocks;
      if (read_blocks != nullptr) {
        async_blocks =
            std::make_shared<BlockMarkerView>(read_blocks->CreateView(Range(done, step_size)));
        step_blocks_pointer = async_blocks.get();
      }
      // Captures this for GetBytesAvailable, so the segment must outlive the last answer. Negative
      // results skip the adjustment and reach the collector as they are. The marker view is held
      // by shared_ptr because std::function needs a copyable callable.
      step_callback = [this, collector = steps->collector(), object_no, step_offset, step_size,
                       async_blocks = std::move(async_blocks)](int64_t v) {
        // A short step inside the recorded size is a hole and counts as complete.
        if (v >= 0 && v < step_size) v = GetBytesAvailable(object_no, step_offset, step_size);
        collector->AddResponse(v);
      };
    } else if (read_blocks != nullptr) {
      step_blocks = read_blocks->CreateView(Range(done, step_size));
      step_blocks_pointer = &step_blocks;
    }
    int64_t v = StripeCache(stripe_no)->Read(stripe_object_no, op_range, step_result, odirect,
                                             /*expected_object_commit_id=*/0,
                                             std::move(step_callback), pattern,
                                             step_blocks_pointer);
    // Counted before the error check, so a step that returned an error is part of the declared
    // count and its answer is waited for too.
    if (steps.has_value()) steps->CountStep();
    if (v < 0) {
      // The step's error is the read's; the steps issued answer into the collector.
      if (steps.has_value()) steps->Declare();
      return v;
    }
    // The same adjustment as in the callback, for the returned value. The loop advances by the
    // full step even when fewer bytes came back, so later steps keep their place in the result.
    if (v < step_size) v = GetBytesAvailable(object_no, step_offset, step_size);
    total += v;
    done += step_size;
  }
  if (steps.has_value()) steps->Declare();
  return total;
}

// Requires a range that starts on a chunk boundary, so that only its last chunk can be partial,
// and that is longer than one chunk, so that at least two stripes take part. With 3 stripes,
// chunks of 4096 and objects of 65536, offset 8192 with 20000 bytes qualifies.
bool StripedSegment::ReadsStripesAtOnce(const Range& range) const {
  const auto width = static_cast<int64_t>(stripes_.size());
  return width > 1 && IsBlockLevelStriping() && chunk_size_ < object_size_ &&
         object_size_ >= width * chunk_size_ && range.Begin() % chunk_size_ == 0 &&
         range.size() > chunk_size_;
}

// Issues one read per stripe for all of its chunks in the range. Returns the full range size, a
// negative error, or nothing when a share was short: its missing bytes may lie in several places
// of the range, which only the step loop can account for one by one.
std::optional<int64_t> StripedSegment::ReadStripesAtOnce(int64_t object_no, const Range& range,
                                                         ReadResultView* result, bool odirect,
                                                         AccessPattern pattern) {
  const auto width = static_cast<int64_t>(stripes_.size());
  const int64_t stripe_object_no = object_no / width;
  // Rounds up, so a partial last chunk counts as one; with fewer chunks than stripes, the loop
  // below visits only as many stripes as there are chunks.
  const int64_t chunks = (range.size() + chunk_size_ - 1) / chunk_size_;
  int64_t total = 0;
  // Chunk k of the range goes to the stripe of chunk (first + k); the k-th chunks of one
  // stripe follow each other in its object and lie `width` chunks apart in the result.
  for (int64_t k = 0; k < std::min(width, chunks); ++k) {
    const int64_t done = k * chunk_size_;
    int32_t stripe_no = 0;
    Range first;
    CalculateOperationParameters(object_no, range, done, &stripe_no, &first, width);
    const int64_t share_chunks = (chunks - k + width - 1) / width;
    // Takes the span from the share's first byte to its last, cut at the range's end, and
    // subtracts the other stripes' chunks in between. With chunks of 4, 3 stripes and 30 bytes
    // there are 8 chunks; for k = 1 the share has 3 of them, and min(30, 32) - 4 - 16 = 10 bytes,
    // that is 4 + 4 + 2.
    const int64_t share =
        std::min(range.size(), done + (share_chunks - 1) * width * chunk_size_ + chunk_size_) -
        done - (share_chunks - 1) * (width - 1) * chunk_size_;
    // Lets the cache fill one contiguous range of the stripe's object into pieces of a chunk each,
    // spaced a full row apart in the caller's result.
    const ReadResultView view =
        ReadResultView::Strided(*result, done, chunk_size_, width * chunk_size_, share);
    const int64_t v = StripeCache(stripe_no)->Read(
        stripe_object_no, Range(first.Begin(), share), view, odirect,
        /*expected_object_commit_id=*/0, IoCallback(), pattern, /*already_read=*/nullptr);
    if (v < 0) return v;
    if (v < share) return std::nullopt;
    total += v;
  }
  return total;
}

// Synchronous, and unlike Read it requires markers. It goes chunk by chunk even with a single
// stripe, since it does not use CalculateStep.
int64_t StripedSegment::ReadDirtyAndDiscard(int64_t object_no, const Range& range,
                                            ReadResultView* result,
                                            BlockMarkerView* read_blocks, bool discard) {
  KCHECK(result != nullptr);
  KCHECK(read_blocks != nullptr);
  if (range.size() <= 0) return 0;
  const int64_t width = static_cast<int64_t>(stripes_.size());
  const int64_t stripe_object_no = object_no / width;
  int64_t total = 0;
  int64_t done = 0;
  while (done < range.size()) {
    int32_t stripe_no = 0;
    Range op_range;
    CalculateOperationParameters(object_no, range, done, &stripe_no, &op_range, width);
    const int64_t step_size = op_range.size();
    ReadResultView step_result(*result, done, step_size);
    BlockMarkerView step_blocks = read_blocks->CreateView(Range(done, step_size));
    int64_t v = StripeCache(stripe_no)->ReadDirtyAndDiscard(stripe_object_no, op_range,
                                                            &step_result, &step_blocks, discard);
    if (v < 0) return v;
    // Raises a short count to what the recorded size covers, so the total does not tell which
    // bytes came out of the cache.
    if (v < step_size) v = GetBytesAvailable(object_no, range.Begin() + done, step_size);
    total += v;
    done += step_size;
  }
  return total;
}

// Returns how many objects, counted from object_no, the prefetch covers, so that a caller can skip
// them. The answers arrive through the callback, possibly after this has returned.
int32_t StripedSegment::Prefetch(int64_t object_no, IoCallback callback) {
  TraceScope trace("StripedSegment::Prefetch::begin", "StripedSegment::Prefetch::end");
  auto* collector = new AsyncIoResponseCollector(std::move(callback));
  const int64_t width = static_cast<int64_t>(stripes_.size());
  const int64_t stripe_object_no = object_no / width;
  IoCallback step_callback = [collector](int64_t v) { collector->AddResponse(v); };
  if (IsBlockLevelStriping()) {
    // The number of answers is known beforehand, so it is declared before the first prefetch is
    // handed over and no StepCollector is needed.
    collector->set_operations_in_flight(static_cast<int32_t>(width));
    for (int32_t s = 0; s < width; ++s) {
      DeferOrQueueAsyncPrefetch(s, stripe_object_no, step_callback);
    }
    // Block-level striping fetches the whole row, but only the objects from object_no onwards
    // count: object 7 with 3 stripes gives 3 - 1 = 2, for objects 7 and 8.
    return static_cast<int32_t>(width - object_no % width);
  }
  collector->set_operations_in_flight(1);
  DeferOrQueueAsyncPrefetch(static_cast<int32_t>(object_no % width), stripe_object_no,
                            std::move(step_callback));
  return 1;
}

// Returns nothing, so without a callback a failure can reach the caller only as an exception. With
// one, each step answers into the collector.
void StripedSegment::Write(int64_t object_no, const Range& range, const char* data, bool sync,
                           bool odirect, IoCallback callback, bool deallocate,
                           std::optional<int64_t> expected_truncate_epoch,
                           AccessPattern pattern) {
  if (range.size() == 0) {
    // Nothing to write; a caller waiting for an answer still gets one.
    if (callback) callback(0);
    return;
  }
  std::optional<StepCollector> steps;
  if (callback) steps.emplace(std::move(callback));
  const int64_t width = static_cast<int64_t>(stripes_.size());
  const int64_t stripe_object_no = object_no / width;
  int64_t done = 0;
  while (done < range.size()) {
    int32_t stripe_no = 0;
    Range op_range;
    CalculateStep(object_no, range, done, &stripe_no, &op_range, width);
    IoCallback step_callback;
    if (steps.has_value()) {
      stripes_[stripe_no]->GetBaseFile()->TakeFileHasJustBeenCreated();
      step_callback = [collector = steps->collector()](int64_t v) { collector->AddResponse(v); };
    }
    // The source advances by bytes of the caller's range, while op_range is in coordinates of the
    // stripe's object; the two offsets must not be mixed.
    StripeCache(stripe_no)->Write(stripe_object_no, op_range, data + done, sync, odirect,
                                  std::move(step_callback), deallocate, expected_truncate_epoch,
                                  pattern);
    if (steps.has_value()) steps->CountStep();
    done += op_range.size();
  }
  if (steps.has_value()) steps->Declare();
}

// One task per stripe on the "stripes" pool; rethrows the first failure after all have ended.
// A single stripe runs on the calling thread.
void StripedSegment::OnEveryStripe(const char* task_name, void (ObjectCacheIO::*operation)()) {
  if (stripes_.size() == 1) {
    (stripes_.front()->GetObjectCacheIO()->*operation)();
    return;
  }
  // Hands the caller's operation context to the group, so the work on pool threads still belongs
  // to the caller's operation.
  TaskGroupWithException tasks(StripesExecutor(), GetCurrentOperationContext());
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    ObjectCacheIO* cache = stripe->GetObjectCacheIO();
    tasks.Add(task_name, [cache, operation] { (cache->*operation)(); });
  }
  tasks.Join();
}

void StripedSegment::Sync() { OnEveryStripe("ObjectCacheIO::Sync", &ObjectCacheIO::Sync); }

void StripedSegment::Flush() { OnEveryStripe("ObjectCacheIO::Flush", &ObjectCacheIO::Flush); }

// Runs stripe after stripe on the calling thread, without the pool that Sync and Flush use.
void StripedSegment::Freeze() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    stripe->GetObjectCacheIO()->Freeze(0);
  }
}

// Cuts one stripe on the calling thread and then the others in parallel, returning when all have
// ended. If the first cut throws, no other stripe has been touched.
void StripedSegment::Truncate(int64_t new_segment_size, int64_t truncate_epoch) {
  const int64_t width = static_cast<int64_t>(stripes_.size());
  // Finds the stripe of the last byte kept, hence the minus one: with chunks of 4096 and 3 data
  // stripes, size 8192 ends in stripe 1, although 8192 / 4096 = 2 would name stripe 2. Size 0 has
  // no last byte and takes stripe 0.
  const int32_t first =
      new_segment_size == 0
          ? 0
          : static_cast<int32_t>(((new_segment_size - 1) / chunk_size_) % width);
  // The stripe that holds the new end goes first: until it is cut, no other stripe's length
  // can be mistaken for the segment's end.
  FileStripe* end_stripe = stripes_[first].get();
  end_stripe->GetObjectCacheIO()->Truncate(end_stripe->GetStripeSize(new_segment_size),
                                           truncate_epoch);
  TaskGroupWithException tasks(StripesExecutor(), GetCurrentOperationContext());
  for (int32_t s = 0; s < width; ++s) {
    if (s == first) continue;
    FileStripe* stripe = stripes_[s].get();
    // For size 20000 with 3 data stripes and chunks of 4096, stripe 1 is cut first to 7712 bytes,
    // then stripe 0 to 8192 and stripe 2 to 4096, which add up to 20000.
    const int64_t stripe_size = stripe->GetStripeSize(new_segment_size);
    ObjectCacheIO* cache = stripe->GetObjectCacheIO();
    tasks.Add("ObjectCacheIO::Truncate",
              [cache, stripe_size, truncate_epoch] { cache->Truncate(stripe_size, truncate_epoch); });
  }
  tasks.Join();
}

// Prefetches still under way use the stripes' caches, so they must end before the first cache
// closes. A thread that keeps deferred prefetches of this segment has to send them before it calls
// this.
void StripedSegment::Close() {
  JoinPrefetches();
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    stripe->GetObjectCacheIO()->Close();
  }
}

void StripedSegment::DiscardUnwrittenData() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    stripe->GetObjectCacheIO()->DiscardAllObjects();
  }
}

}  // namespace kelvane
