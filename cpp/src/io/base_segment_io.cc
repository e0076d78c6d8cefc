// The operations both segment kinds share: prefetches, the changed-objects query, deletion
// on storage, the bytes a short read may count and dropping the stripes' cached objects.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/kelvane_exception.h"
#include "base/scoped_cleanup.h"
#include "cache/cache_configuration.h"
#include "io/base_segment.h"
#include "io/credentials_holder.h"
#include "io/delete_file_limiter.h"
#include "io/prefetch_send_deferral.h"
#include "io/segment_options.h"
#include "rpc/rpc_channel_interface.h"
#include "tasks/task_group.h"
#include "threads/executor.h"
#include "threads/mutex.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

// Each replica of a stripe gets its own client and request, because both are moved into
// `delete_limiter`, which owns them from then on. The replica set comes from the credentials
// holder of the stripe's file, looked up by the segment's start offset and the stripe number.
void BaseSegment::DeleteOnStorage(OsdClientFactory* client_factory,
                                  DeleteFileLimiter* delete_limiter) {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    BaseFile* base_file = stripe->GetBaseFile();
    pbrpc::ReplicaSet replica_set;
    base_file->credentials_holder()->GetReplicaSet(segment_start_offset_, stripe->stripe_no(),
                                                   &replica_set);
    for (const int64_t device_id : replica_set.device_id()) {
      std::unique_ptr<osd::StorageService> client = client_factory->CreateClient();
      client->channel()->SetTargets({"storage_device:" + std::to_string(device_id)});
      auto request = std::make_unique<osd::StorageServiceRequest>();
      // Declared inside the loop, so an error for one device does not carry over and stop the
      // deletes for the next ones.
      pbrpc::RPCHeader::ErrorResponse error;
      base_file->PrepareRequest(request.get(), "set:in_next_line", &error);
      if (error.has_error_type()) {
        // The file is gone: what is left on the device is no longer this file's to delete.
        KLOG_WARNING << "Not deleting stripe " << stripe->stripe_no() << " of " << file_name_
                     << " on storage_device:" << device_id << ": " << error.error_message();
        continue;
      }
      request->set_device_id(device_id);
      delete_limiter->EnqueueDelete(std::move(client), std::move(request),
                                    base_file->config()->GetIoPriority());
    }
  }
}

// Splits one prefetch range of the segment into one sub-range per data stripe and passes each to
// that stripe's cache. Coding stripes take no part, as the loop ends at `data_blocks_`.
void BaseSegment::Prefetch(PrefetchOperation::Range range) {
  const int64_t object_size = object_size_;
  const int64_t width = data_blocks_;
  const bool block_level = IsBlockLevelStriping();
  // With block-level striping the chunks of a segment object lie on several stripes, so only whole
  // rows of `width` objects map to whole stripe objects. Otherwise a segment object lies on one
  // stripe and aligning to objects is enough.
  const int64_t alignment = block_level ? object_size * width : object_size;
  if (!range.AlignTo(alignment)) {
    range.MarkFailed("Failed to align prefetch range to " + std::to_string(alignment));
    return;
  }
  const Range aligned = range.GetRelativeRange();
  const int64_t e = aligned.Begin();
  const int64_t s = aligned.size();
  const int64_t row = object_size * width;
  // Example with object size 4, width 3 and range [8, 28), which is segment objects 2 to 6: the
  // row is 12 bytes, `first_in_row` is 2, `end_of_last_row` is 36 and `after_range` is 2. In
  // stripe offsets, stripe 0 gets [4, 12), stripe 1 [4, 8) and stripe 2 [0, 8), which are segment
  // objects 3 and 6, 4, and 2 and 5.
  const int64_t first_in_row = (e % row) / object_size;
  const int64_t end_of_last_row = row * ((e + s + row - 1) / row);
  const int64_t after_range = (end_of_last_row - e - s) / object_size;
  const int64_t first_row = row * (e / row);
  const int64_t stripe_begin = first_row / width;
  const int64_t stripe_end = (end_of_last_row - first_row) / width + stripe_begin;
  for (int32_t i = 0; i < width; ++i) {
    // Stripes left of the range's first object have nothing to read in the first row, so they
    // start one object later.
    const int64_t begin = i < first_in_row ? stripe_begin + object_size : stripe_begin;
    // The last row's objects after the range are those of stripes W - k .. W - 1.
    const int64_t end = i >= width - after_range ? stripe_end - object_size : stripe_end;
    // A short range can miss a stripe altogether: with object size 4 and width 3, range [4, 8)
    // leaves stripe 0 with [4, 4) and stripe 2 with [0, 0).
    if (begin >= end) continue;
    // Where the stripe's objects lie in the segment: stripe object n is row n.
    const int64_t first_object = begin / object_size;
    const int64_t objects = (end - begin) / object_size;
    // The span in the segment from the stripe's first object to the end of its last one. For
    // stripe 0 of the example above that is [12, 28), which also covers objects of other stripes
    // in between.
    const Range position =
        block_level ? Range(first_object * row, objects * row)
                    : Range(first_object * row + i * object_size,
                            (objects - 1) * row + object_size);
    std::expected<PrefetchOperation::Range, std::string> stripe_range =
        range.CreateSubRange(Range(begin, end - begin), position);
    // One stripe's failure marks the range as failed, but the remaining stripes are still
    // prefetched.
    if (!stripe_range.has_value()) {
      range.MarkFailed(stripe_range.error());
      continue;
    }
    if (std::shared_ptr<ObjectCacheIO> cache = stripes_[i]->GetBaseFile()->GetSharedObjectCacheIO()) {
      cache->PrefetchObjectsOfRange(*stripe_range);
    }
  }
}

