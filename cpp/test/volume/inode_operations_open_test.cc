#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "testing/metric_values.h"
#include "time/clock.h"
#include "time/time_sync.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_metrics.h"
#include "volume/inode_operations_test_fixture.h"
#include "volume/metadata_cache_test_time.h"

namespace kelvane::testing {
namespace inode_operations_open_test {

using standin::MetadataService;

// Has no bit set, so a read-only open sends flags of exactly 0.
constexpr uint32_t kReadOnly = 0;
constexpr uint32_t kWriteOnly = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY;
constexpr uint32_t kReadWrite = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;
constexpr uint32_t kCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr uint32_t kTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;
constexpr uint32_t kExclusive = pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;

// Builds the key under which the recording volume finds a file: GlobalId(7) gives
// "volume-uuid-1:7". The prefix must agree with the volume UUID the operations were constructed
// with, or the file_info() lookups find nothing.
std::string GlobalId(int64_t file_id) { return "volume-uuid-1:" + std::to_string(file_id); }

class InodeOperationsOpenTest : public InodeOperationsTest {
 protected:
  // The caller owns the returned handle, and exceptions from the open pass through to the test.
  // page_cache_mode may stay null when the test does not look at the decision.
  std::unique_ptr<FileHandle> OpenById(int64_t file_id, uint32_t flags,
                                       int32_t* page_cache_mode = nullptr) {
    return ops_->Open(0, file_id_t(file_id), flags, false, 0, page_cache_mode, false, nullptr,
                      false);
  }
  // Counts over the whole test, so a test that opens repeatedly must compare with an earlier
  // reading, as the retry test does.
  size_t OpenCalls() const { return service_.calls(MetadataService::kCreateOrOpenProcId); }
  pbrpc::CreateOrOpenRequest LastOpenRequest() const {
    return service_.last_request<pbrpc::CreateOrOpenRequest>(MetadataService::kCreateOrOpenProcId);
  }
};

// Follows one plain open from end to end: the request sent, the metrics counted, the file
// information handed to the volume and the stat left in the cache.
TEST_F(InodeOperationsOpenTest, OpenByIdSendsOneRequestAndEntersTheFile) {
  const int64_t dir = service_.MakeDirectory(kRoot, "d");
  const int64_t id = service_.CreateFile(dir, "f");
  // Read before the open because the checks below are on growth, not on absolute values.
  const int64_t lookups = MetricValue("/metadata/lowlevel/lookups");
  const int64_t updates = MetricValue("/metadata/lowlevel/updates");

  pbrpc::Stat stat;
  // Starts at a value the open would not report, so that the 60 checked below proves it was
  // written.
  int32_t attribute_timeout_s = -1;
  std::unique_ptr<FileHandle> handle =
      ops_->OpenWithAttributes(0, file_id_t(id), kReadOnly, false, 0, &stat, &attribute_timeout_s,
                               nullptr, nullptr, false, false);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(stat.file_id(), id);
  EXPECT_EQ(attribute_timeout_s, 60);

  ASSERT_EQ(OpenCalls(), 1u);
  const pbrpc::CreateOrOpenRequest request = LastOpenRequest();
  EXPECT_EQ(request.volume_uuid(), kVolumeUuid);
  EXPECT_EQ(request.open_file_id(), id);
  // An open by id names no parent. The parent and file name found in the volume further down can
  // therefore not have been copied from the request.
  EXPECT_FALSE(request.has_parent_id());
  EXPECT_EQ(request.flags(), kReadOnly);
  EXPECT_EQ(request.umask(), 022u);  // the caller's
  EXPECT_FALSE(request.has_estimated_file_size());
  const auto received = service_.requests(MetadataService::kCreateOrOpenProcId);
  EXPECT_EQ(received.back().header.request_header().delegation_credentials().username(), "alice");
  // An open that neither creates nor truncates counts as a lookup. The create and truncate tests
  // expect an update instead.
  EXPECT_EQ(MetricValue("/metadata/lowlevel/lookups"), lookups + 1);
  EXPECT_EQ(MetricValue("/metadata/lowlevel/updates"), updates);

  const auto info = volume_.file_info(GlobalId(id));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->parent_id, file_id_t(dir));  // from the answer
  EXPECT_EQ(info->file_name, "f");
  EXPECT_FALSE(info->preopen);
  // The volume keeps one entry for each time the file information was asked for, so this also
  // shows that it was asked for once.
  EXPECT_EQ(info->validation_modes, std::vector<int32_t>{0});

