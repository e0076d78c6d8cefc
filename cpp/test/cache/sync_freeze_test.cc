// Whole-stripe operations of a stripe cache against the stand-in storage devices: sync (and
// its presumed live migration), freeze, and the reset of a coded stripe before a rebuild.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "cache/object_cache_io.h"
#include "base/range.h"
#include "object_cache_fixture.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"

namespace kelvane {
namespace sync_freeze_test {

using Cluster = standin::StorageCluster;
using Fault = standin::StorageCluster::Fault;
using FaultKind = standin::StorageCluster::FaultKind;
using testing::LogCapture;
using testing::MetricValue;
using testing::Pattern;
using testing::StripeSetup;

constexpr int32_t kBlockSize = 4096;
// An object holds 32 blocks. Tests use multiples of this size as stripe offsets, so offset 131072
// is byte 0 of object 1.
constexpr int64_t kObjectSize = 128 * 1024;

class SyncFreezeTest : public testing::ObjectCacheFixture {
 protected:
  // Splits the stripe offset into an object number and an offset inside that object, but never
  // splits the data: a caller has to keep each write within one object. With sync off, a cached
  // write leaves its data for a later Sync() to write back.
  void WriteAt(int64_t offset, const std::string& data, bool odirect) {
    cache_->Write(offset / kObjectSize, Range(offset % kObjectSize, data.size()), data.data(),
                  /*sync=*/false, odirect, IoCallback(), /*deallocate=*/false, std::nullopt,
                  AccessPattern::kSequential);
  }

  // Reads the first block of the object into the cache, as a prefetch would.
  void ReadIntoCache(int64_t object_no) {
    // The object stays held across the read and is given back afterwards; each Object() call here
    // needs its Release(). A prefetch delivers no bytes, hence the null result.
    CachedObject* object = Object(object_no);
    object->Read(Range(0, kBlockSize), nullptr, /*is_prefetch=*/true, nullptr);
    Release(object);
  }

  // Takes the size from the client's own holder, not from the cluster's size record. Tests change
  // the record behind the client's back and use this to see whether an operation has picked up the
  // new value.
  int64_t LocalSize() { return cache_->file_size_holder()->GetFileSize().logical_size_in_bytes(); }
  int64_t LocalEpoch() { return cache_->file_size_holder()->GetFileSize().truncate_epoch(); }

