// The inode adapter's files on the stand-in cluster: open and create by inode
// with the attributes and time-outs they hand out, data through the handle,
// flush, fsync, ftruncate and release, and what an open's data callback receives.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/kelvane_exception.h"
#include "cache/object_cache_options.h"
#include "base/range.h"
#include "cache/read_result.h"
#include "file/file_handle.h"
#include "posix/adapter_fixture.h"
#include "posix/lowlevel_adapter.h"
#include "posix/mock_file_handle.h"
#include "standin/metadata_service.h"
#include "testing/byte_pattern.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"
#include "volume/volume_handle_options.h"

namespace kelvane {
namespace lowlevel_adapter_files_test {

using standin::MetadataService;
using ::testing::Return;
using ::testing::Throw;

constexpr int64_t kRoot = MetadataService::kRootId;
constexpr int kTtl = 7;

int64_t OperationCount(int kind) {
  const std::string text = " " + testing::MetricText("/client/filesystem_operations/total");
  const std::string key = std::string(" ") + kOperationNames[kind] + "=";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
}

// A caller known by uid only, as the kernel names it: the services still hear
// "alice", but the context carries no explicit names, so answers may be cached.
class UidOnlyContext : public testing::TestOperationContext {
 public:
  UidOnlyContext() { Update(1000, 100, 4242, "test", 022); }
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* /*cache*/) override {
    auto* credentials = new pbrpc::UserCredentials();
    credentials->set_username("alice");
    credentials->add_groups("users");
    return credentials;
  }
};

class LowlevelAdapterFilesTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }

  LowlevelAdapter* Start(bool default_permissions = true) {
    return StartLowlevelAdapter("", "", kServiceTypeClient, /*multi_tenant=*/false,
                                [default_permissions](FuseOptions* options) {
                                  options->metadata_cache_ttl_s_ = kTtl;
                                  options->default_permissions_ = default_permissions;
                                });
  }

  // Runs the rest of the test as a caller without explicit names.
  void UseUidOnlyCaller() {
    ClearCurrentOperationContext();
    SetCurrentOperationContext(&uid_only_);
  }

  int Open(LowlevelAdapter* adapter, const std::string& volume, uint64_t inode, int flags,
           FileHandle** fh, struct stat* stbuf, int* timeout) {
    return adapter->open(volume, inode, flags, fh, stbuf, timeout,
                         /*page_cache_mode=*/nullptr, LowlevelAdapter::OpenDataCallback(),
                         /*io_policy=*/nullptr, false, false, false);
  }

  int Create(LowlevelAdapter* adapter, const std::string& volume, uint64_t parent, const char* name,
             FileHandle** fh, struct stat* stbuf, int* attribute_timeout, int* entry_timeout) {
    return adapter->create(volume, parent, name, 0644, O_RDWR | O_CREAT, fh, stbuf,
                           attribute_timeout, entry_timeout,
                           /*page_cache_mode=*/nullptr);
  }

  std::string ReadBack(LowlevelAdapter* adapter, FileHandle* fh, int64_t size) {
    std::string data(static_cast<size_t>(size), '\0');
    ReadResultCollector collector(size, reinterpret_cast<uint8_t*>(data.data()));
    const int result = adapter->read(collector.GetView(), static_cast<uint64_t>(size), 0, fh);
    if (result < 0) return "errno " + std::to_string(-result);
    data.resize(static_cast<size_t>(result));
    return data;
  }

  UidOnlyContext uid_only_;
};

TEST_F(LowlevelAdapterFilesTest, OpenWriteReadReleaseByInode) {
  LowlevelAdapter* adapter = Start();
  std::vector<uint64_t> invalidated;
  adapter->SetInvalidateInodeCallback([&](uint64_t inode) { invalidated.push_back(inode); });
  const int64_t file = alpha()->CreateFile(kRoot, "file");

  FileHandle* fh = nullptr;
  struct stat stbuf {};
  int timeout = -1;
  ASSERT_EQ(Open(adapter, "alpha", static_cast<uint64_t>(file), O_RDWR, &fh, &stbuf, &timeout), 0);
  ASSERT_NE(fh, nullptr);
  EXPECT_TRUE(S_ISREG(stbuf.st_mode));
  EXPECT_EQ(stbuf.st_ino, static_cast<ino_t>(file));
  // Opening the volume may invalidate its root first; the open invalidates the file.
  ASSERT_FALSE(invalidated.empty());
  EXPECT_EQ(invalidated.back(), static_cast<uint64_t>(file));

  EXPECT_EQ(adapter->write("hello", 5, 0, fh, /*sync=*/false, false, FileIoCallback()), 5);
  EXPECT_EQ(adapter->flush(fh, /*lock_owner=*/1), 0);
  EXPECT_EQ(ReadBack(adapter, fh, 16), "hello");
  EXPECT_EQ(adapter->release(&fh), 0);
  EXPECT_EQ(fh, nullptr);

  // Without a place for the attributes the open still hands out a handle.
  ASSERT_EQ(Open(adapter, "alpha", static_cast<uint64_t>(file), O_RDONLY, &fh, nullptr, &timeout),
            0);
  ASSERT_NE(fh, nullptr);
  EXPECT_EQ(ReadBack(adapter, fh, 16), "hello");
  EXPECT_EQ(adapter->release(&fh, /*lock_owner=*/1), 0);
  EXPECT_EQ(fh, nullptr);
}

