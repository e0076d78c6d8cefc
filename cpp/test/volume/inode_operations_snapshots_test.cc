/*
 * Tests the snapshot handling, file data deletion and pre-opening of InodeOperations. An open can
 * hand the volume a callback; called with candidate names and a directory, that callback opens
 * those files in the background. The tests take the callback from the recording volume, run it,
 * and destroy the operations to wait for the work, before they examine what the service and the
 * volume recorded. Whether an open carries a callback at all depends on the exclusion object,
 * asked by process id, and on the volume's prefetch engine.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "testing/log_capture.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_test_fixture.h"
#include "volume/prefetch_exclusion_cache.h"
#include "volume/prefetch_exclusion_interface.h"

namespace kelvane::testing {
namespace inode_operations_snapshots_test {

using standin::MetadataService;

// Requests carry the protocol's own flag values, so these constants can be compared with a
// received request directly.
constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr uint32_t kTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

using Candidates = std::vector<std::pair<int64_t, std::string>>;

// The helpers take the operations and the volume as arguments, because one test runs over a volume
// of its own. The two must belong together, or the callback would come from another volume's last
// open.
class InodeOperationsSnapshotsTest : public InodeOperationsTest {
 protected:
  // Creates `name` under the root through the inode operations and returns the pre-open
  // callback that open handed to the volume.
  VolumeInterface::PrefetchCallback CreateAndTakePrefetchCallback(InodeOperations* ops,
                                                                  RecordingVolume* volume,
                                                                  const std::string& name,
                                                                  uint32_t flags) {
    pbrpc::Stat stat;
    std::unique_ptr<FileHandle> handle =
        ops->Create(0, file_id_t(kRoot), name, flags, false, 0644, 0, nullptr, &stat, nullptr);
    // An ASSERT cannot be used in a function that returns a value, so callers check the returned
    // callback themselves.
    EXPECT_NE(handle, nullptr);
    return volume->last_prefetch_callback();
  }

  // Decodes the create-or-open requests in the order the service received them, including the one
  // sent by the Create() that produced the callback.
  std::vector<pbrpc::CreateOrOpenRequest> OpenRequests() const {
    std::vector<pbrpc::CreateOrOpenRequest> requests;
    for (const auto& received : service_.requests(MetadataService::kCreateOrOpenProcId)) {
      pbrpc::CreateOrOpenRequest request;
      request.ParseFromString(received.message);
      requests.push_back(request);
    }
    return requests;
  }
};

TEST_F(InodeOperationsSnapshotsTest, SnapshotDirectoryChangeWarnsOncePerChange) {
  LogCapture log;
  // The first id and the repeats are silent; only the steps from 5 to 7 and from 7 to 9 warn,
  // hence two messages in all.
  for (int64_t id : {5, 5, 7, 7, 9}) ops_->SetSnapshotDirectoryId(file_id_t(id));
  EXPECT_EQ(ops_->GetSnapshotDirectoryId(), file_id_t(9));
  EXPECT_EQ(log.Count("Snapshot directory ID has changed in volume volume-uuid-1 from "
                      "file_id_t{5} to 7. That is odd."),
            1);
  EXPECT_EQ(log.Count("from file_id_t{7} to 9. That is odd."), 1);
  EXPECT_EQ(log.Count("Snapshot directory ID has changed"), 2);
}

TEST_F(InodeOperationsSnapshotsTest, AbsorbNewSnapshotMovesTheCachedFile) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  const pbrpc::Stat old_stat = *service_.GetStat(id);
  LowlevelMetadataCache* cache = ops_->metadata_cache();
  // The file has to be cached under its old id first, as the cache is what is expected to lead
  // from that id to the new one.
  cache->AddLookupResult("alice", "", 0, file_id_t(id), file_id_t(kRoot), "f", old_stat, false, 0,
                         false, true, true, 0);
  pbrpc::Stat new_stat = old_stat;
  new_stat.set_file_id(id + 100);
  ops_->AbsorbNewSnapshot(file_id_t(id), new_stat);
  EXPECT_EQ(cache->ResolveLatestKnownVersion(0, file_id_t(id)), file_id_t(id + 100));

  // A stat that names the old id is a faulty answer: logged, nothing moves.
  LogCapture log;
  // The file now goes by id + 100, which is also the id in the stat, so old and new are the same.
  ops_->AbsorbNewSnapshot(file_id_t(id + 100), new_stat);
  EXPECT_EQ(log.Count("names the old file id"), 1);
  EXPECT_EQ(cache->ResolveLatestKnownVersion(0, file_id_t(id)), file_id_t(id + 100));
}

TEST_F(InodeOperationsSnapshotsTest, DeleteFileDataGoesToTheStorageAndReportsFailures) {
  pbrpc::FileStorageDescriptor descriptor;
  descriptor.mutable_access_capability()->set_global_file_id("volume-uuid-1:7");
  ops_->DeleteFileData(descriptor);
  EXPECT_EQ(volume_.calls(), std::vector<std::string>{"DeleteFileDataOnStorage volume-uuid-1:7"});
  // Deletion goes to the storage alone; the metadata service is not contacted.
  EXPECT_EQ(service_.total_calls(), 0u);

  volume_.FailDataDeletion("device gone");
  EXPECT_THROW(ops_->DeleteFileData(descriptor), KelvaneException);
}

TEST_F(InodeOperationsSnapshotsTest, PreOpenSkipsMissingNamesAndNeverCreatesOrTruncates) {
  service_.CreateFile(kRoot, "a");
  const int64_t b = service_.CreateFile(kRoot, "b");
  const int64_t c = service_.CreateFile(kRoot, "c");
  // The file is opened with create and truncate on purpose: the pre-opens below must drop both
  // flags and keep only read-write.
  auto prefetch =
      CreateAndTakePrefetchCallback(ops_.get(), &volume_, "a", kReadWrite | kCreate | kTruncate);
  ASSERT_TRUE(prefetch);
  prefetch(Candidates{{0, "missing"}, {1, "b"}, {2, "c"}}, file_id_t(kRoot));
  // The callback only starts the work. Destroying the operations waits for it, so the list of
  // requests is complete afterwards.
  ops_.reset();  // waits for the pre-open

  const std::vector<pbrpc::CreateOrOpenRequest> requests = OpenRequests();
  // One request from creating "a" and one for each of the three candidates; the loop starts at 1
  // to pass over the first.
  ASSERT_EQ(requests.size(), 4u);
  const std::string names[] = {"missing", "b", "c"};
  for (size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(names[i - 1]);
    EXPECT_EQ(requests[i].parent_id(), kRoot);
    EXPECT_EQ(requests[i].file_name(), names[i - 1]);
    EXPECT_EQ(requests[i].flags(), kReadWrite);
    EXPECT_EQ(requests[i].umask(), 0u);
    EXPECT_EQ(service_.requests(MetadataService::kCreateOrOpenProcId)[i]
                  .header.request_header()
                  .delegation_credentials()
                  .username(),
              "alice");
  }
  EXPECT_FALSE(service_.Lookup(kRoot, "missing").has_value());
  for (int64_t id : {b, c}) {
    const auto info = volume_.file_info(std::string(kVolumeUuid) + ":" + std::to_string(id));
    ASSERT_TRUE(info.has_value()) << id;
    EXPECT_TRUE(info->preopen);
    // Exactly one handle was opened for the file, and it was marked as a pre-open.
    EXPECT_EQ(info->handle_preopen, std::vector<bool>{true});
    EXPECT_TRUE(info->truncates.empty());
  }
}

// Answers MayTriggerPrefetch as set and records the pids it was asked about.
class FixedPrefetchExclusion : public PrefetchExclusionInterface {
 public:
  explicit FixedPrefetchExclusion(bool allowed) : allowed_(allowed) {}
  bool MayTriggerPrefetch(int32_t pid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pids_.push_back(pid);
    return allowed_;
  }
  // Returns a copy made under the lock, so the caller's list does not change when another open
  // asks.
  std::vector<int32_t> pids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pids_;
  }

 private:
  const bool allowed_;
  std::mutex mutex_;
  std::vector<int32_t> pids_;
};

TEST_F(InodeOperationsSnapshotsTest, IgnoredProcessesNeverTriggerPreOpens) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    FixedPrefetchExclusion exclusion(allowed);
    // The operations keep a pointer to the local exclusion object, so they are reset at the end of
    // each pass, before that object goes.
    CreateOperations(&exclusion);
    ASSERT_NE(ops_->Open(0, file_id_t(id), 0, false, 0, nullptr, false, nullptr, false), nullptr);
    EXPECT_EQ(volume_.file_info(std::string(kVolumeUuid) + ":" + std::to_string(id))
                  ->has_prefetch_callback,
              allowed);
    // One open asks once, with the process id of the test's operation context.
    EXPECT_EQ(exclusion.pids(), std::vector<int32_t>{4242});
    ops_.reset();
  }
}

TEST_F(InodeOperationsSnapshotsTest, OpensOfAnExcludedApplicationCarryNoPrefetchCallback) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  const std::string global_id = std::string(kVolumeUuid) + ":" + std::to_string(id);
  // The list spells the name "UpdateDB" and the process is stored as "updatedb", so the match has
  // to ignore case.
  PrefetchExclusionCache cache(PrefetchExclusionCache::ParseExcludedNames("find,UpdateDB"));
  for (const char* command : {"updatedb", "cat"}) {
    SCOPED_TRACE(command);
    // The test's operation context runs as process 4242.
    cache.Store(4242, command);
    CreateOperations(&cache);
    ASSERT_NE(ops_->Open(0, file_id_t(id), 0, false, 0, nullptr, false, nullptr, false), nullptr);
    EXPECT_EQ(volume_.file_info(global_id)->has_prefetch_callback,
              std::string(command) != "updatedb");
    ops_.reset();
  }
}

TEST_F(InodeOperationsSnapshotsTest, OpensCarryAPrefetchCallbackOnlyForAFilenamePrefetchEngine) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  const std::string global_id = std::string(kVolumeUuid) + ":" + std::to_string(id);
  for (bool engine : {false, true}) {
    SCOPED_TRACE(engine);
    // The operations are not rebuilt between passes, so the volume's setting has to be consulted
    // at each open rather than once at construction.
    volume_.SetFilenamePrefetch(engine);
    ASSERT_NE(ops_->Open(0, file_id_t(id), 0, false, 0, nullptr, false, nullptr, false), nullptr);
    EXPECT_EQ(volume_.file_info(global_id)->has_prefetch_callback, engine);
  }
}

TEST_F(InodeOperationsSnapshotsTest, DestructionWaitsForAQueuedPreOpen) {
  service_.CreateFile(kRoot, "b");
  auto prefetch = CreateAndTakePrefetchCallback(ops_.get(), &volume_, "a", kReadWrite | kCreate);
  ASSERT_TRUE(prefetch);
  // Set after "a" has been created, since that request would otherwise be the one held.
  service_.HoldNext();
  prefetch(Candidates{{0, "b"}}, file_id_t(kRoot));
  ASSERT_TRUE(service_.WaitUntilHolding(std::chrono::seconds(30)));

  int file_infos_at_destruction = -1;
  std::thread destroyer([&] {
    ops_.reset();
    // Read right after the destructor returns, so it shows what was finished by then and not what
    // might still follow. The join below makes the value visible to the test thread.
    file_infos_at_destruction = volume_.count("GetFileInfoOrCreate");
  });
  service_.Release();
  destroyer.join();
  // The pre-open of "b" had made its file information before the destructor returned.
  EXPECT_EQ(file_infos_at_destruction, 2);
}

// Hands out a handle for every file marked open, even to a pre-open that asked for none.
class HandingVolume : public RecordingVolume {
 public:
  std::unique_ptr<FileHandle> OpenFromOpenFile(file_id_t file_id, const std::string& user_name,
                                               uint32_t open_flags, bool no_handle, bool* found,
                                               PrefetchCallback prefetch_callback,
                                               const PagecacheStoreFunction& pagecache_store_cb,
                                               bool ignore_other_holders) override {
    // The base call records the open and sets *found; the handle it returns is dropped, and a
    // counting one is handed out in its place.
    RecordingVolume::OpenFromOpenFile(file_id, user_name, open_flags, no_handle, found,
                                      std::move(prefetch_callback), pagecache_store_cb,
                                      ignore_other_holders);
    if (!*found) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    // The counts are shared between the volume and the handle, so they can still be read after the
    // handle is destroyed.
    counts_.push_back(std::make_shared<RecordingFileHandle::Counts>());
    return std::make_unique<RecordingFileHandle>(file_id, pbrpc::OSDWriteResponse(),
                                                 counts_.back());
  }
  std::vector<std::shared_ptr<RecordingFileHandle::Counts>> counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<RecordingFileHandle::Counts>> counts_;
};

TEST_F(InodeOperationsSnapshotsTest, PreOpenOfAnOpenFileClosesWhatItGetsAndSendsNothing) {
  const int64_t b = service_.CreateFile(kRoot, "b");
  // Declared before the operations that point to it, so it also outlives them if an assertion ends
  // the test early.
  HandingVolume volume;
  auto ops =
      std::make_unique<InodeOperations>(&volume, client_.service(), nullptr, nullptr, kVolumeName,
                                        kVolumeUuid, &options_, "domain", nullptr);
  auto prefetch = CreateAndTakePrefetchCallback(ops.get(), &volume, "a", kReadWrite | kCreate);
  ASSERT_TRUE(prefetch);
  // "b" is cached, so the pre-open goes by its id, and it is open here.
  ops->metadata_cache()->AddLookupResult("alice", "", 0, file_id_t(b), file_id_t(kRoot), "b",
                                         *service_.GetStat(b), false, 0, false, true, true, 0);
  volume.MarkOpen(file_id_t(b), pbrpc::OSDWriteResponse());
  // Taken after "a" was created, so that any further open request must come from the pre-open.
  const size_t opens = service_.calls(MetadataService::kCreateOrOpenProcId);

  prefetch(Candidates{{0, "b"}}, file_id_t(kRoot));
  ops.reset();

  EXPECT_EQ(volume.calls().back(), "OpenFromOpenFile " + std::to_string(b));
  const auto counts = volume.counts();
  ASSERT_EQ(counts.size(), 1u);
  // The pre-open has no use for a handle, so it must close the one it got exactly once and then
  // destroy it.
  EXPECT_EQ(counts[0]->closes, 1);
  EXPECT_TRUE(counts[0]->destroyed);
  EXPECT_EQ(service_.calls(MetadataService::kCreateOrOpenProcId), opens);
}

}  // namespace inode_operations_snapshots_test
}  // namespace kelvane::testing