  // The open entered the file's stat into the cache.
  pbrpc::Stat cached;
  int32_t remaining_s = 0;
  EXPECT_TRUE(ops_->metadata_cache()->GetStat("alice", "", 0, file_id_t(id), &cached, false, true,
                                              true, &remaining_s, nullptr));
}

TEST_F(InodeOperationsOpenTest, CreateMakesTheFileAndListsItUnderItsParent) {
  // Puts the parent directory in the cache before the create, so that the new name can be looked
  // up under a directory the cache already knows.
  ops_->metadata_cache()->AddStat("alice", "", 0, file_id_t(kRoot), *service_.GetStat(kRoot), false,
                                  0, false, true, true);
  const int64_t updates = MetricValue("/metadata/lowlevel/updates");
  pbrpc::Stat stat;
  int32_t page_cache_mode = -1;
  std::unique_ptr<FileHandle> handle =
      ops_->Create(0, file_id_t(kRoot), "new", kCreate | kTruncate | kWriteOnly, false, 0666, 027,
                   nullptr, &stat, &page_cache_mode);
  ASSERT_NE(handle, nullptr);
  const auto id = service_.Lookup(kRoot, "new");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(stat.file_id(), *id);
  // The umask 027 clears group write and all rights of others: 0666 & ~027 = 0640. The request
  // checked below carries mode and umask separately, so the masking is left to the service.
  EXPECT_EQ(stat.posix_attrs().mode() & 0777, 0640u);
  EXPECT_EQ(page_cache_mode, 1);  // a created file has nothing cached
  EXPECT_EQ(MetricValue("/metadata/lowlevel/updates"), updates + 1);

  const pbrpc::CreateOrOpenRequest request = LastOpenRequest();
  EXPECT_EQ(request.parent_id(), kRoot);
  EXPECT_EQ(request.file_name(), "new");
  EXPECT_EQ(request.mode(), 0666u);
  EXPECT_EQ(request.umask(), 027u);
  // No storage truncation of a file created without truncate epoch.
  EXPECT_EQ(volume_.count("TruncateAtOSD"), 0);

  pbrpc::Stat cached;
  int32_t remaining_s = 0;
  // The name itself must be resolvable from the cache after the create, not just the stat by file
  // id.
  EXPECT_TRUE(ops_->metadata_cache()->Lookup("alice", "", 0, file_id_t(kRoot), "new", &cached,
                                             false, true, true, &remaining_s));
  EXPECT_EQ(cached.file_id(), *id);
  EXPECT_EQ(volume_.file_info(GlobalId(*id))->paths, std::vector<std::string>{"/vol/new"});
}

// When the volume already has the file open and allows reuse, the open is served locally. Neither
// a metadata request nor new file information is needed, and the page cache is kept (mode 2).
TEST_F(InodeOperationsOpenTest, OpenOfAnOpenFileReusesItsOpenState) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  // Both calls are needed for the reuse path: the first makes the file count as open, the second
  // lets the volume share that state.
  volume_.MarkOpen(file_id_t(id), pbrpc::OSDWriteResponse());
  volume_.SetReuseOpenState(true);
  int32_t page_cache_mode = -1;
  std::unique_ptr<FileHandle> handle = OpenById(id, kReadOnly, &page_cache_mode);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(page_cache_mode, 2);
  EXPECT_EQ(OpenCalls(), 0u);
  EXPECT_EQ(volume_.count("GetFileInfoOrCreate"), 0);
}

