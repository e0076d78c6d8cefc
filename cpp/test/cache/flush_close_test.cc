// Flush and close of a stripe cache against the stand-in storage devices: the close
// notification in both forms, write-back failures that keep or lose the stripe's data, and
// the end of a cache whose data could not be written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/cached_object.h"
#include "cache/object_cache_allocator.h"
#include "cache/object_cache_io.h"
#include "base/range.h"
#include "object_cache_fixture.h"
#include "pbrpc/RPC.pb.h"
#include "standin/storage_service.h"
#include "testing/byte_pattern.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "threads/mutex.h"

namespace kelvane {
namespace flush_close_test {

using Cluster = standin::StorageCluster;
using Fault = standin::StorageCluster::Fault;
using FaultKind = standin::StorageCluster::FaultKind;
using testing::LogCapture;
using testing::MetricValue;
using testing::Pattern;
using testing::StripeSetup;

constexpr int32_t kBlockSize = 4096;
constexpr int64_t kObjectSize = 128 * 1024;

// The lambda takes notify_on_close by value because it is stored in the setup and runs after this
// function has returned; a reference would dangle.
StripeSetup StripeWithNotification(bool notify_on_close, bool odirect) {
  StripeSetup setup;
  setup.odirect_requested = odirect;
  setup.edit_policy = [notify_on_close](pbrpc::IoPolicy* policy) {
    policy->set_notify_dataservice_on_close(notify_on_close);
  };
  return setup;
}

// The tests dirty the cache through WriteAt, arm faults on the cluster, then compare what the
// devices received with what the cache still holds. Writes() and Notifications() count everything
// since the last ClearRequests, so a test clears first when only one call matters.
class FlushCloseTest : public testing::ObjectCacheFixture {
 protected:
  // Writes `data` at stripe offset `offset` (within one object) through the stripe's entry
  // point.
  void WriteAt(int64_t offset, const std::string& data, bool odirect = false) {
    // The stripe offset is split into object number and offset inside it: 2 * kObjectSize + 10
    // gives object 2, offset 10. The length is not split, so data running past the object's end
    // would give a range outside it.
    cache_->Write(offset / kObjectSize, Range(offset % kObjectSize, data.size()), data.data(),
                  /*sync=*/false, odirect, IoCallback(), /*deallocate=*/false, std::nullopt,
                  AccessPattern::kSequential);
  }

  // The error type a call raised; -1 when it returned normally.
  template <typename Call>
  static int32_t ErrorOf(Call call) {
    // Only ErrorResponseException is turned into a value; another exception type leaves ErrorOf
    // and fails the test, so it can't pass for the expected error.
    try {
      call();
    } catch (const ErrorResponseException& e) {
      return e.error_type();
    }
    return -1;
  }

  // The fault hits write requests alone, so size, sync and close requests still succeed. Tests
  // pass a count of 1 to fail a single write, and -1 where the fault has to last until
  // ClearFaults.
  void FailWrites(FaultKind kind, int32_t count) {
    Fault fault;
    fault.kind = kind;
    fault.proc_id = Cluster::kWriteProcId;
    fault.count = count;
    fault.error_type = pbrpc::IO_ERROR;
    fault.message = "the disk is gone";
    cluster_.AddFault(fault);
  }

