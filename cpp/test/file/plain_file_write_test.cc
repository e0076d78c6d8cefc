#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/access_pattern.h"
#include "base/kelvane_exception.h"
#include "cache/cache_configuration.h"
#include "file/advisory_lock_manager.h"
#include "file/file_options.h"
#include "file/pattern_detector.h"
#include "file/plain_file_fixture.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane {
namespace plain_file_write_test {

using standin::StorageCluster;
using testing::MakeLayout;
using testing::PlainFileSetup;

constexpr int64_t kSegment = 1024 * 1024;
constexpr int64_t kObject = 128 * 1024;
constexpr int32_t kBlock = 4096;
constexpr uint32_t kGetOrCreateSegmentProcId = 23;

std::string Pattern(size_t size, char seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i % 23);
  return data;
}

class PlainFileWriteTest : public testing::PlainFileFixture {
 protected:
  // Two segments of 1 MiB (the second open-ended), one stripe of one device each.
  // A new file has one segment: the file is created first and opened again under the larger
  // layout.
  void OpenTwoSegments(bool open_ended = true) {
    const std::string name = "written-" + std::to_string(++files_);
    PlainFileSetup create;
    create.file_name = name;
    create.layout = MakeLayout(1, kSegment, 1, 1, kObject, kBlock, /*open_ended=*/true);
    OpenFile(create);
    ASSERT_EQ(CloseFile(), "");
    PlainFileSetup setup;
    setup.file_name = name;
    setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
    setup.layout = MakeLayout(2, kSegment, 1, 1, kObject, kBlock, open_ended);
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
  }

  int64_t WriteWithCallback(int64_t offset, const std::string& data, bool sync,
                            testing::CallbackRecord* record) {
    return file()->Write(data.data(), Range(offset, static_cast<int64_t>(data.size())), sync,
                         /*direct=*/false, record->Callback(), /*deallocate=*/false,
                         /*ignored=*/false, std::nullopt, /*stream_id=*/0);
  }

  // Write requests that reached storage, per storage file id.
  std::map<std::string, int> WritesPerStripeFile() const {
    std::map<std::string, int> writes;
    for (const StorageCluster::Request& r : cluster_.requests(StorageCluster::kWriteProcId)) {
      ++writes[r.request.storage_file_id()];
    }
    return writes;
  }

  std::string StoredBytes(int64_t segment_start, int64_t from, int64_t size) const {
    const std::string contents = cluster_.Contents(StripeDevices(segment_start, 0).front(),
                                                   StripeFileId(segment_start, 0), kObject, kBlock);
    if (static_cast<int64_t>(contents.size()) < from + size) return "<short: " +
        std::to_string(contents.size()) + " bytes>";
    return contents.substr(static_cast<size_t>(from), static_cast<size_t>(size));
  }

  int files_ = 0;
};

TEST_F(PlainFileWriteTest, QuotaRefusalDependsOnRetryModeAndExtension) {
  struct Case {
    RpcRetryMode mode;
    int64_t offset;  // the file holds 8,192 bytes; every write is 100 bytes long
    bool refused;
  };
  const Case cases[] = {
      {kRetryForever, 8192, false},           {kRetryForeverUnlessFull, 8192, true},
      {kRetryInteractive, 8192, true},        {kRetryOnlyRedirect, 8192, true},
      {kRetryNever, 8192, false},             {kRetryInteractive, 0, false},
      {kRetryInteractive, 8192 - 100, false},  // ends exactly at the size
      {kRetryInteractive, 8192 - 99, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RpcRetryModeToString(c.mode) + " at " + std::to_string(c.offset));
    PlainFileSetup setup;
    setup.layout.access_mode = pbrpc::FileAccessCapability::READ_WRITE_NO_EXTEND;
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    {
      ScopedRpcRetryMode forever(kRetryForever, /*force=*/true);
      ASSERT_EQ(Write(0, Pattern(8192, 'a'), /*sync=*/true), 8192) << last_exception();
    }
    ASSERT_EQ(file()->GetFileSizeRecord().logical_size_in_bytes(), 8192);
    const int64_t writes_before = GetFileIoMetrics().write_operations.Get() +
                                  GetFileIoMetrics().write_operations_sync.Get() +
                                  GetFileIoMetrics().write_operations_sync_effective.Get();

    ScopedRpcRetryMode mode(c.mode, /*force=*/true);
    try {
      const int64_t result =
          file()->Write(Pattern(100, 'x').data(), Range(c.offset, 100), /*sync=*/false,
                        /*direct=*/false, FileIoCallback(), false, false, std::nullopt, 0);
      EXPECT_FALSE(c.refused) << "not refused";
      EXPECT_EQ(result, 100);
    } catch (const PosixErrorException& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.posix_errno(), 122);
      EXPECT_STREQ(e.what(), "Out of quota");
      // Refused before it counted as a write.
      EXPECT_EQ(GetFileIoMetrics().write_operations.Get() +
                    GetFileIoMetrics().write_operations_sync.Get() +
                    GetFileIoMetrics().write_operations_sync_effective.Get(),
                writes_before);
    }
    cluster_.ClearFaults();
    EXPECT_EQ(CloseFile(), "");
  }
}