TEST_F(LowlevelAdapterFilesTest, CallerInputIsRefusedNotFatal) {
  LowlevelAdapter* adapter = Start();
  const int64_t file = alpha()->CreateFile(kRoot, "file");
  FileHandle* fh = nullptr;
  struct stat stbuf {};
  int timeout = 0;
  int entry_timeout = 0;
  EXPECT_EQ(
      Open(adapter, "alpha", static_cast<uint64_t>(file), O_RDONLY, nullptr, &stbuf, &timeout),
      -EINVAL);
  EXPECT_EQ(Open(adapter, "alpha", static_cast<uint64_t>(file), O_RDONLY, &fh, &stbuf, nullptr),
            -EINVAL);
  EXPECT_EQ(Create(adapter, "alpha", kRoot, nullptr, &fh, &stbuf, &timeout, &entry_timeout),
            -EINVAL);
  EXPECT_EQ(Create(adapter, "alpha", kRoot, "new", &fh, nullptr, &timeout, &entry_timeout),
            -EINVAL);
  EXPECT_EQ(fh, nullptr);
  EXPECT_EQ(alpha()->Lookup(kRoot, "new"), std::nullopt);
  EXPECT_EQ(adapter->read(nullptr, 1, 0, nullptr), -EINVAL);
  EXPECT_EQ(adapter->write("x", 1, 0, nullptr, false, false, FileIoCallback()), -EINVAL);
  EXPECT_EQ(adapter->flush(nullptr, 0), -EINVAL);
  EXPECT_EQ(adapter->fsync(nullptr, false), -EINVAL);
  EXPECT_EQ(adapter->fallocate(nullptr, false, 0, 1), -EINVAL);
  EXPECT_EQ(adapter->release(nullptr), -EINVAL);
  EXPECT_EQ(adapter->release(&fh), -EINVAL);
  EXPECT_EQ(adapter->release(&fh, 1), -EINVAL);
}

// Explicitly named callers get attribute time-out 0; without default
// permissions the kernel must ask for every entry again.
TEST_F(LowlevelAdapterFilesTest, TimeoutsOfOpenAndCreate) {
  struct Case {
    bool explicit_names;
    bool default_permissions;
    int attribute_timeout;
    int entry_timeout;
  };
  const Case cases[] = {
      {false, true, kTtl, kTtl},
      {false, false, kTtl, 0},
      {true, true, 0, kTtl},
      {true, false, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "explicit names " << c.explicit_names
                                      << ", default permissions " << c.default_permissions);
    LowlevelAdapter* adapter = Start(c.default_permissions);
    if (!c.explicit_names) UseUidOnlyCaller();
    const std::string name = "file" + std::to_string(n++);
    FileHandle* fh = nullptr;
    struct stat stbuf {};
    int attribute_timeout = -1;
    int entry_timeout = -1;
    ASSERT_EQ(Create(adapter, "alpha", kRoot, name.c_str(), &fh, &stbuf, &attribute_timeout,
                     &entry_timeout),
              0);
    EXPECT_EQ(attribute_timeout, c.attribute_timeout);
    EXPECT_EQ(entry_timeout, c.entry_timeout);
    EXPECT_EQ(adapter->release(&fh), 0);

    attribute_timeout = -1;
    ASSERT_EQ(Open(adapter, "alpha", stbuf.st_ino, O_RDONLY, &fh, &stbuf, &attribute_timeout), 0);
    EXPECT_EQ(attribute_timeout, c.attribute_timeout);
    EXPECT_EQ(adapter->release(&fh), 0);
    if (!c.explicit_names) {
      ClearCurrentOperationContext();
      SetCurrentOperationContext(&context_);
    }
  }
}

