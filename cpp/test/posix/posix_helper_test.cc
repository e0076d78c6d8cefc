/*
 * Checks the conversions from the service's protobuf records and the host's open flags to the
 * forms the other side expects, along with the setters that fill a record's times. The stat tests
 * take the record from MakeStat, change a field or two and convert it into a struct filled with
 * 0xAB, so a field the converter skips still shows the poison. TableCredentialsCache answers name
 * lookups from fixed tables, which keeps the results independent of the host's user database. The
 * wider sweeps are case tables whose rows are named through SCOPED_TRACE.
 */
#include "posix/posix_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "acls/credentials_cache.h"
#include "base/kelvane_exception.h"
#include "posix/operation_frame.h"

// The retired nanosecond fields still go out; the tests read them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kelvane {
namespace posix_helper_test {

// Names to ids from two small tables; the reverse directions are not used by the conversion.
class TableCredentialsCache : public CredentialsCache {
 public:
  // A name missing from the table gives kUnknownId instead of an exception, so a test can see that
  // answer arrive in the converted struct.
  uint32_t UsernameToUID(const std::string& username) override {
    auto it = users_.find(username);
    return it == users_.end() ? kUnknownId : it->second;
  }
  uint32_t GroupnameToGID(const std::string& groupname) override {
    auto it = groups_.find(groupname);
    return it == groups_.end() ? kUnknownId : it->second;
  }
  std::string UIDToUsername(uint32_t uid) override { return std::to_string(uid); }
  std::string GIDToGroupname(uint32_t gid) override { return std::to_string(gid); }