TEST_F(InodeOperationsOpenTest, OpenWithoutAPlaceForTheStatOpensAsWithOne) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  // The stat pointer is left null, so both the service path and the reuse path have to cope
  // without a place to write it.
  OpenFileParameters parameters;
  parameters.file_id = file_id_t(id);
  parameters.flags = kReadOnly;
  // Neither the stat nor its timeout is wanted.
  std::unique_ptr<FileHandle> handle = ops_->OpenFileWithTruncateSize(parameters);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(OpenCalls(), 1u);
  // The answer's stat still goes into the cache.
  pbrpc::Stat cached;
  int32_t remaining_s = 0;
  EXPECT_TRUE(ops_->metadata_cache()->GetStat("alice", "", 0, file_id_t(id), &cached, false, true,
                                              true, &remaining_s, nullptr));
  EXPECT_EQ(cached.file_id(), id);

  // A file open here serves the open from its state, with no stat to fill either.
  volume_.MarkOpen(file_id_t(id), pbrpc::OSDWriteResponse());
  volume_.SetReuseOpenState(true);
  EXPECT_NE(ops_->OpenFileWithTruncateSize(parameters), nullptr);
  // Still the one request of the first open: the second was answered from the open state.
  EXPECT_EQ(OpenCalls(), 1u);
}

// The setup is that of a reusable open file, yet the truncate flag forces a request. The service
// has to learn of the truncation, and the epoch it holds afterwards is the one the storage
// truncate must use.
TEST_F(InodeOperationsOpenTest, TruncatingOpenNeverReusesAndTruncatesOnTheStorage) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  // A size other than 0 gives the truncation something to cut.
  service_.SetSize(id, 100);
  volume_.MarkOpen(file_id_t(id), pbrpc::OSDWriteResponse());
  volume_.SetReuseOpenState(true);
  const int64_t updates = MetricValue("/metadata/lowlevel/updates");

  std::unique_ptr<FileHandle> handle = OpenById(id, kWriteOnly | kTruncate);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(OpenCalls(), 1u);
  EXPECT_EQ(MetricValue("/metadata/lowlevel/updates"), updates + 1);
  const auto info = volume_.file_info(GlobalId(id));
  ASSERT_TRUE(info.has_value());
  // Read after the open, so that it is the epoch in force once the service has handled the
  // truncation.
  const int64_t epoch = service_.GetStat(id)->system_attrs().truncate_epoch();
  // Each pair is truncate epoch and new size. A truncating open cuts to 0, and exactly one storage
  // truncate is expected.
  EXPECT_EQ(info->truncates, (std::vector<std::pair<int64_t, int64_t>>{{epoch, 0}}));
}

// The storage truncate runs after the handle exists. If it fails, the caller receives an exception
// and no handle, so the open itself has to close and release it.
TEST_F(InodeOperationsOpenTest, FailingStorageTruncateClosesTheHandleAndRethrows) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  volume_.FailNextTruncate("storage truncate failed");
  try {
    OpenById(id, kWriteOnly | kTruncate);
    ADD_FAILURE() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_EQ(std::string(e.what()), "storage truncate failed");
  }
  const auto handles = volume_.handles();
  ASSERT_EQ(handles.size(), 1u);
  // The volume's record outlives the handle, which is why its end can still be inspected here. One
  // close and not two: the cleanup must not close again on destruction.
  EXPECT_EQ(handles[0]->closes, 1);
  EXPECT_TRUE(handles[0]->destroyed);
}

// Truncate by id is an open for writing with the truncate flag, a storage truncate to the wanted
// size, a flush and a close. The temporary handle never reaches the caller.
TEST_F(InodeOperationsOpenTest, TruncateOpensFlushesAndClosesAndRejectsNegativeSizes) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  ops_->Truncate(file_id_t(id), 5, /*clear_special_capabilities=*/true);
  const pbrpc::CreateOrOpenRequest request = LastOpenRequest();
  EXPECT_EQ(request.flags(), kWriteOnly | kTruncate);
  EXPECT_TRUE(request.clear_special_capabilities());
  const int64_t epoch = service_.GetStat(id)->system_attrs().truncate_epoch();
  // The same pair as for a truncating open, but with the requested size 5 in place of 0.
  EXPECT_EQ(volume_.file_info(GlobalId(id))->truncates,
            (std::vector<std::pair<int64_t, int64_t>>{{epoch, 5}}));
  const auto handles = volume_.handles();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->flushes, 1);
  EXPECT_EQ(handles[0]->closes, 1);

  // Taken over all procedures, so that the comparison at the end shows the negative size was
  // refused before anything was sent.
  const size_t calls = service_.total_calls();
  try {
    ops_->Truncate(file_id_t(id), -1, false);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EINVAL);
    EXPECT_EQ(std::string(e.what()), "Negative size");
  }
  EXPECT_EQ(service_.total_calls(), calls);
}

