// The storage descriptors of the stand-in metadata service's open answers: the default one,
// configured layouts (segments, stripes, replicas, formats, access modes) and replica-set
// moves, read through the real RPC stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"

namespace kelvane {
namespace metadata_layout_test {

using standin::MetadataService;

// O_CREAT without O_EXCL means a second open of the same name returns the existing file instead of
// refusing. The O_RDWR part makes the service issue a READ_WRITE capability, unless the file or
// the layout sets another access mode.
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

// Keeps the order of the replicas, so the comparisons below check which device comes first and not
// just which devices are present.
std::vector<int64_t> Devices(const pbrpc::ReplicaSet& replica_set) {
  return {replica_set.device_id().begin(), replica_set.device_id().end()};
}

class MetadataLayoutTest : public ::testing::Test {
 protected:
  // Opens below the root over RPC and keeps only the descriptor. Calling it again with a name
  // already used describes the same file anew, which the replica-set test relies on.
  pbrpc::FileStorageDescriptor Open(const std::string& name) {
    return client_.Open(MetadataService::kRootId, name, kCreate).file_storage_descriptor();
  }
  // Whether the capability's signature is the service's over its other fields.
  bool SignedByService(const pbrpc::FileAccessCapability& capability) {
    // SignCapability clears the signature in its own copy before hashing, so a capability that is
    // already signed can be passed as it stands.
    return service_.SignCapability(capability) == capability.signature();
  }

