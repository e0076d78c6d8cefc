// The snapshotted file when its file is frozen under it, over the stand-in services: the
// re-open that makes the new overlay, the switch of the wrapped file, and truncates through
// the metadata service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "file/file_info_fixture.h"
#include "file/helper.h"
#include "file/snapshotted_file.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "standin/scripted_reply.h"
#include "testing/metric_values.h"

namespace kelvane {
namespace snapshotted_file_freeze_test {

using standin::MetadataService;
using standin::ScriptedReply;
using standin::StorageCluster;

constexpr int32_t kBlock = 4096;
constexpr int64_t kObjectSize = 128 * 1024;
constexpr const char* kOverlayAddLatency = "/client/file/snapshot/overlay_add_latency";

class SnapshottedFileFreezeTest : public testing::FileInfoFixture {
 protected:
  SnapshottedFileFreezeTest() { metadata_.AttachStorage(&cluster_); }

  // Creates `name` in the stand-in and opens it read-write through a FileInfo.
  std::unique_ptr<FileHandle> OpenExisting(const std::string& name,
                                           std::shared_ptr<FileInfo>* info) {
    testing::PlainFileSetup setup;
    setup.file_name = name;
    return OpenHandle(setup, info);
  }
  int64_t IdOf(const std::string& name) {
    std::optional<int64_t> id = metadata_.Lookup(MetadataService::kRootId, name);
    EXPECT_TRUE(id.has_value()) << name;
    return id.value_or(0);
  }
  static SnapshottedFile* Snapshotted(const std::shared_ptr<FileInfo>& info) {
    auto* file = dynamic_cast<SnapshottedFile*>(info->GetFileIO().get());
    EXPECT_NE(file, nullptr);
    return file;
  }
  static int64_t FileIdOf(const std::shared_ptr<FileInfo>& info) {
    return static_cast<int64_t>(ExtractFileIdFromGlobalFileId(info->GetGlobalFileId()));
  }
  // The stripe file of file `file_id` (one segment of one stripe) on its first device.
  std::string StoredBytes(int64_t file_id) const {
    return cluster_.Contents(1, StripeOf(file_id), kObjectSize, kBlock);
  }
  std::string StripeOf(int64_t file_id) const {
    return std::string(kVolumeUuid) + ":" + std::to_string(file_id) + "#0,0";
  }
  // Per write the storage received for the file's stripe: the end of its last block.
  std::vector<int64_t> WriteEnds(int64_t file_id) const {
    std::vector<int64_t> ends;
    for (const StorageCluster::Request& r : cluster_.requests(StorageCluster::kWriteProcId)) {
      if (r.request.storage_file_id() != StripeOf(file_id)) continue;
      const auto& write = r.request.write_request();
      int64_t end = 0;
      for (const auto& block : write.block_metadata()) {
        end = std::max(end, write.object_number() * kObjectSize +
                                (static_cast<int64_t>(block.block_number()) + 1) * kBlock);
      }
      ends.push_back(end);
    }
    return ends;
  }
  std::vector<pbrpc::FTruncateRequest> FTruncateRequests() const {
    std::vector<pbrpc::FTruncateRequest> out;
    for (const auto& received : metadata_.requests(MetadataService::kFTruncateProcId,
                                                   MetadataService::kHighLevelInterfaceId)) {
      pbrpc::FTruncateRequest request;
      request.ParsePartialFromString(received.message);
      out.push_back(request);
    }
    return out;
  }
  static std::string TruncateError(FileHandle* handle, int64_t size) {
    try {
      handle->Truncate(size, /*clear_special_capabilities=*/false);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

// Both writes meet the frozen file; between them they make one overlay, and both land there.
TEST_F(SnapshottedFileFreezeTest, ConcurrentFrozenWritesMakeOneOverlay) {
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenExisting("racing", &info);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(kBlock, 'a'), /*sync=*/true), kBlock);
  const int64_t frozen_id = FileIdOf(info);
  metadata_.FreezeFile(frozen_id);
  const int64_t samples_before = testing::HistogramCount(kOverlayAddLatency);
  // The frozen file's refusals come late, so that the second write is most likely sent to
  // the frozen file before the first one's refusal starts the switch. Either order must end
  // in one switch; only the overlapping one can show a second.
  StorageCluster::Fault slow;
  slow.kind = StorageCluster::FaultKind::kSlow;
  slow.file_id = StripeOf(frozen_id);
  slow.proc_id = StorageCluster::kWriteProcId;
  slow.count = -1;
  slow.delay = std::chrono::milliseconds(500);
  cluster_.AddFault(slow);

  int64_t results[2] = {0, 0};
  std::string errors[2];
  std::latch start(2);
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        results[i] = handle->Write(std::string(kBlock, "xy"[i]).data(),
                                   Range((i + 1) * kBlock, kBlock), /*sync=*/true,
                                   /*pass_through=*/false, FileIoCallback());
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  cluster_.ClearFaults();

  EXPECT_EQ(results[0], kBlock) << errors[0];
  EXPECT_EQ(results[1], kBlock) << errors[1];
  const std::vector<pbrpc::CreateOrOpenRequest> reopens = volume().open_requests();
  ASSERT_EQ(reopens.size(), 1u);
  EXPECT_TRUE(reopens[0].confirm_freeze_and_create_overlay());
  EXPECT_EQ(reopens[0].open_file_id(), frozen_id);
  EXPECT_EQ(volume().count("AddSnapshot"), 1u);
  EXPECT_EQ(testing::HistogramCount(kOverlayAddLatency), samples_before + 1);
  EXPECT_EQ(Snapshotted(info)->overlay_generation(), 1);

  const int64_t overlay_id = FileIdOf(info);
  EXPECT_EQ(overlay_id, metadata_.NewestVersion(frozen_id));
  const std::string overlay = StoredBytes(overlay_id);
  ASSERT_GE(overlay.size(), static_cast<size_t>(3 * kBlock));
  EXPECT_EQ(overlay.substr(kBlock, kBlock), std::string(kBlock, 'x'));
  EXPECT_EQ(overlay.substr(2 * kBlock, kBlock), std::string(kBlock, 'y'));
  // The frozen version keeps what it had.
  EXPECT_EQ(StoredBytes(frozen_id), std::string(kBlock, 'a'));
  std::string read;
  ASSERT_EQ(HandleRead(handle.get(), 0, 3 * kBlock, &read), 3 * kBlock) << handle_exception();
  EXPECT_EQ(read, std::string(kBlock, 'a') + std::string(kBlock, 'x') + std::string(kBlock, 'y'));
}

// After the switch the overlay is what an ordinary open of the file gets: its own storage
// holds only the block written since the freeze, the rest is read through.
TEST_F(SnapshottedFileFreezeTest, OrdinaryOpenOfAnOverlayReadsThroughToItsUnderlay) {
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenExisting("reopened", &info);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(2 * kBlock, 'a'), /*sync=*/true),
            2 * kBlock);
  metadata_.FreezeFile(FileIdOf(info));
  ASSERT_EQ(HandleWrite(handle.get(), kBlock, std::string(kBlock, 'b'), /*sync=*/true), kBlock)
      << handle_exception();
  handle.reset();
  info.reset();

