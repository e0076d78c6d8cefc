// The open-file tables of a real volume over the stand-in services: one FileInfo per open id,
// openers waiting for a closing file, failed creations, staging, the path table on rename,
// and snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "file/file_info.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "file/file_handle.h"
#include "testing/file_handle_io.h"
#include "testing/log_capture.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"
#include "testing/thread_state.h"
#include "threads/mutex.h"
#include "util/logging.h"
#include "util/open_file_table_status_page.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_fixture.h"
#include "volume/volume_handle_options.h"

namespace kelvane {
namespace volume_handle_open_files_test {

// The open registrations of `global_file_id` in the process's open-file table; -1 when it
// lists no record of it.
int64_t Registrations(const std::string& global_file_id) {
  std::shared_ptr<OpenFileInfo> record =
      OpenFileTableStatusPage::GetInstance()->FindFile(global_file_id);
  return record == nullptr ? -1 : record->GetOpenFiles();
}

class VolumeHandleOpenFilesTest : public testing::VolumeHandleFixture {
 protected:
  VolumeHandleOpenFilesTest() : saved_level_(Logging::Get()->verbosity()) {
    // The path collision line is logged at level 6.
    Logging::Get()->SetLogLevel(kLogInfo);
    MakeVolume();
  }
  ~VolumeHandleOpenFilesTest() override { Logging::Get()->SetLogLevel(saved_level_); }

  // The volume's FileInfo of file `id`, as an open by the inode operations (no path) or by
  // path asks for it.
  std::shared_ptr<FileInfo> Get(int64_t id, const std::string* path = nullptr,
                                bool preopen = false, bool deferred_writeback = false) {
    return std::static_pointer_cast<FileInfo>(volume_->GetFileInfoOrCreate(
        GlobalFileId(id), file_id_t(kRoot), path, preopen, "file" + std::to_string(id),
        /*file_was_created=*/false, {}, deferred_writeback, /*no_data_access=*/false,
        /*no_atime_update=*/false, {}));
  }

  const int saved_level_;
};

TEST_F(VolumeHandleOpenFilesTest, ConcurrentOpenersOfOneNewIdShareOneFileInfo) {
  for (int64_t id = 1000; id < 1010; ++id) {
    const size_t list_before = volume_->GetOpenFileListSize();
    std::latch start(2);
    std::shared_ptr<FileInfo> first;
    std::shared_ptr<FileInfo> second;
    std::thread other([&] {
      start.arrive_and_wait();
      first = Get(id);
    });
    start.arrive_and_wait();
    second = Get(id);
    other.join();

    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(Registrations(GlobalFileId(id)), 1);
    EXPECT_EQ(volume_->GetOpenFileListSize(), list_before + 1);
    EXPECT_EQ(volume_->GetOpenFileTableSize(), 1);
    EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(id), false), first);
    first.reset();
    second.reset();
    // The last holder closed it.
    EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);
    EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(id), false), nullptr);
  }
}

TEST_F(VolumeHandleOpenFilesTest, OpenerOfAClosingFileWaitsForTheCloseThenGetsANewFileInfo) {
  const int64_t id = 1100;
  std::shared_ptr<FileInfo> file = Get(id);
  std::latch closing(1);
  std::latch release(1);
  std::atomic<bool> closed{false};
  file->SetOnCloseCallback([&] {
    closing.count_down();
    release.wait();
    closed = true;
  });
  std::thread closer([&] { file.reset(); });
  closing.wait();

  const int64_t blocked_before = testing::MetricValue("/file/oft/blocked_waiting_for_close");
  const int64_t current_before =
      testing::MetricValue("/file/oft/current_blocked_waiting_for_close");
  std::shared_ptr<FileInfo> reopened;
  bool closed_when_opened = false;
  testing::Worker opener([&] {
    reopened = Get(id);
    closed_when_opened = closed.load();
  });
  while (testing::MetricValue("/file/oft/blocked_waiting_for_close") == blocked_before &&
         !opener.returned()) {
    opener.AwaitBlockedOrReturned();
  }
  EXPECT_FALSE(opener.returned());
  EXPECT_EQ(testing::MetricValue("/file/oft/blocked_waiting_for_close"), blocked_before + 1);
  EXPECT_EQ(testing::MetricValue("/file/oft/current_blocked_waiting_for_close"),
            current_before + 1);
  // Without waiting, a closing file counts as not open.
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(id), false), nullptr);

  release.count_down();
  opener.Join();
  closer.join();
  EXPECT_TRUE(closed_when_opened);
  ASSERT_NE(reopened, nullptr);
  EXPECT_FALSE(reopened->IsClosed());
  // The closed file deregistered, the reopened one registered.
  EXPECT_EQ(Registrations(GlobalFileId(id)), 1);
  EXPECT_EQ(testing::MetricValue("/file/oft/current_blocked_waiting_for_close"), current_before);
}

