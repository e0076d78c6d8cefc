// The striped segment's own operations over the stand-in services: reads that meet holes and
// the recorded end, an asynchronous write whose one stripe fails, prefetches of one object and
// of a range, truncation order, the changed-objects bitmap, deletion of every replica and the
// numbers evicted objects reach the object callback with.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/object_cache_io.h"
#include "cache/object_cache_metrics.h"
#include "cache/prefetch_operation.h"
#include "cache/read_result.h"
#include "io/base_segment.h"
#include "io/delete_file_limiter.h"
#include "io/file_stripe.h"
#include "io/prefetch_send_deferral.h"
#include "io/segment_fixture.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"

namespace kelvane::testing {
namespace striped_segment_test {

using standin::StorageCluster;
using std::chrono::milliseconds;

constexpr int64_t kKiB = 1024;

std::string Bytes(int64_t size, char seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 13 + i / 4096);
  return bytes;
}

// Counts the answers of one asynchronous call and keeps the last.
struct Answers {
  std::atomic<int> calls{0};
  std::atomic<int64_t> value{0};

  IoCallback Callback(const std::shared_ptr<Answers>& self) {
    return [self](int64_t v) {
      self->value = v;
      ++self->calls;
    };
  }
  // True once the first answer came (a minute at most); then a little longer, so that a
  // second answer would show.
  bool WaitForFirst() {
    for (int i = 0; i < 1200 && calls.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(50));
    std::this_thread::sleep_for(milliseconds(100));
    return calls.load() > 0;
  }
};

class StripedSegmentTest : public SegmentFixture {
 protected:
  BaseSegment* base() const { return segment()->base_segment(); }

  // Writes `data` at segment offset 0, syncs and empties the stripes' caches, so that what
  // follows goes to the devices; the request log starts empty.
  void Store(const std::string& data) {
    ASSERT_EQ(Write(0, data), static_cast<int64_t>(data.size()));
    segment()->Sync();
    base()->DropCachedObjects();
    cluster_.ClearRequests();
  }

  // (stripe, stripe object) of every read the devices received.
  std::multiset<std::pair<int32_t, int64_t>> ReadsByStripe(int32_t stripes) const {
    std::multiset<std::pair<int32_t, int64_t>> reads;
    for (const StorageCluster::Request& r : cluster_.requests(StorageCluster::kReadProcId)) {
      for (int32_t s = 0; s < stripes; ++s) {
        if (r.request.storage_file_id() == StripeFileId(s)) {
          reads.emplace(s, r.request.read_request().object_number());
        }
      }
    }
    return reads;
  }

