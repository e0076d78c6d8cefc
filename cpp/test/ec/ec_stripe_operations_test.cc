// Write-back, commit and sync of one coding row on all stripes of a 4+2 segment over six
// stand-in devices that demand the writer's lease: stripes that fail, give-up rules of the
// retry loop and commits the stripe state refuses before any request.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "cache/cached_object.h"
#include "cache/file_size_holder.h"
#include "cache/file_size_sink.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.rpc.h"
#include "ec/ec_commit_operation.h"
#include "ec/ec_lease_holder.h"
#include "ec/ec_options.h"
#include "ec/ec_retry_loop.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_sync_operation.h"
#include "ec/ec_writeback_operation.h"
#include "io/base_file.h"
#include "io/file_stripe.h"
#include "net/scoped_global_buffer_pool.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_channel.h"
#include "standin/storage_service.h"
#include "testing/log_capture.h"
#include "testing/loopback_channel_factory.h"
#include "threads/rpc_retry_mode.h"
#include "threads/thread_pool_executor.h"

namespace kelvane {
namespace ec_stripe_operations_test {

using standin::StorageCluster;

constexpr int32_t kOpsDataStripes = 4;
constexpr int32_t kOpsStripes = 6;
constexpr int32_t kOpsBlock = 4096;
constexpr int64_t kOpsObject = 128 * 1024;  // the stand-in's default geometry
constexpr int64_t kOpsRows = 10;

// Satisfies the stripes' need for a file size sink and drops the records, since no test here looks
// at file sizes reported by writes.
class IgnoringSegment : public FileSizeSinkWithSource {
 public:
  bool MarkFileSizeDirty() override { return true; }
  void HandleNewDataStripeFileSizeRecord(
      int64_t, const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) override {}
  void HandleNewCodingStripeFileSizeRecord(
      int64_t, const pbrpc::UpdateFileSizeRequest_FileSizeRecord&) override {}
};

// One object per row and stripe is cached and pinned by hand, without a file layer above. This
// lets a test choose the row, the object commit id and the number of required stripes itself.
class EcStripeOperationsTest : public ::testing::Test {
 protected:
  EcStripeOperationsTest() {
    // From here on the devices demand a lease, so a request sent without the lease holder's lock
    // owner would be refused.
    cluster_.RequireEcLeases(true);
    // The channels themselves do not retry. Failures reach the retry loop at once, and its
    // attempts can be counted.
    factory_ = testing::StartLoopbackChannelFactory(kRetryNever);
    pbrpc::IoPolicy policy;
    config_ = std::make_unique<CacheConfiguration>(policy, false, 0, false);
    pbrpc::OnDiskFormat format;
    format.set_block_size_bytes(kOpsBlock);
    format.set_object_size_bytes(kOpsObject);
    format.set_crc_method(pbrpc::OnDiskFormat::NO_CRC);
    config_->ApplyOnDiskFormat(format);
    std::vector<EcLeaseStripe> lease_stripes;
    for (int32_t stripe = 0; stripe < kOpsStripes; ++stripe) {
      // Devices are numbered from 1 and stripes from 0: stripe 5 lives on device 6. The tests
      // convert by this rule throughout.
      const std::string target = cluster_.DirectTarget(stripe + 1);
      // Requests go unprepared: every device keeps the stripe under the empty file id.
      auto file = std::make_unique<BaseFile>(
          "", 0, stripe, format, config_.get(), nullptr,
          std::make_unique<osd::StorageService>(factory_->CreateRpcChannel({target})),
          /*is_erasure_coded=*/true, nullptr, StorageRequestCallback());
      owned_stripes_.push_back(std::make_unique<FileStripe>(
          stripe, kOpsDataStripes, kOpsObject, std::move(file), &segment_,
          [](const FileSizeRecord&) {}, StripeObjectCallback(), PagecacheStoreCallback()));
      // The operations take plain pointers; owned_stripes_ keeps the files alive. The index in
      // both vectors is the stripe number.
      stripes_.push_back(owned_stripes_.back().get());
      // A new stripe file: its size is known to be empty.
      pbrpc::OSDWriteResponse empty;
      // Size 0 at truncate epoch 0 is put in as if a device had answered, so the size is known
      // before the first write.
      empty.set_size_in_bytes(0);
      empty.set_truncate_epoch(0);
      stripes_.back()->GetObjectCacheIO()->file_size_holder()->SetFromResponse(empty);
      lease_clients_.push_back(
          std::make_unique<osd::StorageService>(factory_->CreateRpcChannel({target})));
      // The lease stripe holds a plain pointer to the client, so lease_clients_ has to outlive the
      // lease holder.
      lease_stripes.push_back(EcLeaseStripe{lease_clients_.back().get(), 0});
    }
    state_ = std::make_unique<EcStateHolder>("ops_file", 0, kOpsRows * 4 * kOpsObject,
                                             kOpsDataStripes, kOpsStripes - kOpsDataStripes,
                                             kOpsBlock, kOpsObject, 1, kOpsRows, false, 1,
                                             nullptr);
    // Six healthy stripes without commit ids, the state of a segment never written. The state must
    // be fed before operations consult it.
    auto fresh = std::make_unique<StripeStates>(kOpsStripes);
    for (StripeState& s : *fresh) s.health = StripeHealth::HEALTHY;
    state_->Update(&fresh);
    leases_ = std::make_unique<EcLeaseHolder>(state_.get(), std::move(lease_stripes),
                                              kOpsDataStripes, "ops_file", 0, "ops-client",
                                              nullptr);
    WriteResponses responses(kOpsStripes);
    // Kept as a member so that the lease is held for the whole test, across all operations.
    lease_ = std::make_unique<EcLeaseReference>(leases_->TryAcquireFastLease(true, &responses));
  }

