// Quorum reads of a small replicated file's first object against three stand-in devices: the
// handler itself, and the stripe's size refresh that uses it or falls back to getFileSize.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/block_marker.h"
#include "cache/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "cache/quorum_read_handler.h"
#include "cache/read_result.h"
#include "object_cache_fixture.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"

namespace kelvane {
namespace quorum_read_test {

using Cluster = standin::StorageCluster;
using Fault = standin::StorageCluster::Fault;
using FaultKind = standin::StorageCluster::FaultKind;
using testing::LogCapture;
using testing::MetricValue;
using testing::Pattern;
using testing::StripeSetup;

// Used both as the buffer size given to DoRead and as the byte count expected when a whole object
// is requested, so it has to agree with the object size of the fixture's setup, from which the
// handler is built.
constexpr int64_t kObjectSize = 128 * 1024;

// Device 1 stands for the stripe's own target, where the fallback's getFileSize is expected; the
// quorum read is expected on devices 2 and 3. Several tests name these numbers directly, so a new
// order here would break them.
StripeSetup ThreeReplicas() {
  StripeSetup setup;
  setup.replicas = 3;
  setup.channel_devices = {1, 2, 3};
  return setup;
}

class QuorumReadTest : public testing::ObjectCacheFixture {
 protected:
  // Picks up the data request as well as the version-only one, as both use the same procedure id;
  // the callers tell them apart by the request's flag.
  std::vector<Cluster::Request> QuorumRequests() const {
    return cluster_.requests(Cluster::kInconsistentReadProcId);
  }
  // The request that asked for data (not only the version); fails when there is none.
  osd::InconsistentReadRequest DataRequest() const {
    // The flag decides here, not the byte count: when the file size is already known the data
    // request asks for 0 bytes too.
    for (const Cluster::Request& request : QuorumRequests()) {
      if (!request.request.inconsistent_read_request().read_only_object_version()) {
        return request.request.inconsistent_read_request();
      }
    }
    // A fatal ASSERT can't be used in a function that returns a value, so the failure is recorded
    // and an empty request returned, which lets the caller run on to its own checks.
    ADD_FAILURE() << "no data request was sent";
    return osd::InconsistentReadRequest();
  }
  // Tells the two outcomes apart: 0 means the quorum answer was enough, 1 means the refresh fell
  // back.
  size_t SizeRequests() const { return cluster_.requests(Cluster::kGetFileSizeProcId).size(); }
  // A read fault on both devices the quorum channels reach; the version-only call takes its
  // device's copy without effect.
  void AddQuorumReadFault(FaultKind kind, int64_t bytes = 0) {
    // Which of the two replicas is asked for the data is the handler's choice, so the fault is
    // placed on both to be sure that the data answer meets it.
    for (int64_t device : {2, 3}) {
      Fault fault;
      fault.kind = kind;
      fault.device_id = device;
      fault.proc_id = Cluster::kInconsistentReadProcId;
      fault.bytes = bytes;
      cluster_.AddFault(fault);
    }
  }
  // Call this after SetUpStripe, since it reads setup_ and hands out raw pointers to the fixture's
  // client, configuration, checksummer and cache; the fixture goes on owning them.
  std::unique_ptr<QuorumReadHandler> Handler() {
    return std::make_unique<QuorumReadHandler>(setup_.file_id, client_.get(), setup_.object_size,
                                               setup_.block_size, config_.get(),
                                               checksummer_.get(), cache_.get());
  }
};

TEST_F(QuorumReadTest, AgreeingReplicasGiveVerifiedDataSizeAndPaddingBlocks) {
  SetUpStripe(ThreeReplicas());
  // With blocks of 4,096 bytes the 5,000 bytes fill block 0 and 904 bytes of block 1. Block 2
  // (8192 to 12287) is never stored, and block 3 begins with the four bytes of "tail".
  const std::string head = Pattern('a', 5000);
  Store(0, head);
  Store(12288, "tail");  // block 2 stays a hole
  // The metric keeps its value from one test to the next, so tests compare differences and not
  // absolute values.
  const int64_t bytes_before = MetricValue("/client/cache/quorum_read_bytes");

  std::unique_ptr<QuorumReadHandler> handler = Handler();
  ASSERT_TRUE(handler->DoRead(kObjectSize, 12292));

  const int64_t size = 12288 + 4;
  ASSERT_EQ(handler->GetBytesRead(), size);
  EXPECT_EQ(std::string(handler->GetData(), 5000), head);
  // The 7,288 zeros are the unwritten 3,192 bytes of block 1 followed by the 4,096 bytes of the
  // hole; both must read as zeros although no replica stored them.
  EXPECT_EQ(std::string(handler->GetData() + 5000, 12288 - 5000), std::string(7288, '\0'));
  EXPECT_EQ(std::string(handler->GetData() + 12288, 4), "tail");
  EXPECT_EQ(handler->GetFileSizeUpdate().size_in_bytes(), size);
  EXPECT_FALSE(handler->GetFileSizeUpdate().has_allocated_size_in_bytes());
  // A block counts as padding when nothing in it was stored. Block 1 is part zeros and block 3 is
  // short, yet both hold real bytes and stay unmarked.
  const BlockMarker padding = handler->GetPaddingBlocks();
  EXPECT_FALSE(padding.IsBlockMarked(0));
  EXPECT_FALSE(padding.IsBlockMarked(1));
  EXPECT_TRUE(padding.IsBlockMarked(2));
  EXPECT_FALSE(padding.IsBlockMarked(3));
  EXPECT_EQ(MetricValue("/client/cache/quorum_read_bytes") - bytes_before, size);

  // One replica gave the data, another the version; neither went through the stripe's target.
  const std::vector<Cluster::Request> requests = QuorumRequests();
  // The size is asserted first, so that the set of devices compared below stands for exactly two
  // requests, one to each replica.
  ASSERT_EQ(requests.size(), 2u);
  std::set<int64_t> devices;
  int version_only = 0;
  for (const Cluster::Request& request : requests) {
    devices.insert(request.device_id);
    const osd::InconsistentReadRequest& read = request.request.inconsistent_read_request();
    EXPECT_EQ(read.object_number(), 0);
    EXPECT_EQ(read.offset_in_object(), 0);
    if (read.read_only_object_version()) {
      ++version_only;
      // The zero has to be set explicitly: an absent field would also read as 0 and pass the next
      // check.
      EXPECT_TRUE(read.has_bytes_to_read());
      EXPECT_EQ(read.bytes_to_read(), 0);
    } else {
      EXPECT_EQ(read.bytes_to_read(), kObjectSize);
    }
  }
  EXPECT_EQ(version_only, 1);
  EXPECT_EQ(devices, (std::set<int64_t>{2, 3}));
  EXPECT_EQ(SizeRequests(), 0u);
}

// The object has room for 128 KiB and its one block for 4,096 bytes, but just 100 were stored;
// with persistent block lengths on, the read must end at 100 and not at the block's end.
TEST_F(QuorumReadTest, BlockLengthsBoundTheBytesRead) {
  StripeSetup setup = ThreeReplicas();
  setup.persistent_block_length = true;
  SetUpStripe(setup);
  Store(0, Pattern('p', 100));

  std::unique_ptr<QuorumReadHandler> handler = Handler();
  ASSERT_TRUE(handler->DoRead(kObjectSize, 100));
  EXPECT_EQ(handler->GetBytesRead(), 100);
  EXPECT_EQ(std::string(handler->GetData(), 100), Pattern('p', 100));
}

// The 6,000 bytes end inside the second block, 1,904 bytes into it. Encrypted answers come in
// whole blocks, so the handler has to decrypt 8,192 bytes and still report 6,000.
TEST_F(QuorumReadTest, EncryptedAnswerIsDecrypted) {
  StripeSetup setup = ThreeReplicas();
  setup.encrypted = true;
  SetUpStripe(setup);
  Store(0, Pattern('e', 6000));

  std::unique_ptr<QuorumReadHandler> handler = Handler();
  ASSERT_TRUE(handler->DoRead(kObjectSize, 6000));
  ASSERT_EQ(handler->GetBytesRead(), 6000);
  EXPECT_EQ(std::string(handler->GetData(), 6000), Pattern('e', 6000));
}

TEST_F(QuorumReadTest, AgreementCachesTheDataAsCleanObjectZero) {
  StripeSetup setup = ThreeReplicas();
  // An unknown size makes the refresh request data along with the version. With a known size it
  // would request 0 bytes and there would be nothing to cache.
  setup.size_known = false;
  SetUpStripe(setup);
  const std::string data = Pattern('c', 6000);
  Store(0, data);

  const FileSizeRecord record = cache_->RefreshFileSizeFromStorage(0);

  EXPECT_EQ(record.logical_size_in_bytes(), 6000);
  EXPECT_EQ(SizeRequests(), 0u);
  ASSERT_EQ(cache_->cached_object_count(), 1);
  // The data are served from the cache without another read ...
  CachedObject* object = Object(0);
  // The filler differs from zeroed memory, so a Read that reports 6000 without writing the buffer
  // is caught by the comparison with the stored data.
  std::string out(data.size(), '\xEE');
  ReadResultCollector collector(static_cast<int64_t>(out.size()),
                                reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(object->Read(Range(0, 6000), collector.GetView(), /*is_prefetch=*/false, nullptr),
            6000);
  Release(object);
  EXPECT_EQ(out, data);
  EXPECT_TRUE(cluster_.requests(Cluster::kReadProcId).empty());
  // ... and are clean: dropping them writes nothing back.
  EXPECT_TRUE(cache_->DropObjectIfClean(0));
  EXPECT_TRUE(cluster_.requests(Cluster::kWriteProcId).empty());
}

TEST_F(QuorumReadTest, AnswerWithoutDataUpdatesOnlyTheSize) {
  StripeSetup setup = ThreeReplicas();
  // The counterpart of the caching test above: the size is known, so the refresh wants the version
  // and size from both replicas but no data.
  setup.size_known = true;
  SetUpStripe(setup);
  Store(0, Pattern('s', 9000));
  const int64_t attempts = MetricValue("/client/cache/quorum_read");

  const FileSizeRecord record = cache_->RefreshFileSizeFromStorage(0);

  EXPECT_EQ(record.logical_size_in_bytes(), 9000);
  EXPECT_EQ(cache_->GetCurrentLocalFileSize().logical_size_in_bytes(), 9000);
  EXPECT_EQ(MetricValue("/client/cache/quorum_read") - attempts, 1);
  // This is the data request, told by its flag, and still it asks for nothing; that is why the
  // cache holds no object at the end.
  EXPECT_EQ(DataRequest().bytes_to_read(), 0);
  EXPECT_EQ(SizeRequests(), 0u);
  EXPECT_EQ(cache_->cached_object_count(), 0);
}

// Every way the two answers can fail to make a quorum: the refresh counts a fallback and
// takes the size from getFileSize on the stripe's own target.
struct FallbackCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and made
  // of letters and digits.
  const char* name;
  // May be null, as may the next member; the test checks both before the call. This one runs
  // before SetUpStripe, because the setup is consumed there.
  std::function<void(StripeSetup*)> edit_setup;
  // Runs after the file's data are stored.
  std::function<void(Cluster*, QuorumReadTest*)> before;
  const char* log_text;  // a line the fallback logs
};

class QuorumFallbackTest : public QuorumReadTest,
                           public ::testing::WithParamInterface<FallbackCase> {
 public:
  // Public forwarder for the lambdas in the case table: they stand outside the class and can't
  // reach the protected AddQuorumReadFault. Their cast from QuorumReadTest is valid because the
  // test body passes its own `this`.
  void AddFault(FaultKind kind, int64_t bytes = 0) { AddQuorumReadFault(kind, bytes); }
};

TEST_P(QuorumFallbackTest, FallsBackToTheSizeRequest) {
  const FallbackCase& c = GetParam();
  StripeSetup setup = ThreeReplicas();
  setup.size_known = false;
  if (c.edit_setup) c.edit_setup(&setup);
  SetUpStripe(setup);
  // An encrypted answer of one block; two blocks otherwise, so that a block can go missing.
  Store(0, Pattern('f', setup.encrypted ? 4096 : 2 * 4096));
  if (c.before) c.before(&cluster_, this);
  const int64_t fallbacks = MetricValue("/client/cache/quorum_read_fallback");
  // Taken from device 1 after the case's own changes, because StaleReplica stores more data there;
  // the expected size is what the target holds at the moment of the refresh.
  const int64_t size = cluster_.SizeRecord(1, setup_.file_id).size_in_bytes();

  // Starts after the preparation, so the lines counted below come from the refresh alone.
  LogCapture log;
  const FileSizeRecord record = cache_->RefreshFileSizeFromStorage(0);

  EXPECT_EQ(record.logical_size_in_bytes(), size);
  EXPECT_EQ(MetricValue("/client/cache/quorum_read_fallback") - fallbacks, 1);
  EXPECT_EQ(SizeRequests(), 1u);
  EXPECT_EQ(cluster_.requests(Cluster::kGetFileSizeProcId).front().device_id, 1);
  // One replica may well have delivered data, but without agreement they must not enter the cache.
  EXPECT_EQ(cache_->cached_object_count(), 0);
  EXPECT_GE(log.Count(c.log_text), 1) << c.name;
}

// The cases break the quorum at different points: SameDevice leaves no second replica to ask,
// ReplicaDown loses one of two answers, StaleReplica and DifferentTruncateEpochs give answers that
// disagree, and the rest deliver data that can't be used.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuorumFallbackTest,
    ::testing::Values(
        FallbackCase{"SameDevice",
                     [](StripeSetup* s) { s->channel_devices = {1, 1, 1}; }, nullptr,
                     "Attempted fast read stripe-file, but falling back to normal read: "},
        FallbackCase{"ReplicaDown", nullptr,
                     [](Cluster* cluster, QuorumReadTest*) { cluster->SetDown(2, true); },
                     "Quorum read on stripe-file failed, falling back to normal read: "},
        FallbackCase{"StaleReplica", nullptr,
                     [](Cluster* cluster, QuorumReadTest*) {
                       // The newer data go to devices 1 and 2 only, so the two replicas of the
                       // quorum read, 2 and 3, hold different states of the object.
                       cluster->SetStale(3, true);
                       cluster->Store({1, 2}, "stripe-file", kObjectSize, 4096, 1, 100,
                                      "newer");
                     },
                     "Attempted fast read stripe-file, but falling back to normal read: "},
        FallbackCase{"CrcMismatch", nullptr,
                     [](Cluster*, QuorumReadTest* test) {
                       static_cast<QuorumFallbackTest*>(test)->AddFault(
                           FaultKind::kCorruptBlock);
                     },
                     "Checksum mismatch: "},
        FallbackCase{"BlockListStartsAtBlockOne", nullptr,
                     [](Cluster*, QuorumReadTest* test) {
                       static_cast<QuorumFallbackTest*>(test)->AddFault(
                           FaultKind::kMissingFirstBlock);
                     },
                     "does not start at block 0"},
        FallbackCase{"EncryptedAnswerNotWholeBlocks",
                     [](StripeSetup* s) { s->encrypted = true; },
                     [](Cluster*, QuorumReadTest* test) {
                       // One block of 4,096 bytes grows to 5,000.
                       static_cast<QuorumFallbackTest*>(test)->AddFault(FaultKind::kLongData,
                                                                        904);
                     },
                     "encrypted answer of 5000 bytes is not whole blocks of 4096"},
        FallbackCase{"DifferentTruncateEpochs", nullptr,
                     [](Cluster* cluster, QuorumReadTest*) {
                       // The size stays at the 8,192 bytes the test stored and only the epoch
                       // differs, which shows that equal sizes alone don't make a quorum.
                       cluster->SetSizeRecord(3, "stripe-file", 2 * 4096, 7);
                     },
                     "truncate_epoch: 7"}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

TEST_F(QuorumReadTest, DisagreementLogsBothAnswers) {
  StripeSetup setup = ThreeReplicas();
  SetUpStripe(setup);
  Store(0, Pattern('d', 100));
  // Both replicas report the same size of 100 and differ in the epoch alone, so the epochs 4 and 5
  // identify whose answer is printed on which side of the log line.
  cluster_.SetSizeRecord(2, setup_.file_id, 100, 4);
  cluster_.SetSizeRecord(3, setup_.file_id, 100, 5);

  LogCapture log;
  cache_->RefreshFileSizeFromStorage(100);

  // Stays false if no fallback line is logged at all, so the final check also covers a missing
  // message.
  bool both = false;
  for (const std::string& line : log.lines()) {
    if (line.find("Attempted fast read stripe-file, but falling back to normal read: ") ==
        std::string::npos) {
      continue;
    }
    const size_t vs = line.find(" vs. ");
    ASSERT_NE(vs, std::string::npos) << line;
    const std::string first = line.substr(0, vs);
    const std::string second = line.substr(vs);
    // Each side shows its own epoch; the order of the replicas is the handler's.
    both = (first.find("truncate_epoch: 4") != std::string::npos &&
            second.find("truncate_epoch: 5") != std::string::npos) ||
           (first.find("truncate_epoch: 5") != std::string::npos &&
            second.find("truncate_epoch: 4") != std::string::npos);
  }
  EXPECT_TRUE(both);
}

TEST_F(QuorumReadTest, FailedSizeRequestAfterFallbackFailsTheRefresh) {
  StripeSetup setup = ThreeReplicas();
  setup.size_known = false;
  SetUpStripe(setup);
  // The down device makes the quorum read fail, while the fault below is tied to getFileSize;
  // together they leave the refresh without any source for the size.
  cluster_.SetDown(3, true);
  Fault fault;
  fault.kind = FaultKind::kError;
  fault.error_type = pbrpc::IO_ERROR;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;
  fault.proc_id = Cluster::kGetFileSizeProcId;
  fault.message = "disk gone";
  cluster_.AddFault(fault);

  EXPECT_THROW(cache_->RefreshFileSizeFromStorage(0), KelvaneException);
  // The failed refresh must leave the size unknown, or later callers would take a value no device
  // confirmed.
  EXPECT_FALSE(cache_->file_size_holder()->file_size_initialized());
}

// When a quorum read is tried at all, and how much data it asks for.
struct QuorumUseCase {
  const char* name;
  // The length of the list also sets the replica count, and its last device is the one given a
  // differing size record.
  std::vector<int64_t> channel_devices;
  bool quorum_enabled;
  bool size_known;
  int32_t stripe_no;
  int64_t segment_offset;
  int32_t size_limit;  // 0: the default
  // Passed to RefreshFileSizeFromStorage and weighed against size_limit when the amount of data is
  // chosen; it is separate from size_known, which fills the cache's size holder.
  int64_t known_size;
  int64_t expected_bytes;  // -1: no quorum read
};

class QuorumUseTest : public QuorumReadTest,
                      public ::testing::WithParamInterface<QuorumUseCase> {};

TEST_P(QuorumUseTest, ChoosesWhetherAndHowMuchToRead) {
  const QuorumUseCase& c = GetParam();
  StripeSetup setup = ThreeReplicas();
  setup.replicas = static_cast<int>(c.channel_devices.size());
  setup.channel_devices = c.channel_devices;
  setup.size_known = c.size_known;
  SetUpStripe(setup);
  config_->set_quorum_read_enabled(c.quorum_enabled);
  if (c.size_limit > 0) config_->set_quorum_read_size_limit(c.size_limit);
  Store(0, Pattern('u', 3000));
  // The replicas disagree so that no data are cached: only the request matters here.
  cluster_.SetSizeRecord(setup.channel_devices.back(), setup_.file_id, 3000, 9);

  // Stripe number and segment offset are fixed when a cache is built, so the test creates its own
  // cache from changed parameters and leaves the fixture's cache_ unused.
  ObjectCacheIOParameters parameters = CacheParameters();
  parameters.stripe_no = c.stripe_no;
  parameters.segment_offset = c.segment_offset;
  auto cache = std::make_shared<ObjectCacheIO>(parameters);
  // The new cache has its own size holder, which the setup's size_known doesn't reach. A size of 0
  // from a response still counts as known.
  if (c.size_known) {
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(0);
    cache->file_size_holder()->SetFromResponse(size);
  }
  const int64_t attempts = MetricValue("/client/cache/quorum_read");

  cache->RefreshFileSizeFromStorage(c.known_size);

  // A case without a quorum read must also leave the attempt counter unchanged: the decision falls
  // before an attempt is counted.
  if (c.expected_bytes < 0) {
    EXPECT_TRUE(QuorumRequests().empty());
    EXPECT_EQ(MetricValue("/client/cache/quorum_read"), attempts);
  } else {
    EXPECT_EQ(DataRequest().bytes_to_read(), c.expected_bytes);
    EXPECT_EQ(MetricValue("/client/cache/quorum_read") - attempts, 1);
  }
  EXPECT_EQ(cache->cached_object_count(), 0);
}

// Data are requested only for the start of the file while its size is unknown. A limit of 8192
// applies with 10000 known bytes, which exceed it; with 5000 known bytes the whole object is
// requested. Cases expecting 0 still perform a quorum read, those expecting -1 perform none.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuorumUseTest,
    ::testing::Values(
        QuorumUseCase{"TwoTargets", {1, 2}, true, false, 0, 0, 0, 0, -1},
        QuorumUseCase{"Disabled", {1, 2, 3}, false, false, 0, 0, 0, 0, -1},
        QuorumUseCase{"SizeKnown", {1, 2, 3}, true, true, 0, 0, 0, 0, 0},
        QuorumUseCase{"SecondStripe", {1, 2, 3}, true, false, 1, 0, 0, 0, 0},
        QuorumUseCase{"LaterSegment", {1, 2, 3}, true, false, 0, 1 << 20, 0, 0, 0},
        QuorumUseCase{"FirstStripeNothingKnown", {1, 2, 3}, true, false, 0, 0, 0, 0,
                      kObjectSize},
        QuorumUseCase{"LimitWithinKnownSize", {1, 2, 3}, true, false, 0, 0, 8192, 10000, 8192},
        QuorumUseCase{"LimitBeyondKnownSize", {1, 2, 3}, true, false, 0, 0, 8192, 5000,
                      kObjectSize}),
    [](const ::testing::TestParamInfo<QuorumUseCase>& info) { return info.param.name; });

}  // namespace quorum_read_test
}  // namespace kelvane
