// The plain file's segment lookup over the stand-ins: answers from the table, the TTL of a
// received layout, segments fetched and created through get_or_create_segment, the truncate
// epoch a new segment adopts, the metadata service's bad answers, and the lock ranges and
// partial-block checks across segment boundaries.
#include "file/plain_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <latch>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "file/plain_file_fixture.h"
#include "io/credentials_holder.h"
#include "io/file_segment.h"

namespace kelvane {
namespace plain_file_lookup_test {

using standin::MetadataService;
using standin::StorageCluster;

constexpr int64_t kUnit = 128 * 1024;  // one object, the segment length of most layouts
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr uint32_t kHighLevel = MetadataService::kHighLevelInterfaceId;
constexpr uint32_t kGetOrCreate = MetadataService::kGetOrCreateSegmentProcId;

// Restores the layout TTL at the end of the scope.
class ScopedLayoutTtl {
 public:
  explicit ScopedLayoutTtl(int ttl_ms) { kFileCachedLayoutTtlMs.Set(ttl_ms); }
  ~ScopedLayoutTtl() { kFileCachedLayoutTtlMs.Set(kFileCachedLayoutTtlMs.GetDefault()); }
  void Set(int ttl_ms) { kFileCachedLayoutTtlMs.Set(ttl_ms); }
};

MetadataService::SegmentLayout Segment(int64_t start, std::optional<int64_t> length,
                                       int32_t block_size = 4096,
                                       std::vector<std::vector<int64_t>> devices = {}) {
  MetadataService::SegmentLayout segment;
  segment.start_offset = start;
  segment.length = length;
  segment.replication_factor = 1;
  segment.block_size = block_size;
  segment.devices = std::move(devices);
  return segment;
}

// {start of next, start of containing}; -1 for none.
std::pair<int64_t, int64_t> Starts(const PlainFile::SegmentLookup& lookup) {
  return {lookup.first == nullptr ? -1 : lookup.first->GetSegmentOffset(),
          lookup.second == nullptr ? -1 : lookup.second->GetSegmentOffset()};
}

class PlainFileLookupTest : public testing::PlainFileFixture {
 protected:
  // A layout of `segments`, the file created with the first `initial` of them.
  void OpenWith(std::vector<MetadataService::SegmentLayout> segments,
                std::optional<size_t> initial) {
    testing::PlainFileSetup setup;
    setup.layout.segments = std::move(segments);
    setup.layout.initial_segments = initial;
    OpenFile(setup);
  }
  size_t SegmentCalls() const { return metadata_.calls(kGetOrCreate, kHighLevel); }
  pbrpc::GetOrCreateSegmentRequest LastSegmentRequest() const {
    return metadata_.last_request<pbrpc::GetOrCreateSegmentRequest>(kGetOrCreate, kHighLevel);
  }
  // A write's lookup.
  PlainFile::SegmentLookup Allocate(int64_t offset) {
    return file()->GetAndFetchSegment(offset, /*allocate_segment=*/true,
                                      /*adopt_truncate_epoch=*/true,
                                      /*cache_absent_segments=*/false);
  }
  // Truncates of `storage_file_id` the devices received.
  std::vector<int64_t> TruncateEpochsSentTo(const std::string& storage_file_id) const {
    std::vector<int64_t> epochs;
    for (const StorageCluster::Request& request :
         cluster_.requests(StorageCluster::kTruncateProcId)) {
      if (request.request.storage_file_id() == storage_file_id) {
        epochs.push_back(request.request.truncate_request().truncate_epoch());
      }
    }
    return epochs;
  }
};

TEST_F(PlainFileLookupTest, HitsAndHolesComeFromTheTable) {
  ScopedLayoutTtl ttl(3600 * 1000);
  struct Case {
    int64_t offset;
    std::pair<int64_t, int64_t> starts;
  };
  {
    // A new file has one segment; the write that needs the other brings the hole along.
    OpenWith({Segment(0, kUnit), Segment(2 * kUnit, kUnit)}, /*initial=*/1);
    Allocate(2 * kUnit);
    ASSERT_EQ(file()->segment_count(), 2u);
    const Case cases[] = {
        {kUnit / 2, {2 * kUnit, 0}},          // inside the first
        {kUnit + kUnit / 2, {2 * kUnit, -1}},  // the hole between them
        {2 * kUnit + kUnit / 2, {-1, 2 * kUnit}},
        {3 * kUnit, {-1, -1}},  // just past the last
        {0, {2 * kUnit, 0}},
        {kUnit, {2 * kUnit, -1}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.offset);
      EXPECT_EQ(Starts(file()->GetAndFetchSegment(c.offset, false, false,
                                                  /*cache_absent_segments=*/true)),
                c.starts);
    }
  }
  {
    // An open-ended segment covers every offset from its start on, without overflow.
    OpenWith({Segment(0, kGiB), Segment(kGiB, std::nullopt)}, /*initial=*/1);
    Allocate(kGiB);
    const Case cases[] = {
        {kGiB - 1, {kGiB, 0}},
        {kGiB, {-1, kGiB}},
        {int64_t{1} << 62, {-1, kGiB}},
        {std::numeric_limits<int64_t>::max() - 1, {-1, kGiB}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.offset);
      EXPECT_EQ(Starts(file()->GetAndFetchSegment(c.offset, false, false, true)), c.starts);
    }
  }
  // Only the two writes asked.
  EXPECT_EQ(SegmentCalls(), 2u);
}

TEST_F(PlainFileLookupTest, AReadMissAsksOnlyOnceTheLayoutIsOlderThanTheTtl) {
  ScopedLayoutTtl ttl(3600 * 1000);
  OpenWith({Segment(0, kUnit), Segment(kUnit, kUnit)}, /*initial=*/1);

  // Within the TTL the received layout says that nothing covers the offset.
  EXPECT_EQ(Starts(file()->GetAndFetchSegment(5 * kUnit, false, false, true)),
            std::make_pair(int64_t{-1}, int64_t{-1}));
  EXPECT_EQ(SegmentCalls(), 0u);
  // A caller that does not take cached answers asks at once.
  file()->GetAndFetchSegment(5 * kUnit, false, false, /*cache_absent_segments=*/false);
  EXPECT_EQ(SegmentCalls(), 1u);

  // Past the TTL: one call, without offset, so nothing is created.
  ttl.Set(0);
  EXPECT_EQ(Starts(file()->GetAndFetchSegment(kUnit, false, false, true)),
            std::make_pair(int64_t{-1}, int64_t{-1}));
  EXPECT_EQ(SegmentCalls(), 2u);
  EXPECT_FALSE(LastSegmentRequest().has_offset());
  EXPECT_EQ(metadata_.segment_count(file_id()), 1u);
  EXPECT_EQ(file()->segment_count(), 1u);
}

TEST_F(PlainFileLookupTest, AWriteMissCreatesTheSegmentWithTheCurrentCapability) {
  OpenWith({Segment(0, kUnit), Segment(kUnit, kUnit), Segment(2 * kUnit, kUnit)},
           /*initial=*/1);
  const int64_t version_before = file()->layout_version();

  EXPECT_EQ(Starts(Allocate(2 * kUnit + 10)), std::make_pair(int64_t{-1}, 2 * kUnit));
  EXPECT_EQ(SegmentCalls(), 1u);
  const pbrpc::GetOrCreateSegmentRequest request = LastSegmentRequest();
  EXPECT_EQ(request.offset(), 2 * kUnit + 10);
  pbrpc::FileAccessCapability held;
  credentials()->GetFileAccessCapability(&held);
  EXPECT_EQ(request.access_capability().global_file_id(), global_file_id());
  EXPECT_EQ(metadata_.SignCapability(request.access_capability()),
            request.access_capability().signature());
  EXPECT_EQ(file()->segment_count(), 3u);
  EXPECT_GT(file()->layout_version(), version_before);
  // The holder took the answer's newer layout and capability.
  EXPECT_EQ(credentials()->GetLayoutVersion(), file()->layout_version());
  EXPECT_GT(held.file_layout_version(), request.access_capability().file_layout_version());

  // Epoch 0: nothing to adopt.
  EXPECT_TRUE(TruncateEpochsSentTo(StripeFileId(2 * kUnit, 0)).empty());
  // Now in the table: no further call.
  EXPECT_EQ(Starts(Allocate(kUnit)), std::make_pair(2 * kUnit, kUnit));
  EXPECT_EQ(SegmentCalls(), 1u);
}

TEST_F(PlainFileLookupTest, ANewEmptySegmentAdoptsTheTruncateEpochAFilledOneIsLeftAlone) {
  for (const bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "filled by another client" : "empty");
    // The third segment's stripe lies on device 30 before the segment exists for this client.
    OpenWith({Segment(0, kUnit, 4096, {{1}}), Segment(kUnit, kUnit, 4096, {{20}}),
              Segment(2 * kUnit, kUnit, 4096, {{30}})},
             /*initial=*/1);
    const std::string third_stripe = StripeFileId(2 * kUnit, 0);
    if (filled) {
      cluster_.Store({30}, third_stripe, kUnit, 4096, pbrpc::OnDiskFormat::CRC_32C, 0, "other");
    }
    // The first segment carries the file's truncate epoch 3.
    Allocate(0).second->Truncate(0, 3);
    ASSERT_EQ(Allocate(0).second->GetFileSizeRecord().truncate_epoch(), 3);
    cluster_.ClearRequests();

    EXPECT_EQ(Starts(Allocate(2 * kUnit)), std::make_pair(int64_t{-1}, 2 * kUnit));
    if (filled) {
      EXPECT_TRUE(TruncateEpochsSentTo(third_stripe).empty());
      EXPECT_EQ(cluster_.SizeRecord(30, third_stripe).size_in_bytes(), 5);
    } else {
      EXPECT_EQ(TruncateEpochsSentTo(third_stripe), std::vector<int64_t>{3});
      EXPECT_EQ(cluster_.SizeRecord(30, third_stripe).truncate_epoch(), 3);
    }
    // The second segment came along but was not the one looked up.
    EXPECT_TRUE(TruncateEpochsSentTo(StripeFileId(kUnit, 0)).empty());
  }
}

TEST_F(PlainFileLookupTest, ConcurrentMissesOfOneSegmentSendOneCall) {
  OpenWith({Segment(0, kUnit), Segment(kUnit, kUnit)}, /*initial=*/1);
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<FileSegment*> found(kThreads, nullptr);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        found[i] = Allocate(kUnit + i).second;
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "");
    ASSERT_NE(found[i], nullptr);
    EXPECT_EQ(found[i], found[0]);
  }
  EXPECT_EQ(found[0]->GetSegmentOffset(), kUnit);
  EXPECT_EQ(SegmentCalls(), 1u);
}