 private:
  std::map<std::string, uint32_t> users_ = {{"alice", 1000}, {"root", 0}};
  std::map<std::string, uint32_t> groups_ = {{"users", 100}, {"staff", 50}};
};

// A complete record of a regular file. The size is one byte more than eight 512-byte blocks, so
// the expected block count shows the rounding. Stub size, read-through limit and allocated bytes
// stay unset, and a test that needs them adds them.
pbrpc::Stat MakeStat() {
  pbrpc::Stat stat;
  stat.set_file_id(77);
  pbrpc::PosixAttributes* posix = stat.mutable_posix_attrs();
  posix->set_owner("alice");
  posix->set_group("staff");
  posix->set_mode(S_IFREG | 0640);
  posix->set_atime_s(1000);
  posix->set_ctime_s(2000);
  posix->set_mtime_s(3000);
  posix->set_size(4097);
  posix->set_nlinks(3);
  posix->set_block_size(131072);
  posix->set_rdev(0x0801);
  return stat;
}

// A struct stat every byte of which is 0xAB, so that fields left alone are visible.
struct stat Poisoned() {
  struct stat out;
  std::memset(&out, 0xAB, sizeof(out));
  return out;
}

TEST(ConvertKelvaneStatToUnixTest, ConvertsEveryFieldAndLeavesTheOthers) {
  TableCredentialsCache cache;
  struct stat out = Poisoned();
  // Keeps a copy of the poison, because st_dev must come out of the conversion with the bytes it
  // had before.
  const struct stat before = out;

  ConvertKelvaneStatToUnix(&cache, MakeStat(), &out);

  EXPECT_EQ(out.st_ino, 77u);
  EXPECT_EQ(out.st_nlink, 3u);
  EXPECT_EQ(out.st_mode, static_cast<mode_t>(S_IFREG | 0640));
  EXPECT_EQ(out.st_uid, 1000u);
  EXPECT_EQ(out.st_gid, 50u);
  EXPECT_EQ(out.st_rdev, 0x0801u);
  EXPECT_EQ(out.st_size, 4097);
  EXPECT_EQ(out.st_blksize, 131072);
  // 4097 bytes need 9 blocks of 512, as 8 blocks hold only 4096. The block size of 131072 plays no
  // part in this count.
  EXPECT_EQ(out.st_blocks, 9);
  EXPECT_EQ(out.st_atim.tv_sec, 1000);
  // The record carries whole seconds, so the nanoseconds must be written as 0; if the converter
  // skipped them they would still hold the poison.
  EXPECT_EQ(out.st_atim.tv_nsec, 0);
  EXPECT_EQ(out.st_ctim.tv_sec, 2000);
  EXPECT_EQ(out.st_ctim.tv_nsec, 0);
  EXPECT_EQ(out.st_mtim.tv_sec, 3000);
  EXPECT_EQ(out.st_mtim.tv_nsec, 0);
  EXPECT_EQ(out.st_dev, before.st_dev);
}

// A null cache is a valid argument. The names cannot be resolved then, so both ids keep the
// caller's bytes while the other fields, such as the inode number, are still filled.
TEST(ConvertKelvaneStatToUnixTest, WithoutCacheLeavesOwnerAndGroup) {
  struct stat out = Poisoned();
  const struct stat before = out;
  ConvertKelvaneStatToUnix(nullptr, MakeStat(), &out);
  EXPECT_EQ(out.st_uid, before.st_uid);
  EXPECT_EQ(out.st_gid, before.st_gid);
  EXPECT_EQ(out.st_ino, 77u);
}

// An unresolved name does not fail the conversion: the kUnknownId that the cache returns goes into
// st_uid and st_gid as it is.
TEST(ConvertKelvaneStatToUnixTest, UnknownNamesTakeTheCachesAnswer) {
  TableCredentialsCache cache;
  pbrpc::Stat stat = MakeStat();
  stat.mutable_posix_attrs()->set_owner("mallory");
  stat.mutable_posix_attrs()->set_group("nobody-knows");
  struct stat out = Poisoned();
  ConvertKelvaneStatToUnix(&cache, stat, &out);
  EXPECT_EQ(out.st_uid, kUnknownId);
  EXPECT_EQ(out.st_gid, kUnknownId);
}

// A positive stub size replaces the recorded size, then a larger read-through limit raises the
// result. Size 5000 with stub 100 and limit 4096 gives 4096 bytes and 8 blocks. Allocated bytes,
// when present, decide the blocks in place of the size, rounded up to 512: 513 gives 2.
TEST(ConvertKelvaneStatToUnixTest, SizeAndBlocks) {
  struct Case {
    const char* what;
    int64_t size;
    int64_t stub_size;     // 0: not set
    int64_t read_through;  // 0: not set
    // Presence needs its own flag because 0 is a meaningful allocation: set to 0 it gives 0 blocks
    // for a file of 1 MiB, while unset it lets the size decide.
    bool has_allocated;
    int64_t allocated;
    int64_t want_size;
    int64_t want_blocks;
  };
  const Case cases[] = {
      {"read-through limit above the size", 10, 0, 4096, false, 0, 4096, 8},
      {"size above the read-through limit", 5000, 0, 4096, false, 0, 5000, 10},
      {"stub size replaces the size", 5000, 100, 0, false, 0, 100, 1},
      {"read-through limit above the stub size", 5000, 100, 4096, false, 0, 4096, 8},
      {"negative stub size is ignored", 700, -1, 0, false, 0, 700, 2},
      {"allocated 0 wins over the size", 1 << 20, 0, 0, true, 0, 1 << 20, 0},
      {"allocated 1", 0, 0, 0, true, 1, 0, 1},
      {"allocated 512", 0, 0, 0, true, 512, 0, 1},
      {"allocated 513", 0, 0, 0, true, 513, 0, 2},
      {"allocated below the size", 8192, 0, 0, true, 4096, 8192, 8},
      {"empty file", 0, 0, 0, false, 0, 0, 0},
      {"size 512 without allocated", 512, 0, 0, false, 0, 512, 1},
      {"size 513 without allocated", 513, 0, 0, false, 0, 513, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pbrpc::Stat stat = MakeStat();
    stat.mutable_posix_attrs()->set_size(c.size);
    if (c.stub_size != 0) stat.mutable_system_attrs()->set_remote_file_stub_size(c.stub_size);
    if (c.read_through != 0) stat.mutable_system_attrs()->set_read_through_limit(c.read_through);
    if (c.has_allocated) stat.mutable_posix_attrs()->set_allocated_bytes(c.allocated);
    struct stat out = Poisoned();
    ConvertKelvaneStatToUnix(nullptr, stat, &out);
    EXPECT_EQ(out.st_size, c.want_size);
    EXPECT_EQ(out.st_blocks, c.want_blocks);
  }
}

TEST(ConvertKelvaneStatToUnixTest, StatWithoutAttributesOrIdIsRefusedNotFatal) {
  pbrpc::Stat no_attributes = MakeStat();
  no_attributes.clear_posix_attrs();
  pbrpc::Stat no_id = MakeStat();
  no_id.clear_file_id();
  for (const pbrpc::Stat* stat : {&no_attributes, &no_id}) {
    struct stat out = Poisoned();
    EXPECT_THROW(ConvertKelvaneStatToUnix(nullptr, *stat, &out), KelvaneException);
    // What an adapter's caller sees of it.
    EXPECT_EQ(RunInCatchChain("getattr",
                              [&]() -> int {
                                ConvertKelvaneStatToUnix(nullptr, *stat, &out);
                                // Reached only if the conversion does not throw, in which case 0
                                // fails the comparison with -EIO.
                                return 0;
                              }),
              -EIO);
  }
}

// The wanted values are written as sums so that each bit can be matched to its flag: O_RDWR,
// O_CREAT and O_EXCL give 2 + 256 + 1024, and O_CLOEXEC adds nothing. On Linux O_SYNC contains the
// O_DSYNC bit, so one row removes that bit and checks that the rest still gives 16.
TEST(ConvertOpenFlagsToSystemVTest, MapsEachFlagAndDropsTheRest) {
  struct Case {
    int flags;
    int want;
  };
  const Case cases[] = {
      {O_RDONLY, 0},
      {O_WRONLY, 1},
      {O_RDWR, 2},
      {O_WRONLY | O_RDWR, 3},
      {O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 2 + 256 + 1024},
      {O_WRONLY | O_APPEND | O_DSYNC, 1 + 8 + 16},
      {O_WRONLY | O_SYNC, 1 + 16},
      {O_WRONLY | (O_SYNC & ~O_DSYNC), 1 + 16},
      {O_CREAT | O_TRUNC | O_WRONLY, 256 + 512 + 1},
      {O_RDONLY | O_DIRECT, 262144},
      {O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY | O_NOATIME | O_LARGEFILE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(ConvertOpenFlagsToSystemV(c.flags), c.want);
  }
}

TEST(FillStatvfsTest, CountsBlocksAndLeavesFilesUnlimited) {
  // This is 2^63 - 1. The free count is this limit less the inodes in use, so 1000 inodes give a
  // value ending in 4807 instead of 5807, and an explicit 0 gives the same as no count.
  constexpr uint64_t kUnlimited = 9223372036854775807ull;
  struct Case {
    const char* name;
    bool with_inodes;
    int64_t inodes;
    uint64_t want_ffree;
  };
  const Case cases[] = {
      {"no inodes", false, 0, kUnlimited},
      {"1000 inodes", true, 1000, 9223372036854774807ull},
      {"0 inodes", true, 0, kUnlimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir::StatVolumeResponse::StatRecord record;
    record.set_bsize(-4096);  // the 32 bits are taken unsigned
    record.set_blocks(1000000);
    record.set_bavail(250000);
    record.set_namemax(1024);
    if (c.with_inodes) record.set_inodes(c.inodes);
    struct statvfs out;
    std::memset(&out, 0x5a, sizeof(out));
    const struct statvfs before = out;
    FillStatvfs(record, &out);
    // Widening -4096 with its sign would also set the upper 32 bits of a 64-bit field; the
    // expected value has them clear.
    EXPECT_EQ(out.f_bsize, 0xfffff000ul);
    EXPECT_EQ(out.f_frsize, 0xfffff000ul);
    EXPECT_EQ(out.f_blocks, 1000000u);
    EXPECT_EQ(out.f_bfree, 250000u);
    EXPECT_EQ(out.f_bavail, 250000u);
    EXPECT_EQ(out.f_files, kUnlimited);
    EXPECT_EQ(out.f_ffree, c.want_ffree);
    EXPECT_EQ(out.f_namemax, 1024u);
    // Left as the caller had them.
    EXPECT_EQ(out.f_favail, before.f_favail);
    EXPECT_EQ(out.f_fsid, before.f_fsid);
    EXPECT_EQ(out.f_flag, before.f_flag);
  }
}

// The retired nanosecond fields saturate instead of overflowing; the POSIX seconds go as given.
TEST(SetStatTimeTest, NanosecondsSaturate) {
  // 18446744073 is the largest count of whole seconds whose nanoseconds fit in 64 unsigned bits,
  // since 2^64 - 1 is 18446744073709551615. Larger counts stop at this value, and so does -1.
  constexpr uint64_t kSaturated = 18446744073ull * 1000000000ull;
  struct Case {
    int64_t seconds;
    uint64_t want_ns;
  };
  const Case cases[] = {
      {0, 0},
      {1700000000, 1700000000ull * 1000000000ull},
      {18446744073, kSaturated},
      {std::numeric_limits<int64_t>::max(), kSaturated},
      {-1, kSaturated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    // Starts without attributes, so the setters have to create posix_attrs before the seconds can
    // be read back from it.
    pbrpc::Stat stat;
    SetStatAccessTime(c.seconds, &stat);
    SetStatModificationTime(c.seconds, &stat);
    SetStatChangeTime(c.seconds, &stat);
    EXPECT_EQ(stat.posix_attrs().atime_s(), c.seconds);
    EXPECT_EQ(stat.posix_attrs().mtime_s(), c.seconds);
    EXPECT_EQ(stat.posix_attrs().ctime_s(), c.seconds);
    EXPECT_EQ(stat.obsolete_atime_ns(), c.want_ns);
    EXPECT_EQ(stat.obsolete_mtime_ns(), c.want_ns);
    EXPECT_EQ(stat.obsolete_ctime_ns(), c.want_ns);
  }
}

}  // namespace posix_helper_test
}  // namespace kelvane
