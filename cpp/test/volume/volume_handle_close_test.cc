// Closing files through a real volume over the stand-in services: table entries leave with
// the last reference, waiting openers wake, unlinked files lose their data at their last
// close, and a file's data is deleted on storage without an open file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "file/file_info.h"
#include "testing/file_handle_io.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"
#include "time/time_sync.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle_fixture.h"
#include "volume/volume_handle_options.h"

namespace kelvane::testing {
namespace volume_handle_close_test {

constexpr auto kGenerousTimeout = std::chrono::seconds(60);
constexpr int64_t kObjectSize = standin::StorageCluster::kDefaultObjectSize;
constexpr int32_t kBlockSize = standin::StorageCluster::kDefaultBlockSize;
const std::vector<int64_t> kReplicas = {1, 2, 3};

// The stripe file of the first segment's only stripe, as the storage devices key it.
std::string StripeFileId(const std::string& global_file_id) { return global_file_id + "#0,0"; }

// True once `condition` holds; false after the generous timeout.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class VolumeHandleCloseTest : public VolumeHandleFixture {
 protected:
  VolumeHandleCloseTest() {
    // A configured layout gives complete descriptors (with a layout version), as the real
    // service hands them out.
    metadata_.SetStorageLayout(standin::MetadataService::StorageLayout{});
    MakeVolume();
  }

  // The volume's FileInfo of `file_id`, as an open by id (no path) or by `path` makes it.
  std::shared_ptr<FileInfo> Open(int64_t file_id, const std::string* path = nullptr,
                                 bool deferred_writeback = false) {
    return std::static_pointer_cast<FileInfo>(volume_->GetFileInfoOrCreate(
        GlobalFileId(file_id), file_id_t(kRoot), path, /*preopen=*/false, "name",
        /*file_was_created=*/false, VolumeInterface::PrefetchCallback(), deferred_writeback,
        /*no_data_access=*/false, /*no_atime_update=*/false,
        VolumeInterface::InvalidateEntryCallback()));
  }

  // Stores a block of data of a new file on its three replicas.
  int64_t FileWithData(const std::string& name) {
    const int64_t file_id = metadata_.CreateFile(kRoot, name);
    cluster_.Store(kReplicas, StripeFileId(GlobalFileId(file_id)), kObjectSize, kBlockSize,
                   pbrpc::OnDiskFormat::CRC_32C, 0, std::string(kBlockSize, 'x'));
    return file_id;
  }

  bool HasData(int64_t file_id) {
    for (int64_t device : kReplicas) {
      if (!cluster_.Contents(device, StripeFileId(GlobalFileId(file_id)), kObjectSize, kBlockSize).empty()) {
        return true;
      }
    }
    return false;
  }

  // Destroying the volume waits for the data deletions it queued.
  void DestroyVolume() {
    if (volume_ != nullptr && volume_->GetInodeOperations() != nullptr) StopVolume();
    volume_.reset();
  }
};

TEST_F(VolumeHandleCloseTest, LastReleaseClosesTheFileAndWakesAnOpenerWaitingForIt) {
  std::shared_ptr<FileInfo> file = Open(7);
  std::promise<void> closing;
  std::promise<void> finish_close;
  std::shared_future<void> finish = finish_close.get_future().share();
  // Holds the close half-way, after the last reference is gone.
  file->SetOnCloseCallback([&closing, finish] {
    closing.set_value();
    finish.wait();
  });
  std::thread releaser([&file] { file.reset(); });
  closing.get_future().wait();
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(7), /*wait=*/false), nullptr);

  const int64_t blocked_before = MetricValue("/file/oft/current_blocked_waiting_for_close");
  std::future<std::shared_ptr<FileInfo>> reopened =
      std::async(std::launch::async, [this] { return Open(7); });
  ASSERT_TRUE(WaitUntil([&] {
    return MetricValue("/file/oft/current_blocked_waiting_for_close") > blocked_before;
  }));
  finish_close.set_value();
  releaser.join();

  ASSERT_EQ(reopened.wait_for(kGenerousTimeout), std::future_status::ready);
  std::shared_ptr<FileInfo> fresh = reopened.get();
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->IsClosed());
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 1);
  fresh.reset();
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);
}