  std::vector<Cluster::Request> Writes() const { return cluster_.requests(Cluster::kWriteProcId); }
  size_t Notifications() const { return cluster_.requests(Cluster::kNotifyCloseProcId).size(); }
};

TEST_F(FlushCloseTest, OnlyTheLastWriteBackCarriesTheNotification) {
  SetUpStripe(StripeWithNotification(/*notify_on_close=*/true, /*odirect=*/false));
  const std::string data = Pattern('a', 5000);
  // Three dirty objects of 5000 bytes each, at offsets 0, 131072 and 262144, so the flush has one
  // write per object to send.
  for (int64_t object_no = 0; object_no < 3; ++object_no) WriteAt(object_no * kObjectSize, data);
  // Another user (a prefetch, say) still holds one object: it is written but stays cached,
  // and the walk goes on past it.
  CachedObject* held = Object(1);
  // Metrics are looked up by name alone and keep counting across tests, so only the difference to
  // this earlier value is meaningful.
  const int64_t flushes_before = MetricValue("/client/cache/flush_operations");

  cache_->Flush();

  const std::vector<Cluster::Request> writes = Writes();
  ASSERT_EQ(writes.size(), 3u);
  // The objects are written in ascending order, which makes the request for object 2 the last. A
  // flag on an earlier write would announce the close while data were still to come.
  EXPECT_FALSE(writes[0].request.write_request().notifyclose());
  EXPECT_FALSE(writes[1].request.write_request().notifyclose());
  EXPECT_TRUE(writes[2].request.write_request().notifyclose());
  EXPECT_EQ(Notifications(), 0u) << "the piggy-backed notification suffices";
  // Objects 0 and 2 left the cache after their write; the reference taken above keeps object 1.
  EXPECT_EQ(cache_->cached_object_count(), 1);
  EXPECT_EQ(MetricValue("/client/cache/flush_operations"), flushes_before + 1);
  // The file ends with object 2's data, at 262144 + 5000 = 267144 bytes, and the gaps between the
  // written parts read back as zeros.
  std::string expected(2 * kObjectSize + data.size(), '\0');
  for (int64_t object_no = 0; object_no < 3; ++object_no) {
    expected.replace(object_no * kObjectSize, data.size(), data);
  }
  EXPECT_EQ(Stored(), expected);

  // Told since the last write: a second flush sends nothing at all.
  Release(held);
  // Object 1 can leave the cache now that its reference is gone. Clearing the request list makes
  // the check below cover the second flush alone.
  cluster_.ClearRequests();
  cache_->Flush();
  EXPECT_TRUE(cluster_.requests().empty());
}

TEST_F(FlushCloseTest, ExplicitNotificationWhenNoWriteCarriedIt) {
  // The history decides whether Flush finds a write that can carry the notification. In all three
  // it finds none: nothing was written, the write bypassed the cache, or the cached object is
  // already clean.
  enum class History { kNeverWritten, kDirectWrite, kWrittenBackBeforeFlush };
  struct Case {
    const char* name;
    bool notify_on_close;
    History history;
    bool notification_fails;
    size_t notifications;
  };
  const Case cases[] = {
      {"direct write", true, History::kDirectWrite, false, 1},
      {"direct write, notification off", false, History::kDirectWrite, false, 0},
      {"never written", true, History::kNeverWritten, false, 0},
      // The last object had nothing left to write: no request carried the notification.
      {"written back before the flush", true, History::kWrittenBackBeforeFlush, false, 1},
      {"direct write, notification refused", true, History::kDirectWrite, true, 1},
  };
  const std::string data = Pattern('d', kBlockSize);
  // 12305 bytes is more than the single block written here and no multiple of the block size, so
  // the client can only have this size from the devices.
  constexpr int64_t kGrownSize = 3 * kBlockSize + 17;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StripeSetup setup =
        StripeWithNotification(c.notify_on_close, c.history == History::kDirectWrite);
    // A file of its own, so that no case sees the sizes another left on the devices.
    setup.file_id = std::string("notify-") + c.name;
    SetUpStripe(setup);
    switch (c.history) {
      case History::kNeverWritten:
        break;
      case History::kDirectWrite:
        WriteAt(0, data, /*odirect=*/true);
        ASSERT_EQ(cache_->cached_object_count(), 0) << "the write went past the cache";
        break;
      case History::kWrittenBackBeforeFlush: {
        WriteAt(0, data);
        // The object is written back by hand but stays cached and clean, so Flush still visits it
        // without having anything to send.
        CachedObject* object = Object(0);
        {
          // WriteBackUnmutexed expects the caller to hold the object's lock and receives it as an
          // argument; the inner scope gives the lock up before Release.
          ObjectLock lock(object->mutex());
          ASSERT_TRUE(object->WriteBackUnmutexed(&lock, false, false, false));
        }
        Release(object);
        break;
      }
    }
    // The refusal is armed only for the close notification, after the case's own write, so that
    // write still reaches the device.
    if (c.notification_fails) {
      Fault fault;
      fault.proc_id = Cluster::kNotifyCloseProcId;
      fault.error_type = pbrpc::IO_ERROR;
      cluster_.AddFault(fault);
    }
    // Another client grew the file meanwhile: the notification's answer tells us.
    cluster_.SetSizeRecord(1, setup_.file_id, kGrownSize, 0);
    // Read after the devices' record has grown: a case that learns nothing must still show this
    // older local size after the flush.
    const int64_t local_before = cache_->file_size_holder()->GetFileSize().logical_size_in_bytes();
    const size_t reports_before = sink_.records().size();
    const int64_t sent_before = MetricValue("/client/cache/notify_close_sent");
    const int64_t failed_before = MetricValue("/client/cache/notify_close_failed");
    // Drops the requests of the case's own write, so that the counts below belong to Flush alone.
    cluster_.ClearRequests();

    cache_->Flush();

    EXPECT_EQ(Notifications(), c.notifications);
    EXPECT_TRUE(Writes().empty());
    // A refused notification counts as sent and as failed: the last case raises both metrics by
    // one, and Flush still returns without an exception.
    EXPECT_EQ(MetricValue("/client/cache/notify_close_sent"),
              sent_before + static_cast<int64_t>(c.notifications));
    EXPECT_EQ(MetricValue("/client/cache/notify_close_failed"),
              failed_before + (c.notification_fails ? 1 : 0));
    EXPECT_EQ(prepare_calls(), finish_calls());
    // The size can only come from a notification that was answered. That holds for the first and
    // fourth cases; the refused one leaves the local size alone and reports nothing to the sink.
    const bool size_learnt = c.notifications == 1 && !c.notification_fails;
    EXPECT_EQ(cache_->file_size_holder()->GetFileSize().logical_size_in_bytes(),
              size_learnt ? kGrownSize : local_before);
    const std::vector<pbrpc::UpdateFileSizeRequest_FileSizeRecord> reports = sink_.records();
    if (size_learnt) {
      ASSERT_EQ(reports.size(), reports_before + 1);
      EXPECT_EQ(reports.back().logical_size_in_bytes(), kGrownSize);
    } else {
      EXPECT_EQ(reports.size(), reports_before);
    }
    // A fault left armed would reach into the cases that follow.
    cluster_.ClearFaults();
  }
}

TEST_F(FlushCloseTest, FrozenFileKeepsEveryObject) {
  const std::string data = Pattern('f', 2 * kBlockSize);
  WriteAt(0, data);
  WriteAt(kObjectSize, data);
  FailWrites(FaultKind::kFrozen, -1);
  LogCapture log;

  // A frozen file is treated as a passing condition: the error reaches the caller, but both
  // objects stay cached and no closing error is logged, so a later flush can try again.
  EXPECT_EQ(ErrorOf([&] { cache_->Flush(); }), pbrpc::FILE_IS_FROZEN);
  EXPECT_EQ(cache_->cached_object_count(), 2);
  EXPECT_EQ(log.Count("Error while closing file "), 0);

  // Nothing was lost: once the file thaws, the same data are written and nothing is raised.
  cluster_.ClearFaults();
  cache_->Flush();
  // The second object starts at 131072 and holds 8192 bytes, so the file is 139264 bytes long,
  // with zeros between the two pieces.
  std::string expected(kObjectSize + data.size(), '\0');
  expected.replace(0, data.size(), data);
  expected.replace(kObjectSize, data.size(), data);
  EXPECT_EQ(Stored(), expected);
  EXPECT_EQ(prepare_calls(), finish_calls());
}

TEST_F(FlushCloseTest, LostDataReachFlushSyncAndCloseForEver) {
  WriteAt(0, Pattern('l', kBlockSize));
  WriteAt(kObjectSize, Pattern('m', kBlockSize));
  // One failed write is enough: the checks below find both objects discarded, not just the one
  // whose write was refused.
  FailWrites(FaultKind::kError, 1);
  LogCapture log;

  EXPECT_EQ(ErrorOf([&] { cache_->Flush(); }), pbrpc::IO_ERROR);
  EXPECT_EQ(log.Count("Error while closing file " + setup_.file_id + ": the disk is gone"), 1);
  EXPECT_EQ(log.Count("Discarding unwritten data of file " + setup_.file_id), 2);
  EXPECT_EQ(cache_->cached_object_count(), 0);

  // Later calls do their work, then tell of the loss again.
  const std::string later = Pattern('n', kBlockSize);
  // A fresh object after the loss. The fault is used up, so its data do reach the device although
  // Flush raises the old error again.
  WriteAt(2 * kObjectSize, later);
  EXPECT_EQ(ErrorOf([&] { cache_->Flush(); }), pbrpc::IO_ERROR);
  // Taking the rest of the file from object 2 on also checks its length: nothing may follow the
  // new block.
  EXPECT_EQ(Stored().substr(2 * kObjectSize), later);
  cluster_.ClearRequests();
  // The sync request goes out before the remembered error is raised, which the request count on
  // the next line shows.
  EXPECT_EQ(ErrorOf([&] { cache_->Sync(); }), pbrpc::IO_ERROR);
  EXPECT_EQ(cluster_.requests(Cluster::kSyncFileProcId).size(), 1u);
  EXPECT_EQ(ErrorOf([&] { cache_->Close(); }), pbrpc::IO_ERROR);
  EXPECT_EQ(prepare_calls(), finish_calls());
}

TEST_F(FlushCloseTest, CloseKeepsDirtyObjectsAndTheEndOfTheCacheDropsThem) {
  ObjectCacheAllocator* allocator = ObjectCacheAllocator::GetInstance().get();
  // The allocator and the object gauge are shared by the whole process, so the end of the test
  // compares with these values and not with zero.
  const int64_t memory_before = allocator->GetCurrentCacheSizeBytes();
  const int64_t objects_before = MetricValue("/client/cache/current_cache_size_objects");
  WriteAt(0, Pattern('c', kBlockSize));
  FailWrites(FaultKind::kFrozen, -1);
  ASSERT_EQ(ErrorOf([&] { cache_->Flush(); }), pbrpc::FILE_IS_FROZEN);
  // Capturing starts after the failed flush, so the counts cover the messages of Close and of the
  // cache's destruction only.
  LogCapture log;

  // Close raises nothing here: the data are unwritten but not lost, unlike after a discarded
  // write. The dirty object therefore outlives Close.
  cache_->Close();

  EXPECT_EQ(log.Count(setup_.file_id + " Object 0 is still dirty on close."), 1);
  EXPECT_EQ(log.Count("Object 0 was not dropped. Object pinned: 0 has references: 1"), 1);
  EXPECT_EQ(cache_->cached_object_count(), 1);

  // Destroying the cache is what finally drops the dirty object; its memory and its place in the
  // object count must be given back even though it was never written.
  cache_.reset();

  EXPECT_EQ(log.Count(setup_.file_id + " object 0 in cache on close. Pinned: 0 dirty: 1"), 1);
  EXPECT_EQ(allocator->GetCurrentCacheSizeBytes(), memory_before);
  EXPECT_EQ(MetricValue("/client/cache/current_cache_size_objects"), objects_before);
}

}  // namespace flush_close_test
}  // namespace kelvane
