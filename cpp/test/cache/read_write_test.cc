// Reads and writes through a stripe cache against the stand-in storage cluster: the choice
// between the cache and the storage service, zero fill and clamping, write-back timing, the
// deferred write-back flag, volatile writes and the callbacks' freedom from our locks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/access_pattern.h"
#include "base/global_constant.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/object_cache_fixture.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_options.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/metric_values.h"
#include "testing/recording_timer_executor.h"
#include "testing/scoped_option.h"
#include "testing/timer_test_support.h"
#include "threads/mutex.h"
#include "threads/timer_executor.h"

namespace kelvane {
namespace read_write_test {

using testing::ScopedOption;

using standin::StorageCluster;
using testing::MetricValue;
using testing::StripeSetup;

constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = 128 * 1024;
constexpr int64_t kStartMs = 1000000;

class ReadWriteTest : public testing::ObjectCacheFixture {
 protected:
  // Reads through the cache into a buffer that starts out as 0xAB bytes.
  std::string ReadBytes(int64_t object_no, const Range& range, bool odirect,
                        AccessPattern pattern, int64_t* bytes) {
    std::string out(static_cast<size_t>(range.size()), '\xAB');
    ReadResultCollector collector(range.size(), reinterpret_cast<uint8_t*>(out.data()));
    *bytes = cache_->Read(object_no, range, *collector.GetView(), odirect,
                          /*expected_object_commit_id=*/0, IoCallback(), pattern, nullptr);
    return out;
  }

  void WriteBytes(int64_t object_no, int64_t begin, const std::string& data,
                  bool odirect = false, IoCallback done = IoCallback()) {
    cache_->Write(object_no, Range(begin, static_cast<int64_t>(data.size())), data.data(),
                  /*sync=*/false, odirect, std::move(done), /*deallocate=*/false, std::nullopt,
                  AccessPattern::kSequential);
  }

  // Waits until no asynchronous write-back of the object runs (when it is cached).
  void AwaitAsyncWriteBack(int64_t object_no) {
    CachedObject* object = Object(object_no);
    {
      ObjectLock lock(object->mutex());
      object->WaitForAsyncWrite(&lock);
    }
    Release(object);
  }

  std::vector<StorageCluster::Request> Reads() const {
    return cluster_.requests(StorageCluster::kReadProcId);
  }
  std::vector<StorageCluster::Request> Writes() const {
    return cluster_.requests(StorageCluster::kWriteProcId);
  }

  void AddWriteFault(StorageCluster::FaultKind kind, std::chrono::milliseconds delay) {
    StorageCluster::Fault fault;
    fault.kind = kind;
    fault.proc_id = StorageCluster::kWriteProcId;
    fault.delay = delay;
    if (kind == StorageCluster::FaultKind::kError) {
      fault.error_type = pbrpc::IO_ERROR;
      fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
      fault.message = "disk gone";
    }
    cluster_.AddFault(fault);
  }

