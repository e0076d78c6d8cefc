// Locks and ioctl of the path adapter on the stand-in cluster: fcntl locks of two owners on
// one open file, the refused ranges and commands, and the immutable flag by path.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "posix/adapter_fixture.h"
#include "posix/ioctl_handler.h"
#include "posix/lock_request.h"
#include "standin/metadata_service.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace highlevel_adapter_locks_test {

using standin::MetadataService;

constexpr uint64_t kOwner = 7;
constexpr uint64_t kOther = 8;

struct flock Flock(short type, int64_t start, int64_t length, short whence = SEEK_SET) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = whence;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

class HighlevelAdapterLocksTest : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    alpha().CreateFile(MetadataService::kRootId, "f");
    adapter_ = StartAdapter();
    ASSERT_EQ(adapter_->open("/alpha/f", O_RDWR, &fh_, /*page_cache_mode=*/nullptr, false, false,
                             /*io_policy=*/nullptr, false),
              0);
  }
  void TearDown() override {
    if (fh_ != nullptr) {
      EXPECT_EQ(adapter_->release(0, &fh_), 0);
    }
  }
  MetadataService& alpha() { return *cluster_.metadata(alpha_uuid_); }
  int Lock(uint64_t owner, int command, struct flock* lock) {
    return adapter_->lock("/alpha/f", fh_, owner, command, lock);
  }
  // F_GETLK of `owner` for a write lock on [start, start + length).
  struct flock Probe(uint64_t owner, int64_t start, int64_t length) {
    struct flock lock = Flock(F_WRLCK, start, length);
    EXPECT_EQ(Lock(owner, F_GETLK, &lock), 0);
    return lock;
  }

  HighlevelAdapter* adapter_ = nullptr;
  FileHandle* fh_ = nullptr;
};

TEST_F(HighlevelAdapterLocksTest, GetLockReportsOtherOwnersOnly) {
  struct flock lock = Flock(F_WRLCK, 10, 5);
  ASSERT_EQ(Lock(kOwner, F_SETLK, &lock), 0);

  // The holder itself sees nothing in the way.
  EXPECT_EQ(Probe(kOwner, 0, 100).l_type, F_UNLCK);
  // Another owner sees the lock: type, range and the holder's owner id as l_pid.
  const struct flock seen = Probe(kOther, 0, 100);
  EXPECT_EQ(seen.l_type, F_WRLCK);
  EXPECT_EQ(seen.l_start, 10);
  EXPECT_EQ(seen.l_len, 5);
  EXPECT_EQ(seen.l_pid, static_cast<pid_t>(kOwner));
  // ... and cannot take it.
  struct flock wanted = Flock(F_RDLCK, 12, 1);
  EXPECT_EQ(Lock(kOther, F_SETLK, &wanted), -EAGAIN);

  struct flock unlock = Flock(F_UNLCK, 10, 5);
  ASSERT_EQ(Lock(kOwner, F_SETLK, &unlock), 0);
  EXPECT_EQ(Probe(kOther, 0, 100).l_type, F_UNLCK);
  EXPECT_EQ(Lock(kOther, F_SETLK, &wanted), 0);
}

TEST_F(HighlevelAdapterLocksTest, LockToTheEndIsReportedWithLengthZero) {
  struct flock lock = Flock(F_RDLCK, 100, 0);
  ASSERT_EQ(Lock(kOwner, F_SETLKW, &lock), 0);
  const struct flock seen = Probe(kOther, 1 << 20, 1);
  EXPECT_EQ(seen.l_type, F_RDLCK);
  EXPECT_EQ(seen.l_start, 100);
  EXPECT_EQ(seen.l_len, 0);

  // l_len -1 is taken as the same open end.
  struct flock unlock = Flock(F_UNLCK, 100, -1);
  ASSERT_EQ(Lock(kOwner, F_SETLK, &unlock), 0);
  EXPECT_EQ(Probe(kOther, 1 << 20, 1).l_type, F_UNLCK);
}