// A volume whose file information cannot be had for the first `conflicts` opens: another
// client changed the file meanwhile.
class ConflictingVolume : public RecordingVolume {
 public:
  // conflicts is the number of calls that fail before the first one succeeds.
  explicit ConflictingVolume(int conflicts) : conflicts_(conflicts) {}
  std::shared_ptr<FileInfoInterface> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t optional_parent_id, const std::string* path,
      bool preopen, const std::string& file_name, bool file_was_created,
      PrefetchCallback prefetch_callback, bool deferred_writeback, bool no_data_access,
      bool no_atime_update, InvalidateEntryCallback invalidate_entry) override {
    // With conflicts 1 the first call sees 1, throws and leaves 0; the second sees 0 and goes on
    // to the base class. Throwing first means that a failed attempt leaves no trace in the
    // recording volume. Later calls push the count below zero, which still compares as no
    // conflict.
    if (conflicts_-- > 0) {
      throw ErrorResponseException(pbrpc::CONCURRENT_MODIFICATION, "changed meanwhile");
    }
    return RecordingVolume::GetFileInfoOrCreate(
        global_file_id, optional_parent_id, path, preopen, file_name, file_was_created,
        std::move(prefetch_callback), deferred_writeback, no_data_access, no_atime_update,
        std::move(invalidate_entry));
  }

 private:
  int conflicts_;
};

// A conflict while fetching the file information restarts the whole open, including the metadata
// request, because the earlier answer may be outdated. A second conflict is passed to the caller.
TEST_F(InodeOperationsOpenTest, ConcurrentModificationIsRetriedOnce) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  for (int conflicts : {1, 2}) {
    SCOPED_TRACE(conflicts);
    // Each round has its own volume, so the conflict count starts afresh. It is declared before
    // the operations that point to it and so is destroyed after them.
    ConflictingVolume volume(conflicts);
    InodeOperations ops(&volume, client_.service(), nullptr, nullptr, kVolumeName, kVolumeUuid,
                        &options_, "domain", nullptr);
    const size_t calls = OpenCalls();
    if (conflicts == 1) {
      EXPECT_NE(ops.Open(0, file_id_t(id), kReadOnly, false, 0, nullptr, false, nullptr, false),
                nullptr);
    } else {
      try {
        ops.Open(0, file_id_t(id), kReadOnly, false, 0, nullptr, false, nullptr, false);
        ADD_FAILURE() << "no exception";
      } catch (const ErrorResponseException& e) {
        EXPECT_EQ(e.error_type(), pbrpc::CONCURRENT_MODIFICATION);
      }
    }
    // Two requests in both rounds. With one conflict the second attempt succeeds; with two it
    // fails too, and there is no third.
    EXPECT_EQ(OpenCalls(), calls + 2);
  }
}

