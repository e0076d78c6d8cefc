// The stand-in metadata service's high-level procedures for file data: segments created on
// demand by get_or_create_segment, ftruncate's epochs, the sizes getFileSizeAndTruncateEpoch
// and update_file_size see, read through the real RPC stack.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "metadata/MRCHIGHLEVEL.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "standin/metadata_high_level_test.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "testing/loopback_channel_factory.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace metadata_segments_test {

using standin::MetadataService;

// With the two flags the first open creates the file and yields a writable capability, which
// GetOrCreateSegmentUnmutexed reads again from each request.
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
// Needed because some procedure ids occur in both interfaces; without it calls() would look under
// the inode-level one.
constexpr uint32_t kHighLevel = MetadataService::kHighLevelInterfaceId;
// The constant is 64 bits wide, so products such as 10 * kMiB are computed in 64 bits.
constexpr int64_t kMiB = 1 << 20;

class MetadataSegmentsTest : public standin::MetadataHighLevelTest {
 protected:
  // Three 1 MiB segments, the file created with the first only.
  void UseThreeSegmentLayout() {
    // The segments cover 0 to 1 MiB, 1 to 2 MiB and 2 to 3 MiB, each end excluded.
    MetadataService::StorageLayout layout;
    layout.segments.resize(3);
    for (int i = 0; i < 3; ++i) {
      layout.segments[i].start_offset = i * kMiB;
      layout.segments[i].length = kMiB;
      layout.segments[i].replication_factor = 1;
    }
    // An arbitrary start other than the default, so the tests see that versions are counted up
    // from the configured one.
    layout.version = 4;
    // Applies to files without a segment count of their own, so each new file begins with one of
    // the three.
    layout.initial_segments = 1;
    service_.SetStorageLayout(layout);
  }

  // Without an offset the field stays unset, and the service then describes the layout without
  // creating a segment.
  pbrpc::GetOrCreateSegmentResponse GetOrCreate(const pbrpc::FileAccessCapability& capability,
                                                std::optional<int64_t> offset) {
    pbrpc::GetOrCreateSegmentRequest request;
    *request.mutable_access_capability() = capability;
    if (offset) request.set_offset(*offset);
    return Call(&pbrpc::MRCService::get_or_create_segment, request);
  }

  // Returns the size first, then the epoch. Both come from one call, so they belong to the same
  // moment.
  std::pair<int64_t, int64_t> SizeAndEpoch(const pbrpc::FileAccessCapability& capability) {
    pbrpc::GetFileSizeAndTruncateEpochRequest request;
    *request.mutable_access_capability() = capability;
    const auto response = Call(&pbrpc::MRCService::getFileSizeAndTruncateEpoch, request);
    return {response.file_size(), response.truncate_epoch()};
  }

};

// Runs one file through a row of offsets and checks each answer against the service's own segment
// count.
TEST_F(MetadataSegmentsTest, SegmentsAreCreatedUpToTheOffsetAndRaiseTheLayoutVersion) {
  UseThreeSegmentLayout();
  const pbrpc::openResponse open = client_.Open(MetadataService::kRootId, "lazy", kCreate);
  const pbrpc::FileAccessCapability& capability =
      open.file_storage_descriptor().access_capability();
  const int64_t file_id = open.stat().file_id();
  ASSERT_EQ(open.file_storage_descriptor().file_layout().segment_size(), 1);
  EXPECT_EQ(open.file_storage_descriptor().file_layout().version(), 4);

  struct Case {
    std::optional<int64_t> offset;
    int segments;
    int64_t version;
  };
  // The cases build on each other. For 2 MiB + 5 the third segment matches, since the remaining 5
  // is below its length, so the count goes from 1 to 3. That is one growth step, hence version 4
  // becomes 5 and not 6.
  const Case cases[] = {
      {std::nullopt, 1, 4},  // without offset: the layout as it is
      {100, 1, 4},           // an existing segment: nothing created
      {2 * kMiB + 5, 3, 5},  // the third: the second comes along
      {kMiB, 3, 5},
      {10 * kMiB, 3, 5},     // beyond every segment: all exist already
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset ? std::to_string(*c.offset) : "no offset");
    const auto response = GetOrCreate(capability, c.offset);
    ASSERT_TRUE(response.has_file_layout());
    EXPECT_EQ(response.file_layout().segment_size(), c.segments);
    EXPECT_EQ(response.file_layout().version(), c.version);
    // The capability must name the same layout version as the layout it comes with.
    EXPECT_EQ(response.access_capability().file_layout_version(), c.version);
    EXPECT_EQ(response.access_capability().global_file_id(), capability.global_file_id());
    EXPECT_TRUE(service_.SignCapability(response.access_capability()) ==
                response.access_capability().signature());
    EXPECT_EQ(service_.segment_count(file_id), static_cast<size_t>(c.segments));
  }
  const auto last = service_.last_request<pbrpc::GetOrCreateSegmentRequest>(
      MetadataService::kGetOrCreateSegmentProcId, kHighLevel);
  EXPECT_EQ(last.offset(), 10 * kMiB);
  std::vector<int64_t> starts;
  // The sixth call, after the five cases. It has no offset and so reads the segments without
  // changing them.
  const auto current = GetOrCreate(capability, std::nullopt);
  for (const pbrpc::Segment& segment : current.file_layout().segment()) {
    starts.push_back(segment.start_offset());
  }
  EXPECT_EQ(starts, (std::vector<int64_t>{0, kMiB, 2 * kMiB}));
  // Later opens describe the created segments too.
  EXPECT_EQ(client_.Open(MetadataService::kRootId, "lazy", pbrpc::SYSTEM_V_FCNTL_H_O_RDWR)
                .file_storage_descriptor()
                .file_layout()
                .segment_size(),
            3);

  // Recorded per interface: getAcl shares the procedure id.
  EXPECT_EQ(service_.calls(MetadataService::kGetOrCreateSegmentProcId, kHighLevel), 6u);
  // Without an interface the lookup goes to the inode-level one, where nothing was called under
  // this id.
  EXPECT_EQ(service_.calls(MetadataService::kGetAclProcId), 0u);
}

