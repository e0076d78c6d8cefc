// Reads of a plain file over the stand-in services: chunk counts, holes, the joined result of
// asynchronous reads, the implicit read lock, direct reads, prefetches and dirty discard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/block_marker.h"
#include "cache/prefetch_operation.h"
#include "cache/read_result.h"
#include "file/file_options.h"
#include "file/pattern_detector.h"
#include "file/plain_file_fixture.h"
#include "io/wait_on_callbacks.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "testing/scoped_option.h"

namespace kelvane {
namespace plain_file_read_test {

using testing::MakeLayout;
using testing::PlainFileSetup;
using Cluster = standin::StorageCluster;

constexpr int64_t kObjectSize = 128 * 1024;
constexpr int32_t kBlockSize = 4096;
constexpr auto kWait = std::chrono::seconds(30);

std::string Pattern(int64_t size, char seed) {
  std::string data(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i)
    data[static_cast<size_t>(i)] = static_cast<char>(seed + i % 23);
  return data;
}

// The first offset where the two differ; -1 when equal.
int64_t FirstDifference(const std::string& a, const std::string& b) {
  if (a == b) return -1;
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return static_cast<int64_t>(i);
}

FileSizeRecord SizeRecord(int64_t size) {
  FileSizeRecord record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(0);
  return record;
}

// An existing, empty file: a file the open creates has a single segment.
PlainFileSetup Existing(const standin::MetadataService::StorageLayout& layout) {
  PlainFileSetup setup;
  setup.layout = layout;
  setup.edit_answer = [](pbrpc::openResponse* answer) { answer->set_file_was_created(false); };
  return setup;
}

class PlainFileReadTest : public testing::PlainFileFixture {
 protected:
  // Single-stripe segments: the stripe's bytes are the segment's bytes.
  void StoreInSegment(int64_t segment_start, int64_t offset_in_segment, const std::string& data) {
    int64_t object_size = kObjectSize;
    for (const pbrpc::Segment& segment :
         open_response().file_storage_descriptor().file_layout().segment()) {
      if (segment.start_offset() == segment_start && segment.has_on_disk_format()) {
        object_size = segment.on_disk_format().object_size_bytes();
      }
    }
    cluster_.Store(StripeDevices(segment_start, 0), StripeFileId(segment_start, 0), object_size,
                   kBlockSize, pbrpc::OnDiskFormat::CRC_32C, offset_in_segment, data);
  }

  // The highest object number read from storage since the last ClearRequests; -1 for none.
  int64_t HighestObjectRead() const {
    int64_t highest = -1;
    for (const Cluster::Request& request : cluster_.requests(Cluster::kReadProcId)) {
      highest = std::max(highest, request.request.read_request().object_number());
    }
    return highest;
  }
};

// A short answer inside the file counts the whole chunk; past the end of file only the bytes
// before it, with and without a callback.
TEST_F(PlainFileReadTest, ShortChunksCountUpToTheEndOfFile) {
  PlainFileSetup setup = Existing(MakeLayout(2, 8192, 1, 1, 8192, kBlockSize, /*open_ended=*/true));
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  StoreInSegment(0, 0, Pattern(4096, 'a'));
  StoreInSegment(8192, 0, Pattern(1808, 'k'));
  file()->AbsorbFileSizeRecord(SizeRecord(10000));

  struct Case {
    int64_t offset;
    int64_t size;
    int64_t expected;
  } cases[] = {
      {0, 8192, 8192},     // 4,096 stored, chunk ends below the size
      {8192, 4096, 1808},  // 1,808 stored, the size cuts the chunk
      {0, 12288, 10000},   // both chunks
      {4096, 4096, 4096},  // entirely in the unwritten end of the first segment
  };
  const std::string stored = Pattern(4096, 'a') + std::string(4096, '\0') + Pattern(1808, 'k');
  for (const Case& c : cases) {
    SCOPED_TRACE("read (" + std::to_string(c.offset) + ", " + std::to_string(c.size) + ")");
    std::string data;
    EXPECT_EQ(Read(c.offset, c.size, &data), c.expected) << last_exception();
    // The data of the first read of each object; later reads are cache hits.
    if (&c - cases >= 2) continue;
    EXPECT_EQ(FirstDifference(
                  data.substr(0, static_cast<size_t>(c.expected)),
                  stored.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.expected))),
              -1);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("async read (" + std::to_string(c.offset) + ", " + std::to_string(c.size) + ")");
    std::string data;
    EXPECT_EQ(ReadAsync(c.offset, c.size, &data), c.expected) << last_exception();
  }
}