TEST_F(PlainFileWriteTest, WriteAcrossSegmentBoundaryGivesEachSegmentItsSlice) {
  OpenTwoSegments();
  cluster_.ClearRequests();
  const std::string data = Pattern(4096 + 100, 'k');
  ASSERT_EQ(Write(kSegment - 4096, data, /*sync=*/true), 4196) << last_exception();

  const std::map<std::string, int> writes = WritesPerStripeFile();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes.count(StripeFileId(0, 0)), 1u);
  EXPECT_EQ(writes.count(StripeFileId(kSegment, 0)), 1u);
  // The second segment's stripe file counts from the segment's start.
  EXPECT_EQ(StoredBytes(0, kSegment - 4096, 4096), data.substr(0, 4096));
  EXPECT_EQ(StoredBytes(kSegment, 0, 100), data.substr(4096));
}

TEST_F(PlainFileWriteTest, AsyncWriteAcrossSegmentsCallsBackOnceWithTheSum) {
  OpenTwoSegments();
  testing::CallbackRecord record;
  const std::string data = Pattern(4096 + 100, 'm');
  EXPECT_EQ(WriteWithCallback(kSegment - 4096, data, /*sync=*/true, &record), 4196);
  EXPECT_EQ(record.First(), 4196);
  EXPECT_EQ(CloseFile(), "");
  EXPECT_EQ(record.count(), 1u);
}

TEST_F(PlainFileWriteTest, FailingPieceGivesItsNegativeResult) {
  OpenTwoSegments();
  StorageCluster::Fault fault;
  fault.kind = StorageCluster::FaultKind::kError;
  fault.file_id = StripeFileId(kSegment, 0);
  fault.proc_id = StorageCluster::kWriteProcId;
  fault.posix_errno = pbrpc::POSIX_ERROR_EIO;  // as the storage service answers
  fault.message = "broken device";
  fault.count = -1;
  cluster_.AddFault(fault);

  testing::CallbackRecord record;
  const std::string data = Pattern(4096 + 100, 'f');
  // The synchronous piece fails while it is sent: the call throws and the callback still
  // comes, once, with the error instead of the first piece's 4,096 bytes.
  EXPECT_THROW(WriteWithCallback(kSegment - 4096, data, /*sync=*/true, &record),
               KelvaneException);
  EXPECT_EQ(record.First(), -EIO);
  // The piece of the first segment did land.
  EXPECT_EQ(StoredBytes(0, kSegment - 4096, 4096), data.substr(0, 4096));

  // Without a callback the failure surfaces from the call alone.
  EXPECT_EQ(Write(kSegment - 10, Pattern(20, 'g'), /*sync=*/true), kThrew);
  cluster_.ClearFaults();
  CloseFile();
  EXPECT_EQ(record.count(), 1u);
}

TEST_F(PlainFileWriteTest, FailedSegmentCreationAfterSubmittedPiecesStillCallsBack) {
  OpenTwoSegments(/*open_ended=*/false);
  // The metadata service refuses to create the third segment.
  metadata_server_.SetHandler(standin::MetadataService::kHighLevelInterfaceId,
                              kGetOrCreateSegmentProcId,
                              standin::RpcServer::FixedHandler(standin::ScriptedReply::Error(
                                  pbrpc::INTERNAL_SERVER_ERROR, "no room for segments")));
  testing::CallbackRecord record;
  const std::string data = Pattern(4096 + 100, 'e');
  EXPECT_THROW(WriteWithCallback(2 * kSegment - 4096, data, /*sync=*/true, &record),
               KelvaneException);
  // The callback comes with the failure, not with the bytes of the piece handed out.
  EXPECT_LT(record.First(), 0);
  EXPECT_EQ(file()->segment_count(), 2u);
  EXPECT_EQ(CloseFile(), "");
  EXPECT_EQ(record.count(), 1u);
}