  testing::PlainFileSetup setup;
  setup.file_name = "reopened";
  setup.open_flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  std::unique_ptr<FileHandle> reader = OpenHandle(setup, &info);
  ASSERT_NE(reader, nullptr);
  ASSERT_GT(last_answer().underlay_file_storage_descriptor_size(), 0);
  std::string read;
  ASSERT_EQ(HandleRead(reader.get(), 0, 2 * kBlock, &read), 2 * kBlock) << handle_exception();
  EXPECT_EQ(read, std::string(kBlock, 'a') + std::string(kBlock, 'b'));
}

// The re-open runs as the caller when there is one, else as the file's last open did.
TEST_F(SnapshottedFileFreezeTest, ReopenAfterFreezeUsesTheCallersCredentials) {
  const struct {
    std::optional<std::string> caller;
    std::string expected_user;
  } cases[] = {{"bob", "bob"}, {std::nullopt, "alice"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_user);
    volume().SetCallerCredentials(c.caller ? std::optional(UserCredentialsOf(*c.caller))
                                           : std::nullopt);
    std::shared_ptr<FileInfo> info;
    std::unique_ptr<FileHandle> handle = OpenExisting("caller-" + std::to_string(n++), &info);
    ASSERT_NE(handle, nullptr);
    metadata_.FreezeFile(FileIdOf(info));
    ASSERT_EQ(HandleWrite(handle.get(), 0, "data", /*sync=*/true), 4) << handle_exception();
    const std::vector<pbrpc::UserCredentials> credentials = volume().open_request_credentials();
    ASSERT_FALSE(credentials.empty());
    EXPECT_EQ(credentials.back().username(), c.expected_user);
    handle.reset();
    info.reset();
  }
}

// A capability that asks to re-open on write makes the truncate freeze the file and confirm
// the freeze in its first ftruncate.
TEST_F(SnapshottedFileFreezeTest, TruncateOfReopenOnWriteFileConfirmsTheFreezeAtOnce) {
  metadata_.CreateFile(MetadataService::kRootId, "reopen-on-write");
  const int64_t id = IdOf("reopen-on-write");
  metadata_.SetAccessMode(id, pbrpc::FileAccessCapability::READ_ONLY_REOPEN_ON_WRITE);
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenExisting("reopen-on-write", &info);
  ASSERT_NE(handle, nullptr);

  EXPECT_EQ(TruncateError(handle.get(), 100), "");

  const std::vector<pbrpc::FTruncateRequest> truncates = FTruncateRequests();
  ASSERT_EQ(truncates.size(), 1u);
  EXPECT_TRUE(truncates[0].confirm_freeze_and_create_overlay());
  EXPECT_EQ(truncates[0].new_file_size(), 100);
  EXPECT_FALSE(cluster_.requests(StorageCluster::kFreezeFileProcId).empty());
  EXPECT_EQ(Snapshotted(info)->overlay_generation(), 1);
  EXPECT_NE(FileIdOf(info), id);
  EXPECT_EQ(FileIdOf(info), metadata_.NewestVersion(id));
}

// An overlay answer without underlay lists is taken only where nothing is read through.
TEST_F(SnapshottedFileFreezeTest, OverlayAnswerWithoutUnderlayOnlyForTruncateToZero) {
  const struct {
    int64_t new_size;
    bool accepted;
  } cases[] = {{0, true}, {100, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_size);
    // The answer of another file stands in for the new overlay's.
    std::shared_ptr<FileInfo> other_info;
    std::unique_ptr<FileHandle> other = OpenExisting("other-" + std::to_string(n), &other_info);
    ASSERT_NE(other, nullptr);
    pbrpc::FTruncateResponse answer;
    answer.set_truncate_epoch(1);
    *answer.mutable_open_response() = last_answer();
    answer.mutable_open_response()->mutable_stat()->mutable_system_attrs()->set_read_through_limit(
        kBlock);
    const int64_t other_id = FileIdOf(other_info);
    other.reset();
    other_info.reset();

    std::shared_ptr<FileInfo> info;
    std::unique_ptr<FileHandle> handle = OpenExisting("truncated-" + std::to_string(n++), &info);
    ASSERT_NE(handle, nullptr);
    const int64_t id = FileIdOf(info);
    metadata_.Reply(ScriptedReply::Answer(answer.SerializeAsString()));
    const std::string error = TruncateError(handle.get(), c.new_size);
    if (c.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(FileIdOf(info), other_id);
      EXPECT_EQ(Snapshotted(info)->overlay_generation(), 1);
    } else {
      EXPECT_NE(error.find("Did not receive underlay information after freeze of file "),
                std::string::npos)
          << error;
      EXPECT_EQ(FileIdOf(info), id);
      EXPECT_EQ(Snapshotted(info)->overlay_generation(), 0);
    }
    handle.reset();
    info.reset();
  }
}

// The storage refuses to cut a frozen file: the truncate goes through the metadata service,
// which makes the overlay, and the overlay is cut.
TEST_F(SnapshottedFileFreezeTest, StorageTruncateOfFrozenFileTruncatesTheOverlay) {
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenExisting("storage-truncate", &info);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(2 * kBlock, 's'), /*sync=*/true),
            2 * kBlock);
  const int64_t frozen_id = FileIdOf(info);
  metadata_.FreezeFile(frozen_id);

  info->TruncateAtOSD(/*truncate_epoch=*/1, /*new_size=*/kBlock);

  const std::vector<pbrpc::FTruncateRequest> truncates = FTruncateRequests();
  ASSERT_FALSE(truncates.empty());
  EXPECT_TRUE(truncates.back().confirm_freeze_and_create_overlay());
  EXPECT_EQ(truncates.back().new_file_size(), kBlock);
  const int64_t overlay_id = FileIdOf(info);
  EXPECT_EQ(overlay_id, metadata_.NewestVersion(frozen_id));
  EXPECT_EQ(cluster_.SizeRecord(1, StripeOf(overlay_id)).size_in_bytes(), kBlock);
  EXPECT_EQ(StoredBytes(frozen_id), std::string(2 * kBlock, 's'));
}