void BaseSegment::DropCachedObjects() {
  for (const std::unique_ptr<FileStripe>& stripe : stripes_) {
    stripe->GetObjectCacheIO()->DropAllObjects();
  }
}

// Asks the data stripes in parallel. Stripe i starts at object `first_object_index + i` and is
// given `data_blocks_` as its step, so the stripes cover interleaved objects. Each task has its
// own slot in `max_versions`, while the bitmap is shared and comes with a mutex.
void BaseSegment::GetChangedObjects(int64_t first_object_index, const int64_t* minimal_versions,
                                    int64_t* max_versions, uint8_t* bitmap,
                                    int64_t bitmap_size) {
  KCHECK(data_blocks_ + coding_blocks_ == static_cast<int64_t>(stripes_.size()));
  Mutex bitmap_mutex;
  TaskGroupWithException tasks(StripesExecutor(), GetCurrentOperationContext());
  for (int32_t i = 0; i < data_blocks_; ++i) {
    BaseFile* base_file = stripes_[i]->GetBaseFile();
    tasks.Add("BaseFile::GetChangedObjects", [=, this, &bitmap_mutex] {
      base_file->GetChangedObjects(first_object_index + i, data_blocks_, minimal_versions[i],
                                   &max_versions[i], &bitmap_mutex, bitmap, bitmap_size);
    });
  }
  // The tasks hold a reference to the local `bitmap_mutex` and write to the caller's buffers, so
  // they must end before this returns.
  tasks.Join();
}

void BaseSegment::QueueAsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no,
                                     IoCallback callback) {
  prefetch_tasks_.Add("BaseSegment::AsyncPrefetch",
                      [this, stripe_no, stripe_object_no, callback = std::move(callback)] {
                        AsyncPrefetch(stripe_no, stripe_object_no, callback);
                      });
}

void BaseSegment::DeferOrQueueAsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no,
                                            IoCallback callback) {
  PrefetchSendDeferral* const deferral = PrefetchSendDeferral::Current();
  if (deferral == nullptr) {
    QueueAsyncPrefetch(stripe_no, stripe_object_no, std::move(callback));
    return;
  }
  // Counted from now on, so that a close waits for it as for a queued task.
  prefetches_in_flight_.Increase();
  // The count taken above is held until `AsyncPrefetch` has returned. That method takes a count of
  // its own for the read, so the total cannot touch zero between the two and let `JoinPrefetches`
  // through early.
  deferral->Keep([this, stripe_no, stripe_object_no, callback = std::move(callback)] {
    try {
      AsyncPrefetch(stripe_no, stripe_object_no, callback);
    } catch (const std::exception& e) {
      KLOG_WARNING << "Exception caught during prefetch: " << e.what();
    }
    prefetches_in_flight_.Decrease();
  });
}

// Every outcome goes through `finish`, which settles the metric, the callback and the in-flight
// count together. A missing cache is reported through the callback in the same way as a failed
// read.
void BaseSegment::AsyncPrefetch(int32_t stripe_no, int64_t stripe_object_no,
                                IoCallback io_callback) {
  KCHECK_AS(io_callback, "io_callback");
  SegmentMetrics& metrics = GetSegmentMetrics();
  metrics.prefetches_in_flight.IncrementBy(1);
  ScopedRpcRetryMode retry_mode(kRetryOnlyRedirect);
  // Called exactly once, with no lock of ours held.
  const auto finish = [this, &metrics, io_callback](int64_t bytes, std::exception_ptr error) {
    int64_t result = bytes;
    if (error != nullptr) {
      result = -5;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        KLOG_WARNING << "Exception caught during prefetch: " << e.what();
      } catch (...) {
        KLOG_WARNING << "Exception caught during prefetch";
      }
    } else {
      metrics.objects_prefetched.Increment();
    }
    metrics.prefetches_in_flight.DecrementBy(1);
    io_callback(result);
    // Last: Close may destroy the segment once the count is down.
    prefetches_in_flight_.Decrease();
  };
  // Must come before the first possible call of `finish`, which gives this count back on the
  // failure path too.
  prefetches_in_flight_.Increase();
  // A stripe number out of range yields a null cache and so an error result, where `StripeCache`
  // would be fatal.
  std::shared_ptr<ObjectCacheIO> cache =
      stripe_no >= 0 && stripe_no < static_cast<int32_t>(stripes_.size())
          ? stripes_[stripe_no]->GetBaseFile()->GetSharedObjectCacheIO()
          : nullptr;
  if (cache == nullptr) {
    finish(-1, std::make_exception_ptr(KelvaneException(
                   "The cache of stripe " + std::to_string(stripe_no) + " of " + file_name_ +
                   " is gone")));
    return;
  }
  cache->PrefetchAsync(stripe_object_no, finish);
}

void BaseSegment::JoinPrefetches() {
  // The order matters: a queued task raises the in-flight count only once it runs, so waiting for
  // the count first could see zero while tasks are still to start.
  prefetch_tasks_.Join();
  prefetches_in_flight_.WaitForNoReferences();
}

// With object size 100, object 2, offset 50 and length 80, the position is 250. A segment of 300
// bytes gives min(300, 330) - 250 = 50, and one of 240 bytes gives -10, which is raised to 0.
int64_t BaseSegment::GetBytesAvailable(int64_t object_no, int64_t offset_in_object,
                                       int64_t length) {
  const int64_t position = object_no * object_size_ + offset_in_object;
  int64_t size;
  {
    MutexLock lock(&mutex_);
    size = file_size_record_.logical_size_in_bytes();
  }
  return std::max<int64_t>(0, std::min(size, position + length) - position);
}

}  // namespace kelvane