TEST_F(VolumeHandleCloseTest, CloseErasesThePathEntryOfItsOwnFileOnly) {
  const std::string path = "/dir/file";
  {
    // Alone under the path: the close takes the path entry with it, so a later file under
    // that path meets no collision.
    std::shared_ptr<FileInfo> first = Open(5, &path);
    first.reset();
    LogCapture log;
    std::shared_ptr<FileInfo> second = Open(6, &path);
    EXPECT_EQ(log.Count("File path collision of path " + path), 0);
  }
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);

  // The path entry moved on to another file: the close leaves it and says so.
  std::shared_ptr<FileInfo> old_file = Open(5, &path);
  std::shared_ptr<FileInfo> new_file = Open(6, &path);
  LogCapture log;
  old_file.reset();
  EXPECT_EQ(log.Count(path + " mapped to 6 but file 5 was removed. file " + GlobalFileId(5)), 1);
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 1);
  EXPECT_EQ(volume_->MaybeGetFileInfo(path, /*wait=*/false), new_file);
}

TEST_F(VolumeHandleCloseTest, CloseLeavesAnotherOpenFileFiledUnderItsNewId) {
  // A snapshot gave file 10 the id 11, which was open here already: both stay open, and the
  // close of the former file 10 must not take file 11's entry.
  std::shared_ptr<FileInfo> snapshotted = Open(10);
  std::shared_ptr<FileInfo> overlay_file = Open(11);
  pbrpc::openResponse overlay;
  *overlay.mutable_file_storage_descriptor() =
      metadata_.StorageDescriptor(kVolumeUuid, 11, /*writable=*/true);
  volume_->AddSnapshot(GlobalFileId(10), "(lowlevel-file)", overlay);
  snapshotted->Reconfigure(overlay);
  ASSERT_EQ(snapshotted->GetFileId(), file_id_t(11));

  snapshotted.reset();

  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(11), /*wait=*/false), overlay_file);
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 1);
}

TEST_F(VolumeHandleCloseTest, DeleteOnCloseRunsTheDeleterWithTheLastReference) {
  struct Case {
    const char* label;
    bool open;
    bool staged;
    bool held_elsewhere;
    bool ran_at_once;
  };
  const Case cases[] = {
      {"not open", false, false, false, true},
      // The table's reference of a staged file is dropped: it closes at once.
      {"staged, no handle", true, true, false, true},
      {"held by a handle", true, false, true, false},
      {"staged and held by a handle", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<FileInfo> holder;
    if (c.open) {
      holder = Open(9, nullptr, /*deferred_writeback=*/c.staged);
      EXPECT_EQ(volume_->IsStaged(holder.get()), c.staged);
    }
    if (!c.held_elsewhere) holder.reset();
    // While the deleter runs as the close's hook, the file is no longer open here.
    bool ran = false;
    bool open_while_running = true;
    volume_->DeleteFileOnClose(file_id_t(9), [&] {
      ran = true;
      open_while_running = volume_->MaybeGetFileInfo(file_id_t(9), /*wait=*/false) != nullptr;
    });
    EXPECT_EQ(ran, c.ran_at_once);
    EXPECT_EQ(volume_->GetStagedFileCount(), 0u);
    holder.reset();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(open_while_running);
    EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);
  }
}

TEST_F(VolumeHandleCloseTest, DeleterOfAFileNotOpenPassesItsFailureOn) {
  EXPECT_THROW(volume_->DeleteFileOnClose(file_id_t(3), [] { throw std::runtime_error("no"); }),
               std::runtime_error);
}

TEST_F(VolumeHandleCloseTest, DeleteOnCloseOfAStagedFileDeletesItsDataAtOnce) {
  const int64_t file_id = FileWithData("staged");
  ASSERT_TRUE(HasData(file_id));
  std::shared_ptr<FileInfo> staged = Open(file_id, nullptr, /*deferred_writeback=*/true);
  const pbrpc::FileStorageDescriptor descriptor =
      metadata_.StorageDescriptor(kVolumeUuid, file_id, /*writable=*/true);
  staged.reset();
  ASSERT_EQ(volume_->GetStagedFileCount(), 1u);

  volume_->DeleteFileOnClose(file_id_t(file_id),
                             [this, descriptor] { volume_->DeleteFileDataOnStorage(descriptor); });

  EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);
  DestroyVolume();
  EXPECT_FALSE(HasData(file_id));
}