  // Takes things down in reverse order of use: pinned objects before their stripes, the lease
  // reference before the unlock, and the lease holder before the clients it points to.
  ~EcStripeOperationsTest() override {
    ReleaseRow();
    lease_.reset();
    // A test may have left devices down; they are brought back so that the unlock below can reach
    // all six.
    for (int64_t device = 1; device <= kOpsStripes; ++device) cluster_.SetDown(device, false);
    leases_->Unlock();
    leases_.reset();
    owned_stripes_.clear();
    lease_clients_.clear();
    // Stopped only after the stripes and lease clients that use its channels are gone.
    factory_->Stop();
  }

  // Row `row` of every stripe, filled by hand: one block of `fill`.
  void FillRow(int64_t row, char fill) {
    // Must come before row_ changes, because releasing looks up the old objects under the old row
    // number.
    ReleaseRow();
    row_ = row;
    const std::string block(kOpsBlock, fill);
    for (FileStripe* stripe : stripes_) {
      // Pinned, so the object stays in the cache until ReleaseRow gives it back, however many
      // operations use it.
      CachedObject* object = stripe->GetObjectCacheIO()->GetOrCreateEcObject(
          row, false, kOpsObject, false, /*pin=*/true, false, std::nullopt,
          AccessPattern::kSequential);
      // Parity stripes get the same bytes as the data stripes. No parity is computed, so the tests
      // check ids and health but not the encoding.
      object->Write(0, kOpsBlock, block.data(), false);
      objects_.push_back(object);
    }
  }
  void ReleaseRow() {
    for (size_t i = 0; i < objects_.size(); ++i) {
      // Objects were added in stripe order, so the object at i belongs to the cache of stripe i.
      stripes_[i]->GetObjectCacheIO()->ReleaseEcObject(row_, objects_[i], 2);
    }
    // Makes a second release harmless: FillRow and the destructor both call this, at times with
    // nothing filled.
    objects_.clear();
  }

