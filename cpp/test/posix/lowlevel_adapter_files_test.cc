// The inode adapter's files on the stand-in cluster: open and create by inode
// with the attributes and time-outs they hand out, data through the handle,
// flush, fsync, ftruncate and release.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/kelvane_exception.h"
#include "file/file_handle.h"
#include "io/read_result.h"
#include "posix/adapter_fixture.h"
#include "posix/lowlevel_adapter.h"
#include "posix/mock_file_handle.h"
#include "standin/metadata_service.h"
#include "testing/metric_values.h"

namespace kelvane {
namespace {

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

}  // namespace
}  // namespace kelvane