  // Replaces the stripe's cache by one with these callbacks (same wiring otherwise).
  void RewireCache(UpdateSegmentSizeCallback update_segment_size,
                   PagecacheStoreCallback pagecache_store) {
    DropAll();
    ObjectCacheIOParameters parameters = CacheParameters();
    if (update_segment_size) parameters.update_segment_size = std::move(update_segment_size);
    parameters.pagecache_store_cb = std::move(pagecache_store);
    const pbrpc::OSDWriteResponse size = [&] {
      pbrpc::OSDWriteResponse record;
      const FileSizeRecord current = cache_->GetCurrentLocalRealFileSize();
      record.set_size_in_bytes(current.logical_size_in_bytes());
      record.set_truncate_epoch(current.truncate_epoch());
      return record;
    }();
    cache_ = std::make_shared<ObjectCacheIO>(std::move(parameters));
    cache_->file_size_holder()->SetFromResponse(size);
  }
};

TEST_F(ReadWriteTest, DirectReadAsksForTheWholeBlocksOfItsRange) {
  StripeSetup setup;
  setup.initial_size = 4 * kBlockSize;
  SetUpStripe(setup);
  const std::string stored = testing::Pattern('a', 4 * kBlockSize);
  Store(0, stored);
  struct Case {
    int64_t begin;
    int64_t size;
    int32_t offset_in_object;
    int32_t bytes_to_read;
  };
  for (const Case& c : {Case{100, 50, 0, 4096}, Case{4000, 200, 0, 8192},
                        Case{8192, 4096, 8192, 4096}}) {
    SCOPED_TRACE(Range(c.begin, c.size).ToString());
    cluster_.ClearRequests();
    int64_t bytes = 0;
    const std::string got =
        ReadBytes(0, Range(c.begin, c.size), /*odirect=*/true, AccessPattern::kSequential, &bytes);

    EXPECT_EQ(bytes, c.size);
    EXPECT_EQ(got, stored.substr(c.begin, c.size));
    const std::vector<StorageCluster::Request> reads = Reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].request.read_request().offset_in_object(), c.offset_in_object);
    EXPECT_EQ(reads[0].request.read_request().bytes_to_read(), c.bytes_to_read);
  }
  EXPECT_EQ(cache_->cached_object_count(), 0);
}

TEST_F(ReadWriteTest, RandomReadOfAnEmptyCacheSendsOneReadAndKeepsNoObject) {
  StripeSetup setup;
  setup.initial_size = 2 * kBlockSize;
  SetUpStripe(setup);
  const std::string stored = testing::Pattern('r', 2 * kBlockSize);
  Store(0, stored);
  const int64_t objects_made = MetricValue("/client/cache/cached_as_blocks") +
                               MetricValue("/client/cache/cached_as_full_object");

  int64_t bytes = 0;
  const std::string got =
      ReadBytes(0, Range(kBlockSize, kBlockSize), false, AccessPattern::kRandom, &bytes);

  EXPECT_EQ(bytes, kBlockSize);
  EXPECT_EQ(got, stored.substr(kBlockSize));
  EXPECT_EQ(Reads().size(), 1u);
  EXPECT_EQ(cache_->cached_object_count(), 0);
  EXPECT_EQ(MetricValue("/client/cache/cached_as_blocks") +
                MetricValue("/client/cache/cached_as_full_object"),
            objects_made);
}

TEST_F(ReadWriteTest, AfterAnUnalignedDirectWriteDirectReadsGoThroughTheCache) {
  StripeSetup setup;
  setup.initial_size = 4 * kBlockSize;
  SetUpStripe(setup);
  const std::string stored = testing::Pattern('s', 4 * kBlockSize);
  Store(0, stored);

  // Aligned: around the cache.
  const int64_t direct_before = MetricValue("/client/cache/read_operations_direct");
  const int64_t blocked_before = MetricValue("/client/cache/cached_as_blocks");
  int64_t bytes = 0;
  ReadBytes(0, Range(0, kBlockSize), true, AccessPattern::kSequential, &bytes);
  EXPECT_EQ(MetricValue("/client/cache/cached_as_blocks"), blocked_before);

  const std::string patch = testing::Pattern('p', 50);
  const int64_t unaligned_before = MetricValue("/client/cache/unaligned_direct_write");
  WriteBytes(0, 100, patch, /*odirect=*/true);
  EXPECT_EQ(MetricValue("/client/cache/unaligned_direct_write"), unaligned_before + 1);

  std::string expected = stored.substr(0, kBlockSize);
  expected.replace(100, patch.size(), patch);
  const std::string got = ReadBytes(0, Range(0, kBlockSize), true, AccessPattern::kSequential,
                                    &bytes);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(bytes, kBlockSize);
  // Served by a cached object made for it and dropped after it, counted as direct.
  EXPECT_EQ(MetricValue("/client/cache/cached_as_blocks"), blocked_before + 1);
  EXPECT_EQ(MetricValue("/client/cache/read_operations_direct"), direct_before + 2);
  EXPECT_EQ(cache_->cached_object_count(), 0);
}