  // The write-back of the filled row under `object_commit_id`; written stripes are
  // reflected in the state.
  std::unique_ptr<EcWritebackOperation> Writeback(int64_t object_commit_id, int32_t required) {
    // Every write-back targets all six stripes, including those on stopped devices; `required`
    // alone decides how many have to succeed.
    std::set<int32_t> all;
    for (int32_t s = 0; s < kOpsStripes; ++s) all.insert(s);
    return std::make_unique<EcWritebackOperation>(
        "ops_file", &executor_, state_.get(), leases_.get(), all,
        [this, object_commit_id](int32_t stripe) {
          // Runs for written stripes and reads row_ at that moment. The operation also points to
          // objects_, so it has to finish before another FillRow.
          state_->ReflectWrite(stripe, row_, object_commit_id);
        },
        std::set<int32_t>(), &objects_, row_, required, object_commit_id, false,
        leases_->GetLockOwnerId());
  }

  // Commits `commit_id` on `stripes` and reflects it.
  void Commit(int64_t commit_id, const std::set<int32_t>& stripes, int32_t required) {
    EcCommitOperation commit(&executor_, state_.get(), leases_.get(), &stripes_, "ops_file",
                             stripes, required, commit_id, false, false);
    // Throws when the loop gives up, in which case nothing is reflected and the state keeps its
    // old commit id.
    EcRetryLoop("ops_file").Run(commit);
    // More stripes may be asked for than required. Only those that did commit are reflected, so a
    // failed one does not appear current.
    const std::set<int32_t> done = commit.GetSuccessfulStripes();
    state_->ReflectCommit(commit_id, std::unordered_set<int32_t>(done.begin(), done.end()),
                          false);
  }

  // Writes row 0 at object commit id 1 on all stripes and commits 1.
  void WriteAndCommitFirstRow() {
    // The common starting point: afterwards all six stripes are clean at commit id 1, and the next
    // write-back uses an id above 1.
    FillRow(0, 'a');
    auto writeback = Writeback(1, kOpsStripes);
    EcRetryLoop("ops_file").Run(*writeback);
    Commit(1, {0, 1, 2, 3, 4, 5}, kOpsStripes);
  }