TEST_F(VolumeHandleOpenFilesTest, FailedCreationLeavesNoEntryAndTheNextOpenSucceeds) {
  const int64_t id = 1200;
  const std::string path = "/failing";
  // A registration fails when the path resolver it asks throws (an open without path and
  // parent, by the fixture's caller).
  OpenFileTableStatusPage* table = OpenFileTableStatusPage::GetInstance();
  table->SetPathResolver(this, [](const std::string&, int64_t, int64_t)
                                   -> std::pair<std::vector<std::string>, bool> {
    throw std::runtime_error("registration refused");
  });
  EXPECT_THROW(volume_->GetFileInfoOrCreate(GlobalFileId(id), file_id_t(0), nullptr, false,
                                            "file", false, {}, false, false, false, {}),
               std::runtime_error);
  table->RemovePathResolver(this);
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(id), false), nullptr);

  // A left-over entry would look like a closing file and make this open wait forever.
  testing::LogCapture log;
  std::shared_ptr<FileInfo> file = Get(id, &path);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(log.Count("File path collision"), 0);
  EXPECT_EQ(volume_->MaybeGetFileInfo(path, true), file);
}

TEST_F(VolumeHandleOpenFilesTest, StagingFollowsTheSettingAndTheOpenFlags) {
  struct Case {
    int force_staged_files;
    bool preopen;
    bool deferred_writeback;
    bool staged;
  };
  const Case cases[] = {
      {-1, false, false, false}, {-1, false, true, true}, {-1, true, false, true},
      {0, false, true, false},   {0, true, false, true},  {0, false, false, false},
      {1, false, false, true},   {1, false, true, true},
  };
  int64_t id = 1300;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "force_staged_files " << c.force_staged_files
                                      << " preopen " << c.preopen << " deferred "
                                      << c.deferred_writeback);
    ++id;
    {
      testing::ScopedOption<int> force(&kForceStagedFiles, c.force_staged_files);
      std::shared_ptr<FileInfo> file = Get(id, nullptr, c.preopen, c.deferred_writeback);
      EXPECT_EQ(volume_->IsStaged(file.get()), c.staged);
      EXPECT_EQ(volume_->GetStagedFileCount(), c.staged ? 1u : 0u);
      file.reset();
      EXPECT_EQ(volume_->GetOpenFileTableSize(), c.staged ? 1 : 0);
    }
    if (!c.staged) continue;
    // A later open that does not ask for staging takes the file out; it then closes with its
    // last holder.
    std::shared_ptr<FileInfo> again = Get(id);
    EXPECT_FALSE(volume_->IsStaged(again.get()));
    EXPECT_EQ(volume_->GetStagedFileCount(), 0u);
    again.reset();
    EXPECT_EQ(volume_->GetOpenFileTableSize(), 0);
  }
}

TEST_F(VolumeHandleOpenFilesTest, ATruncatingOpenNeverTakesTheOpenFileFastPath) {
  const std::string path = "/fast";
  std::shared_ptr<FileInfo> file = Get(1450, &path);
  const uint32_t read_write = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
  const uint32_t truncate = read_write | pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
  struct Case {
    int64_t id;
    uint32_t flags;
    bool found;
  };
  for (const Case& c : {Case{1450, read_write, true}, Case{1450, truncate, false},
                        Case{1451, read_write, false}}) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " flags " << c.flags);
    bool found = !c.found;
    EXPECT_EQ(
        volume_->OpenFromOpenFile(file_id_t(c.id), "alice", c.flags, false, &found, {}, {}, false),
        nullptr);
    EXPECT_EQ(found, c.found);
    if (c.id != 1450) continue;
    found = !c.found;
    EXPECT_EQ(volume_->OpenFromOpenFile(path, "alice", c.flags, false, &found, {}, {}), nullptr);
    EXPECT_EQ(found, c.found);
  }
}

TEST_F(VolumeHandleOpenFilesTest, AttributesOfAFileOpenForWritingShowTheSizeWrittenSoFar) {
  StartVolume();
  int64_t id = 0;
  std::unique_ptr<FileHandle> handle = OpenFile("growing", kCreateFlags, &id);
  ASSERT_NE(handle, nullptr);
  std::string error;
  ASSERT_EQ(testing::WriteThroughHandle(handle.get(), 0, std::string(10000, 'x'),
                                        /*sync=*/false, &error),
            10000)
      << error;
  // The service has not heard of the new size yet.
  ASSERT_LT(metadata_.GetStat(id)->posix_attrs().size(), 10000);

  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  ops()->GetAttr(0, file_id_t(id), &stat, &attribute_timeout_s, &entry_timeout_s);
  EXPECT_EQ(stat.posix_attrs().size(), 10000);
  handle.reset();
}

TEST_F(VolumeHandleOpenFilesTest, EveryOpenOfAKnownPathIsCountedAsACollision) {
  const std::string path = "/collide";
  const int64_t before = testing::MetricValue("/file/oft/concurrent_rename_path_map_collision");
  testing::LogCapture log;
  std::shared_ptr<FileInfo> first = Get(1400, &path);
  EXPECT_EQ(log.Count("File path collision"), 0);
  std::shared_ptr<FileInfo> same = Get(1400, &path);
  std::shared_ptr<FileInfo> other = Get(1401, &path);

  EXPECT_EQ(first, same);
  EXPECT_EQ(log.Count("File path collision of path /collide overwriting file id 1400 with file "
                      "id 1400. This usually happens"),
            1);
  EXPECT_EQ(log.Count("overwriting file id 1400 with file id 1401."), 1);
  EXPECT_EQ(testing::MetricValue("/file/oft/concurrent_rename_path_map_collision"), before + 2);
  // The newer id wins.
  EXPECT_EQ(volume_->MaybeGetFileInfo(path), other);
}