TEST_F(ReadWriteTest, DeallocationAtOrBehindTheEndOfFileFreesNothing) {
  StripeSetup setup;
  setup.initial_size = 2 * kBlockSize;
  SetUpStripe(setup);
  struct Case {
    int64_t object_no;
    int64_t begin;
    bool odirect;
  };
  for (const Case& c : {Case{0, 2 * kBlockSize, false}, Case{0, 3 * kBlockSize, false},
                        Case{1, 0, false}, Case{0, 2 * kBlockSize, true}}) {
    SCOPED_TRACE(::testing::Message() << "object " << c.object_no << " at " << c.begin
                                      << (c.odirect ? " direct" : ""));
    cluster_.ClearRequests();
    std::vector<int64_t> answers;
    cache_->Write(c.object_no, Range(c.begin, kBlockSize), nullptr, false, c.odirect,
                  [&answers](int64_t result) { answers.push_back(result); },
                  /*deallocate=*/true, std::nullopt, AccessPattern::kSequential);

    EXPECT_EQ(answers, std::vector<int64_t>{0});
    EXPECT_TRUE(cluster_.requests().empty());
  }
  EXPECT_EQ(cache_->cached_object_count(), 0);
}

TEST_F(ReadWriteTest, ReadsBelowTheEndOfFileWithNothingStoredGiveZeros) {
  struct Case {
    int64_t local_size;
    int64_t bytes;  // of object 1
  };
  // Wholly below the end of file, the whole range counts; the rest of a range behind it is
  // zero-filled but not counted.
  for (const Case& c : {Case{3 * kObjectSize, kObjectSize},
                        Case{kObjectSize + kObjectSize / 2, kObjectSize / 2}}) {
    SCOPED_TRACE(c.local_size);
    StripeSetup setup;
    setup.initial_size = c.local_size;
    SetUpStripe(setup);
    // The storage side knows nothing of the file.
    cluster_.SetSizeRecord(1, setup_.file_id, 0, 0);

    int64_t bytes = 0;
    const std::string got =
        ReadBytes(1, Range(0, kObjectSize), false, AccessPattern::kSequential, &bytes);

    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(got, std::string(kObjectSize, '\0'));
  }
}

// With an object offset the cache numbers objects one higher than its caller and keeps the
// size as stored, including the offset object: "below the end of file" compares the two in
// the same numbering.
TEST_F(ReadWriteTest, ObjectOffsetStripesMeasureObjectsAgainstTheStoredSize) {
  cluster_.SetSizeRecord(1, setup_.file_id, 0, 0);
  ObjectCacheIOParameters parameters = CacheParameters();
  parameters.has_object_offset = true;
  cache_ = std::make_shared<ObjectCacheIO>(parameters);
  // The offset object and two objects of the file.
  pbrpc::OSDWriteResponse size;
  size.set_size_in_bytes(3 * kObjectSize);
  cache_->file_size_holder()->SetFromResponse(size);

  // The caller's last object lies wholly below the end of file: all of it counts as read.
  int64_t bytes = 0;
  const std::string got =
      ReadBytes(1, Range(0, kObjectSize), false, AccessPattern::kSequential, &bytes);
  EXPECT_EQ(bytes, kObjectSize);
  EXPECT_EQ(got, std::string(kObjectSize, '\0'));

  // 100 bytes of the file in that object: a deallocation of its first block frees them.
  size.set_size_in_bytes(2 * kObjectSize + 100);
  cache_->file_size_holder()->SetFromResponse(size);
  cluster_.ClearRequests();
  int64_t done_bytes = -1;
  cache_->Write(1, Range(0, kBlockSize), nullptr, /*sync=*/true, /*odirect=*/false,
                [&done_bytes](int64_t n) { done_bytes = n; }, /*deallocate=*/true,
                std::nullopt, AccessPattern::kSequential);
  EXPECT_EQ(done_bytes, 100);
  EXPECT_FALSE(cluster_.requests(standin::StorageCluster::kWriteProcId).empty());
}