TEST_F(PlainFileLookupTest, BadAnswersAreRaisedAndChangeNothing) {
  OpenWith({Segment(0, kUnit), Segment(kUnit, kUnit)}, /*initial=*/1);
  const int64_t version = credentials()->GetLayoutVersion();

  metadata_.SetOmitSegmentLayout(true);
  try {
    Allocate(kUnit);
    ADD_FAILURE() << "an answer without layout was taken";
  } catch (const PosixErrorException& e) {
    ADD_FAILURE() << "wrong exception: " << e.what();
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("response.has_file_layout() has failed: ", 0), 0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(global_file_id()), std::string::npos) << e.what();
  }
  EXPECT_EQ(file()->segment_count(), 1u);
  EXPECT_EQ(credentials()->GetLayoutVersion(), version);
  metadata_.SetOmitSegmentLayout(false);

  // Asked to create a segment at an offset no segment can cover: the answer lacks it.
  try {
    Allocate(10 * kUnit);
    ADD_FAILURE() << "a missing segment was not noticed";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_NE(std::string(e.what()).find("offset " + std::to_string(10 * kUnit)),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(file()->segment_count(), 2u);
}

TEST_F(PlainFileLookupTest, LockRangesAreBlockAlignedPerSegment) {
  // The second segment has 8 KiB blocks; it is created by the lock range that needs it.
  OpenWith({Segment(0, kUnit), Segment(kUnit, kUnit, 8192)}, /*initial=*/1);
  struct Case {
    int64_t offset;
    int64_t length;
    int64_t begin;
    int64_t size;
  };
  const Case cases[] = {
      {100, 4096, 0, 8192},
      {0, 4096, 0, 4096},
      {kUnit - 100, 100, kUnit - 4096, 4096},            // up to the boundary
      {kUnit - 100, 200, kUnit - 4096, 4096 + 8192},     // across: 8 KiB blocks behind it
      {kUnit - 5000, 5000 + 9000, kUnit - 8192, 8192 + 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    const Range range = file()->GetLockRange(c.offset, c.length);
    EXPECT_EQ(range.Begin(), c.begin);
    EXPECT_EQ(range.size(), c.size);
  }
  EXPECT_EQ(file()->segment_count(), 2u);
  EXPECT_EQ(SegmentCalls(), 1u);
}

TEST_F(PlainFileLookupTest, PartialBlockLocksAreCheckedWithEachSegmentsBlockSize) {
  OpenWith({Segment(0, kUnit), Segment(kUnit, kUnit, 8192)}, /*initial=*/1);
  // Another local owner holds [kUnit + 1000, kUnit + 2000): inside the second segment's
  // first 8 KiB block, outside every 4 KiB block the range touches.
  lock_manager()->SetLock(7, kUnit + 1000, 1000, /*exclusive=*/true, /*wait=*/false);
  lock_manager()->SetLock(8, 100, 100, /*exclusive=*/true, /*wait=*/false);
  struct Case {
    int64_t begin;
    int64_t size;
    bool partially_locked;
  };
  const Case cases[] = {
      {kUnit - 4096, 4096 + 5000, true},  // the second part's 8 KiB block holds the lock
      {kUnit - 4096, 4096 + 8192, false},  // both parts aligned to their blocks
      {0, kUnit + 100, true},              // the first part's first block
      {4096, kUnit - 4096 + 8192, false},
      {kUnit + 4096, 100, true},  // one segment, its block size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + "+" + std::to_string(c.size));
    EXPECT_EQ(file()->CheckIfFirstOrLastSegmentBlockPartiallyLocked(Range(c.begin, c.size)),
              c.partially_locked);
  }

  testing::PlainFileSetup setup;
  setup.layout.segments = {Segment(0, kUnit), Segment(kUnit, kUnit, 8192)};
  setup.layout.initial_segments = 1;
  setup.with_lock_manager = false;
  OpenFile(setup);
  EXPECT_FALSE(file()->CheckIfFirstOrLastSegmentBlockPartiallyLocked(Range(0, kUnit + 100)));
}

}  // namespace plain_file_lookup_test
}  // namespace kelvane
