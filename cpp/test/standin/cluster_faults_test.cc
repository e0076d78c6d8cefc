/*
 * Drives ClusterFaults::Apply with text command lines against an in-process cluster and checks
 * both the answer line and what the command did. The effect is observed by other routes than
 * Apply: RPCs to the storage devices, a metadata client, and direct reads of the cluster's storage
 * and metadata service. Tests of damage and repair first set a coded layout, then run "lay", take
 * the file id from its "ok <id>" answer and build stripe file names of the form
 * "<uuid>:<id>#0,<stripe>". The layout has to come first, because "lay" refuses a volume without a
 * coded segment. With one data and one parity stripe, device 1 holds stripe 0 and device 2 holds
 * stripe 1.
 */
#include "standin/cluster_faults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "data/STORAGESERVICE.rpc.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "standin/cluster.h"
#include "standin/metadata_service_client.h"
#include "testing/loopback_channel_factory.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::standin {
namespace cluster_faults_test {

using namespace std::chrono_literals;

// Two devices and the volume "v", with clients that never retry.
class ClusterFaultsTest : public ::testing::Test {
 protected:
  ClusterFaultsTest() {
    factory_ = testing::StartLoopbackChannelFactory(kRetryNever);
    // Device ids start at 1, so the client for device d sits at devices_[d - 1].
    for (int64_t device = 1; device <= cluster_.storage().devices(); ++device) {
      devices_.push_back(std::make_unique<osd::StorageService>(
          factory_->CreateRpcChannel({cluster_.storage().DirectTarget(device)})));
    }
  }
  // Runs before the members are destroyed, so the clients go first, then the factory their
  // channels came from, both while cluster_ still exists.
  ~ClusterFaultsTest() override {
    devices_.clear();
    factory_->Stop();
  }

  // New files of the volume get one data and one parity stripe of 8 KiB objects in 4 KiB
  // blocks; returns the volume's metadata service.
  MetadataService* UseCodedLayout() {
    // With a single data stripe, each 4 KiB row is one data block and one parity block, and an
    // object holds two blocks. 10000 bytes thus fill three rows: two full ones and one with 1808
    // bytes, the third lying in the second object.
    MetadataService::SegmentLayout coded;
    coded.stripe_count = 1;
    coded.code_stripe_count = 1;
    coded.replication_factor = 1;
    coded.block_size = 4096;
    coded.object_size = 8192;
    MetadataService::StorageLayout layout;
    layout.segments = {coded};
    MetadataService* metadata = cluster_.metadata(uuid_);
    metadata->SetStorageLayout(layout);
    return metadata;
  }