// The cache's periodic pass is kept from running, so that only writes write back.
class WriteBackTimingTest : public ReadWriteTest {
 protected:
  WriteBackTimingTest() : default_timer_(&timers_) {}

  testing::RecordingTimerExecutor timers_{"ObjectCacheIO::PerformPeriodicEviction",
                                          testing::RecordingTimerExecutor::Arming::kNone};
  ScopedDefaultTimer default_timer_;
};

TEST_F(WriteBackTimingTest, FirstWriteMoreThanTheDirtyTimeoutAfterTheLastWriteBackWritesBack) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  const std::string first = testing::Pattern('a', kBlockSize);
  const std::string second = testing::Pattern('b', kBlockSize);
  const std::string third = testing::Pattern('c', kBlockSize);
  const int64_t async_before = MetricValue("/client/cache/async_writes");

  WriteBytes(0, 0, first);
  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 5000);
  WriteBytes(0, kBlockSize, second);
  EXPECT_TRUE(Writes().empty()) << "5 s are not more than the timeout";
  EXPECT_EQ(cache_->cached_object_count(), 1);

  testing::ScopedTimerFakeClock::SetMillis(kStartMs + 6000);
  WriteBytes(0, 2 * kBlockSize, third);

  // Written back before the write returned, and the clean object went.
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Stored(), first + second + third);
  EXPECT_EQ(MetricValue("/client/cache/async_writes"), async_before);
  EXPECT_EQ(cache_->cached_object_count(), 0);
}

TEST_F(WriteBackTimingTest, WholeObjectWriteStartsAnAsynchronousWriteBack) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  const std::string data = testing::Pattern('w', kObjectSize);
  const int64_t async_before = MetricValue("/client/cache/async_writes");

  WriteBytes(0, 0, data);

  EXPECT_EQ(MetricValue("/client/cache/async_writes"), async_before + 1);
  ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kWriteProcId, 1, std::chrono::seconds(60)));
  AwaitAsyncWriteBack(0);
  EXPECT_EQ(Stored(), data);
  EXPECT_EQ(Writes().size(), 1u);
}

TEST_F(WriteBackTimingTest, FailedAsynchronousWriteBackMakesTheNextWriteWriteBackAtOnce) {
  testing::ScopedTimerFakeClock clock(kStartMs);
  const std::string data = testing::Pattern('x', kObjectSize);
  AddWriteFault(StorageCluster::FaultKind::kError, std::chrono::milliseconds(0));

  WriteBytes(0, 0, data);
  ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kWriteProcId, 1, std::chrono::seconds(60)));
  AwaitAsyncWriteBack(0);
  EXPECT_FALSE(config_->deferred_writeback_allowed());

  // Slow enough that an asynchronous write-back could not have arrived when Write returns.
  AddWriteFault(StorageCluster::FaultKind::kSlow, std::chrono::milliseconds(300));
  cluster_.ClearRequests();
  const std::string patch = testing::Pattern('y', 100);
  const int64_t async_before = MetricValue("/client/cache/async_writes");
  WriteBytes(0, 10, patch);

  std::string expected = data;
  expected.replace(10, patch.size(), patch);
  EXPECT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Stored(), expected);
  EXPECT_EQ(MetricValue("/client/cache/async_writes"), async_before);
  EXPECT_TRUE(config_->deferred_writeback_allowed());
  EXPECT_EQ(cache_->cached_object_count(), 0);
}