TEST_F(PlainFileReadTest, HolesAfterTheLastSegmentReadAsZeros) {
  PlainFileSetup setup =
      Existing(MakeLayout(1, 8192, 1, 1, 8192, kBlockSize, /*open_ended=*/false));
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  file()->AbsorbFileSizeRecord(SizeRecord(20000));

  struct Case {
    int64_t offset;
    int64_t size;
    int64_t expected;
  } cases[] = {
      {8192, 4096, 4096},  // below the logical size: the full length
      {20000, 4096, 0},    // at the logical size
      {65536, 100, 0},     // beyond it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("read (" + std::to_string(c.offset) + ", " + std::to_string(c.size) + ")");
    std::string data;
    EXPECT_EQ(Read(c.offset, c.size, &data), c.expected) << last_exception();
    // The data of the first read of each object; later reads are cache hits.
    if (&c - cases >= 2) continue;
    EXPECT_EQ(FirstDifference(data, std::string(static_cast<size_t>(c.size), '\0')), -1);
    EXPECT_EQ(ReadAsync(c.offset, c.size, &data), c.expected) << last_exception();
  }
}

TEST_F(PlainFileReadTest, AsyncReadOverThreeSegmentsCallsOnceWithTheSum) {
  PlainFileSetup setup =
      Existing(MakeLayout(3, 65536, 1, 1, 65536, kBlockSize, /*open_ended=*/false));
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  const std::string expected = Pattern(65536, 'a') + Pattern(65536, 'b') + Pattern(20000, 'c');
  StoreInSegment(0, 0, expected.substr(0, 65536));
  StoreInSegment(65536, 0, expected.substr(65536, 65536));
  StoreInSegment(131072, 0, expected.substr(131072));
  file()->AbsorbFileSizeRecord(SizeRecord(131072 + 20000));

  std::string data(expected.size() + 1000, 'x');
  ReadResultCollector collector(static_cast<int64_t>(data.size()),
                                reinterpret_cast<uint8_t*>(data.data()));
  testing::CallbackRecord probe;
  file()->Read(collector.GetView(), Range(0, static_cast<int64_t>(data.size())), false,
               probe.Callback(), 0, nullptr);
  ASSERT_TRUE(probe.Wait());
  EXPECT_EQ(probe.First(), static_cast<int>(expected.size()));
  EXPECT_EQ(data.substr(expected.size()), std::string(1000, '\0'));
  EXPECT_EQ(probe.count(), 1u);
}

TEST_F(PlainFileReadTest, FailedChunkGivesItsNegativeValue) {
  PlainFileSetup setup =
      Existing(MakeLayout(3, 65536, 1, 1, 65536, kBlockSize, /*open_ended=*/false));
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  for (int64_t start : {0, 65536, 131072}) StoreInSegment(start, 0, Pattern(65536, 'a'));
  file()->AbsorbFileSizeRecord(SizeRecord(3 * 65536));

  Cluster::Fault fault;
  fault.kind = Cluster::FaultKind::kError;
  fault.file_id = StripeFileId(65536, 0);
  fault.proc_id = Cluster::kReadProcId;
  fault.count = -1;
  fault.error_type = pbrpc::ERRNO;
  fault.posix_errno = EIO;
  fault.message = "broken disk";
  cluster_.AddFault(fault);

  std::string data;
  const int64_t result = ReadAsync(0, 3 * 65536, &data);
  EXPECT_LT(result, 0) << last_exception();
}

TEST_F(PlainFileReadTest, EmptyRangeWithCallbackGivesZero) {
  OpenFile();
  ASSERT_NE(file(), nullptr);
  ReadResultCollector collector(0, nullptr);
  testing::CallbackRecord probe;
  EXPECT_EQ(file()->Read(collector.GetView(), Range(4096, 0), false, probe.Callback(), 0, nullptr),
            0);
  ASSERT_TRUE(probe.Wait());
  EXPECT_EQ(probe.First(), 0);
  EXPECT_EQ(probe.count(), 1u);
}