// With a volume string inodes are plain file ids; by global inode the new file
// lies in its parent's partition.
TEST_F(LowlevelAdapterFilesTest, CreateReportsTheInodeOfItsAddressing) {
  LowlevelAdapter* adapter = Start();
  FileHandle* fh = nullptr;
  struct stat stbuf {};
  int attribute_timeout = 0;
  int entry_timeout = 0;
  ASSERT_EQ(
      Create(adapter, "alpha", kRoot, "plain", &fh, &stbuf, &attribute_timeout, &entry_timeout), 0);
  EXPECT_EQ(static_cast<int64_t>(stbuf.st_ino), alpha()->Lookup(kRoot, "plain").value());
  ASSERT_EQ(adapter->release(&fh), 0);

  struct stat volume_root {};
  int timeout = 0;
  ASSERT_EQ(adapter->lookup("", 1, "alpha", &volume_root, nullptr, &timeout, &entry_timeout), 0);
  ASSERT_EQ(Create(adapter, "", volume_root.st_ino, "global", &fh, &stbuf, &attribute_timeout,
                   &entry_timeout),
            0);
  ASSERT_EQ(adapter->release(&fh), 0);
  const int64_t file_id = alpha()->Lookup(kRoot, "global").value();
  EXPECT_NE(static_cast<int64_t>(stbuf.st_ino), file_id);
  // The partition's numbers count file ids up from the volume root's.
  EXPECT_EQ(stbuf.st_ino - volume_root.st_ino, static_cast<ino_t>(file_id - kRoot));
  struct stat again {};
  ASSERT_EQ(
      adapter->lookup("", volume_root.st_ino, "global", &again, nullptr, &timeout, &entry_timeout),
      0);
  EXPECT_EQ(again.st_ino, stbuf.st_ino);
}

TEST_F(LowlevelAdapterFilesTest, FsyncCountsUnderItsKind) {
  LowlevelAdapter* adapter = Start();
  const int64_t file = alpha()->CreateFile(kRoot, "file");
  FileHandle* fh = nullptr;
  int timeout = 0;
  ASSERT_EQ(Open(adapter, "alpha", static_cast<uint64_t>(file), O_RDWR, &fh, nullptr, &timeout), 0);
  ASSERT_EQ(adapter->write("data", 4, 0, fh, false, false, FileIoCallback()), 4);
  for (const bool datasync : {false, true}) {
    SCOPED_TRACE(datasync);
    const int64_t fsyncs = OperationCount(kOpFsync);
    const int64_t fdatasyncs = OperationCount(kOpFdatasync);
    EXPECT_EQ(adapter->fsync(fh, datasync), 0);
    EXPECT_EQ(OperationCount(kOpFsync) - fsyncs, datasync ? 0 : 1);
    EXPECT_EQ(OperationCount(kOpFdatasync) - fdatasyncs, datasync ? 1 : 0);
  }
  EXPECT_EQ(adapter->release(&fh), 0);
  EXPECT_EQ(alpha()->GetStat(file)->posix_attrs().size(), 4);
}

TEST_F(LowlevelAdapterFilesTest, FlushFlushesWhenTheLockReleaseFails) {
  LowlevelAdapter* adapter = Start();
  testing::MockFileHandle handle;
  EXPECT_CALL(handle, ReleaseLocksOfOwner(9))
      .WillOnce(Throw(PosixErrorException(EIO, "lock service gone")))
      .WillOnce(Return());
  EXPECT_CALL(handle, Flush())
      .WillOnce(Return())
      .WillOnce(Throw(PosixErrorException(ENOSPC, "full")));
  EXPECT_EQ(adapter->flush(&handle, 9), 0);
  EXPECT_EQ(adapter->flush(&handle, 9), -ENOSPC);
}

// ftruncate's result is that of the getattr it ends with; a failed truncation
// reads nothing.
TEST_F(LowlevelAdapterFilesTest, FtruncateAnswersTheFollowingGetattr) {
  LowlevelAdapter* adapter = Start();
  const int64_t file = alpha()->CreateFile(kRoot, "file");
  FileHandle* fh = nullptr;
  int timeout = 0;
  ASSERT_EQ(Open(adapter, "alpha", static_cast<uint64_t>(file), O_RDWR, &fh, nullptr, &timeout), 0);
  struct stat stbuf {};
  stbuf.st_size = 3000;
  const int64_t getattrs = OperationCount(kOpGetattr);
  EXPECT_EQ(adapter->ftruncate("alpha", static_cast<uint64_t>(file), false, &stbuf, fh, &timeout),
            0);
  EXPECT_EQ(stbuf.st_size, 3000);
  EXPECT_EQ(stbuf.st_ino, static_cast<ino_t>(file));
  EXPECT_TRUE(S_ISREG(stbuf.st_mode));
  EXPECT_EQ(OperationCount(kOpGetattr) - getattrs, 1);

  stbuf.st_size = -1;
  EXPECT_EQ(adapter->ftruncate("alpha", static_cast<uint64_t>(file), false, &stbuf, fh, &timeout),
            -EINVAL);
  EXPECT_EQ(OperationCount(kOpGetattr) - getattrs, 1);
  EXPECT_EQ(adapter->release(&fh), 0);
  EXPECT_EQ(alpha()->GetStat(file)->posix_attrs().size(), 3000);
}