TEST_F(HighlevelAdapterLocksTest, RefusesWhatTheFileLayerCannotTake) {
  struct Case {
    const char* name;
    int command;
    struct flock lock;
    int expected;
    const char* logged;  // the Error line's text, or null
  };
  const Case cases[] = {
      {"SEEK_CUR", F_SETLK, Flock(F_WRLCK, 0, 10, SEEK_CUR), -EINVAL, "l_whence != SEEK_SET"},
      {"SEEK_END", F_GETLK, Flock(F_WRLCK, 0, 10, SEEK_END), -EINVAL, "l_whence != SEEK_SET"},
      {"length -2", F_SETLK, Flock(F_WRLCK, 20, -2), -EINVAL, "outside of the possible range"},
      {"unknown command", F_SETFD, Flock(F_WRLCK, 0, 10), -EINVAL, nullptr},
      {"unknown type", F_SETLK, Flock(9, 0, 10), -EIO, "Unknown flock->l_type set:9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    struct flock lock = c.lock;
    EXPECT_EQ(Lock(kOwner, c.command, &lock), c.expected);
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1);
      if (c.expected == -EINVAL) {
        EXPECT_EQ(log.Count(FlockToString(c.lock)), 1);
      }
    }
    // Nothing was locked.
    EXPECT_EQ(Probe(kOther, 0, 0).l_type, F_UNLCK);
  }
  EXPECT_EQ(FlockToString(Flock(F_WRLCK, 0, 10, SEEK_CUR)),
            "struct flock{l_type=1, l_whence=1, l_start=0, l_len=10, l_pid=0}");
  struct flock lock = Flock(F_WRLCK, 0, 10);
  EXPECT_EQ(adapter_->lock("/alpha/f", nullptr, kOwner, F_SETLK, &lock), -EINVAL);
  EXPECT_EQ(Lock(kOwner, F_SETLK, nullptr), -EINVAL);
}

TEST_F(HighlevelAdapterLocksTest, IoctlUsesTheRequestNumbersSizeButMovesOneInt) {
  // GETFLAGS encodes 8 bytes; the flags are one int and the rest stays.
  std::array<uint8_t, 8> flags;
  flags.fill(0xAA);
  ASSERT_EQ(adapter_->ioctl("/alpha/f", kIoctlGetFlags, flags.data()), 0);
  const std::array<uint8_t, 8> clear = {0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(flags, clear);

  uint32_t immutable = kImmutableFlag;
  ASSERT_EQ(adapter_->ioctl("/alpha/f", kIoctlSetFlags, &immutable), 0);
  flags.fill(0xAA);
  ASSERT_EQ(adapter_->ioctl("/alpha/f", kIoctlGetFlags, flags.data()), 0);
  const std::array<uint8_t, 8> set = {kImmutableFlag, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(flags, set);

  // FSGETXATTR encodes 28 bytes: all of them are written.
  std::array<uint8_t, kFsxattrSize> fsxattr;
  fsxattr.fill(0xAA);
  ASSERT_EQ(adapter_->ioctl("/alpha/f", kIoctlFsGetXattr, fsxattr.data()), 0);
  std::array<uint8_t, kFsxattrSize> expected{};
  expected[0] = kImmutableXflag;
  EXPECT_EQ(fsxattr, expected);

  EXPECT_EQ(adapter_->ioctl("/alpha/f", 0x5401 /* TCGETS */, fsxattr.data()), -EINVAL);
  EXPECT_EQ(adapter_->ioctl(nullptr, kIoctlGetFlags, flags.data()), -EINVAL);
}

TEST_F(HighlevelAdapterLocksTest, IoctlWithoutAnOpenVolumeIsEio) {
  std::array<uint8_t, 8> flags{};
  // The directory of all volumes, and the root of a volume not opened yet.
  EXPECT_EQ(adapter_->ioctl("/", kIoctlGetFlags, flags.data()), -EIO);
  EXPECT_EQ(adapter_->ioctl("/beta", kIoctlGetFlags, flags.data()), -EIO);
  // A volume that does not exist.
  EXPECT_EQ(adapter_->ioctl("/gamma", kIoctlGetFlags, flags.data()), -ENOENT);
}

}  // namespace highlevel_adapter_locks_test
}  // namespace kelvane