// The view's block marker is filled at the chunk's place in the read, not the file's.
TEST_F(PlainFileReadTest, BlockMarkerViewFollowsTheChunks) {
  PlainFileSetup setup = Existing(MakeLayout(2, 8192, 1, 1, 8192, kBlockSize, /*open_ended=*/true));
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  StoreInSegment(0, 0, Pattern(8192, 'a'));
  StoreInSegment(8192, 0, Pattern(8192, 'b'));
  file()->AbsorbFileSizeRecord(SizeRecord(16384));

  BlockMarker marker(2 * 8192, kBlockSize);
  BlockMarkerView marker_view(&marker, Range(0, 8192));
  std::string data(8192, 'x');
  ReadResultCollector collector(8192, reinterpret_cast<uint8_t*>(data.data()));
  EXPECT_EQ(file()->Read(collector.GetView(), Range(4096, 8192), false, FileIoCallback(), 0,
                         &marker_view),
            8192);
  EXPECT_EQ(
      FirstDifference(data, Pattern(8192, 'a').substr(4096) + Pattern(8192, 'b').substr(0, 4096)),
      -1);
  EXPECT_FALSE(marker.IsAnyBlockMarkedInRange(Range(8192, 8192)));
}

// A direct read, asked for or forced by the IO policy, leaves the detector alone.
TEST_F(PlainFileReadTest, DirectReadRecordsNothingInTheDetector) {
  struct Case {
    const char* name;
    bool direct;
    std::optional<pbrpc::ModeOverride> policy;
    bool recorded;
  } cases[] = {
      {"cached", false, std::nullopt, true},
      {"direct", true, std::nullopt, false},
      {"forced by policy", false, pbrpc::ENABLE_ALWAYS, false},
      {"forbidden by policy", true, pbrpc::DISABLE_ALWAYS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainFileSetup setup;
    if (c.policy.has_value()) {
      pbrpc::IoPolicy policy;
      policy.set_direct_io(*c.policy);
      setup.io_policy = policy;
    }
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    StoreInSegment(0, 0, Pattern(8192, 'a'));
    file()->AbsorbFileSizeRecord(SizeRecord(8192));
    std::string data;
    EXPECT_EQ(Read(0, 8192, &data, c.direct), 8192) << last_exception();
    EXPECT_EQ(FirstDifference(data, Pattern(8192, 'a')), -1);
    EXPECT_EQ(file()->pattern_detector()->GetIoMode() != PatternDetector::kIoModeNone, c.recorded);
  }
}

// Sequential reads make the detector ask for the objects ahead; the IO policy can forbid it.
TEST_F(PlainFileReadTest, PrefetchFollowsTheIoPolicy) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "prefetching enabled" : "prefetching disabled");
    PlainFileSetup setup =
        Existing(MakeLayout(1, 0, 1, 1, kObjectSize, kBlockSize, /*open_ended=*/true));
    pbrpc::IoPolicy policy;
    policy.set_enable_prefetching(enabled);
    setup.io_policy = policy;
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    const int64_t objects = 16;
    StoreInSegment(0, 0, Pattern(objects * kObjectSize, 'p'));
    file()->AbsorbFileSizeRecord(SizeRecord(objects * kObjectSize));
    cluster_.ClearRequests();

    std::string data;
    for (int64_t object = 0; object < 4; ++object) {
      ASSERT_EQ(Read(object * kObjectSize, kObjectSize, &data), kObjectSize) << last_exception();
    }
    if (enabled) {
      // Objects behind the four read are fetched ahead.
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (HighestObjectRead() < 4 && std::chrono::steady_clock::now() < deadline) {
        cluster_.WaitForRequests(Cluster::kReadProcId, cluster_.requests().size() + 1,
                                 std::chrono::milliseconds(100));
      }
      EXPECT_GE(HighestObjectRead(), 4);
    } else {
      EXPECT_EQ(HighestObjectRead(), 3);
    }
    CloseFile();
  }
}