TEST_F(LowlevelAdapterFilesTest, FallocateExtendsTheFile) {
  LowlevelAdapter* adapter = Start();
  const int64_t file = alpha()->CreateFile(kRoot, "file");
  FileHandle* fh = nullptr;
  int timeout = 0;
  ASSERT_EQ(Open(adapter, "alpha", static_cast<uint64_t>(file), O_RDWR, &fh, nullptr, &timeout), 0);
  EXPECT_EQ(adapter->fallocate(fh, /*zero_range=*/false, 100, 28), 0);
  EXPECT_EQ(ReadBack(adapter, fh, 256), std::string(128, '\0'));
  EXPECT_EQ(adapter->release(&fh), 0);
}

// What an open's data callback was given, (file range, bytes) per call. The state is shared
// with the callback: the file may call it until its cache is gone.
class DataCallbackRecord {
 public:
  LowlevelAdapter::OpenDataCallback Callback() const {
    return [state = state_](const uint8_t* data, const Range& range) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->calls.emplace_back(range, std::string(reinterpret_cast<const char*>(data),
                                                   static_cast<size_t>(range.size())));
      state->called.notify_all();
    };
  }
  // False when no call came within `bound`.
  bool WaitForCall(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->called.wait_for(lock, bound, [this] { return !state_->calls.empty(); });
  }
  std::vector<std::pair<Range, std::string>> calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable called;
    std::vector<std::pair<Range, std::string>> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Page-cache injection happens for objects the cache fetches ahead, beyond the last 128 KiB
// of each: the objects here are larger than that, and prefetching is on.
class LowlevelAdapterDataCallbackTest : public LowlevelAdapterFilesTest {
 protected:
  static constexpr int64_t kObject = 256 * 1024;
  static constexpr int64_t kObjects = 16;

  // The adapter over a file of kObjects objects holding `content_`, written without injection.
  LowlevelAdapter* StartWithFile() {
    MetadataService::StorageLayout layout;
    layout.segments[0].object_size = kObject;
    alpha()->SetStorageLayout(layout);
    pbrpc::IoPolicy policy;
    policy.set_enable_prefetching(true);
    alpha()->SetEffectiveIoPolicy(policy);
    LowlevelAdapter* adapter = Start();
    file_ = alpha()->CreateFile(kRoot, "file");
    FileHandle* fh = nullptr;
    int timeout = 0;
    EXPECT_EQ(Open(adapter, "alpha", Inode(), O_RDWR, &fh, nullptr, &timeout), 0);
    EXPECT_EQ(adapter->write(content_.data(), content_.size(), 0, fh, /*sync=*/false, false,
                             FileIoCallback()),
              static_cast<int>(content_.size()));
    EXPECT_EQ(adapter->release(&fh), 0);
    return adapter;
  }

  int OpenWith(LowlevelAdapter* adapter, const DataCallbackRecord& record, FileHandle** fh) {
    int timeout = 0;
    return adapter->open("alpha", Inode(), O_RDONLY, fh, nullptr, &timeout,
                         /*page_cache_mode=*/nullptr, record.Callback(), /*io_policy=*/nullptr,
                         false, false, false);
  }

  // Reads whole objects [first, end) and compares them with the content.
  void ReadObjects(LowlevelAdapter* adapter, FileHandle* fh, int64_t first, int64_t end) {
    for (int64_t object = first; object < end; ++object) {
      std::string data(kObject, '\0');
      ReadResultCollector collector(kObject, reinterpret_cast<uint8_t*>(data.data()));
      ASSERT_EQ(adapter->read(collector.GetView(), kObject, object * kObject, fh), kObject);
      ASSERT_EQ(data, content_.substr(static_cast<size_t>(object * kObject), kObject));
    }
  }

  uint64_t Inode() const { return static_cast<uint64_t>(file_); }

  const std::string content_ = testing::Pattern('d', kObjects* kObject);
  int64_t file_ = 0;
};