// Covers the two answers without a layout: a refusal for an id that no file has, and a success
// from which the layout is left out.
TEST_F(MetadataSegmentsTest, RefusesUnknownFilesAndCanLeaveTheLayoutOut) {
  UseThreeSegmentLayout();
  const pbrpc::openResponse open = client_.Open(MetadataService::kRootId, "f", kCreate);
  pbrpc::FileAccessCapability unknown = open.file_storage_descriptor().access_capability();
  unknown.set_global_file_id("volume-1:999");
  try {
    // The service's ENOENT crosses the wire as an ERRNO error and arrives here as an exception
    // with the same number. The failure on the next line is reached only when nothing was thrown.
    GetOrCreate(unknown, 0);
    ADD_FAILURE() << "an unknown file was answered";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }

  // Drops the layout from the answer only: the segment is still created and the capability is
  // still filled in.
  service_.SetOmitSegmentLayout(true);
  const auto response = GetOrCreate(open.file_storage_descriptor().access_capability(), kMiB);
  EXPECT_FALSE(response.has_file_layout());
  EXPECT_TRUE(response.has_access_capability());
}

// First truncates, then reports sizes under older, equal and newer epochs, reading the state back
// after each step.
TEST_F(MetadataSegmentsTest, TruncateRaisesTheEpochAndSizeReportsFollowIt) {
  const pbrpc::openResponse open = client_.Open(MetadataService::kRootId, "sized", kCreate);
  const pbrpc::FileAccessCapability& capability =
      open.file_storage_descriptor().access_capability();
  // A new file starts with size 0 and epoch 0, the baseline for the epochs below.
  EXPECT_EQ(SizeAndEpoch(capability), std::make_pair(int64_t{0}, int64_t{0}));

  pbrpc::FTruncateRequest truncate;
  *truncate.mutable_access_capability() = capability;
  truncate.set_new_file_size(100);
  EXPECT_EQ(Call(&pbrpc::MRCService::ftruncate, truncate).truncate_epoch(), 1);
  // The size and the epoch change together: one truncation sets 100 and raises the epoch to 1.
  EXPECT_EQ(SizeAndEpoch(capability), std::make_pair(int64_t{100}, int64_t{1}));
  EXPECT_EQ(service_.calls(MetadataService::kFTruncateProcId, kHighLevel), 1u);
  // Readlink is counted under the inode-level interface, so the ftruncate call must not appear
  // there.
  EXPECT_EQ(service_.calls(MetadataService::kReadlinkProcId), 0u);

  struct Case {
    int64_t size;
    int64_t epoch;
    std::pair<int64_t, int64_t> after;
  };
  // Each case starts from the result of the one before. The first two leave (100, 1) alone, the
  // third grows the file to 500, and the last shrinks it to 20, which the newer epoch allows.
  const Case cases[] = {
      {50, 0, {100, 1}},   // an older epoch
      {80, 1, {100, 1}},   // smaller under the same epoch
      {500, 1, {500, 1}},  // larger under the same epoch
      {20, 2, {20, 2}},    // a newer epoch, smaller
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "@" + std::to_string(c.epoch));
    pbrpc::UpdateFileSizeRequest update;
    *update.mutable_access_capability() = capability;
    update.mutable_file_size_record()->set_logical_size_in_bytes(c.size);
    update.mutable_file_size_record()->set_truncate_epoch(c.epoch);
    // The answer is ignored: what counts is the state read back on the next line.
    Call(&pbrpc::MRCService::update_file_size, update);
    EXPECT_EQ(SizeAndEpoch(capability), c.after);
  }
}

}  // namespace metadata_segments_test
}  // namespace kelvane