  // Declared first and so destroyed last, after the members that may still hold buffers.
  ScopedGlobalBufferPool buffer_pool_;
  StorageCluster cluster_{kOpsStripes};
  std::unique_ptr<RpcChannelFactory> factory_;
  std::unique_ptr<CacheConfiguration> config_;
  // Declared before the stripes, which keep its address.
  IgnoringSegment segment_;
  std::vector<std::unique_ptr<FileStripe>> owned_stripes_;
  std::vector<FileStripe*> stripes_;
  std::vector<std::unique_ptr<osd::StorageService>> lease_clients_;
  std::unique_ptr<EcStateHolder> state_;
  std::unique_ptr<EcLeaseHolder> leases_;
  std::unique_ptr<EcLeaseReference> lease_;
  ThreadPoolExecutor executor_{"ec_stripe_ops_test", 3};
  // The row that objects_ belongs to; the two are only valid together.
  int64_t row_ = 0;
  // Pinned objects by stripe number, empty while no row is filled.
  std::vector<CachedObject*> objects_;
};

TEST_F(EcStripeOperationsTest, RowIsWrittenBackAndCommittedOnEveryStripe) {
  WriteAndCommitFirstRow();
  for (int64_t device = 1; device <= kOpsStripes; ++device) {
    EXPECT_EQ(cluster_.ObjectCommitId(device, "", 0), 1) << device;
    const osd::EcState stored = cluster_.EcState(device, "");
    EXPECT_EQ(stored.commit_id(), 1) << device;
    EXPECT_FALSE(stored.dirty()) << device;
  }
  const std::vector<StorageCluster::Request> commits =
      cluster_.requests(StorageCluster::kCommitEcStateProcId);
  // Exactly one commit request per stripe, so none was repeated.
  ASSERT_EQ(commits.size(), 6u);
  for (const StorageCluster::Request& sent : commits) {
    EXPECT_EQ(sent.request.lock_owner_id(), leases_->GetLockOwnerId());
    // One row was written since the last commit, so each device is told to expect one object
    // commit id.
    ASSERT_EQ(sent.request.commit_ec_state_request().expected_object_commit_id_size(), 1);
    EXPECT_FALSE(sent.request.commit_ec_state_request().has_repair_overwrite());
  }
  EXPECT_EQ(state_->GetCurrentCommitId(), 1);

  EcSyncOperation sync("ops_file", &executor_, state_.get(), leases_.get(), &stripes_);
  EcRetryLoop("ops_file").Run(sync);
  // Sync is sent to all six stripes as well, with no write or commit pending.
  EXPECT_EQ(cluster_.requests(StorageCluster::kSyncFileProcId).size(), 6u);
}

TEST_F(EcStripeOperationsTest, OneDeviceDownLeavesItsStripeOutdated) {
  WriteAndCommitFirstRow();
  // Device 6 holds stripe 5, a parity.
  cluster_.SetDown(6, true);
  FillRow(0, 'b');
  // 4 data stripes plus one required parity make 5, just what the remaining devices can give.
  auto writeback = Writeback(2, state_->GetNumRequiredStripeWrites());
  EcRetryLoop("ops_file").Run(*writeback);
  // Outdated already after the write-back and before the commit, so the commit below can leave
  // stripe 5 out.
  EXPECT_EQ(state_->GetStripeHealth(5), StripeHealth::OUTDATED);
  EXPECT_EQ(writeback->GetSuccessfulStripes(), (std::set<int32_t>{0, 1, 2, 3, 4}));
  Commit(2, {0, 1, 2, 3, 4}, state_->GetNumRequiredStripeWrites());
  for (int64_t device = 1; device <= 5; ++device) {
    EXPECT_EQ(cluster_.ObjectCommitId(device, "", 0), 2) << device;
    EXPECT_EQ(cluster_.EcState(device, "").commit_id(), 2) << device;
  }
  // The stopped device still holds commit id 1. This gap between 1 and 2 is what the catch-up has
  // to close.
  EXPECT_EQ(cluster_.EcState(6, "").commit_id(), 1);
  EXPECT_EQ(state_->GetStripeHealth(5), StripeHealth::OUTDATED);
  EXPECT_TRUE(state_->NeedsCatchUp());
}

TEST_F(EcStripeOperationsTest, ThreeDevicesDownBlockAnInteractiveWriteUntilItGivesUp) {
  WriteAndCommitFirstRow();
  // Only three stripes can succeed where five are required, so the write cannot finish while the
  // devices are down.
  for (int64_t device : {4, 5, 6}) cluster_.SetDown(device, true);
  FillRow(0, 'c');
  auto writeback = Writeback(2, state_->GetNumRequiredStripeWrites());
  testing::LogCapture log;
  // Forced, so that this mode applies to the loop whatever mode was set around it.
  ScopedRpcRetryMode interactive(kRetryInteractive, /*force=*/true);
  try {
    EcRetryLoop("ops_file").Run(*writeback);
    FAIL() << "no give-up";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_NE(std::string(e.what()).find("write on ops_file gave up after 4 attempts"),
              std::string::npos)
        << e.what();
  }
  // Three waits lie between four attempts, and each is one and a half times the one before: 1, 1.5
  // and 2.25 seconds.
  for (const char* next : {"1s", "1.5s", "2.25s"}) {
    EXPECT_EQ(log.Count(std::string("write on ops_file is blocked. Next attempt in ") + next), 1)
        << next;
  }
  // The count of waiting operations has to return to 0 even though the loop was left by an
  // exception.
  EXPECT_EQ(GetEcMetrics().waiting_for_devices.Get(), 0);
}

TEST_F(EcStripeOperationsTest, FullQuotaEndsAWriteThatMustNotBlockOnFullDevices) {
  WriteAndCommitFirstRow();
  StorageCluster::Fault quota;
  quota.kind = StorageCluster::FaultKind::kOutOfQuota;
  // Device 2 is stripe 1; the other five accept the write.
  quota.device_id = 2;
  quota.proc_id = StorageCluster::kWriteProcId;
  quota.count = -1;
  cluster_.AddFault(quota);
  FillRow(0, 'd');
  // All six stripes are required here. With the usual five, the one full device would not stop the
  // write.
  auto writeback = Writeback(2, kOpsStripes);
  testing::LogCapture log;
  ScopedRpcRetryMode unless_full(kRetryForeverUnlessFull, /*force=*/true);
  try {
    EcRetryLoop("ops_file").Run(*writeback);
    FAIL() << "no give-up";
  } catch (const PosixErrorException& e) {
    // The full quota comes through as EDQUOT instead of the general EIO, so callers can tell it
    // from a device failure.
    EXPECT_EQ(e.posix_errno(), EDQUOT);
    EXPECT_NE(std::string(e.what()).find("gave up after 1 attempts"), std::string::npos);
  }
  EXPECT_EQ(log.Count("is blocked"), 0);
}

// A write every device refuses as invalid can never succeed: the loop gives up at once in
// every retry mode instead of retrying it forever.
TEST_F(EcStripeOperationsTest, WritesRefusedAsInvalidEndTheLoopInEveryRetryMode) {
  WriteAndCommitFirstRow();
  StorageCluster::Fault invalid;
  invalid.kind = StorageCluster::FaultKind::kError;
  invalid.proc_id = StorageCluster::kWriteProcId;
  // The fault has to outlast the first mode's loop, because the second mode runs against the same
  // cluster.
  invalid.count = -1;
  invalid.error_type = pbrpc::INVALID_ARGUMENTS;
  invalid.message = "Block 40 is beyond the object size";
  cluster_.AddFault(invalid);
  FillRow(0, 'f');
  for (const RpcRetryMode mode : {kRetryForeverUnlessFull, kRetryInteractive}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Each mode gets a new operation, so no results of the first loop carry over; the filled row
    // is reused.
    auto writeback = Writeback(2, kOpsStripes);
    testing::LogCapture log;
    ScopedRpcRetryMode scoped(mode, /*force=*/true);
    try {
      EcRetryLoop("ops_file").Run(*writeback);
      // Records the failure without leaving the test, so the second mode still runs.
      ADD_FAILURE() << "no give-up";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      // One attempt in the interactive mode too, where stopped devices led to four: the kind of
      // error decides here, not the mode.
      EXPECT_NE(std::string(e.what()).find("gave up after 1 attempts"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(log.Count("is blocked"), 0);
  }
}

TEST_F(EcStripeOperationsTest, CommitsTheStateProvesIllegalSendNothing) {
  WriteAndCommitFirstRow();
  FillRow(0, 'e');
  // Written at id 5 while the current commit id is 1, so the row is ahead of the ids tried below.
  auto writeback = Writeback(5, kOpsStripes);
  EcRetryLoop("ops_file").Run(*writeback);
  const size_t commits_before = cluster_.requests(StorageCluster::kCommitEcStateProcId).size();
  struct Case {
    int64_t commit_id;
    std::string text;
  };
  // Id 0 is kept for repairs, and 3 is above the current commit id 1 but below the 5 already
  // written in row 0.
  const Case cases[] = {{0, "Commit to ID 0 is only allowed for repairs"},
                        {3, "Cannot commit to 3"}};
  for (const Case& c : cases) {
    try {
      // The constructor itself throws, so the operation never reaches the retry loop.
      EcCommitOperation commit(&executor_, state_.get(), leases_.get(), &stripes_, "ops_file",
                               {0, 1, 2, 3, 4, 5}, kOpsStripes, c.commit_id, false, false);
      ADD_FAILURE() << c.text << ": allowed";
    } catch (const KelvaneException& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("We're sorry you hit a bug! Please contact Kelvane support and "
                          "include this message: ops_file " + c.text),
                std::string::npos)
          << what;
      // The message carries a dump of the stripe state, so the refusal can be understood from the
      // text alone.
      EXPECT_NE(what.find("\"stripe_health\""), std::string::npos) << what;
    }
  }
  // Compared with the count taken before, as the first row's commit had already sent six requests.
  EXPECT_EQ(cluster_.requests(StorageCluster::kCommitEcStateProcId).size(), commits_before);
}

}  // namespace ec_stripe_operations_test
}  // namespace kelvane