// An answer with a different file id means that the names known for the old id may now lead
// elsewhere. The file has two links, so both directory entries must be reported through the
// callback and both parents' stats must leave the cache.
TEST_F(InodeOperationsOpenTest, OpenByIdAnsweredWithAnotherIdInvalidatesEveryLink) {
  const int64_t d1 = service_.MakeDirectory(kRoot, "d1");
  const int64_t d2 = service_.MakeDirectory(kRoot, "d2");
  const int64_t id = service_.CreateFile(d1, "a");
  service_.Link(id, d2, "b");
  const int64_t newer = service_.CreateFile(kRoot, "newer");
  // The parents are cached before the open.
  for (int64_t dir : {d1, d2}) {
    ops_->metadata_cache()->AddStat("alice", "", 0, file_id_t(dir), *service_.GetStat(dir), false,
                                    0, false, true, true);
  }
  // The edit applies to the next answer only, which is why the second open below sees the true id.
  service_.EditNextOpenAnswer(
      [newer](pbrpc::openResponse* response) { response->mutable_stat()->set_file_id(newer); });

  std::vector<std::pair<int64_t, std::string>> invalidated;
  pbrpc::Stat stat;
  OpenFileParameters parameters;
  parameters.file_id = file_id_t(id);
  parameters.stat = &stat;
  // Captures the vector by reference, and parameters is used again for the second open, so the
  // vector must be cleared in between.
  parameters.invalidate_entry = [&](file_id_t parent_id, const std::string& name) {
    invalidated.emplace_back(parent_id.get(), name);
  };
  ASSERT_NE(ops_->OpenFileWithTruncateSize(parameters), nullptr);
  EXPECT_EQ(invalidated, (std::vector<std::pair<int64_t, std::string>>{{d1, "a"}, {d2, "b"}}));
  for (int64_t dir : {d1, d2}) {
    pbrpc::Stat cached;
    int32_t remaining_s = 0;
    // These stats were cached above. A miss now means that the open dropped them.
    EXPECT_FALSE(ops_->metadata_cache()->GetStat("alice", "", 0, file_id_t(dir), &cached, false,
                                                 true, true, &remaining_s, nullptr))
        << dir;
  }

  // The same answer for the id itself invalidates nothing.
  invalidated.clear();
  ASSERT_NE(ops_->OpenFileWithTruncateSize(parameters), nullptr);
  EXPECT_TRUE(invalidated.empty());
}

TEST_F(InodeOperationsOpenTest, ExclusiveCreateOfAnExistingNameForgetsItsNegativeEntry) {
  // The cache now says that "x" does not exist. The failed exclusive create proves the opposite,
  // so the entry has to go or lookups would go on denying a name that is there.
  ops_->metadata_cache()->AddNegativeDirEntry("alice", 0, file_id_t(kRoot), "x");
  // Goes straight to the service, so the client's cache does not notice.
  service_.CreateFile(kRoot, "x");  // by another client
  pbrpc::Stat stat;
  try {
    ops_->Create(0, file_id_t(kRoot), "x", kCreate | kExclusive | kWriteOnly, false, 0644, 0,
                 nullptr, &stat, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EEXIST);
  }
  pbrpc::Stat cached;
  int32_t remaining_s = 0;
  // No "cached result" ENOENT any more: a plain miss.
  EXPECT_FALSE(ops_->metadata_cache()->Lookup("alice", "", 0, file_id_t(kRoot), "x", &cached, false,
                                              true, true, &remaining_s));
}

// Each answer is broken in one place, and the open must reject it before asking the volume for
// file information. Nothing is then left to clean up.
TEST_F(InodeOperationsOpenTest, FaultyOpenAnswersFailTheOpenWithoutAHandle) {
  struct Case {
    const char* what;
    std::function<void(pbrpc::openResponse*)> edit;
    int expected_errno;  // 0: a KelvaneException that is no PosixErrorException
    std::string message;
  };
  const Case cases[] = {
      {"no storage descriptor", [](pbrpc::openResponse* r) { r->clear_file_storage_descriptor(); },
       EIO, "Open answer without file storage descriptor"},
      {"no layout",
       [](pbrpc::openResponse* r) { r->mutable_file_storage_descriptor()->clear_file_layout(); },
       EIO, "File is not completely mirrored."},
      {"stripe without device",
       [](pbrpc::openResponse* r) {
         r->mutable_file_storage_descriptor()
             ->mutable_file_layout()
             ->mutable_segment(0)
             ->mutable_stripe(0)
             ->clear_device_id();
       },
       0, "Incomplete open file format"},
  };
  const int64_t id = service_.CreateFile(kRoot, "f");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Armed anew in each round, since one edit serves one answer.
    service_.EditNextOpenAnswer(c.edit);
    try {
      OpenById(id, kReadOnly);
      ADD_FAILURE() << "no exception";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), c.expected_errno);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const KelvaneException& e) {
      // Reached only by exceptions that are not a PosixErrorException, as the handler for that
      // type stands first. A case that expects an errno therefore fails here.
      EXPECT_EQ(c.expected_errno, 0);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_TRUE(volume_.handles().empty());
  // Counts over all the cases: none of them got as far as the volume.
  EXPECT_EQ(volume_.count("GetFileInfoOrCreate"), 0);
}