// Mode 5: a synchronous read holds a blocking shared lock on the block-aligned range while it
// reads and releases it before returning; an asynchronous read takes none.
TEST_F(PlainFileReadTest, ImplicitLockOnlyAroundSynchronousReads) {
  PlainFileSetup setup =
      Existing(MakeLayout(1, 0, 1, 1, kObjectSize, kBlockSize, /*open_ended=*/true));
  pbrpc::IoPolicy policy;
  policy.set_implicit_locking_mode(pbrpc::IO_BLOCKING);
  setup.io_policy = policy;
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  StoreInSegment(0, 0, Pattern(3 * kBlockSize, 'l'));
  file()->AbsorbFileSizeRecord(SizeRecord(3 * kBlockSize));
  cluster_.ClearRequests();

  std::string data;
  ASSERT_EQ(Read(100, 5000, &data), 5000) << last_exception();
  EXPECT_EQ(FirstDifference(data, Pattern(3 * kBlockSize, 'l').substr(100, 5000)), -1);
  const std::vector<Cluster::Request> set = cluster_.requests(Cluster::kSetLockProcId);
  ASSERT_EQ(set.size(), 1u);
  ASSERT_EQ(set[0].request.set_lock_request().lock_size(), 1);
  const osd::Lock& lock = set[0].request.set_lock_request().lock(0);
  EXPECT_TRUE(set[0].request.set_lock_request().wait_for_lock());
  EXPECT_FALSE(lock.exclusive());
  EXPECT_EQ(lock.offset(), 0);
  EXPECT_EQ(lock.length(), 2 * kBlockSize);
  EXPECT_EQ(cluster_.requests(Cluster::kUnlockProcId).size(), 1u);
  EXPECT_TRUE(cluster_.Locks(set[0].device_id, StripeFileId(0, 0)).empty());

  cluster_.ClearRequests();
  ASSERT_EQ(ReadAsync(100, 5000, &data), 5000) << last_exception();
  EXPECT_TRUE(cluster_.requests(Cluster::kSetLockProcId).empty());
}

// A handle whose chunk cannot be cut from it is recorded failed; the others are queued.
TEST_F(PlainFileReadTest, StartPrefetchMarksUnderivableChunksFailed) {
  PlainFileSetup setup =
      Existing(MakeLayout(2, 4 * kObjectSize, 1, 1, kObjectSize, kBlockSize, true));
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  StoreInSegment(0, 0, Pattern(4 * kObjectSize, 'q'));
  file()->AbsorbFileSizeRecord(SizeRecord(4 * kObjectSize));

  auto fits = std::make_shared<PrefetchOperation>(Range(kObjectSize, kObjectSize));
  file()->StartPrefetch(fits->CreateRange());
  std::vector<PrefetchOperation::SubOperation> entries = fits->GetSubOperations();
  ASSERT_GE(entries.size(), 2u);
  for (const auto& entry : entries) EXPECT_NE(entry.state, PrefetchOperation::kFailed);

  // Absolute range smaller than the relative one: the chunk is bigger than what it may cover.
  auto too_small = std::make_shared<PrefetchOperation>(Range(0, kBlockSize));
  PrefetchOperation::Range handle(Range(0, kBlockSize), Range(0, kObjectSize), too_small);
  const int32_t id = handle.id();
  file()->StartPrefetch(handle);
  entries = too_small->GetSubOperations();
  ASSERT_GT(entries.size(), static_cast<size_t>(id));
  EXPECT_EQ(entries[static_cast<size_t>(id)].state, PrefetchOperation::kFailed);
  EXPECT_EQ(entries[static_cast<size_t>(id)].error, "sub_range is bigger than the absolute range");
}