  // Whether a cached operation can start within a minute, i.e. nothing was left blocked.
  bool CachedOperationCanStart(int64_t object_no) {
    // The explicit async policy matters: a deferred task would never start under wait_for(), which
    // would then not report ready. Running on a thread of its own turns a left-over block into a
    // timeout rather than a hang of the calling test at this point.
    auto started = std::async(std::launch::async, [this, object_no] {
      cache_->StartCachedOperation(object_no);
      cache_->EndCachedOperation(object_no);
    });
    return started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
};

// Two syncs of one direct stripe. Before any write, Sync() drops the cached objects and asks only
// for the file size; after one write it sends a real sync call and asks for no size separately.
TEST_F(SyncFreezeTest, UnwrittenDirectStripeIsInvalidatedUntilItsFirstWrite) {
  StripeSetup setup;
  setup.odirect_requested = true;
  setup.initial_size = 2 * kObjectSize;
  SetUpStripe(setup);
  Store(0, Pattern('s', 2 * kObjectSize));
  // Both objects must be cached first, or the later count of zero would prove nothing.
  ReadIntoCache(0);
  ReadIntoCache(1);
  // Another host wrote on: only the storage service knows the new size.
  cluster_.SetSizeRecord(1, setup_.file_id, 3 * kObjectSize, 0);
  // Counters are compared with a starting value, so whatever they held before this test does not
  // matter.
  const int64_t migrations_before = MetricValue("/client/qemu_migration_sync");
  const int64_t syncs_before = MetricValue("/client/cache/sync_operations");
  LogCapture log;

  cache_->Sync();

  EXPECT_EQ(cache_->cached_object_count(), 0);
  EXPECT_TRUE(cluster_.requests(Cluster::kSyncFileProcId).empty());
  EXPECT_EQ(cluster_.requests(Cluster::kGetFileSizeProcId).size(), 1u);
  EXPECT_EQ(LocalSize(), 3 * kObjectSize);
  EXPECT_EQ(MetricValue("/client/qemu_migration_sync"), migrations_before + 1);
  EXPECT_EQ(MetricValue("/client/cache/sync_operations"), syncs_before + 1);
  EXPECT_EQ(log.Count("Invalidating Cache for file " + setup_.file_id), 1);

  // One write through this stripe, and the sync is a real one.
  WriteAt(0, Pattern('w', kBlockSize), /*odirect=*/true);
  // The record grows again, from three objects to four. As no size request may follow, the sync
  // call's own answer has to bring the new size.
  cluster_.SetSizeRecord(1, setup_.file_id, 4 * kObjectSize, 0);
  const int64_t disk_syncs_before = MetricValue("/client/storage/sync_operations");
  cluster_.ClearRequests();

  cache_->Sync();

  EXPECT_EQ(cluster_.requests(Cluster::kSyncFileProcId).size(), 1u);
  EXPECT_TRUE(cluster_.requests(Cluster::kGetFileSizeProcId).empty());
  EXPECT_EQ(LocalSize(), 4 * kObjectSize);
  // Still one above the start: the second sync must not count as another migration.
  EXPECT_EQ(MetricValue("/client/qemu_migration_sync"), migrations_before + 1);
  EXPECT_EQ(MetricValue("/client/storage/sync_operations"), disk_syncs_before + 1);
  EXPECT_EQ(prepare_calls(), finish_calls());
}

TEST_F(SyncFreezeTest, SyncWritesBackBeforeSyncFileAndReportsTheSize) {
  const std::string data = Pattern('b', 3 * kBlockSize);
  // Two objects with 12288 dirty bytes each, so the sync has two separate writes to finish before
  // its own call.
  WriteAt(0, data, /*odirect=*/false);
  WriteAt(kObjectSize, data, /*odirect=*/false);
  cluster_.ClearRequests();

  cache_->Sync();

  const std::vector<Cluster::Request> requests = cluster_.requests();
  // Fatal on a mismatch, because the next lines index three requests.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].proc_id, Cluster::kWriteProcId);
  EXPECT_EQ(requests[1].proc_id, Cluster::kWriteProcId);
  EXPECT_EQ(requests[2].proc_id, Cluster::kSyncFileProcId);
  // The tail from 131072 to the end must equal the data, so this also checks that the stored file
  // ends at 143360.
  EXPECT_EQ(Stored().substr(kObjectSize), data);
  EXPECT_EQ(cache_->cached_object_count(), 2) << "a sync keeps the cache";

  // Nothing dirty is left; only the sync's answer can tell of the grown file.
  constexpr int64_t kGrownSize = 2 * kObjectSize + 5;
  // 262149 bytes, deliberately no multiple of the block size: a size rounded to blocks would fail
  // the comparison.
  cluster_.SetSizeRecord(1, setup_.file_id, kGrownSize, 0);
  const size_t reports_before = sink_.records().size();
  cluster_.ClearRequests();

  cache_->Sync();

  ASSERT_EQ(cluster_.requests().size(), 1u);
  EXPECT_EQ(LocalSize(), kGrownSize);
  const std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> reports = sink_.records();
  ASSERT_EQ(reports.size(), reports_before + 1);
  EXPECT_EQ(reports.back().logical_size_in_bytes(), kGrownSize);
  EXPECT_EQ(prepare_calls(), finish_calls());
}

TEST_F(SyncFreezeTest, FreezeAppliesTheAnsweredSize) {
  struct Case {
    const char* name;
    bool is_ec_file;
    bool answer_without_size;
  };
  const Case cases[] = {
      {"replicated", false, false},
      {"replicated, answer without size", false, true},
      {"coded", true, false},
  };
  // Initial and stored size differ, so the local size afterwards shows whether the freeze's answer
  // was applied: 7000 if it was, 1000 if it carried no size.
  constexpr int64_t kInitialSize = 1000;
  constexpr int64_t kStoredSize = 7000;
  constexpr int64_t kCommitId = 42;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripeSetup setup;
    setup.is_ec_file = c.is_ec_file;
    setup.initial_size = kInitialSize;
    // The cluster outlives each round of the loop; a file id per case keeps the size record and
    // frozen state of one case out of the next.
    setup.file_id = std::string("freeze-") + c.name;
    SetUpStripe(setup);
    cluster_.SetSizeRecord(1, setup_.file_id, kStoredSize, 0);
    if (c.is_ec_file) {
      // The device refuses a freeze that expects another commit than the stripe's.
      osd::EcState committed;
      committed.set_commit_id(kCommitId);
      cluster_.SetEcState(1, setup_.file_id, committed);
    }
    if (c.answer_without_size) {
      Fault fault;
      fault.kind = FaultKind::kAnswerSize;
      fault.bytes = -1;
      fault.proc_id = Cluster::kFreezeFileProcId;
      cluster_.AddFault(fault);
    }
    cluster_.ClearRequests();
    LogCapture log;

    cache_->Freeze(kCommitId);

    const std::vector<Cluster::Request> freezes = cluster_.requests(Cluster::kFreezeFileProcId);
    ASSERT_EQ(freezes.size(), 1u);
    const osd::FreezeFileRequest& freeze = freezes[0].request.freeze_file_request();
    // Freeze() gets commit id 42 in every case, but only a coded file may pass it on to the
    // device.
    EXPECT_EQ(freeze.has_expected_ec_commit_id(), c.is_ec_file);
    if (c.is_ec_file) {
      EXPECT_EQ(freeze.expected_ec_commit_id(), kCommitId);
    }
    EXPECT_TRUE(cluster_.Frozen(1, setup_.file_id));
    EXPECT_EQ(log.Count(setup_.file_id + " received no file size update on freeze!"),
              c.answer_without_size ? 1 : 0);
    EXPECT_EQ(LocalSize(), c.answer_without_size ? kInitialSize : kStoredSize);
    // Otherwise the fault would also strip the size from the answer in the coded case, which
    // expects 7000.
    cluster_.ClearFaults();
  }
}

TEST_F(SyncFreezeTest, RebuildResetEmptiesTheCacheAndStartsAtSizeZero) {
  StripeSetup setup;
  setup.is_ec_file = true;
  setup.initial_size = 2 * kObjectSize;
  SetUpStripe(setup);
  Release(Object(0));
  // Dirty data go too: the stripe is rebuilt from the other stripes.
  CachedObject* dirty = Object(1);
  dirty->Write(0, kBlockSize, Pattern('r', kBlockSize).data(), /*deallocate=*/false);
  Release(dirty);
  // Guards the later check for an empty cache: one clean and one dirty object have to be there
  // before the reset.
  ASSERT_EQ(cache_->cached_object_count(), 2);

  cache_->ResetStripeForRebuild("rebuilder", 7);

  EXPECT_EQ(cache_->cached_object_count(), 0);
  EXPECT_EQ(LocalSize(), 0);
  EXPECT_EQ(LocalEpoch(), 7);
  const std::vector<Cluster::Request> resets =
      cluster_.requests(Cluster::kResetFileForEcRebuildProcId);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].request.lock_owner_id(), "rebuilder");
  EXPECT_EQ(resets[0].request.reset_ec_file_request().truncate_epoch(), 7);
  // The dirty block of object 1 was discarded, not written back.
  EXPECT_TRUE(cluster_.requests(Cluster::kWriteProcId).empty());
  // Object 1 is the one that held dirty data, so it is the one tried for a left-over block.
  EXPECT_TRUE(CachedOperationCanStart(1));
}