  int64_t SegmentRead(const Range& range, bool async, std::string* out) {
    out->assign(static_cast<size_t>(range.size()), '\x55');
    ReadResultCollector collector(range.size(), reinterpret_cast<uint8_t*>(out->data()));
    if (!async) {
      return base()->Read(0, range, collector.GetView(), false, IoCallback(),
                          AccessPattern::kSequential, nullptr);
    }
    auto answers = std::make_shared<Answers>();
    base()->Read(0, range, collector.GetView(), false, answers->Callback(answers),
                 AccessPattern::kSequential, nullptr);
    EXPECT_TRUE(answers->WaitForFirst());
    EXPECT_EQ(answers->calls.load(), 1);
    return answers->value.load();
  }
};

TEST_F(StripedSegmentTest, AsyncReadOfAnEmptyRangeAnswersZeroBeforeReturning) {
  BuildSegment(SegmentSetup());
  ReadResultCollector collector(0, nullptr);
  int calls = 0;
  int64_t value = -1;
  EXPECT_EQ(base()->Read(0, Range(0, 0), collector.GetView(), false,
                         [&](int64_t v) {
                           value = v;
                           ++calls;
                         },
                         AccessPattern::kSequential, nullptr),
            0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(value, 0);
}

// W = 4, 64 KiB chunks in 1 MiB objects. Chunks 0 and 3 are written: the segment's recorded
// size is 256 KiB and stripes 1 and 2 hold nothing.
TEST_F(StripedSegmentTest, ShortStepsCountUpToTheRecordedSizeOnly) {
  BuildSegment(SegmentSetup());
  const std::string chunk0 = Bytes(64 * kKiB, 1);
  const std::string chunk3 = Bytes(64 * kKiB, 2);
  ASSERT_EQ(Write(0, chunk0), 64 * kKiB);
  ASSERT_EQ(Write(192 * kKiB, chunk3), 64 * kKiB);
  segment()->Sync();
  ASSERT_EQ(base()->GetFileSizeRecord().logical_size_in_bytes(), 256 * kKiB);

  const struct {
    Range range;
    int64_t expected;
    const char* what;
  } kCases[] = {
      {Range(64 * kKiB, 128 * kKiB), 128 * kKiB, "a hole inside the recorded size"},
      {Range(0, 256 * kKiB), 256 * kKiB, "data and holes up to the end"},
      {Range(128 * kKiB, 192 * kKiB), 128 * kKiB, "across the recorded end"},
      {Range(320 * kKiB, 64 * kKiB), 0, "wholly beyond the recorded end"},
  };
  for (const bool async : {false, true}) {
    for (const auto& c : kCases) {
      std::string out;
      EXPECT_EQ(SegmentRead(c.range, async, &out), c.expected) << c.what << " async " << async;
      if (c.range.Begin() == 64 * kKiB) {
        EXPECT_EQ(out, std::string(128 * kKiB, '\0')) << "a hole reads as zeros";
      }
      if (c.range.Begin() == 0) {
        EXPECT_TRUE(out.substr(0, 64 * kKiB) == chunk0);
        EXPECT_TRUE(out.substr(192 * kKiB) == chunk3);
      }
    }
  }
}

// W = 4, 64 KiB chunks in 1 MiB objects, all of the object written. A synchronous read of
// several whole chunks reads each stripe's share in one cache read (its chunks follow each
// other in the stripe's object and land four chunks apart); a read that starts inside a chunk
// goes step by step. Either way every byte lands in place, in both collector modes.
TEST_F(StripedSegmentTest, ReadOfWholeChunksReadsEachStripeOnceAndPlacesEveryChunk) {
  BuildSegment(SegmentSetup());
  const std::string data = Bytes(1024 * kKiB, 5);
  ASSERT_EQ(Write(0, data), static_cast<int64_t>(data.size()));
  segment()->Sync();
  const struct {
    Range range;
    int64_t cache_reads;
    const char* what;
  } kCases[] = {
      {Range(0, 1024 * kKiB), 4, "the whole object"},
      {Range(64 * kKiB, 320 * kKiB), 4, "five chunks from the second on"},
      {Range(128 * kKiB, 100 * kKiB), 2, "ending inside the second chunk"},
      {Range(960 * kKiB, 64 * kKiB), 1, "the last chunk alone"},
      {Range(10 * kKiB, 128 * kKiB), 3, "starting inside a chunk: step by step"},
  };
  for (const bool list_mode : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.what << (list_mode ? ", list mode" : ""));
      std::string out(static_cast<size_t>(c.range.size()), '\x55');
      ReadResultCollector collector(
          c.range.size(), list_mode ? nullptr : reinterpret_cast<uint8_t*>(out.data()));
      const int64_t before = MetricValue("/client/cache/read_operations");
      EXPECT_EQ(base()->Read(0, c.range, collector.GetView(), false, IoCallback(),
                             AccessPattern::kSequential, nullptr),
                c.range.size());
      EXPECT_EQ(MetricValue("/client/cache/read_operations") - before, c.cache_reads);
      std::string result;
      if (list_mode) {
        for (const auto& [bytes, length] : collector.ConvertAlreadySortedList(-1)) {
          result.append(reinterpret_cast<const char*>(bytes), length);
        }
      } else {
        result = out;
      }
      EXPECT_TRUE(result == data.substr(c.range.Begin(), c.range.size()));
    }
  }
}