// The answer alone marks the file as external, so the refusal comes after the metadata request but
// before any file information is created.
TEST_F(InodeOperationsOpenTest, ExternalFilesAreRefusedWhileExternalIoIsDisabled) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  kDisableExternalLocationIo.Set(true);
  service_.EditNextOpenAnswer([](pbrpc::openResponse* r) {
    r->mutable_external_location()->set_object_url("https://bucket/object");
  });
  try {
    OpenById(id, kReadOnly);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EIO);
    EXPECT_EQ(std::string(e.what()),
              "Reading file data from external location is disabled. Refusing to open "
              "external file " +
                  GlobalId(id));
  }
  // Turned back off so that the setting does not carry over to later opens.
  kDisableExternalLocationIo.Set(false);
  EXPECT_EQ(volume_.count("GetFileInfoOrCreate"), 0);
}

// A requested validation of 1 gives mode 2 whatever else is set. With 0, either nofscheck or an
// underlay gives mode 1, and neither gives mode 0.
TEST_F(InodeOperationsOpenTest, ValidationModeFollowsTheFlagFsCheckAndUnderlays) {
  struct Case {
    int32_t validation;
    bool nofscheck;
    bool underlay;
    int32_t mode;
  };
  const Case cases[] = {{0, false, false, 0}, {1, false, false, 2}, {0, true, false, 1},
                        {1, true, false, 2},  {1, false, true, 2},  {0, false, true, 1}};
  const int64_t id = service_.CreateFile(kRoot, "f");
  // All cases open the same file, so the volume gathers their modes in one list, compared once at
  // the end: 0, 2, 1, 2, 2, 1.
  std::vector<int32_t> expected;
  for (const Case& c : cases) {
    // Changed without building new operations, so the option has to be read at each open.
    options_.nofscheck_ = c.nofscheck;
    if (c.underlay) {
      service_.EditNextOpenAnswer(
          [](pbrpc::openResponse* r) { r->add_underlay_file_storage_descriptor(); });
    }
    pbrpc::Stat stat;
    OpenFileParameters parameters;
    parameters.file_id = file_id_t(id);
    parameters.stat = &stat;
    parameters.file_size_validation = c.validation;
    ASSERT_NE(ops_->OpenFileWithTruncateSize(parameters), nullptr);
    expected.push_back(c.mode);
  }
  options_.nofscheck_ = false;
  EXPECT_EQ(volume_.file_info(GlobalId(id))->validation_modes, expected);
}

// The returned policy only defers the close and the override only sets the page-cache mode.
// Replacing drops the 30 seconds of deferral, merging keeps them, and the override's mode gives
// decision 0 either way.
TEST_F(InodeOperationsOpenTest, PolicyOverrideReplacesOrMergesTheReturnedPolicy) {
  const int64_t id = service_.CreateFile(kRoot, "f");
  pbrpc::IoPolicy returned;
  returned.set_defer_close_up_to_s(30);
  service_.SetEffectiveIoPolicy(returned);
  pbrpc::IoPolicy override_policy;
  override_policy.set_keep_page_cache_mode(pbrpc::DISABLE_PAGECACHE);
  for (bool merge : {false, true}) {
    SCOPED_TRACE(merge);
    pbrpc::Stat stat;
    int32_t attribute_timeout_s = 0;
    int32_t page_cache_mode = -1;
    ASSERT_NE(
        ops_->OpenWithAttributes(0, file_id_t(id), kReadOnly, false, 0, &stat, &attribute_timeout_s,
                                 &page_cache_mode, &override_policy, merge, false),
        nullptr);
    EXPECT_EQ(page_cache_mode, 0);
    // The returned deferral survives only a merge.
    EXPECT_EQ(volume_.file_info(GlobalId(id))->deferred_writeback, merge);
  }
}