// Each operation gets an error answer to its own call. The error must reach the caller as an
// exception, and the cleanup must still have run on the way out.
TEST_F(SyncFreezeTest, FailedCallsRaiseAndLeaveNothingBlocked) {
  struct Case {
    const char* name;
    bool is_ec_file;
    uint32_t proc_id;
    // Whether the operation runs between a prepare and a finish call; of the three, only sync
    // does.
    bool bracketed;
    std::function<void(ObjectCacheIO*)> call;
  };
  const Case cases[] = {
      {"sync", false, Cluster::kSyncFileProcId, true, [](ObjectCacheIO* c) { c->Sync(); }},
      {"freeze", false, Cluster::kFreezeFileProcId, false,
       [](ObjectCacheIO* c) { c->Freeze(0); }},
      {"rebuild reset", true, Cluster::kResetFileForEcRebuildProcId, false,
       [](ObjectCacheIO* c) { c->ResetStripeForRebuild("rebuilder", 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripeSetup setup;
    setup.is_ec_file = c.is_ec_file;
    SetUpStripe(setup);
    Fault fault;
    fault.proc_id = c.proc_id;
    fault.error_type = pbrpc::IO_ERROR;
    cluster_.AddFault(fault);
    const int prepared_before = prepare_calls();

    EXPECT_THROW(c.call(cache_.get()), ErrorResponseException);

    EXPECT_EQ(prepare_calls() - prepared_before, c.bracketed ? 1 : 0);
    // A throwing sync still has to make its finish call, or the two counts would drift apart.
    EXPECT_EQ(prepare_calls(), finish_calls());
    EXPECT_TRUE(CachedOperationCanStart(0));
    cluster_.ClearFaults();
  }
}

}  // namespace sync_freeze_test
}  // namespace kelvane