TEST_F(VolumeHandleCloseTest, UnlinkOfAnOpenFileDeletesItsDataAtTheLastClose) {
  StartVolume();
  int64_t file_id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("unlinked", kCreateFlags, &file_id);
  ASSERT_NE(handle, nullptr);
  const std::string data(2 * kBlockSize, 'd');
  std::string error;
  ASSERT_EQ(WriteThroughHandle(handle.get(), 0, data, /*sync=*/true, &error),
            static_cast<int64_t>(data.size()))
      << error;
  std::unique_ptr<FileHandle> second = handle->Duplicate();

  ops()->Unlink(0, file_id_t(kRoot), "unlinked", /*expected_atime=*/0, /*expected_ctime=*/0,
                /*create_metadata_tombstone=*/false);
  // Still open: the data stay while any handle is left.
  std::string read;
  EXPECT_EQ(ReadThroughHandle(second.get(), 0, kBlockSize, &read, &error), kBlockSize) << error;
  EXPECT_TRUE(HasData(file_id));
  handle->Close();
  handle.reset();
  EXPECT_TRUE(HasData(file_id));
  EXPECT_NE(volume_->MaybeGetFileInfo(file_id_t(file_id), /*wait=*/false), nullptr);

  second->Close();
  second.reset();
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);
  DestroyVolume();
  EXPECT_FALSE(HasData(file_id));
}

// A staged file whose size never reached the service reads there as never written; its close
// runs the deleter during the unlink itself, and the data must still go.
TEST_F(VolumeHandleCloseTest, UnlinkOfAStagedFileWhoseSizeNeverReachedTheServiceDeletesItsData) {
  ScopedOption<int> staged(&kForceStagedFiles, 1);
  StartVolume();
  int64_t file_id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("unreported", kCreateFlags, &file_id);
  ASSERT_NE(handle, nullptr);
  std::string error;
  const std::string data(kBlockSize, 'u');
  ASSERT_EQ(WriteThroughHandle(handle.get(), 0, data, /*sync=*/true, &error),
            static_cast<int64_t>(data.size()))
      << error;
  standin::MetadataService::UpdateFileSizeFault fault;
  fault.count = -1;
  metadata_.AddUpdateFileSizeFault(fault);
  try {
    handle->Close();
  } catch (const std::exception&) {
    // The size update is refused: the close reports it, the file stays staged.
  }
  handle.reset();
  ASSERT_TRUE(HasData(file_id));
  ASSERT_EQ(metadata_.GetStat(file_id)->posix_attrs().size(), 0u);

  ops()->Unlink(0, file_id_t(kRoot), "unreported", /*expected_atime=*/0, /*expected_ctime=*/0,
                /*create_metadata_tombstone=*/false);
  metadata_.ClearUpdateFileSizeFaults();
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);
  DestroyVolume();
  EXPECT_FALSE(HasData(file_id));
}

TEST_F(VolumeHandleCloseTest, FileReleasedAfterItsVolumeIsStillClosed) {
  std::shared_ptr<FileInfo> file = Open(4);
  bool closed = false;
  file->SetOnCloseCallback([&closed] { closed = true; });
  volume_.reset();
  file.reset();
  EXPECT_TRUE(closed);
}

TEST_F(VolumeHandleCloseTest, DataDeletionEmptiesTheFileOnStorage) {
  struct Case {
    const char* label;
    // The capability's lifetime left; under a minute asks for a renewal, which a descriptor
    // without open file skips.
    int64_t expires_in_ms;
    int renewal_log_lines;
  };
  const Case cases[] = {
      {"capability valid long", 0, 0},
      {"capability about to expire", 30'000, 1},
  };
  std::vector<int64_t> files;
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t file_id = FileWithData(c.label);
    files.push_back(file_id);
    pbrpc::FileStorageDescriptor descriptor =
        metadata_.StorageDescriptor(kVolumeUuid, file_id, /*writable=*/true);
    if (c.expires_in_ms > 0) {
      pbrpc::FileAccessCapability* capability = descriptor.mutable_access_capability();
      capability->set_global_expiration_timestamp_ms(TimeSync::GetInstance()->GetGlobalTimeMs() +
                                                     c.expires_in_ms);
      capability->set_signature(metadata_.SignCapability(*capability));
    }
    volume_->DeleteFileDataOnStorage(descriptor);
    EXPECT_EQ(log.Count("Renewal of a transient file's capability skipped: " +
                        GlobalFileId(file_id)),
              c.renewal_log_lines);
  }
  DestroyVolume();
  for (int64_t file_id : files) EXPECT_FALSE(HasData(file_id)) << file_id;
}

TEST_F(VolumeHandleCloseTest, DataDeletionOfAnIncompleteDescriptorFails) {
  pbrpc::FileStorageDescriptor descriptor =
      metadata_.StorageDescriptor(kVolumeUuid, metadata_.CreateFile(kRoot, "f"), true);
  descriptor.clear_access_capability();
  EXPECT_THROW(volume_->DeleteFileDataOnStorage(descriptor), KelvaneException);
}

}  // namespace volume_handle_close_test
}  // namespace kelvane::testing