// W = 1, 64 KiB chunks in 1 MiB objects: a write reaches the stripe's cache once per object
// it touches, not once per chunk, and its bytes land where they belong on the device.
TEST_F(StripedSegmentTest, OneStripeWritesEachObjectsShareInOneCacheWrite) {
  const struct {
    int64_t offset;
    int64_t size;
    int64_t cache_writes;
    const char* what;
  } kCases[] = {
      {0, 1024 * kKiB, 1, "a whole object"},
      {512 * kKiB, 1024 * kKiB, 2, "across two objects"},
      {10 * kKiB, 100 * kKiB, 1, "unaligned, inside one chunk and the next"},
  };
  for (const auto& c : kCases) {
    SegmentSetup setup;
    setup.stripes = 1;
    setup.replication = 1;
    BuildSegment(setup);
    const std::string data = Bytes(c.size, 3);
    CounterMetric& writes = GetObjectCacheMetrics().cache_write_operations;
    const int64_t before = writes.Get();
    ASSERT_EQ(Write(c.offset, data), c.size) << c.what;
    EXPECT_EQ(writes.Get() - before, c.cache_writes) << c.what;

    segment()->Sync();
    const std::vector<int64_t> devices = StripeDevices(0);
    ASSERT_EQ(devices.size(), 1u);
    const std::string stored = StripeContents(0, devices.front());
    ASSERT_EQ(static_cast<int64_t>(stored.size()), c.offset + c.size) << c.what;
    EXPECT_TRUE(stored.substr(static_cast<size_t>(c.offset)) == data) << c.what;
  }
}

