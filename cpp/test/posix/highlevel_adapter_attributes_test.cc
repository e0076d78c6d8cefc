// Attribute reads of the path adapter on the stand-in cluster: getattr (virtual roots,
// placeholders, read-through limits, the caller's search permission), getattrById, fgetattr,
// access, readlink and statfs.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "standin/metadata_service.h"
#include "standin/scripted_reply.h"
#include "standin/volume_registry_service.h"

namespace kelvane {
namespace highlevel_adapter_attributes_test {

using standin::MetadataService;
using standin::ScriptedReply;

constexpr int64_t kRoot = MetadataService::kRootId;
// The largest signed 64-bit value, held unsigned like the statvfs counters it is compared with.
constexpr uint64_t kUnlimitedFiles = std::numeric_limits<int64_t>::max();

// Tests place files and scripted answers directly on the metadata service of volume alpha, behind
// the adapter's back, so the adapter learns of them only through its own calls.
class HighlevelAdapterAttributesTest : public testing::AdapterFixture {
 protected:
  MetadataService& alpha() { return *cluster_.metadata(alpha_uuid_); }
};

// Covers what virtual roots and placeholders share. The owner is passed in because it differs
// between them, and the times are left to the caller because only the roots carry any. Mode 040777
// is the directory type bit 040000 plus all permissions for everyone.
void ExpectVirtualDirectory(const pbrpc::Stat& stat, const std::string& owner) {
  EXPECT_EQ(stat.file_id(), 1);
  EXPECT_EQ(stat.posix_attrs().mode(), 040777);
  EXPECT_EQ(stat.posix_attrs().nlinks(), 1);
  EXPECT_EQ(stat.posix_attrs().owner(), owner);
  EXPECT_EQ(stat.posix_attrs().group(), "nobody");
}

TEST_F(HighlevelAdapterAttributesTest, VirtualRootsAreSyntheticWithoutAnyCall) {
  struct Case {
    const char* name;
    bool multi_tenant;
    const char* path;
  };
  // The second path must be normalised to "/" before it is recognised. With multi_tenant_ set, the
  // first path component names a tenant, and that level is virtual too.
  const Case cases[] = {
      {"multi-volume root", false, "/"},
      {"multi-volume root, unnormalised", false, "//./"},
      {"multi-tenant root", true, "/"},
      {"multi-tenant tenant", true, "/sometenant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HighlevelAdapter* adapter =
        StartAdapter("", "", [&](FuseOptions* options) { options->multi_tenant_ = c.multi_tenant; });
    // Taken after the adapter has started, so calls made by the start itself don't count. Both
    // volumes are summed, since a virtual root belongs to neither.
    const size_t calls_before = alpha().total_calls() + cluster_.metadata(beta_uuid_)->total_calls();
    const int64_t before_s = time(nullptr);
    pbrpc::Stat stat;
    stat.mutable_posix_attrs()->set_atime_s(42);  // left over from an earlier use
    ASSERT_EQ(adapter->getattr(c.path, true, false, false, false, &stat), 0);
    ExpectVirtualDirectory(stat, "kelvane");
    // A second of slack on both sides, as the time stamp need not come from the same clock reading
    // as time().
    EXPECT_GE(stat.posix_attrs().mtime_s(), before_s - 1);
    EXPECT_LE(stat.posix_attrs().mtime_s(), time(nullptr) + 1);
    EXPECT_EQ(stat.posix_attrs().ctime_s(), stat.posix_attrs().mtime_s());
    // The 42 set above must be gone: the adapter has to clear the caller's message, not merely
    // fill in its own fields.
    EXPECT_FALSE(stat.posix_attrs().has_atime_s());
    EXPECT_EQ(alpha().total_calls() + cluster_.metadata(beta_uuid_)->total_calls(), calls_before);
  }
}

TEST_F(HighlevelAdapterAttributesTest, VolumeWithoutInodeOperationsIsAPlaceholderDirectory) {
  HighlevelAdapter* adapter = StartAdapter();
  // Without forcing, the root of a volume not open yet has no inode operations.
  pbrpc::Stat stat;
  // Must come before the forced call, which opens the volume; after that the placeholder could no
  // longer be seen.
  ASSERT_EQ(adapter->getattr("/alpha", /*force_volume_open=*/false, false, false, false, &stat), 0);
  ExpectVirtualDirectory(stat, "nobody");
  EXPECT_FALSE(stat.posix_attrs().has_mtime_s());
  EXPECT_FALSE(stat.posix_attrs().has_ctime_s());
  // Forced, the volume root is the real one.
  ASSERT_EQ(adapter->getattr("/alpha", true, false, false, false, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().owner(), "alice");
  // A forced open of an unknown volume is an error and doesn't fall back to the placeholder.
  EXPECT_EQ(adapter->getattr("/nosuchvolume", true, false, false, false, &stat), -ENOENT);
}

TEST_F(HighlevelAdapterAttributesTest, GetattrOfAFileBelowThePrefixAndItsFilter) {
  const int64_t directory = alpha().MakeDirectory(kRoot, "sub");
  const int64_t file = alpha().CreateFile(directory, "file");
  alpha().SetSize(file, 1234);
  alpha().SetXattr(file, "user.colour", "blue");
  // Paths are taken relative to the prefix: "file" below stands for /alpha/sub/file, and the
  // missing leading slash does no harm.
  HighlevelAdapter* adapter = StartAdapter("", "/alpha/sub");
  pbrpc::Stat stat;
  // The file has the attribute user.colour, so the empty list checked below is the work of
  // exclude_xattrs.
  ASSERT_EQ(adapter->getattr("file", true, false, /*exclude_xattrs=*/true, false, &stat), 0);
  EXPECT_EQ(stat.file_id(), file);
  EXPECT_EQ(stat.posix_attrs().size(), 1234);
  EXPECT_EQ(stat.xattrs().xattrs_size(), 0);
  EXPECT_EQ(adapter->getattr("/missing", true, false, false, false, &stat), -ENOENT);
  // Going up from the prefix is refused as a bad argument and not resolved to the volume root,
  // which does exist.
  EXPECT_EQ(adapter->getattr("/..", true, false, false, false, &stat), -EINVAL);
  EXPECT_EQ(adapter->getattr(nullptr, true, false, false, false, &stat), -EINVAL);
  EXPECT_EQ(adapter->getattr("/file", true, false, false, false, nullptr), -EINVAL);
}

TEST_F(HighlevelAdapterAttributesTest, ReadThroughLimitRaisesTheSize) {
  const int64_t file = alpha().CreateFile(kRoot, "file");
  alpha().SetSize(file, 10);
  alpha().CreateFile(kRoot, "other");
  const int64_t third = alpha().CreateFile(kRoot, "third");
  alpha().SetSize(third, 10);
  // Gets no size here, so the 10 expected for it at the end can only come from the scripted
  // answer.
  const int64_t fourth = alpha().CreateFile(kRoot, "fourth");
  HighlevelAdapter* adapter = StartAdapter();
  pbrpc::Stat stat;
  // Opens the volume and caches what the parent check needs.
  ASSERT_EQ(adapter->getattr("/alpha/other", true, false, false, false, &stat), 0);

  // Only the limit is changed and the size stays 10, so the adapter must report the larger of the
  // two, 5000.
  pbrpc::Stat limited = *alpha().GetStat(file);
  limited.mutable_system_attrs()->set_read_through_limit(5000);
  pbrpc::LookupResponse lookup;
  *lookup.mutable_stat() = limited;
  pbrpc::GetAttrResponse attributes;
  *attributes.mutable_stat() = limited;
  // The lookup, then the attributes.
  alpha().Reply(ScriptedReply::Answer(lookup.SerializeAsString()));
  // Both answers are queued before the call and used up in order. The earlier getattr of "other"
  // matters here: without it, the calls that open the volume would take these answers first.
  alpha().Reply(ScriptedReply::Answer(attributes.SerializeAsString()));
  ASSERT_EQ(adapter->getattr("/alpha/file", true, false, false, false, &stat), 0);
  EXPECT_EQ(stat.posix_attrs().size(), 5000);

  // A file the adapter has not seen: its stat comes from one getAttr call.
  pbrpc::GetAttrResponse answer;
  *answer.mutable_stat() = *alpha().GetStat(third);
  // Size 10 with limit 7000 gives 7000, so lookups by id apply the limit as well.
  answer.mutable_stat()->mutable_system_attrs()->set_read_through_limit(7000);
  alpha().Reply(ScriptedReply::Answer(answer.SerializeAsString()));
  pbrpc::Stat by_id;
  ASSERT_EQ(adapter->getattrById("alpha", 0, third, &by_id), 0);
  EXPECT_EQ(by_id.posix_attrs().size(), 7000);
  // A limit below the size changes nothing.
  answer.mutable_stat()->set_file_id(fourth);
  // The answer is still the copy of third's stat with size 10, now under the id of fourth. A new
  // id is needed because third may be answered from the cache. With limit 3, the larger value is
  // the size, 10.
  answer.mutable_stat()->mutable_system_attrs()->set_read_through_limit(3);
  alpha().Reply(ScriptedReply::Answer(answer.SerializeAsString()));
  ASSERT_EQ(adapter->getattrById("alpha", 0, fourth, &by_id), 0);
  EXPECT_EQ(by_id.posix_attrs().size(), 10);
}

TEST_F(HighlevelAdapterAttributesTest, GetattrByIdChecksItsArguments) {
  const int64_t file = alpha().CreateFile(kRoot, "file");
  alpha().SetSize(file, 77);
  HighlevelAdapter* adapter = StartAdapter();
  struct Case {
    const char* volume;
    int64_t file_id;
    int expected;
  };
  // An unknown volume is a bad argument here (EINVAL), whereas getattr by path reports ENOENT.
  // ENOENT is kept for a valid volume without that file id, for which file + 100 stands.
  const Case cases[] = {
      {"alpha", file, 0},      {nullptr, file, -EINVAL}, {"", file, -EINVAL},
      {"nosuchvolume", file, -EINVAL}, {"alpha", 0, -EINVAL}, {"alpha", file + 100, -ENOENT},
  };
  for (const Case& c : cases) {
    // A null name is replaced for the trace, since a std::string must not be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.volume == nullptr ? "(null)" : c.volume) + " " +
                 std::to_string(c.file_id));
    pbrpc::Stat stat;
    EXPECT_EQ(adapter->getattrById(c.volume, 0, c.file_id, &stat), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(stat.posix_attrs().size(), 77);
    }
  }
  EXPECT_EQ(adapter->getattrById("alpha", 0, file, nullptr), -EINVAL);
}

// The metadata cache may hold a stat that alice's call brought in; bob, who may not search
// the directory, must not get it.
TEST_F(HighlevelAdapterAttributesTest, CachedStatIsRefusedToACallerWhoMayNotSearchTheParent) {
  // Mode 0700 gives nobody but the owner search permission, so bob is stopped by the directory,
  // whatever the file's own mode.
  const int64_t directory = alpha().MakeDirectory(kRoot, "private", 0700);
  alpha().CreateFile(directory, "file");
  struct Case {
    const char* volume;
    const char* prefix;
    const char* directory;
    const char* file;
  };
  // The same file reached through the multi-volume root, through an adapter bound to the volume,
  // and through a prefix. The parent to be checked must be found correctly in all three.
  const Case cases[] = {
      {"", "", "/alpha/private", "/alpha/private/file"},
      {"alpha", "", "/private", "/private/file"},
      {"", "/alpha", "/private", "/private/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " " + c.prefix);
    SetCaller(1000, kCaller, kCallerGroup);
    HighlevelAdapter* adapter = StartAdapter(c.volume, c.prefix);
    pbrpc::Stat stat;
    // Brings the stat into this adapter's cache. The next caller uses the same adapter and path,
    // so a hit that skipped the permission check would succeed.
    ASSERT_EQ(adapter->getattr(c.file, true, false, false, false, &stat), 0);

    SetCaller(1001, "bob", "users");
    EXPECT_EQ(adapter->getattr(c.file, true, false, false, false, &stat), -EACCES);
    // The directory itself lies in the volume root, which bob may search.
    EXPECT_EQ(adapter->getattr(c.directory, true, false, false, false, &stat), 0);
    EXPECT_EQ(adapter->getattr("/", true, false, false, false, &stat), 0);

    SetCaller(1000, kCaller, kCallerGroup);
    // The refusal must not stick to the path: the first caller still gets the stat.
    EXPECT_EQ(adapter->getattr(c.file, true, false, false, false, &stat), 0);
  }
}

TEST_F(HighlevelAdapterAttributesTest, FgetattrConvertsAndNeedsAnOpenVolume) {
  const int64_t file = alpha().CreateFile(kRoot, "file", 0640);
  alpha().SetSize(file, 4096);
  HighlevelAdapter* adapter = StartAdapter();
  struct stat stbuf {};
  ASSERT_EQ(adapter->fgetattr("/alpha/file", &stbuf), 0);
  // st_mode joins the file type with the permission bits, and st_ino below is the file id.
  EXPECT_EQ(stbuf.st_mode, static_cast<mode_t>(S_IFREG | 0640));
  EXPECT_EQ(stbuf.st_size, 4096);
  EXPECT_EQ(stbuf.st_ino, static_cast<ino_t>(file));
  // The root of a volume not open yet is not opened here: an error, never the end of the
  // process.
  EXPECT_EQ(adapter->fgetattr("/beta", &stbuf), -EIO);
  // getattr answers the multi-volume root with a synthetic directory; fgetattr has no such
  // substitute and reports an error.
  EXPECT_EQ(adapter->fgetattr("/", &stbuf), -EIO);
  EXPECT_EQ(adapter->fgetattr(nullptr, &stbuf), -EINVAL);
  EXPECT_EQ(adapter->fgetattr("/alpha/file", nullptr), -EINVAL);
}

TEST_F(HighlevelAdapterAttributesTest, AccessAsksTheVolumeExceptOnTheRoot) {
  alpha().CreateFile(kRoot, "file", 0640);
  HighlevelAdapter* adapter = StartAdapter();
  const size_t calls_before = alpha().total_calls();
  // Every mask is granted on the virtual root, even 7 for read, write and execute, and the
  // unchanged call count shows that the volume isn't asked.
  for (int mask : {0, 1, 2, 4, 7}) EXPECT_EQ(adapter->access("/", mask), 0) << mask;
  EXPECT_EQ(alpha().total_calls(), calls_before);

  // Mask 6 is read (4) plus write (2), which 0640 gives the owner. Bob falls under the last digit,
  // 0, so even mask 4 is refused to him.
  EXPECT_EQ(adapter->access("/alpha/file", 6), 0);
  SetCaller(1001, "bob", "users");
  EXPECT_EQ(adapter->access("/alpha/file", 4), -EACCES);
  EXPECT_EQ(adapter->access("/alpha/missing", 4), -ENOENT);
  EXPECT_EQ(adapter->access(nullptr, 4), -EINVAL);
}

TEST_F(HighlevelAdapterAttributesTest, ReadlinkCutsTheTargetToTheBuffer) {
  alpha().MakeSymlink(kRoot, "link", "abcdef");
  alpha().CreateFile(kRoot, "file");
  HighlevelAdapter* adapter = StartAdapter();
  struct Case {
    size_t size;
    const char* expected;
  };
  // The size includes the terminating zero, so at most size - 1 characters fit: 4 gives "abc", 6
  // gives "abcde", and 7 is the first to hold all of "abcdef". Size 1 leaves room for the
  // terminator alone.
  const Case cases[] = {{1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"}, {100, "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    char buffer[100];
    // No byte is zero beforehand, so a terminator found by the comparison below was written by
    // readlink.
    std::memset(buffer, 'x', sizeof(buffer));
    // Success is 0 and not the number of characters, unlike the system call of the same name.
    ASSERT_EQ(adapter->readlink("/alpha/link", buffer, c.size), 0);
    EXPECT_STREQ(buffer, c.expected);
  }
  char buffer[8];
  // With size 0 not even the terminator fits, so this is an error and not an empty result.
  EXPECT_EQ(adapter->readlink("/alpha/link", buffer, 0), -EINVAL);
  EXPECT_EQ(adapter->readlink("/alpha/link", nullptr, 8), -EINVAL);
  EXPECT_EQ(adapter->readlink("/alpha/file", buffer, sizeof(buffer)), -EINVAL);
  EXPECT_EQ(adapter->readlink("/alpha/missing", buffer, sizeof(buffer)), -ENOENT);
  EXPECT_EQ(adapter->readlink("/", buffer, sizeof(buffer)), -EIO);
}

TEST_F(HighlevelAdapterAttributesTest, StatfsFillsTheRecordsFields) {
  dir::StatVolumeResponse::StatRecord without_inodes =
      standin::VolumeRegistryService::DefaultStatRecord();
  without_inodes.clear_inodes();
  // As unsigned 32 bits, -4096 is 4294967296 - 4096 = 0xfffff000. Sign extension to 64 bits would
  // give 0xfffffffffffff000 instead, which the checks below would catch.
  without_inodes.set_bsize(-4096);  // widened as unsigned 32 bits
  without_inodes.set_namemax(255);
  cluster_.volume_registry().SetStatRecords({without_inodes});
  HighlevelAdapter* adapter = StartAdapter();

  struct statvfs stbuf;
  std::memset(&stbuf, 0, sizeof(stbuf));
  // Marks three fields the adapter doesn't fill; they must come back unchanged as 99, 3 and 5.
  stbuf.f_fsid = 99;
  stbuf.f_flag = 3;
  stbuf.f_favail = 5;
  ASSERT_EQ(adapter->statfs("/alpha", &stbuf), 0);
  EXPECT_EQ(stbuf.f_bsize, 0xfffff000ul);
  EXPECT_EQ(stbuf.f_frsize, 0xfffff000ul);
  EXPECT_EQ(stbuf.f_blocks, 4000u);
  EXPECT_EQ(stbuf.f_bfree, 1000u);
  EXPECT_EQ(stbuf.f_bavail, 1000u);
  // Without an inode count in the record, both the total and the free files are reported as
  // unlimited.
  EXPECT_EQ(stbuf.f_files, kUnlimitedFiles);
  EXPECT_EQ(stbuf.f_ffree, kUnlimitedFiles);
  EXPECT_EQ(stbuf.f_namemax, 255u);
  EXPECT_EQ(stbuf.f_fsid, 99u);
  EXPECT_EQ(stbuf.f_flag, 3u);
  EXPECT_EQ(stbuf.f_favail, 5u);

  dir::StatVolumeResponse::StatRecord with_inodes =
      standin::VolumeRegistryService::DefaultStatRecord();
  with_inodes.set_inodes(1000);
  cluster_.volume_registry().SetStatRecords({with_inodes});
  ASSERT_EQ(adapter->statfs("/beta/", &stbuf), 0);
  EXPECT_EQ(stbuf.f_files, kUnlimitedFiles);
  // The record's inodes count as files in use: the total stays at the maximum and the free number
  // is 1000 lower. The path's trailing slash is accepted.
  EXPECT_EQ(stbuf.f_ffree, kUnlimitedFiles - 1000);

  // The multi-volume root: the tenant's statistics.
  ASSERT_EQ(adapter->statfs("/", &stbuf), 0);
  EXPECT_EQ(stbuf.f_files, kUnlimitedFiles);
  EXPECT_EQ(stbuf.f_bfree, stbuf.f_bavail);
  EXPECT_EQ(adapter->statfs(nullptr, &stbuf), -EINVAL);
  EXPECT_EQ(adapter->statfs("/alpha", nullptr), -EINVAL);
}

}  // namespace highlevel_adapter_attributes_test
}  // namespace kelvane
