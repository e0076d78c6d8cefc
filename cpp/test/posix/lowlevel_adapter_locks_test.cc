// Locks of the inode adapter on the stand-in cluster: what the lock callback is told, and that
// it may call the adapter again.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <tuple>
#include <vector>

#include "posix/adapter_fixture.h"
#include "posix/ioctl_handler.h"
#include "posix/lock_request.h"
#include "posix/lowlevel_adapter.h"
#include "standin/metadata_service.h"
#include "testing/log_capture.h"

namespace kelvane {
namespace lowlevel_adapter_locks_test {

using standin::MetadataService;

// The two lock owners, passed as the last argument of lock. Locks are taken as kOwner and mostly
// probed as kOther, because an owner's own lock does not stand in its way.
constexpr uint64_t kOwner = 7;
constexpr uint64_t kOther = 8;
// The kernel inode the lock names; lock resolves nothing, so any id serves.
constexpr uint64_t kInode = 4242;

// Zeroes the fields it does not set, so a pid read back later was written by the adapter. SEEK_SET
// is the default because the adapter answers other origins with -EINVAL.
struct flock Flock(short type, int64_t start, int64_t length, short whence = SEEK_SET) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = whence;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

class LowlevelAdapterLocksTest : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    cluster_.metadata(alpha_uuid_)->CreateFile(MetadataService::kRootId, "f");
    // The file handle is the file layer's; the path adapter opens it.
    opener_ = StartAdapter();
    // The path adapter sees every volume below its root, so the path starts with the volume's
    // name. The handle it yields is then used with the other adapter.
    ASSERT_EQ(opener_->open("/alpha/f", O_RDWR, &fh_, /*page_cache_mode=*/nullptr, false, false,
                            /*io_policy=*/nullptr, false),
              0);
    adapter_ = StartLowlevelAdapter();
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be null
  // here. It goes back through the adapter that opened it.
  void TearDown() override {
    if (fh_ != nullptr) {
      EXPECT_EQ(opener_->release(0, &fh_), 0);
    }
  }