  // The order matters: the service registers its handlers on the server, and the client needs the
  // server's port. Destruction runs the other way, so the service leaves the server while the
  // server still exists.
  ScopedGlobalBufferPool pool_;
  standin::RpcServer server_;
  MetadataService service_{&server_};
  standin::MetadataServiceClient client_{server_.port(), "volume-1"};
};

// No layout is set here, so the answer comes from the fixed branch of StorageDescriptorUnmutexed
// and not from ConfiguredDescriptorUnmutexed.
TEST_F(MetadataLayoutTest, DefaultAnswerIsOneStripeOnDevicesOneToThree) {
  const pbrpc::FileStorageDescriptor descriptor = Open("plain");
  ASSERT_EQ(descriptor.file_layout().segment_size(), 1);
  const pbrpc::Segment& segment = descriptor.file_layout().segment(0);
  ASSERT_EQ(segment.stripe_size(), 1);
  EXPECT_EQ(Devices(segment.stripe(0)), (std::vector<int64_t>{1, 2, 3}));
  // The fixed branch never sets a layout version; a version appears as soon as a layout is
  // configured.
  EXPECT_FALSE(descriptor.file_layout().has_version());
  EXPECT_EQ(descriptor.access_capability().access_mode(),
            pbrpc::FileAccessCapability::READ_WRITE);
  EXPECT_TRUE(SignedByService(descriptor.access_capability()));
}

// Two segments that differ in each configured property, so a value taken from the wrong segment
// shows up in the answer.
TEST_F(MetadataLayoutTest, ConfiguredLayoutDescribesSegmentsStripesAndCapability) {
  MetadataService::SegmentLayout first;
  first.length = 4 << 20;
  // Two stripes of two replicas without explicit devices: the service numbers them from 1, which
  // gives {1, 2} and {3, 4}.
  first.stripe_count = 2;
  first.replication_factor = 2;
  first.block_size = 65536;
  first.object_size = 1 << 20;
  first.crc_method = pbrpc::OnDiskFormat::NO_CRC;
  MetadataService::SegmentLayout second;  // open ended, explicit devices
  second.start_offset = 4 << 20;
  second.stripe_count = 1;
  second.replication_factor = 1;
  // One list for the one stripe. An explicit list replaces the derived numbers, which would have
  // gone on with 5.
  second.devices = {{9}};
  second.replica_set_version = 7;
  second.striping_method = pbrpc::DistributionSchema::OBJECT_LEVEL;
  MetadataService::StorageLayout layout;
  layout.segments = {first, second};
  layout.access_mode = pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE;
  layout.version = 5;
  service_.SetStorageLayout(layout);

  const pbrpc::FileStorageDescriptor descriptor = Open("striped");
  const pbrpc::FileLayout& file_layout = descriptor.file_layout();
  EXPECT_EQ(file_layout.version(), 5);
  ASSERT_EQ(file_layout.segment_size(), 2);
  const pbrpc::Segment& one = file_layout.segment(0);
  EXPECT_EQ(one.length(), 4 << 20);
  EXPECT_EQ(one.replication_factor(), 2);
  EXPECT_EQ(one.on_disk_format().block_size_bytes(), 65536);
  EXPECT_EQ(one.on_disk_format().object_size_bytes(), 1 << 20);
  EXPECT_EQ(one.on_disk_format().crc_method(), pbrpc::OnDiskFormat::NO_CRC);
  EXPECT_EQ(one.distribution().data_stripe_count(), 2);
  EXPECT_EQ(one.distribution().striping_method(), pbrpc::DistributionSchema::BLOCK_LEVEL);
  ASSERT_EQ(one.stripe_size(), 2);
  EXPECT_EQ(Devices(one.stripe(0)), (std::vector<int64_t>{1, 2}));
  // Derived as 1 + stripe 1 * 2 replicas + replica 0 or 1, hence 3 and 4.
  EXPECT_EQ(Devices(one.stripe(1)), (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(one.stripe(1).version(), 1);
  const pbrpc::Segment& two = file_layout.segment(1);
  EXPECT_EQ(two.start_offset(), 4 << 20);
  // An absent length is how an open-ended segment is written in the answer.
  EXPECT_FALSE(two.has_length());
  EXPECT_EQ(two.distribution().striping_method(), pbrpc::DistributionSchema::OBJECT_LEVEL);
  ASSERT_EQ(two.stripe_size(), 1);
  EXPECT_EQ(Devices(two.stripe(0)), std::vector<int64_t>{9});
  EXPECT_EQ(two.stripe(0).version(), 7);
  // The file's own format is its first segment's.
  EXPECT_EQ(descriptor.on_disk_format().block_size_bytes(), 65536);
  EXPECT_EQ(descriptor.replication_factor(), 2);

  const pbrpc::FileAccessCapability& capability = descriptor.access_capability();
  EXPECT_EQ(capability.access_mode(), pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE);
  EXPECT_EQ(capability.file_layout_version(), 5);
  // The allowed devices are the union over all stripes in order of first appearance: four from the
  // first segment, then the explicit 9.
  EXPECT_EQ(std::vector<int64_t>(capability.allowed_device_id().begin(),
                                 capability.allowed_device_id().end()),
            (std::vector<int64_t>{1, 2, 3, 4, 9}));
  EXPECT_TRUE(SignedByService(capability));
}

// ChangeReplicaSet edits the configured layout itself, in contrast to MoveStripe, which changes a
// single file. Both the direct descriptor and a later open must therefore show the change.
TEST_F(MetadataLayoutTest, MovedReplicaSetRaisesItsVersionAndTheLayoutVersion) {
  MetadataService::SegmentLayout segment;
  segment.stripe_count = 3;
  segment.replication_factor = 2;
  MetadataService::StorageLayout layout;
  layout.segments = {segment};
  service_.SetStorageLayout(layout);
  const pbrpc::FileStorageDescriptor before = Open("moving");
  const int64_t file_id = client_.Lookup(MetadataService::kRootId, "moving").file_id();

  // Stripe 1 held the derived devices {3, 4}. The service first writes out all derived lists, so
  // that stripe 2 stays on {5, 6}.
  service_.ChangeReplicaSet(0, 1, {20, 21});
  const pbrpc::FileStorageDescriptor after =
      service_.StorageDescriptor("volume-1", file_id, /*writable=*/true);
  // Compared relative to the earlier answer, so the test does not depend on the version a new
  // layout starts with.
  EXPECT_EQ(after.file_layout().version(), before.file_layout().version() + 1);
  EXPECT_EQ(after.access_capability().file_layout_version(), after.file_layout().version());
  const pbrpc::Segment& moved = after.file_layout().segment(0);
  // The other stripes keep devices and version.
  EXPECT_EQ(Devices(moved.stripe(0)), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(moved.stripe(0).version(), 1);
  EXPECT_EQ(Devices(moved.stripe(1)), (std::vector<int64_t>{20, 21}));
  EXPECT_EQ(moved.stripe(1).version(), 2);
  EXPECT_EQ(Devices(moved.stripe(2)), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(after.access_capability().global_file_id(),
            before.access_capability().global_file_id());
  // Later open answers carry the move too.
  EXPECT_EQ(Devices(Open("moving").file_layout().segment(0).stripe(1)),
            (std::vector<int64_t>{20, 21}));

  // One past the end in each direction: the segment has stripes 0 to 2, and the layout has segment
  // 0 only. The indexes are checked before the layout is changed.
  EXPECT_THROW(service_.ChangeReplicaSet(0, 3, {1}), PosixErrorException);
  EXPECT_THROW(service_.ChangeReplicaSet(1, 0, {1}), PosixErrorException);
}

}  // namespace metadata_layout_test
}  // namespace kelvane
