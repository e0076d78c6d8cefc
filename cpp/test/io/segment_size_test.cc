// The segment's file-size bookkeeping over real stripes: BaseFiles with their caches, a
// credentials holder filled from an open answer, and the stand-in storage cluster behind a
// resolving channel factory whose calls are never retried.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache/cache_configuration.h"
#include "cache/file_size_sink.h"
#include "io/base_file.h"
#include "io/base_segment.h"
#include "io/credentials_holder.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"

namespace kelvane {
namespace segment_size_test {

using Record = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

// An object of 96 KiB holds 24 of these blocks, and 24 divides evenly by 1, 2 and 3.
constexpr int32_t kBlockSize = 4096;  // the chunk of a block-level striped segment
// Whole rows of chunks for 1, 2 and 3 stripes: other object sizes are refused.
constexpr int64_t kObjectSize = 96 * 1024;
// Tests step down to kEpoch - 2 = 3 and up to kEpoch + 3 = 8, so older and newer epochs both stay
// positive.
constexpr int64_t kEpoch = 5;
constexpr const char* kFileName = "volume:17";

// The file above the segment: what reaches it on the sink path.
class RecordingSink : public FileSizeSink {
 public:
  bool MarkFileSizeDirty() override { return false; }
  // Appends without merging or filtering, so a test can tell by index which report caused which
  // record.
  void HandleNewFileSizeRecord(const Record& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  // Returns a copy made under the lock, so the caller can index it while further records arrive.
  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// The data operations are not what these tests are about.
class SizeOnlySegment : public BaseSegment {
 public:
  using BaseSegment::BaseSegment;

  // The fixture's destructor calls this before it frees the segment, so the stripe caches are
  // closed while their base files still exist.
  void Close() override {
    for (int32_t i = 0; i < GetNumberOfStripes(); ++i) StripeCache(i)->Close();
  }
  // Fails at once with -5 and never runs the callback, so no data traffic mixes with the size
  // requests the tests count.
  int64_t Read(int64_t, const Range&, ReadResultView*, bool, IoCallback, AccessPattern,
               BlockMarkerView*) override {
    return -5;
  }
  int64_t ReadDirtyAndDiscard(int64_t, const Range&, ReadResultView*, BlockMarkerView*,
                              bool) override {
    return -5;
  }
  int32_t Prefetch(int64_t, IoCallback) override { return 0; }
  // There is no return value to carry the failure, so it goes to the callback, before Write
  // returns.
  void Write(int64_t, const Range&, const char*, bool, bool, IoCallback callback, bool,
             std::optional<int64_t>, AccessPattern) override {
    callback(-5);
  }
  void Sync() override {}
  void Flush() override {}
  void Freeze() override {}
  void Truncate(int64_t, int64_t) override {}
  void DiscardUnwrittenData() override {}
};

// Tests fill this with designated initializers, which must follow the declaration order; a field
// left out keeps its default, for example three replicas.
struct Layout {
  int32_t data_stripes = 2;
  int32_t code_stripes = 0;
  int32_t replication = 3;
  bool writeable = true;
};

Record MakeRecord(int64_t size, int64_t epoch) {
  Record record;
  record.set_logical_size_in_bytes(size);
  record.set_truncate_epoch(epoch);
  return record;
}

// Takes and returns the record by value, so calls can be nested to add several entries. The
// innermost call adds the first entry.
Record WithAllocated(Record record, pbrpc::DeviceClass device_class, int64_t bytes) {
  auto* entry = record.add_allocated_size_record();
  entry->set_device_class(device_class);
  entry->set_allocated_size_in_bytes(bytes);
  return record;
}

// The allocated entries as (class, allocated or -1 when absent, physical).
std::vector<std::vector<int64_t>> Entries(const Record& record) {
  std::vector<std::vector<int64_t>> entries;
  for (const auto& entry : record.allocated_size_record()) {
    // Entries keep the order of the record, so the expected lists also fix the order in which the
    // segment writes device classes.
    entries.push_back({entry.device_class(),
                       entry.has_allocated_size_in_bytes() ? entry.allocated_size_in_bytes() : -1,
                       entry.physical_size_in_bytes()});
  }
  return entries;
}

// Holds the whole stack under one segment. The constructor brings up the servers and the client
// side; each test then calls Build once for its layout, and uses SetStripe after that to seed what
// storage answers. Results are read from the segment, from sink_, from the listener's records and
// from the requests and size records the cluster kept.
class SegmentSizeTest : public ::testing::Test {
 protected:
  SegmentSizeTest() {
    RPCOptions options;
    // A refused call surfaces at once instead of being retried against the stand-in.
    options.retry_mode = kRetryNever;
    options.request_timeout_s = 30;
    channel_factory_.reset(CreateRpcChannelFactory(
        "segment_size_test", {"127.0.0.1:" + std::to_string(registry_server_.port())},
        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
        std::make_shared<rpc::SSLOptions>(), /*resolve_for_client=*/true));
    channel_factory_->Start();
    client_factory_ = std::make_unique<OsdClientFactory>(channel_factory_.get());
  }

  // Takes the stack down from user to used: the segment's base files come from the factory, which
  // was given plain pointers to the credentials, the configuration and the client factory. Freeing
  // one of those earlier would leave a dangling pointer. The null checks cover a test that ends
  // before Build has created the objects.
  ~SegmentSizeTest() override {
    if (segment_ != nullptr) segment_->Close();
    segment_.reset();
    if (credentials_ != nullptr) credentials_->StopRenewals();
    base_file_factory_.reset();
    config_.reset();
    credentials_.reset();
    client_factory_.reset();
    channel_factory_->Stop();
  }

  // Stripe i lives on devices i * replication + 1 ...
  std::vector<int64_t> Devices(int32_t stripe_no) const {
    // Depends on layout_, so Build must have run. With three replicas stripe 0 gets devices 1, 2,
    // 3 and stripe 1 gets 4, 5, 6; no two stripes share a device.
    std::vector<int64_t> devices;
    for (int32_t r = 0; r < layout_.replication; ++r) {
      devices.push_back(int64_t{stripe_no} * layout_.replication + r + 1);
    }
    return devices;
  }

  // Stripe 1 becomes "volume:17#0,1". Seeded sizes, faults and stored records are all looked up
  // under this id, so it has to match the id the segment's base files send.
  std::string StripeFileId(int32_t stripe_no) const {
    return std::string(kFileName) + "#0," + std::to_string(stripe_no);
  }

  // The stripe's size record on each of its devices, as another client left it.
  void SetStripe(int32_t stripe_no, int64_t size, int64_t epoch) {
    // Every replica gets the same record, so the answer does not depend on which device is asked.
    for (int64_t device : Devices(stripe_no)) {
      cluster_.SetSizeRecord(device, StripeFileId(stripe_no), size, epoch);
    }
  }

  // Writes an open answer for one segment and builds the client objects from it. The order
  // matters: credentials and configuration are filled before the base file factory receives
  // pointers to them, and the factory exists before the segment that makes its stripes from it.
  void Build(const Layout& layout) {
    // Stored first because Devices() below reads the replication factor from layout_.
    layout_ = layout;
    const int32_t stripes = layout.data_stripes + layout.code_stripes;
    pbrpc::openResponse open;
    pbrpc::FileStorageDescriptor* descriptor = open.mutable_file_storage_descriptor();
    pbrpc::FileLayout* file_layout = descriptor->mutable_file_layout();
    file_layout->set_version(1);
    pbrpc::Segment* segment = file_layout->add_segment();
    segment->set_start_offset(0);
    segment->set_length(int64_t{1} << 40);
    segment->set_replication_factor(layout.replication);
    pbrpc::OnDiskFormat* format = segment->mutable_on_disk_format();
    format->set_block_size_bytes(kBlockSize);
    format->set_object_size_bytes(kObjectSize);
    format->set_crc_method(pbrpc::OnDiskFormat::NO_CRC);
    pbrpc::DistributionSchema* schema = segment->mutable_distribution();
    schema->set_data_stripe_count(layout.data_stripes);
    schema->set_code_stripe_count(layout.code_stripes);
    schema->set_coding_method(pbrpc::DistributionSchema::NONE);
    schema->set_striping_method(pbrpc::DistributionSchema::BLOCK_LEVEL);
    pbrpc::FileAccessCapability* capability = descriptor->mutable_access_capability();
    // Parity stripes follow the data stripes in the same list: with two data stripes and one
    // parity stripe, index 2 is the parity stripe.
    for (int32_t s = 0; s < stripes; ++s) {
      pbrpc::ReplicaSet* replica_set = segment->add_stripe();
      replica_set->set_version(1);
      // Each device is listed both as a replica and as allowed by the capability, so the two lists
      // agree.
      for (int64_t device : Devices(s)) {
        replica_set->add_device_id(device);
        capability->add_allowed_device_id(device);
      }
    }
    *descriptor->mutable_on_disk_format() = *format;
    *descriptor->mutable_distribution() = *schema;
    // Format, distribution and replication factor stand on the descriptor as well as on its
    // segment; both are filled from the same values so that they cannot differ.
    descriptor->set_replication_factor(layout.replication);
    capability->set_global_file_id(kFileName);
    // Ten minutes ahead, in milliseconds, well beyond the 30 seconds one request may take.
    capability->set_global_expiration_timestamp_ms(Clock::Get()->GetRealtimeCoarseMillis() +
                                                   600 * 1000);
    // The same flag is passed to the segment below, so the capability and the segment agree on
    // whether writing is allowed.
    capability->set_access_mode(layout.writeable ? pbrpc::FileAccessCapability::READ_WRITE
                                                 : pbrpc::FileAccessCapability::READ_ONLY);
    // Equal to the version set on the file layout above.
    capability->set_file_layout_version(1);
    capability->set_signature("test-signature");

    credentials_ = std::make_unique<CredentialsHolder>(
        [](const pbrpc::FileAccessCapability&) {});
    credentials_->UpdateFromOpenResponse(open);
    config_ = std::make_unique<CacheConfiguration>(pbrpc::IoPolicy(),
                                                   /*odirect_requested=*/false,
                                                   /*file_size=*/0, /*has_file_key=*/false);
    config_->ApplyOnDiskFormat(*format);
    base_file_factory_ = std::make_unique<BaseFileFactory>(
        client_factory_.get(), credentials_.get(), *format, config_.get(),
        /*key_manager=*/nullptr);
    segment_ = std::make_unique<SizeOnlySegment>(
        *base_file_factory_, kFileName, 0, int64_t{1} << 40, kObjectSize, kBlockSize,
        layout.replication, *schema, layout.writeable, /*object_callback=*/nullptr,
        /*pagecache_store_cb=*/nullptr, /*request_callback=*/nullptr);
    // The segment gets a plain pointer; sink_ is a member of the fixture and outlives the segment,
    // which the destructor frees first.
    segment_->file_size_sink(&sink_);
    // A second path beside the sink: the sink stands for the file above, the listener is told of
    // sizes set locally. The two lists are kept apart so that tests can check each path alone.
    segment_->SetLocalFileSizeListener([this](const Record& record) {
      std::lock_guard<std::mutex> lock(listener_mutex_);
      listener_records_.push_back(record);
    });
  }

  std::vector<Record> listener_records() {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    return listener_records_;
  }

  ScopedGlobalBufferPool buffer_pool_;
  // Declared in order of use: the resolver takes the address of this server and the cluster that
  // of the resolver, so both must already be constructed.
  standin::RpcServer registry_server_;
  standin::ResolverService resolver_{&registry_server_};
  // The widest layout used, three stripes of three replicas, needs device ids 1 to 9.
  standin::StorageCluster cluster_{9, &resolver_};
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::unique_ptr<OsdClientFactory> client_factory_;
  Layout layout_;
  std::unique_ptr<CredentialsHolder> credentials_;
  std::unique_ptr<CacheConfiguration> config_;
  std::unique_ptr<BaseFileFactory> base_file_factory_;
  RecordingSink sink_;
  std::mutex listener_mutex_;
  std::vector<Record> listener_records_;
  std::unique_ptr<SizeOnlySegment> segment_;
};

// ---- Allocated space ----

TEST_F(SegmentSizeTest, StripesThatHaveNotReportedAreEstimated) {
  Build(Layout{.data_stripes = 2, .replication = 3});
  // Stripe 0 reports 100 bytes and stripe 1 is assumed to hold as much, which gives 200 bytes of
  // data. Three replicas of each make 600 physical bytes.
  segment_->HandleNewDataStripeFileSizeRecord(
      0, WithAllocated(MakeRecord(100, kEpoch), pbrpc::SSD, 100));

  const std::vector<std::vector<int64_t>> expected = {{pbrpc::SSD, 200, 600}};
  EXPECT_EQ(Entries(segment_->GetFileSizeRecord()), expected);
  ASSERT_EQ(sink_.records().size(), 1u);
  EXPECT_EQ(Entries(sink_.records()[0]), expected);
  EXPECT_EQ(sink_.records()[0].logical_size_in_bytes(), 100);
  EXPECT_EQ(sink_.records()[0].truncate_epoch(), kEpoch);
}

TEST_F(SegmentSizeTest, ParityReportSendsNewTotalsButKeepsTheRecord) {
  Build(Layout{.data_stripes = 2, .code_stripes = 1, .replication = 3});
  // The physical total includes the parity stripe, which has not reported either: three stripes of
  // 100 bytes with three replicas are 900, while the data total counts just the two data stripes.
  segment_->HandleNewDataStripeFileSizeRecord(
      0, WithAllocated(MakeRecord(8192, kEpoch), pbrpc::SSD, 100));
  const Record before = segment_->GetFileSizeRecord();
  // Stripe 1 not reported: estimated on the lowest class, and counted there as data.
  EXPECT_EQ(Entries(before), (std::vector<std::vector<int64_t>>{{pbrpc::SSD, 200, 900}}));

  // On HDD the estimated 70 and the parity's 40 make 110 bytes, times three replicas 330. The 100
  // bytes on SSD make 300.
  segment_->HandleNewCodingStripeFileSizeRecord(
      2, WithAllocated(MakeRecord(4096, kEpoch + 3), pbrpc::HDD, 40));

  // Comparing the serialized form shows that no field of the kept record moved, although a second
  // record went to the sink.
  EXPECT_EQ(segment_->GetFileSizeRecord().SerializeAsString(), before.SerializeAsString());
  ASSERT_EQ(sink_.records().size(), 2u);
  const Record sent = sink_.records()[1];
  // Size and epoch still come from the data report; the parity's 4096 bytes and its higher epoch
  // must not leak into what is sent.
  EXPECT_EQ(sent.logical_size_in_bytes(), 8192);
  EXPECT_EQ(sent.truncate_epoch(), kEpoch);
  // T = 140 over two reports: stripe 1 is estimated at 70 on HDD; parity has no data bytes.
  EXPECT_EQ(Entries(sent),
            (std::vector<std::vector<int64_t>>{{pbrpc::HDD, 70, 330}, {pbrpc::SSD, 100, 300}}));
}

TEST_F(SegmentSizeTest, OlderDataReportIsPassedUpButNotAdopted) {
  Build(Layout{.data_stripes = 2});
  segment_->HandleNewDataStripeFileSizeRecord(0, MakeRecord(8192, kEpoch));
  // The second report is much larger but one epoch older. The epoch decides before the size does,
  // so a size from before a truncate cannot bring back the old length.
  segment_->HandleNewDataStripeFileSizeRecord(1, MakeRecord(1 << 20, kEpoch - 1));

  const Record record = segment_->GetFileSizeRecord();
  EXPECT_EQ(record.logical_size_in_bytes(), 8192);
  EXPECT_EQ(record.truncate_epoch(), kEpoch);
  ASSERT_EQ(sink_.records().size(), 2u);
  EXPECT_EQ(sink_.records()[1].logical_size_in_bytes(), 1 << 20);
  EXPECT_EQ(sink_.records()[1].truncate_epoch(), kEpoch - 1);
}

// A peer's record with several entries is not ours to refuse with an abort.
TEST_F(SegmentSizeTest, ReportWithSeveralEntriesUsesTheFirst) {
  Build(Layout{.data_stripes = 1, .replication = 2});
  testing::LogCapture log;
  // The inner call adds NVME first, so its 10 bytes count, twice for two replicas, and the 999
  // bytes on HDD are ignored.
  segment_->HandleNewDataStripeFileSizeRecord(
      0, WithAllocated(WithAllocated(MakeRecord(10, 1), pbrpc::NVME, 10), pbrpc::HDD, 999));

  EXPECT_EQ(Entries(segment_->GetFileSizeRecord()),
            (std::vector<std::vector<int64_t>>{{pbrpc::NVME, 10, 20}}));
  EXPECT_EQ(log.Count("allocated size entries, using the first"), 1);
}

// ---- Sizes set by the file layer ----

TEST_F(SegmentSizeTest, SetFileSizeGoesThroughTheStripeCaches) {
  Build(Layout{.data_stripes = 2});
  // Three blocks spread over two stripes: blocks 0 and 2 go to stripe 0, block 1 to stripe 1. The
  // stripes therefore end at 8192 and 4096 bytes.
  segment_->SetFileSize(3 * kBlockSize, kEpoch);

  const Record record = segment_->GetFileSizeRecord();
  EXPECT_EQ(record.logical_size_in_bytes(), 3 * kBlockSize);
  EXPECT_EQ(record.truncate_epoch(), kEpoch);
  EXPECT_EQ(segment_->stripe(0)->GetObjectCacheIO()->GetCurrentLocalFileSize()
                .logical_size_in_bytes(),
            2 * kBlockSize);
  EXPECT_EQ(segment_->stripe(1)->GetObjectCacheIO()->GetCurrentLocalFileSize()
                .logical_size_in_bytes(),
            kBlockSize);
  EXPECT_EQ(segment_->GetMinimumTruncateEpochForSanityCheck(), kEpoch);
  // Sizes are set in the local caches alone; no request may reach storage.
  EXPECT_TRUE(cluster_.requests().empty());
}

TEST_F(SegmentSizeTest, SetFileSizeRecordDropsAllocatedEntriesAndTellsTheListener) {
  Build(Layout{.data_stripes = 2});
  const Record given = WithAllocated(MakeRecord(50, 1), pbrpc::SSD, 50);
  // The kept record loses its allocated entries, while the listener receives the record exactly as
  // it was given.
  segment_->SetFileSizeRecord(given);

  EXPECT_EQ(segment_->GetFileSizeRecord().allocated_size_record_size(), 0);
  EXPECT_EQ(segment_->GetFileSizeRecord().logical_size_in_bytes(), 50);
  ASSERT_EQ(listener_records().size(), 1u);
  EXPECT_EQ(listener_records()[0].SerializeAsString(), given.SerializeAsString());
  // An older record does not replace it.
  EXPECT_FALSE(segment_->MaybeSetFileSizeRecord(MakeRecord(500, 0)));
  // The newer epoch wins although 40 is smaller than 50, just as the larger size 500 lost above
  // with its older epoch.
  EXPECT_TRUE(segment_->MaybeSetFileSizeRecord(MakeRecord(40, 2)));
  EXPECT_EQ(segment_->GetFileSizeRecord().logical_size_in_bytes(), 40);
}

TEST_F(SegmentSizeTest, NewFileStartsEveryStripeEmpty) {
  Build(Layout{.data_stripes = 2});
  segment_->SetFileHasJustBeenCreated();

  for (int32_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(segment_->stripe(i)->GetBaseFile()->HasFileJustBeenCreated()) << i;
    EXPECT_EQ(segment_->stripe(i)->GetObjectCacheIO()->GetCurrentLocalFileSize()
                  .logical_size_in_bytes(),
              0)
        << i;
  }
  // A new file is known to be empty, so its stripes must not be asked for their size.
  EXPECT_TRUE(cluster_.requests().empty());
}

TEST_F(SegmentSizeTest, UpdateFromStorageRereadsEveryStripe) {
  Build(Layout{.data_stripes = 2});
  // With the size already marked as known, a plain lookup could be answered from the cache; the
  // values seeded next show that the update reads storage again.
  segment_->MarkFileSizeKnown();
  SetStripe(0, 2 * kBlockSize, 3);
  SetStripe(1, kBlockSize, 4);
  segment_->UpdateFileSizeFromStorage();

  EXPECT_EQ(segment_->stripe(0)->GetObjectCacheIO()->GetCurrentLocalFileSize()
                .logical_size_in_bytes(),
            2 * kBlockSize);
  EXPECT_EQ(segment_->stripe(1)->GetObjectCacheIO()->GetCurrentLocalFileSize()
                .logical_size_in_bytes(),
            kBlockSize);
  // The stripes stand at epochs 3 and 4, and the lower one is the result.
  EXPECT_EQ(segment_->GetMinimumTruncateEpochForSanityCheck(), 3);
}

// ---- The check at open ----

TEST_F(SegmentSizeTest, InitializeWithAllStripesAtTheEpochFindsNothing) {
  Build(Layout{.data_stripes = 2});
  SetStripe(0, 2 * kBlockSize, kEpoch);
  SetStripe(1, kBlockSize, kEpoch);
  testing::LogCapture log;
  // Both flags start as true, so finding them false proves that the call wrote them.
  bool wrong = true;
  bool second = true;
  segment_->InitializeFileSize(3 * kBlockSize, kEpoch, /*fix=*/true, &wrong, &second);

  EXPECT_FALSE(wrong);
  EXPECT_FALSE(second);
  EXPECT_EQ(log.Count("has wrong size"), 0);
  // Asking for a fix must not send a truncate when every stripe is already right.
  EXPECT_TRUE(cluster_.requests(standin::StorageCluster::kTruncateProcId).empty());
  const Record record = segment_->GetFileSizeRecord();
  EXPECT_EQ(record.logical_size_in_bytes(), 3 * kBlockSize);
  EXPECT_EQ(record.truncate_epoch(), kEpoch);
  ASSERT_FALSE(listener_records().empty());
  EXPECT_EQ(listener_records().back().logical_size_in_bytes(), 3 * kBlockSize);
}

TEST_F(SegmentSizeTest, ReadOnlySegmentReportsButDoesNotRepair) {
  Build(Layout{.data_stripes = 2, .writeable = false});
  SetStripe(0, 2 * kBlockSize, kEpoch);
  // The size is right for the second of three blocks, but the epoch is one behind, and that alone
  // makes the stripe count as wrong.
  SetStripe(1, kBlockSize, kEpoch - 1);
  // Metrics are shared by the whole process, so the test compares the change and not the absolute
  // value.
  const int64_t unfixed = testing::MetricValue("/client/file/stripe_size_unfixed");
  testing::LogCapture log;
  bool wrong = false;
  bool second = true;
  segment_->InitializeFileSize(3 * kBlockSize, kEpoch, /*fix=*/true, &wrong, &second);

  EXPECT_TRUE(wrong);
  EXPECT_FALSE(second);
  EXPECT_EQ(testing::MetricValue("/client/file/stripe_size_unfixed"), unfixed + 1);
  // The fix was asked for, yet a segment that is not writeable must not send a truncate.
  EXPECT_TRUE(cluster_.requests(standin::StorageCluster::kTruncateProcId).empty());
  EXPECT_EQ(log.Count(std::string("File ") + kFileName + " stripe 1 has wrong size."), 1);
  // Once one stripe is wrong, the expected sizes are logged for both stripes, including the
  // correct stripe 0.
  EXPECT_EQ(log.Count("Stripe 0 expected: "), 1);
  EXPECT_EQ(log.Count("Stripe 1 expected: "), 1);
  EXPECT_EQ(log.Count("Fixed wrong stripe file size"), 0);
}

// The segment already has the size the metadata service expects, but the stripe missed the
// truncate that raised the epoch: it takes the epoch even when no repair was asked for.
TEST_F(SegmentSizeTest, StripeAtTheSizeButAnOlderEpochTakesTheEpoch) {
  Build(Layout{.data_stripes = 1});
  SetStripe(0, 3000, kEpoch - 2);
  const int64_t epoch_fixes = testing::MetricValue("/client/file/truncate_epoch_fixes");
  const int64_t size_fixes = testing::MetricValue("/client/file/stripe_size_fixes");
  testing::LogCapture log;
  bool wrong = false;
  bool second = true;
  segment_->InitializeFileSize(3000, kEpoch, /*fix=*/false, &wrong, &second);

  EXPECT_TRUE(wrong);
  // Raising the epoch at an unchanged size has a counter of its own; the counter for size fixes
  // must stay where it was.
  EXPECT_EQ(testing::MetricValue("/client/file/truncate_epoch_fixes"), epoch_fixes + 1);
  EXPECT_EQ(testing::MetricValue("/client/file/stripe_size_fixes"), size_fixes);
  const auto truncates = cluster_.requests(standin::StorageCluster::kTruncateProcId);
  // One truncate request is enough: the loop below finds the new epoch on all three replicas.
  ASSERT_EQ(truncates.size(), 1u);
  for (int64_t device : Devices(0)) {
    const pbrpc::OSDWriteResponse stored = cluster_.SizeRecord(device, StripeFileId(0));
    EXPECT_EQ(stored.size_in_bytes(), 3000) << "device " << device;
    EXPECT_EQ(stored.truncate_epoch(), kEpoch) << "device " << device;
  }
  EXPECT_EQ(log.Count(std::string("Fixed wrong stripe file size for file ") + kFileName), 1);
  EXPECT_EQ(segment_->GetFileSizeRecord().truncate_epoch(), kEpoch);
}

// A stripe that missed a truncate to a smaller size is cut back under the segment's epoch.
TEST_F(SegmentSizeTest, StripeOfWrongSizeIsTruncatedWhenFixing) {
  Build(Layout{.data_stripes = 2});
  SetStripe(0, 2 * kBlockSize, kEpoch);
  // Two blocks where the layout allows one: of the three blocks, stripe 1 holds just block 1, so
  // it has to be cut from 8192 to 4096 bytes.
  SetStripe(1, 2 * kBlockSize, kEpoch - 1);
  const int64_t epoch_fixes = testing::MetricValue("/client/file/truncate_epoch_fixes");
  const int64_t size_fixes = testing::MetricValue("/client/file/stripe_size_fixes");
  bool wrong = false;
  bool second = true;
  segment_->InitializeFileSize(3 * kBlockSize, kEpoch, /*fix=*/true, &wrong, &second);

  EXPECT_TRUE(wrong);
  // This repair counts as a size fix alone, even though the truncate also raises the stripe's
  // epoch.
  EXPECT_EQ(testing::MetricValue("/client/file/stripe_size_fixes"), size_fixes + 1);
  EXPECT_EQ(testing::MetricValue("/client/file/truncate_epoch_fixes"), epoch_fixes);
  for (int64_t device : Devices(1)) {
    const pbrpc::OSDWriteResponse stored = cluster_.SizeRecord(device, StripeFileId(1));
    EXPECT_EQ(stored.size_in_bytes(), kBlockSize) << "device " << device;
    EXPECT_EQ(stored.truncate_epoch(), kEpoch) << "device " << device;
  }
  // The correct stripe must come through the repair of its neighbour unchanged.
  EXPECT_EQ(cluster_.SizeRecord(Devices(0)[0], StripeFileId(0)).size_in_bytes(),
            2 * kBlockSize);
}

TEST_F(SegmentSizeTest, InitializeRethrowsAStripeFailureAfterAllStripes) {
  Build(Layout{.data_stripes = 2});
  SetStripe(0, 2 * kBlockSize, kEpoch);
  SetStripe(1, kBlockSize, kEpoch);
  standin::StorageCluster::Fault fault;
  fault.kind = standin::StorageCluster::FaultKind::kError;
  // Limits the fault to stripe 1, so stripe 0 still answers and its size can be checked after the
  // throw.
  fault.file_id = StripeFileId(1);
  fault.count = -1;
  fault.posix_errno = 5;
  fault.message = "device broke";
  cluster_.AddFault(fault);
  bool wrong = false;
  bool second = false;
  // Stripe 0 alone is enough for the full size: its second block is block 2 of the file, which
  // ends at 3 * 4096 = 12288 bytes.
  EXPECT_ANY_THROW(
      segment_->InitializeFileSize(3 * kBlockSize, kEpoch, /*fix=*/true, &wrong, &second));
  // The stripe that answered has been merged.
  EXPECT_EQ(segment_->GetFileSizeRecord().logical_size_in_bytes(), 3 * kBlockSize);
  // Removed before the destructor closes the segment, so that the teardown does not meet the
  // fault.
  cluster_.ClearFaults();
}

}  // namespace segment_size_test
}  // namespace kelvane