// The detector's first-objects prefetch completes its `done` once: completions that came in
// while it was still submitting (holes, here) use the detector's unlocked entry.
TEST_F(PlainFileReadTest, PrefetchOfFirstObjectsCompletes) {
  struct Case {
    const char* name;
    bool data;
  } cases[] = {{"holes complete inline", false}, {"stored objects complete later", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainFileSetup setup =
        Existing(MakeLayout(1, 2 * kObjectSize, 1, 1, kObjectSize, kBlockSize, false));
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    if (c.data) StoreInSegment(0, 0, Pattern(2 * kObjectSize, 'f'));
    // Objects 2 and 3 lie behind the only segment.
    file()->AbsorbFileSizeRecord(SizeRecord(4 * kObjectSize - 1));
    testing::CallbackRecord probe;
    FileIoCallback done = probe.Callback();
    file()->pattern_detector()->PrefetchFirstObjects(4, [done] { done(1); });
    ASSERT_TRUE(probe.Wait());
    EXPECT_EQ(probe.count(), 1u);
    CloseFile();
  }
}

// The pre-open prefetch ends with its completion, also when it is set to prefetch nothing.
TEST_F(PlainFileReadTest, PreopenPrefetchAlwaysCompletes) {
  for (int objects : {0, 2}) {
    SCOPED_TRACE(objects);
    testing::ScopedOption<int> option(&kPrefetchOnPreopen, objects);
    PlainFileSetup setup =
        Existing(MakeLayout(1, 2 * kObjectSize, 1, 1, kObjectSize, kBlockSize, false));
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    StoreInSegment(0, 0, Pattern(2 * kObjectSize, 'p'));
    file()->AbsorbFileSizeRecord(SizeRecord(2 * kObjectSize));
    testing::CallbackRecord probe;
    FileIoCallback done = probe.Callback();
    file()->OpenWithPrefetch(pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY, open_response(),
                             /*may_retry_open=*/false, /*open_file_info=*/nullptr,
                             /*preopen_prefetch=*/true, [done] { done(1); });
    ASSERT_TRUE(probe.Wait());
    EXPECT_EQ(probe.count(), 1u);
    CloseFile();
  }
}

TEST_F(PlainFileReadTest, StartPrefetchObjectSumsTheSegmentsShare) {
  PlainFileSetup setup =
      Existing(MakeLayout(1, 2 * kObjectSize, 1, 1, kObjectSize, kBlockSize, false));
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  StoreInSegment(0, 0, Pattern(2 * kObjectSize, 's'));
  file()->AbsorbFileSizeRecord(SizeRecord(4 * kObjectSize));
  cluster_.ClearRequests();
  // Two objects in the segment, two in the hole behind it.
  EXPECT_EQ(file()->StartPrefetchObject(Range(0, 4 * kObjectSize)), 2 * kObjectSize);
  EXPECT_TRUE(cluster_.WaitForRequests(Cluster::kReadProcId, 2, kWait));
}

// Nothing dirty: holes count whole, but only up to the end of the last segment or the
// logical size, whichever lies further, so that a caller walking the file in pieces stops.
TEST_F(PlainFileReadTest, ReadDirtyAndDiscardCoversUpToTheEndOfTheData) {
  struct Case {
    const char* name;
    int64_t logical_size;
    Range range;
    int64_t covered;
  };
  const Case cases[] = {
      {"segment, then past the data", 0, Range(0, 12288), 0},
      {"hole up to the logical size", 12288, Range(8192, 8192), 4096},
      {"wholly past the data", 0, Range(16384, 4096), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenFile(Existing(MakeLayout(1, 8192, 1, 1, 8192, kBlockSize, false)));
    ASSERT_NE(file(), nullptr);
    file()->AbsorbFileSizeRecord(SizeRecord(c.logical_size));
    std::string data(static_cast<size_t>(c.range.size()), 'x');
    ReadResultCollector collector(c.range.size(), reinterpret_cast<uint8_t*>(data.data()));
    BlockMarker marker(c.range.size(), kBlockSize);
    EXPECT_EQ(file()->ReadDirtyAndDiscard(c.range, collector.GetView(), &marker), c.covered);
    EXPECT_FALSE(marker.IsAnyBlockMarked());
    CloseFile();
  }
}

// What a non-synchronous write left in the cache: ReadDirty hands it out as often as asked,
// ReadDirtyAndDiscard once more and then it is gone.
TEST_F(PlainFileReadTest, ReadDirtyKeepsWhatReadDirtyAndDiscardDrops) {
  OpenFile();
  ASSERT_NE(file(), nullptr);
  const std::string data = Pattern(2 * kBlockSize, 'd');
  ASSERT_EQ(Write(kBlockSize, data), 2 * kBlockSize) << last_exception();
  const Range range(0, 4 * kBlockSize);
  // The marked runs of one pass, as "begin+size"; the bytes go to *out.
  auto pass = [&](bool discard, std::string* out) {
    out->assign(static_cast<size_t>(range.size()), '\0');
    ReadResultCollector collector(range.size(), reinterpret_cast<uint8_t*>(out->data()));
    BlockMarker marker(range.size(), kBlockSize);
    if (discard) {
      file()->ReadDirtyAndDiscard(range, collector.GetView(), &marker);
    } else {
      file()->ReadDirty(range, collector.GetView(), &marker);
    }
    std::vector<std::string> runs;
    for (const Range& run : marker.GetMarkedRanges(range)) {
      runs.push_back(std::to_string(run.Begin()) + "+" + std::to_string(run.size()));
    }
    return runs;
  };
  const std::vector<std::string> dirty = {"4096+8192"};
  std::string out;
  for (const bool discard : {false, false, true}) {
    SCOPED_TRACE(discard ? "discarding" : "keeping");
    EXPECT_EQ(pass(discard, &out), dirty);
    EXPECT_EQ(out.substr(kBlockSize, 2 * kBlockSize), data);
  }
  EXPECT_TRUE(pass(false, &out).empty());
}

}  // namespace plain_file_read_test
}  // namespace kelvane