// A first open and a second one served from the open file's stored state (its I/O object made
// again) each hand the page cache the file's own bytes at their file offsets.
TEST_F(LowlevelAdapterDataCallbackTest, ReadsDeliverTheFilesBytesAtTheirRanges) {
  LowlevelAdapter* adapter = StartWithFile();
  testing::ScopedOption<bool> injection(&kEnableExperimentalPagecacheInjection, true);
  // The file stays known here after its last release, so the second open reuses it.
  testing::ScopedOption<int> staged(&kForceStagedFiles, 1);
  for (const int reused : {0, 1}) {
    SCOPED_TRACE(reused != 0 ? "reused open" : "first open");
    const int64_t reopens = testing::MetricValue("/file/reopen_lazily_closed_file");
    DataCallbackRecord record;
    FileHandle* fh = nullptr;
    ASSERT_EQ(OpenWith(adapter, record, &fh), 0);
    EXPECT_EQ(testing::MetricValue("/file/reopen_lazily_closed_file") - reopens, reused);
    // Three objects in a row make the reads sequential: objects behind them are fetched ahead.
    // The cache may skip an object (one the reader reached first); reading on fetches more.
    ReadObjects(adapter, fh, 0, 3);
    for (int64_t object = 3; object < kObjects; ++object) {
      if (record.WaitForCall(std::chrono::seconds(1))) break;
      ReadObjects(adapter, fh, object, object + 1);
    }
    EXPECT_TRUE(record.WaitForCall(std::chrono::seconds(60)));
    for (const auto& [range, bytes] : record.calls()) {
      SCOPED_TRACE(::testing::Message() << range);
      EXPECT_EQ(range.Begin() % kObject, 0);
      EXPECT_LE(range.End(), kObjects * kObject);
      EXPECT_EQ(bytes, content_.substr(static_cast<size_t>(range.Begin()),
                                       static_cast<size_t>(range.size())));
    }
    EXPECT_EQ(adapter->release(&fh), 0);
  }
}

TEST_F(LowlevelAdapterDataCallbackTest, WithoutInjectionTheCallbackIsNeverCalled) {
  LowlevelAdapter* adapter = StartWithFile();
  const int64_t prefetches = testing::MetricValue("/client/cache/prefetch_operations");
  DataCallbackRecord record;
  FileHandle* fh = nullptr;
  ASSERT_EQ(OpenWith(adapter, record, &fh), 0);
  // Reading every object waits for the fetches ahead, where injection would start.
  ReadObjects(adapter, fh, 0, kObjects);
  EXPECT_EQ(adapter->release(&fh), 0);
  EXPECT_GT(testing::MetricValue("/client/cache/prefetch_operations"), prefetches);
  EXPECT_TRUE(record.calls().empty());
}

// The injection option is the process's: an open that brings no data callback (as every
// path open) reads its bytes as ever and injects nothing.
TEST_F(LowlevelAdapterDataCallbackTest, InjectionWithoutACallbackStillServesTheBytes) {
  LowlevelAdapter* adapter = StartWithFile();
  testing::ScopedOption<bool> injection(&kEnableExperimentalPagecacheInjection, true);
  const int64_t prefetches = testing::MetricValue("/client/cache/prefetch_operations");
  FileHandle* fh = nullptr;
  int timeout = 0;
  ASSERT_EQ(adapter->open("alpha", Inode(), O_RDONLY, &fh, nullptr, &timeout,
                          /*page_cache_mode=*/nullptr, LowlevelAdapter::OpenDataCallback(),
                          /*io_policy=*/nullptr, false, false, false),
            0);
  ReadObjects(adapter, fh, 0, kObjects);
  EXPECT_EQ(adapter->release(&fh), 0);
  EXPECT_GT(testing::MetricValue("/client/cache/prefetch_operations"), prefetches);
}

// A failing close still deletes the handle: the caller's pointer must not
// dangle, and a lock that could not be released keeps nothing from closing.
TEST_F(LowlevelAdapterFilesTest, ReleaseNullsThePointerWhenTheCloseFails) {
  LowlevelAdapter* adapter = Start();
  testing::MockFileHandle handle;
  EXPECT_CALL(handle, ReleaseLocksOfOwner(4))
      .WillOnce(Throw(PosixErrorException(EIO, "lock service gone")));
  EXPECT_CALL(handle, GetGlobalFileId()).WillRepeatedly(Return("uuid:5"));
  EXPECT_CALL(handle, Release(nullptr)).WillOnce(Throw(PosixErrorException(EIO, "close failed")));
  FileHandle* fh = &handle;
  EXPECT_EQ(adapter->release(&fh, 4), -EIO);
  EXPECT_EQ(fh, nullptr);
}

}  // namespace lowlevel_adapter_files_test
}  // namespace kelvane