  HighlevelAdapter* opener_ = nullptr;
  LowlevelAdapter* adapter_ = nullptr;
  FileHandle* fh_ = nullptr;
};

TEST_F(LowlevelAdapterLocksTest, CallbackHearsOfGrantedLocksOnly) {
  std::vector<std::tuple<uint64_t, int64_t, int64_t>> granted;
  std::vector<short> seen_inside;
  adapter_->SetLockGrantedCallback([&](uint64_t inode, int64_t start, int64_t length) {
    granted.emplace_back(inode, start, length);
    // No lock of the adapter is held: the callback may ask the adapter again.
    struct flock probe = Flock(F_WRLCK, start, 1);
    // F_GETLK overwrites the probe with the conflicting lock, so the type recorded next shows that
    // the lock is already in place when the callback runs. The probe is a write lock because a
    // read probe would not conflict with the read lock at 100.
    EXPECT_EQ(adapter_->lock(kInode, fh_, F_GETLK, &probe, kOther), 0);
    seen_inside.push_back(probe.l_type);
  });

  struct flock lock = Flock(F_WRLCK, 5, 10);
  ASSERT_EQ(adapter_->lock(kInode, fh_, F_SETLKW, &lock, kOwner), 0);
  // The length -1 is accepted and reaches the callback unchanged, as the expected list shows.
  struct flock open_ended = Flock(F_RDLCK, 100, -1);
  ASSERT_EQ(adapter_->lock(kInode, fh_, F_SETLK, &open_ended, kOwner), 0);
  const std::vector<std::tuple<uint64_t, int64_t, int64_t>> expected = {{kInode, 5, 10},
                                                                        {kInode, 100, -1}};
  EXPECT_EQ(granted, expected);
  EXPECT_EQ(seen_inside, (std::vector<short>{F_WRLCK, F_RDLCK}));

  // Queries, releases, refusals and conflicts grant nothing.
  struct flock query = Flock(F_WRLCK, 0, 0);
  EXPECT_EQ(adapter_->lock(kInode, fh_, F_GETLK, &query, kOther), 0);
  EXPECT_EQ(query.l_type, F_WRLCK);
  EXPECT_EQ(query.l_pid, static_cast<pid_t>(kOwner));
  // Byte 6 lies inside the write lock on bytes 5 to 14, and F_SETLK reports the conflict instead
  // of waiting.
  struct flock conflict = Flock(F_WRLCK, 6, 1);
  EXPECT_EQ(adapter_->lock(kInode, fh_, F_SETLK, &conflict, kOther), -EAGAIN);
  struct flock relative = Flock(F_WRLCK, 0, 1, SEEK_CUR);
  EXPECT_EQ(adapter_->lock(kInode, fh_, F_SETLK, &relative, kOwner), -EINVAL);
  struct flock unknown = Flock(F_WRLCK, 0, 1);
  EXPECT_EQ(adapter_->lock(kInode, fh_, F_SETFL, &unknown, kOwner), -EINVAL);
  // One release over the whole file drops both locks; the F_UNLCK answer to the last query proves
  // it.
  struct flock release = Flock(F_UNLCK, 0, 0);
  EXPECT_EQ(adapter_->lock(kInode, fh_, F_SETLK, &release, kOwner), 0);
  EXPECT_EQ(granted.size(), 2u);

  struct flock after = Flock(F_WRLCK, 0, 0);
  EXPECT_EQ(adapter_->lock(kInode, fh_, F_GETLK, &after, kOther), 0);
  EXPECT_EQ(after.l_type, F_UNLCK);
  EXPECT_EQ(adapter_->lock(kInode, nullptr, F_GETLK, &after, kOther), -EINVAL);
}

TEST_F(LowlevelAdapterLocksTest, RefusalsNameWhatWasWrong) {
  struct Case {
    const char* name;
    int command;
    struct flock lock;
    int expected;
    const char* logged;
  };
  const Case cases[] = {
      {"unknown type", F_SETLK, Flock(3, 0, 10), -EIO, "Unknown flock->l_type set:3"},
      {"SEEK_END", F_SETLKW, Flock(F_RDLCK, 0, 10, SEEK_END), -EINVAL, "l_whence != SEEK_SET"},
      {"length -2", F_GETLK, Flock(F_WRLCK, 20, -2), -EINVAL, "outside of the possible range"},
  };
  // Each case is refused with its own error and one log line, and must leave no lock behind. Type
  // 3 gives -EIO, while a bad origin or range gives -EINVAL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // The adapter takes a pointer it may write through, so it gets a copy of the const case.
    struct flock lock = c.lock;
    EXPECT_EQ(adapter_->lock(kInode, fh_, c.command, &lock, kOwner), c.expected);
    EXPECT_EQ(log.Count(c.logged), 1);
    // A write probe of the whole file by another owner would meet any lock the refused request had
    // left.
    struct flock probe = Flock(F_WRLCK, 0, 0);
    EXPECT_EQ(adapter_->lock(kInode, fh_, F_GETLK, &probe, kOther), 0);
    EXPECT_EQ(probe.l_type, F_UNLCK);
  }
}

TEST_F(LowlevelAdapterLocksTest, IoctlMovesOneIntAndRefusesTheMultiVolumeRoot) {
  const uint64_t file =
      static_cast<uint64_t>(*cluster_.metadata(alpha_uuid_)->Lookup(MetadataService::kRootId, "f"));
  const uint32_t immutable = kImmutableFlag;
  ASSERT_EQ(
      adapter_->ioctl("alpha", file, kIoctlSetFlags, 0, &immutable, nullptr, sizeof(immutable), 0),
      0);
  // The buffer is twice the size of an int and prefilled, so a write past the first four bytes
  // would show. The expected bytes put the flag first, as on a little-endian machine.
  std::array<uint8_t, 8> flags;
  flags.fill(0xAA);
  ASSERT_EQ(
      adapter_->ioctl("alpha", file, kIoctlGetFlags, 0, nullptr, flags.data(), 0, flags.size()), 0);
  const std::array<uint8_t, 8> expected = {kImmutableFlag, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(flags, expected);
  EXPECT_EQ(
      adapter_->ioctl("alpha", file, kIoctlFsGetXattr, 0, nullptr, flags.data(), 0, flags.size()),
      -EINVAL);
  // Without a volume string, inode 1 is the multi-volume root, which belongs to no single volume,
  // and the same command that worked on the file is refused with -EPERM.
  EXPECT_EQ(adapter_->ioctl("", 1, kIoctlGetFlags, 0, nullptr, flags.data(), 0, flags.size()),
            -EPERM);
}

}  // namespace lowlevel_adapter_locks_test
}  // namespace kelvane