// Dirty data of the frozen file past the new size do not reach the overlay.
TEST_F(SnapshottedFileFreezeTest, TruncateThatSwitchesLeavesDirtyDataPastTheSizeBehind) {
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenExisting("dirty-past-size", &info);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(kBlock, 'a'), /*sync=*/true), kBlock);
  // Cached only: still dirty when the file is frozen.
  ASSERT_EQ(HandleWrite(handle.get(), kBlock, std::string(3 * kBlock, 'b')), 3 * kBlock);
  const int64_t frozen_id = FileIdOf(info);
  metadata_.FreezeFile(frozen_id);

  EXPECT_EQ(TruncateError(handle.get(), 2 * kBlock), "");
  handle->Fsync(/*datasync=*/false);

  const int64_t overlay_id = FileIdOf(info);
  ASSERT_NE(overlay_id, frozen_id);
  const std::vector<int64_t> ends = WriteEnds(overlay_id);
  EXPECT_FALSE(ends.empty());
  for (int64_t end : ends) EXPECT_LE(end, 2 * kBlock);
  std::string read;
  ASSERT_EQ(HandleRead(handle.get(), 0, 4 * kBlock, &read), 2 * kBlock) << handle_exception();
  EXPECT_EQ(read.substr(0, 2 * kBlock), std::string(kBlock, 'a') + std::string(kBlock, 'b'));
}