// Hard links: one FileInfo is known under several paths but keeps one link path.
TEST_F(VolumeHandleOpenFilesTest, RenamesAndUnlinksMoveOnlyTheLinkPathsThatNameTheirPath) {
  const std::string a = "/a", b = "/b", x = "/x", y = "/y", u = "/u", v = "/v";
  std::shared_ptr<FileInfo> linked = Get(1500, &a);
  ASSERT_EQ(Get(1500, &b), linked);
  std::shared_ptr<FileInfo> other = Get(1501, &x);
  ASSERT_EQ(Get(1501, &y), other);

  // The second link is renamed: the file keeps the path it was opened with.
  volume_->RenamePath(b, "/c");
  EXPECT_EQ(linked->GetLinkPath(), a);
  EXPECT_EQ(volume_->MaybeGetFileInfo("/c"), linked);
  EXPECT_EQ(volume_->MaybeGetFileInfo(b), nullptr);

  // Onto the other link of the same file.
  volume_->RenamePath(a, "/c");
  EXPECT_EQ(linked->GetLinkPath(), "/c");
  EXPECT_EQ(volume_->MaybeGetFileInfo("/c"), linked);
  EXPECT_EQ(volume_->MaybeGetFileInfo(a), nullptr);

  // Onto a second link of another open file: that file keeps its own link path.
  volume_->RenamePath("/c", y);
  EXPECT_EQ(linked->GetLinkPath(), y);
  EXPECT_EQ(other->GetLinkPath(), x);
  EXPECT_EQ(volume_->MaybeGetFileInfo(y), linked);

  // Onto the link path of another open file: that file loses it.
  volume_->RenamePath(x, y);
  EXPECT_EQ(linked->GetLinkPath(), "");
  EXPECT_EQ(other->GetLinkPath(), y);
  EXPECT_EQ(volume_->MaybeGetFileInfo(y), other);

  // An unknown source drops the destination's entry and the link path naming it.
  volume_->RenamePath("/unknown", y);
  EXPECT_EQ(volume_->MaybeGetFileInfo(y), nullptr);
  EXPECT_EQ(other->GetLinkPath(), "");

  std::shared_ptr<FileInfo> third = Get(1502, &u);
  ASSERT_EQ(Get(1502, &v), third);
  volume_->NotifyUnlink(v);
  EXPECT_EQ(third->GetLinkPath(), u);
  EXPECT_EQ(volume_->MaybeGetFileInfo(v), nullptr);
  volume_->NotifyUnlink(u);
  EXPECT_EQ(third->GetLinkPath(), "");
  EXPECT_EQ(volume_->MaybeGetFileInfo(u), nullptr);
}

TEST_F(VolumeHandleOpenFilesTest, SnapshotFilesTheFileUnderItsOverlayId) {
  const std::string path = "/snap";
  std::shared_ptr<FileInfo> file = Get(1600, &path);
  pbrpc::openResponse overlay;
  overlay.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
      GlobalFileId(1601));

  volume_->AddSnapshot(GlobalFileId(1600), path, overlay);
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(1601)), file);
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(1600)), nullptr);
  EXPECT_EQ(volume_->MaybeGetFileInfo(path), file);
  EXPECT_EQ(Registrations(GlobalFileId(1600)), -1);
  ASSERT_NE(OpenFileTableStatusPage::GetInstance()->FindFile(GlobalFileId(1601)), nullptr);
  EXPECT_EQ(OpenFileTableStatusPage::GetInstance()->FindFile(GlobalFileId(1601))->file_id(),
            GlobalFileId(1601));
  EXPECT_EQ(volume_->GetOpenFileTableSize(), 1);
}

TEST_F(VolumeHandleOpenFilesTest, SnapshotOntoAnOverlayIdOpenHereKeepsBothFiles) {
  std::shared_ptr<FileInfo> file = Get(1700);
  std::shared_ptr<FileInfo> overlay_file = Get(1701);
  pbrpc::openResponse overlay;
  overlay.mutable_file_storage_descriptor()->mutable_access_capability()->set_global_file_id(
      GlobalFileId(1701));

  testing::LogCapture log;
  volume_->AddSnapshot(GlobalFileId(1700), "(lowlevel-file)", overlay);
  EXPECT_EQ(log.Count("is already open here"), 1);
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(1701)), overlay_file);
  EXPECT_FALSE(file->IsClosed());
  file.reset();
  // The moved file's close leaves the overlay's entry alone.
  EXPECT_EQ(volume_->MaybeGetFileInfo(file_id_t(1701)), overlay_file);
}

}  // namespace volume_handle_open_files_test
}  // namespace kelvane