TEST_F(ReadWriteTest, VolatileWriteInjectsOnlyAboveTheThreshold) {
  StripeSetup setup;
  setup.object_size = 8 * 1024 * 1024;
  SetUpStripe(setup);
  ScopedOption<bool> injection(&kEnableExperimentalPagecacheInjection, true);
  std::mutex mutex;
  std::vector<std::pair<int64_t, Range>> injected;
  RewireCache(UpdateSegmentSizeCallback(),
              [&](int64_t object_no, const uint8_t*, const Range& range) {
                std::lock_guard<std::mutex> lock(mutex);
                injected.emplace_back(object_no, range);
              });
  const int64_t threshold = kPagecacheInjectionThresholdBytes.Get();
  ASSERT_EQ(threshold, 6553600);
  const std::string data(static_cast<size_t>(threshold + 1), 'v');
  const BlockMarker no_padding(setup_.object_size, setup_.block_size);

  cache_->WriteVolatile(0, Range(0, threshold), data.data(), /*inject=*/true, no_padding);
  cache_->WriteVolatile(1, Range(0, threshold + 1), data.data(), /*inject=*/true, no_padding);
  // Dropping waits for the injection tasks, which hold references on their objects.
  DropAll();

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].first, 1);
  EXPECT_EQ(injected[0].second, Range(0, threshold + 1));
}

// Another thread takes every lock of the cache (operations, table, objects) while a callback
// runs; it gets them only if the callback runs without them.
class CallbackLocksTest : public ReadWriteTest {
 protected:
  void ProbeLocks() {
    ++probes_;
    std::future<void> other =
        std::async(std::launch::async, [cache = cache_] { cache->DiscardAllObjects(); });
    if (other.wait_for(std::chrono::seconds(60)) != std::future_status::ready) ++blocked_;
    // Kept: waiting for it here would wait for the locks the caller may hold.
    pending_.push_back(std::move(other));
  }

  int probes_ = 0;
  int blocked_ = 0;
  std::vector<std::future<void>> pending_;
};

TEST_F(CallbackLocksTest, CallbacksRunWithoutTheCacheLocks) {
  RewireCache([this](const FileSizeRecord&) { ProbeLocks(); }, PagecacheStoreCallback());
  const std::string data = testing::Pattern('l', 2 * kBlockSize);

  // A growing cached write reports the segment size, then calls done.
  WriteBytes(0, 0, data, false, [this](int64_t) { ProbeLocks(); });
  EXPECT_EQ(probes_, 2);
  int64_t bytes = 0;
  std::string out(kBlockSize, '\0');
  ReadResultCollector collector(kBlockSize, reinterpret_cast<uint8_t*>(out.data()));
  cache_->Read(0, Range(0, kBlockSize), *collector.GetView(), false, 0,
               [this, &bytes](int64_t result) {
                 bytes = result;
                 ProbeLocks();
               },
               AccessPattern::kSequential, nullptr);
  EXPECT_EQ(probes_, 3);
  EXPECT_EQ(blocked_, 0);
  for (std::future<void>& other : pending_) other.get();
}

using ReadWriteDeathTest = ReadWriteTest;

TEST_F(ReadWriteDeathTest, RangesBeyondTheObjectAreFatal) {
  testing::ScopedLogToStderr log;
  const std::string data(2 * kBlockSize, 'd');
  const Range beyond(kObjectSize - kBlockSize, 2 * kBlockSize);
  EXPECT_DEATH(cache_->Write(0, beyond, data.data(), false, false, IoCallback(), false,
                             std::nullopt, AccessPattern::kSequential),
               "Assertion has failed range.End\\(\\) <= object_size_: Range\\{126976,8192\\} "
               "131072");
  std::string out(2 * kBlockSize, '\0');
  ReadResultCollector collector(2 * kBlockSize, reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_DEATH(cache_->Read(0, beyond, *collector.GetView(), false, 0, IoCallback(),
                            AccessPattern::kSequential, nullptr),
               "Assertion has failed range.End\\(\\) <= object_size_");
}

}  // namespace read_write_test
}  // namespace kelvane