  // Whether the device answers a size query.
  bool Answers(int64_t device) {
    // A call that ends in an exception counts as no answer, so a device that is down and one that
    // replies with an error both give false. Tests that must tell them apart look at the exception
    // itself.
    osd::StorageServiceRequest request;
    request.set_storage_file_id("file-1");
    request.set_device_id(device);
    request.mutable_get_file_size_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    devices_[device - 1]->getFileSize(&control, &request, &response);
    try {
      // The request, response and control live on this stack frame, so the wait has to finish
      // before the function returns.
      control.Wait();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The result is in device order: {false, true} means that device 1 fails and device 2 answers.
  std::vector<bool> DevicesAnswering() { return {Answers(1), Answers(2)}; }

  // How long the metadata service takes to answer a getattr of the root.
  std::chrono::steady_clock::duration MetadataAnswerTime() {
    // The steady clock keeps the measured time right even when the wall clock is set during the
    // call.
    const auto start = std::chrono::steady_clock::now();
    metadata_.GetAttr(MetadataService::kRootId);
    return std::chrono::steady_clock::now() - start;
  }

  // Declaration order matters here: uuid_ comes from cluster_, and faults_ and metadata_ need both
  // of them. Destruction runs the other way, so cluster_ outlives its users.
  ScopedGlobalBufferPool buffer_pool_;
  Cluster cluster_{ClusterOptions{2}};
  const std::string uuid_ = cluster_.CreateVolume("v");
  // Commands name a volume by the key of this map. "v" is the single entry, which is why the tests
  // use "w" as an unknown volume.
  ClusterFaults faults_{&cluster_, {{"v", uuid_}}};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::vector<std::unique_ptr<osd::StorageService>> devices_;
  MetadataServiceClient metadata_{cluster_.metadata_port(uuid_), uuid_};
};

// The lines run one after another on the same cluster, so the checks after the loop would see a
// side effect left by any of them.
TEST_F(ClusterFaultsTest, AnswersEveryCommandAndLeavesTheClusterAloneOnBadOnes) {
  struct Case {
    const char* line;
    const char* answer;
  };
  // Numbers must be whole words in plain decimal: "1x" and "1e3" are refused, and
  // 99999999999999999999 does not fit in 64 bits. Range cases sit just outside what is accepted:
  // devices 0 and 3 of a two-device cluster, a delay of a day in milliseconds plus one, a size of
  // 64 MiB plus one byte. "lay v /f 10" is well formed but fails because this test leaves the
  // volume's layout uncoded.
  const Case cases[] = {
      {"", "error empty command"},
      {"   ", "error empty command"},
      {"crash 1", "error unknown command crash"},
      {"down", "error wrong number of arguments to down"},
      {"down 1 2", "error wrong number of arguments to down"},
      {"clear now", "error wrong number of arguments to clear"},
      {"delay v", "error wrong number of arguments to delay"},
      {"down 0", "error unknown device 0"},
      {"down 3", "error unknown device 3"},
      {"up x", "error unknown device x"},
      {"down 1x", "error unknown device 1x"},
      {"down -1", "error unknown device -1"},
      {"delay w 10", "error unknown volume w"},
      {"delay v -1", "error bad delay -1"},
      {"delay v 1e3", "error bad delay 1e3"},
      {"delay v 99999999999999999999", "error bad delay 99999999999999999999"},
      {"delay v 86400001", "error bad delay 86400001"},
      {"stripes v", "error wrong number of arguments to stripes"},
      {"stripes w 1", "error unknown volume w"},
      {"stripes v x", "error bad file id x"},
      {"stripes v 0", "error bad file id 0"},
      {"prefetch v (x)", "error wrong number of arguments to prefetch"},
      {"prefetch w (x) 1", "error unknown volume w"},
      {"prefetch v (x) -1", "error bad index -1"},
      {"prefetch v (x) one", "error bad index one"},
      {"opens v", "error wrong number of arguments to opens"},
      {"opens w /f", "error unknown volume w"},
      {"opens v /missing", "error no such file /missing"},
      {"missing", "error wrong number of arguments to missing"},
      {"missing 3", "error unknown device 3"},
      {"lay v /f", "error wrong number of arguments to lay"},
      {"lay w /f 10", "error unknown volume w"},
      {"lay v /f x", "error bad size x"},
      {"lay v /f -1", "error bad size -1"},
      {"lay v /f 67108865", "error bad size 67108865"},
      {"lay v / 10", "error bad path /"},
      {"lay v /d/f 10", "error no such directory for /d/f"},
      {"lay v /f 10", "error The segment at 0 is not a block-level coded segment"},
      {"wipe", "error wrong number of arguments to wipe"},
      {"wipe 3", "error unknown device 3"},
      {"corrupt x", "error unknown device x"},
      {"expire-leases now", "error wrong number of arguments to expire-leases"},
      {"scramble", "error wrong number of arguments to scramble"},
      {"scramble 3", "error unknown device 3"},
      {"unclean x", "error unknown device x"},
      {"refuse-truncates 0", "error unknown device 0"},
      {"move v 1 0", "error wrong number of arguments to move"},
      {"move w 1 0 2", "error unknown volume w"},
      {"move v x 0 2", "error bad file id x"},
      {"move v 1 -1 2", "error bad stripe -1"},
      {"move v 1 0 3", "error unknown device 3"},
      {"check v", "error wrong number of arguments to check"},
      {"check w 1", "error unknown volume w"},
      {"check v 0", "error bad file id 0"},
      {"check v 99", "error no such file 99"},
      {"check v 1 -1", "error bad size -1"},
      {"check v 1 2 3", "error wrong number of arguments to check"},
      {"lease v", "error wrong number of arguments to lease"},
      {"lease w 1", "error unknown volume w"},
      {"lease v x", "error bad file id x"},
      {"caught-up v", "error wrong number of arguments to caught-up"},
      {"caught-up v 0", "error bad file id 0"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining lines run after a mismatch, and the quotes in
    // the message make an empty or blank line visible.
    EXPECT_EQ(faults_.Apply(c.line), c.answer) << "'" << c.line << "'";
  }
  EXPECT_EQ(DevicesAnswering(), (std::vector<bool>{true, true}));
  EXPECT_LT(MetadataAnswerTime(), 30s);
  // The refused "lay" must not leave an empty file behind, so the name "f" is still unknown in the
  // root.
  EXPECT_FALSE(cluster_.metadata(uuid_)->Lookup(MetadataService::kRootId, "f").has_value());
}

// Down is a state, not a counter, and "up", "clear" and "missing" act on that same per-device
// state.
TEST_F(ClusterFaultsTest, DownDeviceStopsAnsweringUntilUpOrClear) {
  EXPECT_EQ(faults_.Apply("down 1"), "ok");
  EXPECT_EQ(DevicesAnswering(), (std::vector<bool>{false, true}));
  // Down twice is lifted by one up.
  EXPECT_EQ(faults_.Apply(" down  1 "), "ok");
  EXPECT_EQ(faults_.Apply("up 1"), "ok");
  EXPECT_EQ(DevicesAnswering(), (std::vector<bool>{true, true}));
  EXPECT_EQ(faults_.Apply("up 2"), "ok");  // up when up changes nothing
  EXPECT_EQ(faults_.Apply("down 1"), "ok");
  EXPECT_EQ(faults_.Apply("down 2"), "ok");
  EXPECT_EQ(DevicesAnswering(), (std::vector<bool>{false, false}));
  EXPECT_EQ(faults_.Apply("up 2"), "ok");
  EXPECT_EQ(DevicesAnswering(), (std::vector<bool>{false, true}));
  // Device 1 is still down at this point while device 2 is already up, so the clear is what brings
  // device 1 back.
  EXPECT_EQ(faults_.Apply("clear"), "ok");
  EXPECT_EQ(DevicesAnswering(), (std::vector<bool>{true, true}));
  // A missing device answers with an error until up, which also ends a down.
  EXPECT_EQ(faults_.Apply("missing 2"), "ok");
  EXPECT_EQ(DevicesAnswering(), (std::vector<bool>{true, false}));
  // Device 2 is now both missing and down. The single up that follows has to end both, or it would
  // still fail the size query.
  EXPECT_EQ(faults_.Apply("down 2"), "ok");
  EXPECT_EQ(faults_.Apply("up 2"), "ok");
  EXPECT_EQ(DevicesAnswering(), (std::vector<bool>{true, true}));
}

TEST_F(ClusterFaultsTest, PrefetchNamesTheVolumesFilenamePattern) {
  // The volume starts without a configuration, so the one found after the command can only come
  // from the command.
  EXPECT_FALSE(cluster_.management(uuid_)->configuration().has_value());
  EXPECT_EQ(faults_.Apply("prefetch v (.*_)([0-9]+)(\\.dat) 2"), "ok");
  std::optional<pbrpc::VolumeConfiguration> configuration =
      cluster_.management(uuid_)->configuration();
  // ASSERT stops the test here, since the next lines dereference the optional.
  ASSERT_TRUE(configuration.has_value());
  // In the C++ literal "\\." is one backslash and a dot. The pattern has to arrive with that
  // backslash and its parentheses untouched, and the index 2 as a number.
  EXPECT_EQ(configuration->prefetch_configuration().file_name_regex(), "(.*_)([0-9]+)(\\.dat)");
  EXPECT_EQ(configuration->prefetch_configuration().regex_match_index(), 2);
}

TEST_F(ClusterFaultsTest, OpensCountsTheOpensOfAPath) {
  MetadataService* metadata = cluster_.metadata(uuid_);
  const int64_t directory = metadata->MakeDirectory(MetadataService::kRootId, "d");
  // Created directly on the service, not opened through the client, so the count below still
  // starts at 0.
  metadata->CreateFile(directory, "f");
  EXPECT_EQ(faults_.Apply("opens v /d/f"), "opens 0");
  metadata_.Open(directory, "f", /*flags=*/0);
  metadata_.Open(directory, "f", /*flags=*/0);
  EXPECT_EQ(faults_.Apply("opens v /d/f"), "opens 2");
  // A missing leading slash and a doubled one lead to the same file, so the count is the same 2
  // and not that of a new path.
  EXPECT_EQ(faults_.Apply("opens v d//f"), "opens 2");
}

TEST_F(ClusterFaultsTest, DelayHoldsEveryMetadataAnswerUntilCleared) {
  EXPECT_EQ(faults_.Apply("delay v 300"), "ok");
  // Measured twice because the delay must stay in force after the first held answer.
  EXPECT_GE(MetadataAnswerTime(), 300ms);
  EXPECT_GE(MetadataAnswerTime(), 300ms);
  // A delay far beyond the test's time-out: only its end lets the next call through.
  EXPECT_EQ(faults_.Apply("delay v 600000"), "ok");
  EXPECT_EQ(faults_.Apply("delay v 0"), "ok");
  EXPECT_LT(MetadataAnswerTime(), 30s);
  // The same long delay again, this time ended by "clear" instead of by a delay of 0.
  EXPECT_EQ(faults_.Apply("delay v 600000"), "ok");
  EXPECT_EQ(faults_.Apply("clear"), "ok");
  EXPECT_LT(MetadataAnswerTime(), 30s);
}

// Writes the stripe files' records straight into the storage, so the answer is tested without
// depending on "lay".
TEST_F(ClusterFaultsTest, StripesShowEachStripeFilesDeviceSizeAndState) {
  MetadataService::SegmentLayout coded;
  coded.stripe_count = 1;
  coded.code_stripe_count = 1;
  coded.replication_factor = 1;
  MetadataService::StorageLayout layout;
  layout.segments = {coded};
  // The layout is set before the open below, because the file takes its layout when O_CREAT makes
  // it.
  cluster_.metadata(uuid_)->SetStorageLayout(layout);
  const pbrpc::openResponse opened = metadata_.Open(
      MetadataService::kRootId, "coded",
      pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  const int64_t id = opened.stat().file_id();
  // A stripe file's name ends in the same "0,<stripe>" pair that opens its entry in the answer, so
  // prefix + "1" is listed as "0,1".
  const std::string prefix = uuid_ + ":" + std::to_string(id) + "#0,";
  osd::EcState committed;
  committed.set_commit_id(3);
  committed.set_dirty(false);
  cluster_.storage().SetEcState(1, prefix + "0", committed);
  cluster_.storage().SetSizeRecord(1, prefix + "0", 4096, 1);
  osd::EcState dirty;
  dirty.set_commit_id(2);
  dirty.set_dirty(true);
  // Device 2 gets a state but no size record, which is why its entry below shows size=0 next to
  // commit_id=2 and dirty=1.
  cluster_.storage().SetEcState(2, prefix + "1", dirty);
  EXPECT_EQ(faults_.Apply("stripes v " + std::to_string(id)),
            "ok 0,0 device=1 size=4096 commit_id=3 dirty=0 leases=0 0,1 device=2 size=0 "
            "commit_id=2 dirty=1 leases=0");
}

// Checks a laid file from three sides: its metadata entry and size, the state reported by
// "stripes", and the stored bytes.
TEST_F(ClusterFaultsTest, LayMakesACommittedCodedFile) {
  MetadataService* metadata = UseCodedLayout();
  metadata->MakeDirectory(MetadataService::kRootId, "d");
  const std::string answer = faults_.Apply("lay v /d/laid 10000");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  // "ok " is three characters long, so the id starts at offset 3.
  const int64_t id = std::stoll(answer.substr(3));
  EXPECT_EQ(metadata->Lookup(*metadata->Lookup(MetadataService::kRootId, "d"), "laid"), id);
  // The file's size is the 10000 bytes asked for. The parity stripe is longer, because its last
  // row is coded as a whole block: 3 * 4096 = 12288.
  EXPECT_EQ(metadata->GetStat(id)->posix_attrs().size(), 10000u);
  EXPECT_EQ(faults_.Apply("stripes v " + std::to_string(id)),
            "ok 0,0 device=1 size=10000 commit_id=1 dirty=0 leases=0 0,1 device=2 size=12288 "
            "commit_id=1 dirty=0 leases=0");
  // With one data stripe the parity is the data itself, zero-padded.
  std::string expected(12288, '\0');
  // The laid pattern is i % 251. As 251 does not divide 4096, the blocks start at different values
  // (block 1 starts with 4096 % 251 = 80), so swapped blocks would show up.
  for (int i = 0; i < 10000; ++i) expected[static_cast<size_t>(i)] = static_cast<char>(i % 251);
  const std::string prefix = uuid_ + ":" + std::to_string(id) + "#0,";
  // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of raw bytes. The data
  // stripe ends at byte 10000, without the padding that the parity has.
  EXPECT_TRUE(cluster_.storage().Contents(1, prefix + "0", 8192, 4096) == expected.substr(0, 10000));
  EXPECT_TRUE(cluster_.storage().Contents(2, prefix + "1", 8192, 4096) == expected);
  // Laid again, the same file holds the new bytes.
  EXPECT_EQ(faults_.Apply("lay v d/laid 5"), "ok " + std::to_string(id));
  EXPECT_EQ(metadata->GetStat(id)->posix_attrs().size(), 5u);
}

// The steps build on one another: the locks put here still count when the lease is taken later,
// and the wipe comes last because it removes the stripe file of device 2.
TEST_F(ClusterFaultsTest, WipeCorruptLeaseAndExpireLeasesActOnTheLaidFile) {
  UseCodedLayout();
  const std::string laid = faults_.Apply("lay v /laid 10000");
  ASSERT_TRUE(laid.starts_with("ok ")) << laid;
  const std::string prefix = uuid_ + ":" + laid.substr(3) + "#0,";
  StorageCluster& storage = cluster_.storage();

  // A damaged byte keeps its CRC: the stored CRC no longer matches the bytes.
  const std::optional<StorageCluster::StoredBlock> before = storage.Block(1, prefix + "0", 0, 0);
  ASSERT_TRUE(before.has_value());
  // The number in the answer counts stripe files, not blocks: device 1 holds three blocks of the
  // file and the answer is 1.
  EXPECT_EQ(faults_.Apply("corrupt 1"), "ok 1");
  const std::optional<StorageCluster::StoredBlock> after = storage.Block(1, prefix + "0", 0, 0);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->crc, before->crc);
  EXPECT_NE(after->data, before->data);
  // With the first byte left out the blocks are equal, so exactly that byte was changed.
  EXPECT_EQ(after->data.substr(1), before->data.substr(1));

  // Leases end; locks of other namespaces stay.
  storage.PutLock(2, prefix + "1", MakeLock("writer", 0, -1, true, osd::Lock::EC_LEASE));
  storage.PutLock(2, prefix + "1", MakeLock("reader", 0, 10, false, osd::Lock::POSIX));
  EXPECT_EQ(faults_.Apply("expire-leases"), "ok");
  const std::vector<osd::Lock> left = storage.Locks(2, prefix + "1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].owner_id(), "reader");

  // Another client's lease on every stripe file, until leases expire.
  EXPECT_EQ(faults_.Apply("lease v " + laid.substr(3)), "ok");
  // Device 2 still has the POSIX lock of "reader", so it now has two locks where device 1 has one.
  // The new lease is the last in the list.
  for (int64_t device : {1, 2}) {
    const std::vector<osd::Lock> leases =
        storage.Locks(device, prefix + std::to_string(device - 1));
    ASSERT_EQ(leases.size(), device == 2 ? 2u : 1u) << device;
    EXPECT_EQ(leases.back().lock_namespace(), osd::Lock::EC_LEASE);
    EXPECT_TRUE(leases.back().exclusive());
  }
  EXPECT_EQ(faults_.Apply("expire-leases"), "ok");
  EXPECT_EQ(storage.Locks(1, prefix + "0").size(), 0u);
  // No size update reported a caught-up segment.
  EXPECT_EQ(faults_.Apply("caught-up v " + laid.substr(3)), "ok");

  // A wiped device knows none of its stripe files any more.
  EXPECT_EQ(faults_.Apply("wipe 2"), "ok");
  EXPECT_EQ(storage.Contents(2, prefix + "1", 8192, 4096), "");
  EXPECT_EQ(storage.SizeRecord(2, prefix + "1").size_in_bytes(), 0);
  // A device without stripe files is not an error: the command succeeds and reports that it
  // damaged nothing.
  EXPECT_EQ(faults_.Apply("corrupt 2"), "ok 0");
}

// The truncate below really shortens stripe 0 on device 1 once it is let through, so the steps
// after it look at layouts and names, not at the laid bytes.
TEST_F(ClusterFaultsTest, ScrambleUncleanRefuseTruncatesAndMoveActOnTheLaidFile) {
  MetadataService* metadata = UseCodedLayout();
  const std::string laid = faults_.Apply("lay v /laid 10000");
  ASSERT_TRUE(laid.starts_with("ok ")) << laid;
  const int64_t id = std::stoll(laid.substr(3));
  const std::string prefix = uuid_ + ":" + laid.substr(3) + "#0,";
  StorageCluster& storage = cluster_.storage();

  // Silent corruption: the bytes and the CRC change together.
  const std::optional<StorageCluster::StoredBlock> before = storage.Block(1, prefix + "0", 0, 0);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(faults_.Apply("scramble 1"), "ok 1");
  const std::optional<StorageCluster::StoredBlock> after = storage.Block(1, prefix + "0", 0, 0);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->data, before->data);
  EXPECT_NE(after->crc, before->crc);

  // The mark goes on device 2's own stripe file, hence the count of 1, while the stripe file on
  // device 1 stays unmarked.
  EXPECT_EQ(faults_.Apply("unclean 2"), "ok 1");
  EXPECT_TRUE(storage.EcState(2, prefix + "1").ungracefully_closed());
  EXPECT_FALSE(storage.EcState(1, prefix + "0").ungracefully_closed());

  // Truncates of device 1 fail until cleared; other calls are answered.
  EXPECT_EQ(faults_.Apply("refuse-truncates 1"), "ok");
  // Sends the same truncate of stripe 0 on device 1 at each call, so that the outcome differs only
  // by the fault in force.
  auto truncate = [&] {
    osd::StorageServiceRequest request;
    request.set_storage_file_id(prefix + "0");
    request.set_device_id(1);
    request.mutable_truncate_request()->set_new_file_size(10);
    request.mutable_truncate_request()->set_truncate_epoch(5);
    osd::StorageServiceResponse response;
    RpcControl control;
    devices_[0]->truncate(&control, &request, &response);
    try {
      control.Wait();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_FALSE(truncate());
  // The size query still works, which tells this fault apart from "down" and "missing".
  EXPECT_TRUE(Answers(1));
  EXPECT_EQ(faults_.Apply("clear"), "ok");
  EXPECT_TRUE(truncate());

  // The file's stripe 0 moves to device 2: a new replica-set and layout version for this file
  // alone, and the spare device lacks the stripe file.
  const int64_t other = metadata->CreateFile(MetadataService::kRootId, "other");
  // Taken before the move, so both versions can be compared with their old values. The other file
  // was created before the move too, so it shows whether a file that already existed is touched.
  const pbrpc::FileStorageDescriptor old_layout = metadata->StorageDescriptor(uuid_, id, false);
  EXPECT_EQ(faults_.Apply("move v " + laid.substr(3) + " 0 2"), "ok");
  const pbrpc::FileStorageDescriptor moved = metadata->StorageDescriptor(uuid_, id, false);
  // Exactly one device: the move replaces the old device in the set and does not add a second one.
  ASSERT_EQ(moved.file_layout().segment(0).stripe(0).device_id_size(), 1);
  EXPECT_EQ(moved.file_layout().segment(0).stripe(0).device_id(0), 2);
  EXPECT_EQ(moved.file_layout().segment(0).stripe(0).version(),
            old_layout.file_layout().segment(0).stripe(0).version() + 1);
  EXPECT_EQ(moved.file_layout().version(), old_layout.file_layout().version() + 1);
  EXPECT_EQ(metadata->StorageDescriptor(uuid_, other, false).file_layout().segment(0).stripe(0)
                .device_id(0),
            1);
  // The 17 characters end just after the "s" of "size", so the comparison covers the stripe and
  // its new device and leaves the size and state open.
  EXPECT_EQ(faults_.Apply("stripes v " + laid.substr(3)).substr(0, 17), "ok 0,0 device=2 s");
  // The move changes the layout but copies no data. Device 2 has the file's stripe 1 but not its
  // stripe 0, so it must report ENTITY_NOT_FOUND. An exception of another type escapes the catch
  // and fails the test.
  osd::StorageServiceRequest request;
  request.set_storage_file_id(prefix + "0");
  request.set_device_id(2);
  request.mutable_get_file_size_request();
  osd::StorageServiceResponse response;
  RpcControl control;
  devices_[1]->getFileSize(&control, &request, &response);
  try {
    control.Wait();
    ADD_FAILURE() << "the spare device knew the stripe file";
  } catch (const ErrorResponseException& e) {
    EXPECT_EQ(e.error_type(), pbrpc::ENTITY_NOT_FOUND);
  }
}

// The check encodes the laid bytes itself and compares every stripe file with them.
TEST_F(ClusterFaultsTest, CheckFindsWhatDiffersFromAnIndependentEncode) {
  UseCodedLayout();
  const std::string laid = faults_.Apply("lay v /laid 10000");
  ASSERT_TRUE(laid.starts_with("ok ")) << laid;
  const std::string check = "check v " + laid.substr(3);
  EXPECT_EQ(faults_.Apply(check), "ok");
  // The optional last word says how many laid bytes to expect before zeros begin. In the 5000 case
  // the file's size stays 10000, and byte 5000 holds 5000 % 251 = 231, so the first difference is
  // exactly there.
  EXPECT_EQ(faults_.Apply(check + " 10000"), "ok");
  // Zeros expected from byte 5000 on: the laid bytes there differ.
  EXPECT_TRUE(faults_.Apply(check + " 5000")
                  .starts_with("error stripe 0 holds 10000 bytes, expected 10000, first "
                               "difference at 5000;"))
      << faults_.Apply(check + " 5000");
  // {damage, what the answer names}
  const std::pair<const char*, const char*> cases[] = {
      {"scramble 2", "error stripe 1 holds 12288 bytes, expected 12288, first difference at "},
      {"wipe 1", "error stripe 0 holds 0 bytes, expected 10000, first difference at 0;"},
  };
  // Each round starts from a whole file, damages one device and then lays the file again. The
  // answers are compared as prefixes, which leaves open where the scrambled byte is and what
  // follows.
  for (const auto& [damage, answer] : cases) {
    SCOPED_TRACE(damage);
    EXPECT_TRUE(faults_.Apply(damage).starts_with("ok"));
    EXPECT_TRUE(faults_.Apply(check).starts_with(answer)) << faults_.Apply(check);
    // Laid anew, the file is whole again.
    ASSERT_EQ(faults_.Apply("lay v /laid 10000"), laid);
    EXPECT_EQ(faults_.Apply(check), "ok");
  }
  // A stripe file left dirty by its writer.
  const std::string prefix = uuid_ + ":" + laid.substr(3) + "#0,";
  // Starts from the stored state and changes only the dirty flag, so the commit id still agrees
  // and the flag is the one thing left to report.
  osd::EcState dirty = cluster_.storage().EcState(2, prefix + "1");
  dirty.set_dirty(true);
  cluster_.storage().SetEcState(2, prefix + "1", dirty);
  EXPECT_EQ(faults_.Apply(check), "error stripe 1 is dirty;");
}

// A file a truncate cut to 5000 bytes and grew to 20000: the rows past the cut read as zeros,
// however far the stripe files reach, and their parity must code what they hold.
TEST_F(ClusterFaultsTest, CheckOfAGrownFileWantsZerosAndTheirParityPastTheCut) {
  UseCodedLayout();
  const std::string laid = faults_.Apply("lay v /grown 5000");
  ASSERT_TRUE(laid.starts_with("ok ")) << laid;
  const int64_t id = std::stoll(laid.substr(3));
  const std::string prefix = uuid_ + ":" + laid.substr(3) + "#0,";
  // Changes only the size in the metadata. The stripe files keep what "lay" wrote: 5000 data bytes
  // and two parity blocks, 8192 bytes.
  cluster_.metadata(uuid_)->SetSize(id, 20000);
  const std::string check = "check v " + laid.substr(3) + " 5000";
  // The stripe files end at the cut: what follows reads as zeros.
  EXPECT_EQ(faults_.Apply(check), "ok");
  // The data stripe reaches the new end with zeros.
  cluster_.storage().SetSizeRecord(1, prefix + "0", 20000, 1);
  EXPECT_EQ(faults_.Apply(check), "ok");
  // {stripe written past the cut, at offset, what the answer names}
  const std::tuple<int64_t, int64_t, const char*> cases[] = {
      {2, 16384, "error stripe 1 holds 20480 bytes, expected 20480, first difference at 16384;"},
      {1, 12288, "error stripe 0 holds 20000 bytes, expected 20000, first difference at 12288;"},
  };
  // 20000 bytes span five rows, so full parity is 5 * 4096 = 20480 bytes. Offset 16384 is the last
  // row and 12288 the one before it, both past the cut at 5000. The first case also leaves the
  // parity at its full length for the second.
  for (const auto& [device, offset, answer] : cases) {
    SCOPED_TRACE(offset);
    // Writes one whole block: 12288 is the second block of object 1 and 16384 the first block of
    // object 2. Only one stripe is changed, so its row no longer agrees with the other stripe.
    cluster_.storage().Store({device}, prefix + std::to_string(device - 1), 8192, 4096,
                             pbrpc::OnDiskFormat::CRC_32C, offset, std::string(4096, 'x'));
    EXPECT_TRUE(faults_.Apply(check).starts_with(answer)) << faults_.Apply(check);
    // The whole block of zeros again: it reads as zeros, and the parity agrees.
    cluster_.storage().Store({device}, prefix + std::to_string(device - 1), 8192, 4096,
                             pbrpc::OnDiskFormat::CRC_32C, offset, std::string(4096, '\0'));
    EXPECT_EQ(faults_.Apply(check), "ok");
  }
}

}  // namespace cluster_faults_test
}  // namespace kelvane::standin