TEST_F(PlainFileWriteTest, WriteBeyondLastSegmentCreatesIt) {
  PlainFileSetup setup;
  setup.layout = MakeLayout(3, kSegment, 1, 1, kObject, kBlock, /*open_ended=*/false);
  setup.layout.initial_segments = 1;
  OpenFile(setup);
  ASSERT_NE(file(), nullptr);
  ASSERT_EQ(file()->segment_count(), 1u);
  cluster_.ClearRequests();
  const std::string data = Pattern(300, 'n');
  ASSERT_EQ(Write(2 * kSegment + 10, data, /*sync=*/true), 300) << last_exception();
  EXPECT_EQ(file()->segment_count(), 3u);
  const std::map<std::string, int> writes = WritesPerStripeFile();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes.count(StripeFileId(2 * kSegment, 0)), 1u);
  // One device per stripe, counted across segments: the third segment lives on device 3.
  const std::string stored =
      cluster_.Contents(3, StripeFileId(2 * kSegment, 0), kObject, kBlock);
  ASSERT_GE(stored.size(), 310u);
  EXPECT_EQ(stored.substr(10, 300), data);
}

TEST_F(PlainFileWriteTest, DeallocatingOverHolesCreatesNoSegment) {
  OpenTwoSegments(/*open_ended=*/false);
  cluster_.ClearRequests();
  // Entirely beyond the layout: no segment is created and nothing is sent.
  EXPECT_EQ(file()->Write(nullptr, Range(3 * kSegment, kSegment), /*sync=*/true,
                          /*direct=*/false, FileIoCallback(), /*deallocate=*/true, false,
                          std::nullopt, 0),
            kSegment);
  EXPECT_EQ(file()->segment_count(), 2u);
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());

  // The last block of the layout, then a hole: only the block is released.
  ASSERT_EQ(Write(2 * kSegment - kBlock, Pattern(kBlock, 'd'), /*sync=*/true), kBlock)
      << last_exception();
  EXPECT_EQ(file()->Write(nullptr, Range(2 * kSegment - kBlock, 2 * kSegment), /*sync=*/true,
                          /*direct=*/false, FileIoCallback(), /*deallocate=*/true, false,
                          std::nullopt, 0),
            2 * kSegment);
  EXPECT_EQ(file()->segment_count(), 2u);
  file()->Flush(/*report=*/false);
  EXPECT_EQ(StoredBytes(kSegment, kSegment - kBlock, kBlock), std::string(kBlock, '\0'));
}

TEST_F(PlainFileWriteTest, ClassificationAndGaugesFollowTheDetector) {
  FileIoMetrics& metrics = GetFileIoMetrics();
  OpenTwoSegments();
  const int64_t undecided = metrics.current_write_undecided.Get();
  const int64_t nonsync = metrics.current_write_nonsync.Get();
  const int64_t sync = metrics.current_write_sync.Get();
  const std::string data = Pattern(512, 'c');
  int64_t offset = 0;

  // Writes with syncs in between make the detector expect synchronous writes.
  for (int i = 0; i < 4; ++i) {
    const int64_t counted = metrics.write_operations_sync.Get();
    ASSERT_EQ(Write(offset, data, /*sync=*/true), 512) << last_exception();
    EXPECT_EQ(metrics.write_operations_sync.Get(), counted + 1);
    offset += 512;
    file()->pattern_detector()->RecordSync();
  }
  EXPECT_TRUE(file()->all_writes_synchronous());
  ASSERT_EQ(file()->pattern_detector()->GetWritePattern(), AccessPattern::kExpectingSequential);
  const int64_t effective = metrics.write_operations_sync_effective.Get();
  ASSERT_EQ(Write(offset, data), 512) << last_exception();
  offset += 512;
  EXPECT_EQ(metrics.write_operations_sync_effective.Get(), effective + 1);
  EXPECT_TRUE(file()->all_writes_synchronous());
  EXPECT_EQ(file()->write_sync_pattern(), 2);
  EXPECT_TRUE(file()->cache_configuration()->sync_write_pattern());

  // Writes without syncs turn it to non-synchronous.
  while (file()->pattern_detector()->GetWritePattern() != AccessPattern::kRandom) {
    ASSERT_LT(offset, 64 * 512) << "the detector never turned";
    ASSERT_EQ(Write(offset, data), 512) << last_exception();
    offset += 512;
  }
  EXPECT_EQ(file()->write_sync_pattern(), 1);
  EXPECT_FALSE(file()->cache_configuration()->sync_write_pattern());
  // Every write so far was (detected as) synchronous; the first plain one clears the flag.
  EXPECT_TRUE(file()->all_writes_synchronous());
  const int64_t plain = metrics.write_operations.Get();
  ASSERT_EQ(Write(offset, data), 512) << last_exception();
  EXPECT_EQ(metrics.write_operations.Get(), plain + 1);
  EXPECT_FALSE(file()->all_writes_synchronous());
  // A later synchronous write does not set the flag again.
  ASSERT_EQ(Write(offset, data, /*sync=*/true), 512) << last_exception();
  EXPECT_FALSE(file()->all_writes_synchronous());

  EXPECT_EQ(metrics.current_write_undecided.Get() - undecided, -1);
  EXPECT_EQ(metrics.current_write_sync.Get() - sync, 0);
  EXPECT_EQ(metrics.current_write_nonsync.Get() - nonsync, 1);
  // Closing and destroying the file takes it out of every gauge.
  EXPECT_EQ(CloseFile(), "");
  EXPECT_EQ(metrics.current_write_nonsync.Get(), nonsync);
  EXPECT_EQ(metrics.current_write_undecided.Get() - undecided, -1);
}