// An object a stripe's cache lets go of reaches the segment's object callback as segment
// object n * W + s (stripe object n of stripe s), for every stripe and object: the stripes
// pass the callback on through the segment.
TEST_F(StripedSegmentTest, EvictedStripeObjectsReachTheCallbackAsSegmentObjects) {
  std::mutex mutex;
  std::set<int64_t> evicted;  // guarded by mutex; a timer's pass may evict too
  SetObjectCallback([&mutex, &evicted](int64_t object_no) {
    std::lock_guard<std::mutex> lock(mutex);
    evicted.insert(object_no);
  });
  const SegmentSetup setup;  // W = 4, 64 KiB chunks in 1 MiB objects
  BuildSegment(setup);
  const int32_t width = setup.stripes;
  // Stripe object n of every stripe, then its eviction from each stripe's cache.
  for (const int64_t stripe_object : {0, 1}) {
    const int64_t offset = stripe_object * width * setup.object_size;
    ASSERT_EQ(Write(offset, Bytes(setup.object_size, 5)), setup.object_size);
    for (int32_t stripe = 0; stripe < width; ++stripe) {
      base()->stripe(stripe)->GetObjectCacheIO()->EvictObject(stripe_object);
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(evicted, (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// W = 1, 64 KiB chunks in 1 MiB objects, 640 KiB of the object written: a read reaches the
// stripe's cache once, not once per chunk, and still counts holes and the recorded end as
// the steps did, synchronous or not.
TEST_F(StripedSegmentTest, OneStripeReadsTheObjectsShareInOneCacheRead) {
  SegmentSetup setup;
  setup.stripes = 1;
  setup.replication = 1;
  BuildSegment(setup);
  const std::string data = Bytes(640 * kKiB, 7);
  ASSERT_EQ(Write(0, data.substr(0, 256 * kKiB)), 256 * kKiB);
  ASSERT_EQ(Write(512 * kKiB, data.substr(512 * kKiB)), 128 * kKiB);
  segment()->Sync();
  ASSERT_EQ(base()->GetFileSizeRecord().logical_size_in_bytes(), 640 * kKiB);
  const std::string expected =
      data.substr(0, 256 * kKiB) + std::string(256 * kKiB, '\0') + data.substr(512 * kKiB);

  const struct {
    Range range;
    int64_t bytes;
    const char* what;
  } kCases[] = {
      {Range(0, 1024 * kKiB), 640 * kKiB, "the whole object, across a hole to the end"},
      {Range(10 * kKiB, 100 * kKiB), 100 * kKiB, "unaligned, inside one chunk and the next"},
      {Range(200 * kKiB, 400 * kKiB), 400 * kKiB, "into and out of the hole"},
      {Range(704 * kKiB, 128 * kKiB), 0, "wholly beyond the recorded end"},
  };
  for (const bool async : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.what << (async ? ", async" : ""));
      base()->DropCachedObjects();
      const int64_t before = MetricValue("/client/cache/read_operations");
      std::string out;
      EXPECT_EQ(SegmentRead(c.range, async, &out), c.bytes);
      EXPECT_EQ(MetricValue("/client/cache/read_operations") - before, 1);
      if (c.bytes > 0) {
        EXPECT_TRUE(out.substr(0, static_cast<size_t>(c.bytes)) ==
                    expected.substr(static_cast<size_t>(c.range.Begin()),
                                    static_cast<size_t>(c.bytes)));
      }
    }
  }
}

TEST_F(StripedSegmentTest, AsyncWriteWithOneStripeDownAnswersOnceWithTheError) {
  SegmentSetup setup;
  setup.replication = 1;
  BuildSegment(setup);
  const std::vector<int64_t> devices = StripeDevices(2);
  ASSERT_EQ(devices.size(), 1u);
  cluster_.SetDown(devices[0], true);

  // One chunk per stripe, aligned: each step is written directly, its answer comes later.
  const std::string data = Bytes(4 * 64 * kKiB, 3);
  auto answers = std::make_shared<Answers>();
  try {
    base()->Write(0, Range(0, static_cast<int64_t>(data.size())), data.data(), /*sync=*/true,
                  /*odirect=*/false, answers->Callback(answers), /*deallocate=*/false,
                  std::nullopt, AccessPattern::kRandom);
  } catch (const KelvaneException& e) {
    FAIL() << "The failure belongs in the callback: " << e.what();
  }
  ASSERT_TRUE(answers->WaitForFirst());
  EXPECT_EQ(answers->calls.load(), 1);
  // Three good steps of 64 KiB must not turn the error into a byte count.
  EXPECT_LT(answers->value.load(), 0);

  cluster_.SetDown(devices[0], false);
  TearDownSegment();
}

TEST_F(StripedSegmentTest, PrefetchOfOneObjectReadsWhatTheStripingCovers) {
  const struct {
    pbrpc::DistributionSchema::StripingMethod striping;
    int32_t covered;
    std::multiset<std::pair<int32_t, int64_t>> reads;
  } kCases[] = {
      {pbrpc::DistributionSchema::OBJECT_LEVEL, 1, {{2, 1}}},
      {pbrpc::DistributionSchema::BLOCK_LEVEL, 2, {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
  };
  for (const auto& c : kCases) {
    SegmentSetup setup;
    setup.striping = c.striping;
    setup.replication = 1;
    setup.block_size = 4 * static_cast<int32_t>(kKiB);
    setup.object_size = 128 * kKiB;
    BuildSegment(setup);
    Store(Bytes(8 * 128 * kKiB, 4));

    auto answers = std::make_shared<Answers>();
    EXPECT_EQ(base()->Prefetch(6, answers->Callback(answers)), c.covered);
    ASSERT_TRUE(answers->WaitForFirst());
    EXPECT_EQ(answers->calls.load(), 1);
    EXPECT_EQ(answers->value.load(), static_cast<int64_t>(c.reads.size()) * 128 * kKiB);
    EXPECT_EQ(ReadsByStripe(4), c.reads) << "striping " << c.striping;
  }
}

TEST_F(StripedSegmentTest, PrefetchWhoseCacheThrowsAnswersEioAndLeavesTheGaugeAtZero) {
  SegmentSetup setup;
  setup.replication = 1;
  BuildSegment(setup);
  Store(Bytes(256 * kKiB, 5));
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.proc_id = StorageCluster::kReadProcId;
  fault.count = -1;
  fault.error_type = pbrpc::IO_ERROR;
  fault.message = "disk on fire";
  cluster_.AddFault(fault);

  const int64_t prefetched_before = MetricValue("/client/file/objects_prefetched");
  LogCapture log;
  auto answers = std::make_shared<Answers>();
  base()->Prefetch(0, answers->Callback(answers));
  ASSERT_TRUE(answers->WaitForFirst());
  EXPECT_EQ(answers->calls.load(), 1);
  EXPECT_EQ(answers->value.load(), -5);
  EXPECT_GT(log.Count("Exception caught during prefetch: "), 0);
  for (int i = 0; i < 3000 && MetricValue("/client/file/prefetches_in_flight") != 0; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(MetricValue("/client/file/prefetches_in_flight"), 0);
  EXPECT_EQ(MetricValue("/client/file/objects_prefetched"), prefetched_before);
  cluster_.ClearFaults();
}

// A read-ahead decided while a deferral lives is sent from the deciding thread when it sends,
// not by a pool task: the object's read has been started once Send returns.
TEST_F(StripedSegmentTest, PrefetchDecidedUnderADeferralStartsItsReadInSend) {
  SegmentSetup setup;
  setup.striping = pbrpc::DistributionSchema::OBJECT_LEVEL;
  setup.replication = 1;
  setup.block_size = 4 * static_cast<int32_t>(kKiB);
  setup.object_size = 128 * kKiB;
  BuildSegment(setup);
  Store(Bytes(8 * 128 * kKiB, 6));

  const int64_t started_before = MetricValue("/client/cache/prefetch_operations");
  auto answers = std::make_shared<Answers>();
  {
    PrefetchSendDeferral deferral;
    EXPECT_EQ(base()->Prefetch(6, answers->Callback(answers)), 1);
    EXPECT_EQ(MetricValue("/client/cache/prefetch_operations"), started_before);
    deferral.Send();
    EXPECT_EQ(MetricValue("/client/cache/prefetch_operations"), started_before + 1);
  }
  ASSERT_TRUE(answers->WaitForFirst());
  EXPECT_EQ(answers->calls.load(), 1);
  EXPECT_EQ(answers->value.load(), 128 * kKiB);
  const std::multiset<std::pair<int32_t, int64_t>> expected = {{2, 1}};
  EXPECT_EQ(ReadsByStripe(4), expected);
}

// Object-level W = 4: segment objects 6, 7 and 8 lie in rows 1 and 2 on stripes 2, 3 and 0.
// Stripe 1's object of row 2 (segment object 9) lies after the range and must not be read.
TEST_F(StripedSegmentTest, PrefetchOfARangeQueuesOnlyObjectsOfTheRange) {
  constexpr int64_t kObject = 128 * kKiB;
  SegmentSetup setup;
  setup.striping = pbrpc::DistributionSchema::OBJECT_LEVEL;
  setup.replication = 1;
  setup.block_size = 4 * static_cast<int32_t>(kKiB);
  setup.object_size = kObject;
  BuildSegment(setup);
  Store(Bytes(12 * kObject, 6));

  auto operation = std::make_shared<PrefetchOperation>(Range(6 * kObject, 3 * kObject));
  base()->Prefetch(operation->CreateRange());
  ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kReadProcId, 3, milliseconds(10000)));
  std::this_thread::sleep_for(milliseconds(300));  // a fourth read would show by now
  const std::multiset<std::pair<int32_t, int64_t>> expected = {{0, 2}, {2, 1}, {3, 1}};
  EXPECT_EQ(ReadsByStripe(4), expected);
  for (const PrefetchOperation::SubOperation& sub : operation->GetSubOperations()) {
    EXPECT_NE(sub.state, PrefetchOperation::kFailed) << sub.ToString();
  }
}

TEST_F(StripedSegmentTest, TruncateCutsTheStripeOfTheNewEndFirstThenTheOthers) {
  const struct {
    int64_t new_size;
    int32_t first;
    std::vector<int64_t> sizes;
  } kCases[] = {
      {200 * kKiB, 3, {64 * kKiB, 64 * kKiB, 64 * kKiB, 8 * kKiB}},
      {0, 0, {0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    BuildSegment(SegmentSetup());  // W = 4, 64 KiB chunks
    Store(Bytes(512 * kKiB, 7));
    base()->Truncate(c.new_size, /*truncate_epoch=*/1);

    const std::vector<StorageCluster::Request> truncates =
        cluster_.requests(StorageCluster::kTruncateProcId);
    ASSERT_FALSE(truncates.empty());
    EXPECT_EQ(truncates.front().request.storage_file_id(), StripeFileId(c.first))
        << "new size " << c.new_size;
    EXPECT_EQ(truncates.front().request.truncate_request().new_file_size(), c.sizes[c.first]);
    for (int32_t s = 0; s < 4; ++s) {
      for (const int64_t device : StripeDevices(s)) {
        const pbrpc::OSDWriteResponse record = cluster_.SizeRecord(device, StripeFileId(s));
        EXPECT_EQ(record.size_in_bytes(), c.sizes[s]) << "stripe " << s << " device " << device;
        EXPECT_EQ(record.truncate_epoch(), 1);
      }
    }
  }
}

// Object-level W = 2: segment objects 0 and 3 are stripe 0 object 0 and stripe 1 object 1.
TEST_F(StripedSegmentTest, ChangedObjectsSetTheBitsOfSegmentObjects) {
  constexpr int64_t kObject = 128 * kKiB;
  SegmentSetup setup;
  setup.stripes = 2;
  setup.striping = pbrpc::DistributionSchema::OBJECT_LEVEL;
  setup.replication = 1;
  setup.block_size = 4 * static_cast<int32_t>(kKiB);
  setup.object_size = kObject;
  BuildSegment(setup);
  ASSERT_EQ(Write(0, Bytes(kObject, 8)), kObject);
  ASSERT_EQ(Write(3 * kObject, Bytes(kObject, 9)), kObject);
  segment()->Sync();

  const int64_t minimal[2] = {0, 0};
  {
    int64_t max_versions[2] = {0, 0};
    uint8_t bitmap[2] = {0, 0};
    base()->GetChangedObjects(/*first_object_index=*/8, minimal, max_versions, bitmap, 2);
    EXPECT_EQ(bitmap[0], 0);
    EXPECT_EQ(bitmap[1], (1 << 0) | (1 << 3));
    EXPECT_GT(max_versions[0], 0);
    EXPECT_GT(max_versions[1], 0);
  }
  {
    // Object 3 needs bit 8 when numbering starts at 5.
    int64_t max_versions[2] = {0, 0};
    uint8_t bitmap[1] = {0};
    try {
      base()->GetChangedObjects(5, minimal, max_versions, bitmap, 1);
      FAIL() << "no error for a bitmap one bit too small";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EINVAL);
      EXPECT_NE(std::string(e.what()).find("Bitmap too small"), std::string::npos) << e.what();
    }
  }
}

TEST_F(StripedSegmentTest, DeleteOnStorageSendsOneDeleteToEveryReplica) {
  SegmentSetup setup;
  setup.stripes = 2;  // replication 3
  BuildSegment(setup);
  ASSERT_EQ(Write(0, Bytes(128 * kKiB, 10)), 128 * kKiB);
  segment()->Sync();
  cluster_.ClearRequests();

  std::set<std::pair<std::string, int64_t>> expected;
  for (int32_t s = 0; s < 2; ++s) {
    for (const int64_t device : StripeDevices(s)) expected.emplace(StripeFileId(s), device);
  }
  ASSERT_EQ(expected.size(), 6u);
  {
    DeleteFileLimiter limiter;  // waits for its deletes when it goes
    base()->DeleteOnStorage(client_factory_.get(), &limiter);
  }
  std::set<std::pair<std::string, int64_t>> sent;
  const std::vector<StorageCluster::Request> deletes =
      cluster_.requests(StorageCluster::kDeleteFileProcId);
  for (const StorageCluster::Request& r : deletes) {
    EXPECT_EQ(r.request.device_id(), r.device_id) << "the request names its device";
    sent.emplace(r.request.storage_file_id(), r.device_id);
  }
  EXPECT_EQ(deletes.size(), 6u);
  EXPECT_EQ(sent, expected);
}

TEST_F(StripedSegmentTest, DeleteOnStorageOfAGoneFileSendsNothing) {
  SegmentSetup setup;
  setup.stripes = 2;
  BuildSegment(setup);
  credentials()->MarkVolumeDeleted();
  cluster_.ClearRequests();
  LogCapture log;
  {
    DeleteFileLimiter limiter;
    base()->DeleteOnStorage(client_factory_.get(), &limiter);
  }
  EXPECT_TRUE(cluster_.requests(StorageCluster::kDeleteFileProcId).empty());
  EXPECT_GT(log.Count("Not deleting stripe "), 0);
}

// Prefetches run long after the call that built the segment: they must not carry its
// operation context, which is gone by then (a use after free under the sanitizers).
TEST_F(StripedSegmentTest, PrefetchesOutliveTheContextOfTheCallThatBuiltTheSegment) {
  SegmentSetup setup;
  setup.replication = 1;
  setup.block_size = 4 * static_cast<int32_t>(kKiB);
  setup.object_size = 128 * kKiB;
  {
    auto context = std::make_unique<TestOperationContext>();
    SetCurrentOperationContext(context.get());
    BuildSegment(setup);
    ClearCurrentOperationContext();
  }
  Store(Bytes(8 * 128 * kKiB, 5));

  auto answers = std::make_shared<Answers>();
  EXPECT_EQ(base()->Prefetch(6, answers->Callback(answers)), 2);
  ASSERT_TRUE(answers->WaitForFirst());
  EXPECT_EQ(answers->value.load(), 4 * 128 * kKiB);
}

}  // namespace striped_segment_test
}  // namespace kelvane::testing