// The page-cache decision alone, on the fake clock; no service is asked.
class PageCacheDecisionTest : public ::testing::Test {
 protected:
  // The service pointers are null, which works because DecidePageCacheMode receives the open
  // answer as an argument.
  PageCacheDecisionTest() {
    options_.metadata_cache_size_ = 100;
    options_.metadata_cache_ttl_s_ = 60;
    ops_ = std::make_unique<InodeOperations>(&volume_, nullptr, nullptr, nullptr, "vol",
                                             "volume-uuid-1", &options_, "", nullptr);
    // Global time on a whole second, so that "the same second" is well defined.
    const int64_t global_ms = TimeSync::GetInstance()->GetGlobalTimeMs();
    // Moves the clock on to the next full second of global time: a remainder of 250 adds 750 ms.
    // The outer modulo turns 1000 into 0 when the time is already whole.
    FakeClock::SetMillis(kStartMs + (1000 - global_ms % 1000) % 1000);
  }

  static constexpr int64_t kStartMs = 5000000;
  // Declared before ops_, so the fake time is in place before the operations are built and stays
  // until they are gone.
  MetadataCacheTestTime time_{kStartMs};
  RecordingVolume volume_;
  Options options_;
  std::unique_ptr<InodeOperations> ops_;
};

// Decision 0 disables the page cache, 1 has the cached pages dropped and 2 keeps them. The rows
// share one clock and one open history, so their order matters, above all for file 20.
TEST_F(PageCacheDecisionTest, FollowsPolicyMountTimeAndOpenHistory) {
  const int64_t start_s = TimeSync::GetInstance()->GetGlobalTimeMs() / 1000;
  ASSERT_EQ(TimeSync::GetInstance()->GetGlobalTimeMs() % 1000, 0);
  struct Case {
    const char* what;
    int64_t file_id;
    int mode;  // keep_page_cache_mode; 0: no policy
    bool obsolete_keep;
    bool force_disable;  // "force-disable-page-cache"
    bool force_invalidate;
    int64_t mtime_s;        // relative to the test's start second
    int64_t mount_time_ms;  // 0: none; else relative to the start
    int64_t advance_ms;     // clock advance before the decision
    int64_t size;
    int64_t truncate_epoch;
    int32_t decision;
    const char* counter;  // the counter that goes up, or null
  };
  // Earlier rules win: disabling beats a keep policy, and forced invalidation beats KEEP_ALWAYS.
  // In the mount rows, an mtime of -5 s is older than a mount at -1 s, so pages are kept, but
  // newer than one at -6 s. Each file 20 row changes one thing from the row before: time, then
  // size 7 to 8, epoch 1 to 2, and last an mtime later than the previous open. An open in the same
  // second does not keep the pages, as mtimes here are whole seconds.
  const Case cases[] = {
      {"force-disable", 10, pbrpc::KEEP_ALWAYS, false, true, false, -5, 0, 0, 0, 0, 0, nullptr},
      {"disable policy", 10, pbrpc::DISABLE_PAGECACHE, true, false, false, -5, 0, 0, 0, 0, 0,
       nullptr},
      {"file id 0", 0, pbrpc::KEEP_ALWAYS, false, false, false, -5, 0, 0, 0, 0, 1, nullptr},
      {"forced invalidation", 10, pbrpc::KEEP_ALWAYS, false, false, true, -5, 0, 0, 0, 0, 1,
       nullptr},
      {"flush always", 10, pbrpc::FLUSH_ALWAYS, true, false, false, -5, 0, 0, 0, 0, 1, nullptr},
      {"keep always", 10, pbrpc::KEEP_ALWAYS, false, false, false, -5, 0, 0, 0, 0, 2,
       "/lowlevel/page_cache/keep_by_policy"},
      {"obsolete keep", 10, pbrpc::USE_HEURISTIC, true, false, false, -5, 0, 0, 0, 0, 2,
       "/lowlevel/page_cache/keep_by_policy"},
      {"no policy keeps", 10, 0, false, false, false, -5, 0, 0, 0, 0, 2,
       "/lowlevel/page_cache/keep_by_policy"},
      {"unchanged since mount", 11, pbrpc::USE_HEURISTIC, false, false, false, -5, -1000, 0, 0, 0,
       2, "/lowlevel/page_cache/keep_by_mount_time"},
      {"changed after mount", 12, pbrpc::USE_HEURISTIC, false, false, false, -5, -6000, 0, 0, 0, 1,
       nullptr},
      // The open history of file 20.
      {"first open", 20, pbrpc::USE_HEURISTIC, false, false, false, -5, 0, 0, 7, 1, 1, nullptr},
      {"same second", 20, pbrpc::USE_HEURISTIC, false, false, false, -5, 0, 300, 7, 1, 1, nullptr},
      {"later second", 20, pbrpc::USE_HEURISTIC, false, false, false, -5, 0, 1000, 7, 1, 2,
       "/lowlevel/page_cache/keep_by_open_time"},
      {"other size", 20, pbrpc::USE_HEURISTIC, false, false, false, -5, 0, 1000, 8, 1, 1, nullptr},
      {"other epoch", 20, pbrpc::USE_HEURISTIC, false, false, false, -5, 0, 1000, 8, 2, 1, nullptr},
      {"changed since the last open", 20, pbrpc::USE_HEURISTIC, false, false, false, 10, 0, 1000, 8,
       2, 1, nullptr},
  };
  // All three are read for each row, so a row also proves that the other counters stood still.
  const char* counters[] = {"/lowlevel/page_cache/keep_by_policy",
                            "/lowlevel/page_cache/keep_by_mount_time",
                            "/lowlevel/page_cache/keep_by_open_time"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Added to the current reading, so advances pile up: after 300 and 1000 ms the "later second"
    // row runs 1.3 s after the first open, in the next second.
    FakeClock::SetMillis(Clock::Get()->GetSteadyCoarseMillis() + c.advance_ms);
    const int64_t now_s = TimeSync::GetInstance()->GetGlobalTimeMs() / 1000;
    pbrpc::openResponse response;
    // Calling the mutable accessor would create the policy message, so it is skipped to leave the
    // answer without any policy.
    if (c.mode != 0) {
      response.mutable_effective_io_policy()->set_keep_page_cache_mode(
          static_cast<pbrpc::PageCacheMode>(c.mode));
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (c.obsolete_keep) {
      response.mutable_effective_io_policy()->set_obsolete_keep_page_cache(true);
    }
#pragma GCC diagnostic pop
    pbrpc::Stat stat;
    // Counted from the second in which this row is decided, after its clock advance. With -5 the
    // file looks unchanged since an open one second ago; with 10 it looks changed.
    stat.mutable_posix_attrs()->set_mtime_s(now_s + c.mtime_s);
    pbrpc::OSDWriteResponse size_record;
    size_record.set_size_in_bytes(c.size);
    size_record.set_truncate_epoch(c.truncate_epoch);
    // Turned into absolute milliseconds from the start second, while 0 is passed on as it is to
    // mean no mount time.
    const int64_t mount_time_ms = c.mount_time_ms == 0 ? 0 : start_s * 1000 + c.mount_time_ms;
    std::vector<int64_t> before;
    for (const char* counter : counters) before.push_back(MetricValue(counter));
    // Set only around the decision, so that the next row starts without the override.
    kForceDisablePageCache.Set(c.force_disable);
    EXPECT_EQ(ops_->DecidePageCacheMode(file_id_t(c.file_id), response, stat, mount_time_ms,
                                        c.force_invalidate, false, size_record),
              c.decision);
    kForceDisablePageCache.Set(false);
    for (size_t i = 0; i < std::size(counters); ++i) {
      // Compares the text, not the pointers. A null counter name means that no counter may move.
      const bool counted = c.counter != nullptr && std::string(c.counter) == counters[i];
      EXPECT_EQ(MetricValue(counters[i]), before[i] + (counted ? 1 : 0)) << counters[i];
    }
  }
}

}  // namespace inode_operations_open_test
}  // namespace kelvane::testing