// The block that holds the new end is copied from the underlay into the overlay before the
// cut, so the bytes below the new size stop depending on the underlay.
TEST_F(SnapshottedFileFreezeTest, TruncateInsideAnUnderlayBlockCopiesItFirst) {
  const struct {
    int64_t new_size;
    int64_t copied_from;  // start of the block holding the last byte
  } cases[] = {{kBlock + 904, kBlock}, {2 * kBlock, kBlock}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_size);
    std::shared_ptr<FileInfo> info;
    std::unique_ptr<FileHandle> handle = OpenExisting("eof-block-" + std::to_string(n++), &info);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(3 * kBlock, 'u'), /*sync=*/true),
              3 * kBlock);
    const int64_t frozen_id = FileIdOf(info);
    metadata_.FreezeFile(frozen_id);

    EXPECT_EQ(TruncateError(handle.get(), c.new_size), "");
    handle->Fsync(/*datasync=*/false);

    const int64_t overlay_id = FileIdOf(info);
    ASSERT_NE(overlay_id, frozen_id);
    const std::string overlay = StoredBytes(overlay_id);
    ASSERT_EQ(overlay.size(), static_cast<size_t>(c.new_size));
    EXPECT_EQ(overlay.substr(c.copied_from),
              std::string(static_cast<size_t>(c.new_size - c.copied_from), 'u'));
    handle.reset();
    info.reset();
  }
}

// Without an underlay nothing needs copying: the truncate goes straight to the storage.
TEST_F(SnapshottedFileFreezeTest, TruncateWithoutUnderlayReadsAndWritesNothing) {
  {
    std::shared_ptr<FileInfo> info;
    std::unique_ptr<FileHandle> handle = OpenExisting("no-underlay", &info);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(2 * kBlock, 'p'), /*sync=*/true),
              2 * kBlock);
  }
  // A new open: nothing of the file is cached any more.
  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenExisting("no-underlay", &info);
  ASSERT_NE(handle, nullptr);
  cluster_.ClearRequests();

  EXPECT_EQ(TruncateError(handle.get(), kBlock + 10), "");
  handle->Fsync(/*datasync=*/false);

  EXPECT_FALSE(cluster_.requests(StorageCluster::kTruncateProcId).empty());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kReadProcId).empty());
  EXPECT_TRUE(cluster_.requests(StorageCluster::kWriteProcId).empty());
  EXPECT_EQ(Snapshotted(info)->overlay_generation(), 0);
}

// Adopting an overlay answer writes the current file's dirty data back to that file and moves
// none of it into the new one.
TEST_F(SnapshottedFileFreezeTest, ReconfigureFlushesAndTransfersNothing) {
  std::shared_ptr<FileInfo> other_info;
  std::unique_ptr<FileHandle> other = OpenExisting("adopted", &other_info);
  ASSERT_NE(other, nullptr);
  const pbrpc::openResponse adopted = last_answer();
  const int64_t adopted_id = FileIdOf(other_info);
  other.reset();
  other_info.reset();

  std::shared_ptr<FileInfo> info;
  std::unique_ptr<FileHandle> handle = OpenExisting("reconfigured", &info);
  ASSERT_NE(handle, nullptr);
  const int64_t id = FileIdOf(info);
  ASSERT_EQ(HandleWrite(handle.get(), 0, std::string(kBlock, 'd')), kBlock);
  ASSERT_TRUE(WriteEnds(id).empty());

  Snapshotted(info)->Reconfigure(adopted);
  EXPECT_EQ(StoredBytes(id), std::string(kBlock, 'd'));
  handle->Fsync(/*datasync=*/false);

  EXPECT_TRUE(WriteEnds(adopted_id).empty());
  EXPECT_EQ(FileIdOf(info), adopted_id);
  EXPECT_EQ(Snapshotted(info)->overlay_generation(), 1);
}

}  // namespace snapshotted_file_freeze_test
}  // namespace kelvane
