// A file segment over the stand-in services, end to end: data written through the FileSegment
// lands on the stripes and replicas its layout names and comes back byte-equal; failures of
// the storage path (a device down, a frozen capability, an outdated replica set, a deleted
// volume) reach the caller as the file layer will see them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "io/segment_fixture.h"
#include "testing/log_capture.h"

namespace kelvane::testing {
namespace segment_end_to_end_test {

using standin::StorageCluster;
using std::chrono::milliseconds;

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// Bytes that differ at every offset in practice, so that a misplaced chunk shows.
std::string RandomBytes(int64_t size, uint32_t seed) {
  std::mt19937 engine(seed);
  std::string bytes(static_cast<size_t>(size), '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xff);
  return bytes;
}

// Where a segment byte lies: (stripe, offset in the stripe file). Chunk j of C bytes goes to
// stripe j mod W at (j / W) * C; object-level striping deals whole objects out the same way.
// Holds when the object size is a multiple of W * C.
std::pair<int32_t, int64_t> Place(int64_t offset, int32_t width, int64_t chunk) {
  const int64_t j = offset / chunk;
  return {static_cast<int32_t>(j % width), (j / width) * chunk + offset % chunk};
}

// The stripe files as they should be after writing `data` at segment offset 0.
std::vector<std::string> ExpectedStripes(const std::string& data, int32_t width, int64_t chunk) {
  std::vector<std::string> stripes(width);
  for (int64_t begin = 0; begin < static_cast<int64_t>(data.size()); begin += chunk) {
    const int64_t length = std::min<int64_t>(chunk, static_cast<int64_t>(data.size()) - begin);
    const auto [stripe, at] = Place(begin, width, chunk);
    std::string& file = stripes[stripe];
    if (static_cast<int64_t>(file.size()) < at + length) file.resize(at + length, '\0');
    file.replace(at, length, data, begin, length);
  }
  return stripes;
}

class SegmentEndToEndTest : public SegmentFixture {
 protected:
  // Write requests the devices received for one stripe file, in arrival order.
  std::vector<StorageCluster::Request> WritesOf(const std::string& file_id) const {
    std::vector<StorageCluster::Request> writes;
    for (auto& request : cluster_.requests(StorageCluster::kWriteProcId)) {
      if (request.request.storage_file_id() == file_id) writes.push_back(std::move(request));
    }
    return writes;
  }
};

TEST_F(SegmentEndToEndTest, TenMebibytesComeBackAndLieChunkByChunkOnEveryReplica) {
  SegmentSetup setup;  // 4 stripes x 3 replicas, 64 KiB chunks, 1 MiB objects
  BuildSegment(setup);
  const std::string data = RandomBytes(10 * kMiB, 1);
  const std::string back = WriteAndReadBack(0, data);
  EXPECT_TRUE(back == data) << "the data read back differs";

  constexpr int64_t kChunk = 64 * kKiB;
  for (int32_t stripe = 0; stripe < 4; ++stripe) {
    const std::vector<int64_t> devices = StripeDevices(stripe);
    ASSERT_EQ(devices.size(), 3u);
    for (int64_t device : devices) {
      SCOPED_TRACE("stripe " + std::to_string(stripe) + " device " + std::to_string(device));
      const std::string stored = StripeContents(stripe, device);
      ASSERT_EQ(static_cast<int64_t>(stored.size()), 10 * kMiB / 4);
      for (int64_t j = stripe; j < 10 * kMiB / kChunk; j += 4) {
        ASSERT_TRUE(stored.compare((j / 4) * kChunk, kChunk, data, j * kChunk, kChunk) == 0)
            << "chunk " << j;
      }
    }
  }
  // The file heard of the segment's size.
  const auto local = file_.local_records();
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.back().logical_size_in_bytes(), 10 * kMiB);
}

TEST_F(SegmentEndToEndTest, LayoutsPlaceDataWhereTheirGeometrySays) {
  constexpr int32_t kBlock = 4 * kKiB;
  const struct {
    int32_t stripes;
    int32_t replication;
    pbrpc::DistributionSchema::StripingMethod striping;
  } kCases[] = {
      {1, 3, pbrpc::DistributionSchema::BLOCK_LEVEL},
      {2, 1, pbrpc::DistributionSchema::BLOCK_LEVEL},
      {3, 3, pbrpc::DistributionSchema::BLOCK_LEVEL},
      {4, 1, pbrpc::DistributionSchema::BLOCK_LEVEL},
      {1, 1, pbrpc::DistributionSchema::OBJECT_LEVEL},
      {2, 3, pbrpc::DistributionSchema::OBJECT_LEVEL},
      {3, 1, pbrpc::DistributionSchema::OBJECT_LEVEL},
      {4, 3, pbrpc::DistributionSchema::OBJECT_LEVEL},
  };
  uint32_t seed = 10;
  for (const auto& c : kCases) {
    const bool object_level = c.striping == pbrpc::DistributionSchema::OBJECT_LEVEL;
    SCOPED_TRACE(std::to_string(c.stripes) + " stripes, replication " +
                 std::to_string(c.replication) + (object_level ? ", object" : ", block") +
                 "-level");
    SegmentSetup setup;
    setup.stripes = c.stripes;
    setup.replication = c.replication;
    setup.striping = c.striping;
    setup.block_size = kBlock;
    // A multiple of a row of chunks, so that rows do not straddle objects.
    setup.object_size = object_level ? 4 * kBlock : 2 * int64_t{c.stripes} * kBlock;
    BuildSegment(setup);
    const int64_t chunk = object_level ? setup.object_size : kBlock;
    // Several rows, ending inside a chunk.
    const std::string data = RandomBytes(5 * c.stripes * chunk + 1000, seed++);
    const std::string back = WriteAndReadBack(0, data);
    EXPECT_TRUE(back == data) << "the data read back differs";

    const std::vector<std::string> expected = ExpectedStripes(data, c.stripes, chunk);
    for (int32_t stripe = 0; stripe < c.stripes; ++stripe) {
      const std::vector<int64_t> devices = StripeDevices(stripe);
      EXPECT_EQ(static_cast<int32_t>(devices.size()), c.replication);
      for (int64_t device : devices) {
        EXPECT_TRUE(StripeContents(stripe, device) == expected[stripe])
            << "stripe " << stripe << " on device " << device;
      }
    }
  }
}

TEST_F(SegmentEndToEndTest, AsynchronousWriteToADownDeviceCallsBackOnceWithTheError) {
  SegmentSetup setup;
  setup.replication = 1;  // stripe s on device s + 1 alone
  BuildSegment(setup);
  ASSERT_EQ(StripeDevices(2), std::vector<int64_t>{3});
  cluster_.SetDown(3, true);

  struct Answers {
    std::atomic<int> calls{0};
    std::atomic<int64_t> result{0};
  };
  auto answers = std::make_shared<Answers>();
  const std::string data = RandomBytes(4 * 64 * kKiB, 2);  // one chunk per stripe
  // The step of the stripe that fails may also raise its error here; the answer still comes.
  std::string raised;
  try {
    segment()->Write(Range(0, static_cast<int64_t>(data.size())), data.data(), /*sync=*/true,
                     /*odirect=*/false,
                     [answers](int64_t value) {
                       answers->result = value;
                       ++answers->calls;
                     },
                     /*deallocate=*/false, std::nullopt, AccessPattern::kSequential);
  } catch (const std::exception& e) {
    raised = e.what();
  }
  for (int i = 0; i < 1200 && answers->calls.load() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  // A late second answer would show by now.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(answers->calls.load(), 1);
  // The answer carries the error (the step may also have raised it here), never a byte count.
  EXPECT_LT(answers->result.load(), 0) << "raised: " << raised;
  // The stripes whose devices are up have their chunk.
  EXPECT_EQ(StripeContents(0, 1), data.substr(0, 64 * kKiB));

  cluster_.SetDown(3, false);
  TearDownSegment();  // the stripe's lost write-back may be reported again here
}

TEST_F(SegmentEndToEndTest, FrozenCapabilityRefusesWritesWithoutSendingThem) {
  SegmentSetup setup;
  setup.access_mode = pbrpc::FileAccessCapability::READ_ONLY_FROZEN;
  BuildSegment(setup);
  LogCapture log;
  const std::string data = RandomBytes(64 * kKiB, 3);
  EXPECT_LT(Write(0, data, /*sync=*/true), 0);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
  const std::string refusal = "File " + global_file_id() +
                              " is immutable and will be reopend internally to create an overlay.";
  EXPECT_TRUE(last_exception().find(refusal) != std::string::npos || log.Count(refusal) > 0)
      << last_exception();
  TearDownSegment();
}

TEST_F(SegmentEndToEndTest, OutdatedReplicaSetRenewsOnceThenWritesReachTheNewDevices) {
  SegmentSetup setup;
  BuildSegment(setup);
  const std::vector<int64_t> old_devices = StripeDevices(0);
  ASSERT_EQ(old_devices, (std::vector<int64_t>{1, 2, 3}));
  for (int64_t device : old_devices) {
    StorageCluster::Fault fault;
    fault.kind = StorageCluster::FaultKind::kError;
    fault.device_id = device;
    fault.count = -1;
    fault.error_type = pbrpc::REPLICA_SET_OUTDATED;
    fault.message = "replica set moved";
    cluster_.AddFault(fault);
  }
  // The metadata service has moved stripe 0; the renewal hands that out.
  metadata_.ChangeReplicaSet(0, 0, {13, 14, 15});

  const std::string data = RandomBytes(64 * kKiB, 4);  // chunk 0: stripe 0
  EXPECT_LT(Write(0, data, /*sync=*/true), 0);
  ASSERT_TRUE(WaitForRenewals(1));
  EXPECT_EQ(StripeDevices(0), (std::vector<int64_t>{13, 14, 15}));
  EXPECT_EQ(credentials()->GetLayoutVersion(), 2);

  // This fixture's channel never retries: the attempt whose preparation installs the new
  // replica set ends as no longer valid, where a retrying channel would go on at once.
  int64_t written = Write(0, data, /*sync=*/true);
  if (written < 0) {
    EXPECT_NE(last_exception().find("is no longer valid"), std::string::npos) << last_exception();
    written = Write(0, data, /*sync=*/true);
  }
  EXPECT_EQ(written, 64 * kKiB) << last_exception();
  EXPECT_EQ(renewals(), 1);
  for (int64_t device : {13, 14, 15}) {
    EXPECT_EQ(StripeContents(0, device), data) << "device " << device;
  }
  const auto writes = WritesOf(StripeFileId(0));
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back().request.replica_set().version(), 2);
  EXPECT_GE(writes.back().device_id, 13);
  TearDownSegment();
}

TEST_F(SegmentEndToEndTest, DeletedVolumeFailsIoWithoutSending) {
  SegmentSetup setup;
  BuildSegment(setup);
  const std::string data = RandomBytes(256 * kKiB, 5);
  ASSERT_TRUE(WriteAndReadBack(0, data) == data);
  segment()->DropCachedObjects();

  credentials()->MarkVolumeDeleted();
  cluster_.ClearRequests();
  const std::string failure =
      "Failing IO to " + global_file_id() + " as volume has been deleted.";
  {
    LogCapture log;
    std::string back;
    EXPECT_LT(Read(0, 256 * kKiB, &back), 0);
    EXPECT_TRUE(last_exception().find(failure) != std::string::npos || log.Count(failure) > 0)
        << last_exception();
  }
  {
    LogCapture log;
    EXPECT_LT(Write(0, data, /*sync=*/true), 0);
    EXPECT_TRUE(last_exception().find(failure) != std::string::npos || log.Count(failure) > 0)
        << last_exception();
  }
  EXPECT_TRUE(cluster_.requests().empty());
  TearDownSegment();
}

TEST_F(SegmentEndToEndTest, TruncateCutsTheStripeOfTheNewEndFirst) {
  SegmentSetup setup;  // 4 stripes, 64 KiB chunks
  BuildSegment(setup);
  const std::string data = RandomBytes(2 * kMiB, 6);
  ASSERT_TRUE(WriteAndReadBack(0, data) == data);
  cluster_.ClearRequests();

  segment()->Truncate(200 * kKiB, /*truncate_epoch=*/1);
  const auto truncates = cluster_.requests(StorageCluster::kTruncateProcId);
  ASSERT_FALSE(truncates.empty());
  // Byte 200 KiB - 1 lies in chunk 3.
  EXPECT_EQ(truncates.front().request.storage_file_id(), StripeFileId(3));
  const int64_t kExpectedSizes[] = {64 * kKiB, 64 * kKiB, 64 * kKiB, 8 * kKiB};
  for (int32_t stripe = 0; stripe < 4; ++stripe) {
    for (int64_t device : StripeDevices(stripe)) {
      const auto size = cluster_.SizeRecord(device, StripeFileId(stripe));
      EXPECT_EQ(size.size_in_bytes(), kExpectedSizes[stripe])
          << "stripe " << stripe << " device " << device;
      EXPECT_EQ(size.truncate_epoch(), 1);
    }
  }
  std::string back;
  EXPECT_EQ(Read(0, 200 * kKiB, &back), 200 * kKiB);
  EXPECT_TRUE(back == data.substr(0, 200 * kKiB));
}

TEST_F(SegmentEndToEndTest, FirstRequestAfterCreationGoesAloneAndIsMarked) {
  SegmentSetup setup;
  BuildSegment(setup);
  ASSERT_TRUE(open_response().file_was_created());
  // Holds the stripe's first write at the device.
  StorageCluster::Fault slow;
  slow.kind = StorageCluster::FaultKind::kSlow;
  slow.file_id = StripeFileId(0);
  slow.proc_id = StorageCluster::kWriteProcId;
  slow.delay = milliseconds(2000);
  cluster_.AddFault(slow);

  // Two objects of stripe 0, chunk 0 (stripe object 0) and segment object 4 (stripe object
  // 1), written synchronously from two threads: an asynchronous write gives up the mark.
  const std::string first = RandomBytes(64 * kKiB, 7);
  const std::string second = RandomBytes(64 * kKiB, 8);
  auto write = [this](int64_t offset, const std::string* data) {
    segment()->Write(Range(offset, static_cast<int64_t>(data->size())), data->data(),
                     /*sync=*/true, /*odirect=*/false, IoCallback(), /*deallocate=*/false,
                     std::nullopt, AccessPattern::kSequential);
  };
  std::thread one(write, 0, &first);
  ASSERT_TRUE(cluster_.WaitForRequests(StorageCluster::kWriteProcId, 1, milliseconds(10000)));
  std::thread two(write, 4 * kMiB, &second);
  // While the first is held, the other waits in the client.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(WritesOf(StripeFileId(0)).size(), 1u);
  one.join();
  two.join();

  const auto writes = WritesOf(StripeFileId(0));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_TRUE(writes[0].request.initial_rpc_after_creation());
  EXPECT_FALSE(writes[1].request.initial_rpc_after_creation());
  std::string back;
  EXPECT_EQ(Read(4 * kMiB, 64 * kKiB, &back), 64 * kKiB);
  EXPECT_TRUE(back == second);
}

}  // namespace segment_end_to_end_test
}  // namespace kelvane::testing