TEST_F(PlainFileWriteTest, ImplicitLockFollowsModeAndPartiallyLockedBlocks) {
  struct Case {
    pbrpc::ImplicitLockingMode mode;
    bool partial_lock;  // a lock of ours ends inside the write's last block
    bool with_callback;
    bool locked;
  };
  const Case cases[] = {
      {pbrpc::NO_LOCKING, true, false, true},
      {pbrpc::NO_LOCKING, true, true, false},
      {pbrpc::NO_LOCKING, false, false, false},
      {pbrpc::IO_NON_BLOCKING, false, false, true},
      {pbrpc::IO_BLOCKING, false, false, true},
      {pbrpc::IO_BLOCKING, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << (c.partial_lock ? " partial" : "")
                                    << (c.with_callback ? " callback" : ""));
    PlainFileSetup setup;
    setup.layout = MakeLayout(1, 0, 1, 1, kObject, kBlock, /*open_ended=*/true);
    pbrpc::IoPolicy policy;
    policy.set_implicit_locking_mode(c.mode);
    setup.io_policy = policy;
    OpenFile(setup);
    ASSERT_NE(file(), nullptr);
    if (c.partial_lock) {
      lock_manager()->SetLock(/*local_owner=*/7, kBlock, kBlock / 2, /*exclusive=*/true,
                              /*wait=*/false);
    }
    cluster_.ClearRequests();
    const std::string data = Pattern(kBlock + 1000, 'l');
    if (c.with_callback) {
      testing::CallbackRecord record;
      EXPECT_EQ(WriteWithCallback(0, data, /*sync=*/true, &record), kBlock + 1000);
      EXPECT_EQ(record.First(), kBlock + 1000);
    } else {
      EXPECT_EQ(Write(0, data, /*sync=*/true), kBlock + 1000) << last_exception();
    }
    std::vector<osd::Lock> implicit;
    for (const StorageCluster::Request& r : cluster_.requests(StorageCluster::kSetLockProcId)) {
      if (r.request.set_lock_request().is_lock_renew()) continue;
      for (const osd::Lock& lock : r.request.set_lock_request().lock()) {
        if (lock.lock_namespace() == osd::Lock::IMPLICIT) implicit.push_back(lock);
      }
    }
    if (c.locked) {
      ASSERT_EQ(implicit.size(), 1u);
      EXPECT_TRUE(implicit[0].exclusive());
      // The block-aligned range of the write.
      EXPECT_EQ(implicit[0].offset(), 0);
      EXPECT_EQ(implicit[0].length(), 2 * kBlock);
      EXPECT_EQ(cluster_.Locks(StripeDevices(0, 0).front(), StripeFileId(0, 0)).size(),
                c.partial_lock ? 1u : 0u)
          << "the implicit lock outlived the write";
    } else {
      EXPECT_TRUE(implicit.empty());
    }
    if (c.partial_lock) lock_manager()->ReleaseLocksOfOwner(7);
    EXPECT_EQ(CloseFile(), "");
  }
}

}  // namespace plain_file_write_test
}  // namespace kelvane
