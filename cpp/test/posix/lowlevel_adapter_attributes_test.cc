// The inode adapter's attribute operations on the stand-in cluster: getattr
// (and its placeholder directory), setattr's flag word, truncate, access,
// statfs, and ENOENT on inodes the kernel still holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "posix/lowlevel_adapter.h"
#include "standin/metadata_service.h"
#include "testing/metric_values.h"
#include "time/time_sync.h"

// The retired nanosecond and id fields still go out; the tests read them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kelvane {
namespace lowlevel_adapter_attributes_test {

using standin::MetadataService;

constexpr int64_t kRoot = MetadataService::kRootId;
// 2^63 - 1, the largest signed 64-bit value.
constexpr uint64_t kUnlimitedFiles = 9223372036854775807ull;
// The most whole seconds whose nanoseconds fit in 64 unsigned bits: 18446744073 s is
// 18446744073000000000 ns, just under 2^64 = 18446744073709551616, and one second more would
// overflow.
constexpr uint64_t kSaturatedNs = 18446744073ull * 1000000000ull;

// Reads one operation's count out of the metric's text by searching for " name=". The space in
// front keeps a name from matching the tail of a longer one, as "truncate" would in "ftruncate";
// the text gets a space as well, so that its first entry is found too.
int64_t OperationCount(int kind) {
  const std::string text = " " + testing::MetricText("/client/filesystem_operations/total");
  const std::string key = std::string(" ") + kOperationNames[kind] + "=";
  const size_t at = text.find(key);
  // An operation without an entry counts as 0. Parsing stops at the first character after the
  // digits, so the entries that follow do no harm.
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
}

// A caller known by uid only, as the kernel names it: the services still hear
// "alice", but the context carries no explicit names, so answers may be cached.
class UidOnlyContext : public testing::TestOperationContext {
 public:
  UidOnlyContext() { Update(1000, 100, 4242, "test", 022); }
  // Builds a new message on each call and ignores the cache, so the services get the same user and
  // group whatever was cached before.
  pbrpc::UserCredentials* GenerateUserCredentials(CredentialsCache* /*cache*/) override {
    auto* credentials = new pbrpc::UserCredentials();
    credentials->set_username("alice");
    credentials->add_groups("users");
    return credentials;
  }
};

class LowlevelAdapterAttributesTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }
  MetadataService* beta() { return cluster_.metadata(beta_uuid_); }
  pbrpc::SetAttrRequest LastSetattr() {
    return alpha()->last_request<pbrpc::SetAttrRequest>(MetadataService::kSetAttrProcId);
  }
  // Whole seconds. Tests read it before and after a call and accept a "now" timestamp anywhere
  // between the two.
  static int64_t Now() { return TimeSync::GetInstance()->GetGlobalTimeS(); }

  LowlevelAdapter* Start() { return StartLowlevelAdapter(""); }

  // The context is passed by address; as a member of the fixture it stays valid for the whole test
  // body.
  void UseUidOnlyCaller() {
    ClearCurrentOperationContext();
    SetCurrentOperationContext(&uid_only_);
  }
  void UseNamedCaller() {
    ClearCurrentOperationContext();
    SetCurrentOperationContext(&context_);
  }

  UidOnlyContext uid_only_;
};

TEST_F(LowlevelAdapterAttributesTest, GetattrOfTheMultiVolumeRootIsAPlaceholder) {
  LowlevelAdapter* adapter = Start();
  // Both callers get the same directory, but the timeout differs: 1 for the caller known by uid
  // only, 0 for the explicitly named one, whose answers must not be cached.
  for (const bool explicit_names : {false, true}) {
    SCOPED_TRACE(explicit_names);
    if (explicit_names) {
      UseNamedCaller();
    } else {
      UseUidOnlyCaller();
    }
    struct stat stbuf {};
    // The timeout of -1 and the true below are values the adapter must overwrite, so an output it
    // left alone would be noticed.
    int timeout = -1;
    bool from_volume = true;
    ASSERT_EQ(adapter->getattr("", 1, &stbuf, &timeout, &from_volume), 0);
    // Octal 040777 is the directory type 040000 with permissions 0777.
    EXPECT_EQ(stbuf.st_mode, static_cast<mode_t>(040777));
    EXPECT_EQ(stbuf.st_nlink, 1u);
    EXPECT_EQ(stbuf.st_ino, 1u);
    EXPECT_EQ(timeout, explicit_names ? 0 : 1);
    EXPECT_FALSE(from_volume);
  }
  UseNamedCaller();
  struct stat stbuf {};
  // The stat buffer and the timeout are both required, and are left out here together and one at a
  // time. The last argument is optional: the stale inode test below passes null for it and still
  // reaches the volume.
  EXPECT_EQ(adapter->getattr("", 1, nullptr, nullptr, nullptr), -EINVAL);
  int timeout = 0;
  EXPECT_EQ(adapter->getattr("", 1, &stbuf, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(adapter->getattr("", 1, nullptr, &timeout, nullptr), -EINVAL);
}

TEST_F(LowlevelAdapterAttributesTest, SetattrSendsTheFlagWordAsOneRequest) {
  LowlevelAdapter* adapter = Start();
  const int64_t file = alpha()->CreateFile(kRoot, "file");
  struct Case {
    const char* name;
    int to_set;
    std::function<void(struct stat*)> fill;
    // The bits expected in the request, which are not always those passed in. The change time
    // comes in as 512 and goes out as 64, and the "now" bits 128 and 256 turn into the plain time
    // bits 16 and 32.
    uint32_t mask;
    std::function<void(const pbrpc::Stat&, int64_t before, int64_t after)> check;
  };
  const Case cases[] = {
      {"mode", 1, [](struct stat* s) { s->st_mode = S_IFREG | 0600; }, 1,
       [](const pbrpc::Stat& sent, int64_t, int64_t) {
         // Only the permission bits are compared; the file type bits in the mode are left out of
         // it.
         EXPECT_EQ(sent.posix_attrs().mode() & 07777, 0600);
         EXPECT_EQ(sent.obsolete_mode() & 07777, 0600u);
       }},
      {"owner and group as names", 2 | 4,
       [](struct stat* s) {
         s->st_uid = 0;
         s->st_gid = 0;
       },
       2 | 4,
       [](const pbrpc::Stat& sent, int64_t, int64_t) {
         // Owner and group travel as names, not numbers: id 0 is sent as "root", in the current
         // field and in the retired one.
         EXPECT_EQ(sent.posix_attrs().owner(), "root");
         EXPECT_EQ(sent.obsolete_user_id(), "root");
         EXPECT_EQ(sent.posix_attrs().group(), "root");
         EXPECT_EQ(sent.obsolete_group_id(), "root");
       }},
      {"access time -1 saturates", 16,
       [](struct stat* s) {
         s->st_atim = {-1, 0};
       },
       16,
       [](const pbrpc::Stat& sent, int64_t, int64_t) {
         EXPECT_EQ(sent.posix_attrs().atime_s(), -1);
         // The seconds field is signed and keeps -1. The retired nanosecond field is unsigned and
         // cannot hold a negative time, so it carries the largest whole-second value instead.
         EXPECT_EQ(sent.obsolete_atime_ns(), kSaturatedNs);
       }},
      {"access time now overrides the given one", 16 | 128,
       [](struct stat* s) {
         s->st_atim = {5, 0};
       },
       16,
       [](const pbrpc::Stat& sent, int64_t before, int64_t after) {
         // The given time of 5 seconds would fall far below this range.
         EXPECT_GE(sent.posix_attrs().atime_s(), before);
         EXPECT_LE(sent.posix_attrs().atime_s(), after);
       }},
      {"modification and change times", 32 | 512,
       [](struct stat* s) {
         // The 999 nanoseconds are dropped on the way: 1234 s is sent as 1234000000000 ns, not as
         // 1234000000999.
         s->st_mtim = {1234, 999};
         s->st_ctim = {99, 0};
       },
       32 | 64,
       [](const pbrpc::Stat& sent, int64_t, int64_t) {
         EXPECT_EQ(sent.posix_attrs().mtime_s(), 1234);
         EXPECT_EQ(sent.obsolete_mtime_ns(), 1234000000000ull);
         EXPECT_EQ(sent.posix_attrs().ctime_s(), 99);
         EXPECT_EQ(sent.obsolete_ctime_ns(), 99000000000ull);
       }},
      {"modification time now, unknown bits ignored", 256 | 1024 | 64, [](struct stat*) {}, 32,
       [](const pbrpc::Stat& sent, int64_t before, int64_t after) {
         // Bit 256 is enough without 32. The 64 passed in is ignored although the same number
         // means the change time in the outgoing mask; if it were copied through, the mask would
         // be 96 instead of 32.
         EXPECT_GE(sent.posix_attrs().mtime_s(), before);
         EXPECT_LE(sent.posix_attrs().mtime_s(), after);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat attributes {};
    c.fill(&attributes);
    const size_t calls = alpha()->calls(MetadataService::kSetAttrProcId);
    int timeout = -1;
    const int64_t before = Now();
    ASSERT_EQ(adapter->setattr("alpha", static_cast<uint64_t>(file), &attributes, c.to_set, false,
                               nullptr, &timeout),
              0);
    const int64_t after = Now();
    // One request carries the whole flag word, however many attributes it names.
    EXPECT_EQ(alpha()->calls(MetadataService::kSetAttrProcId), calls + 1);
    const pbrpc::SetAttrRequest request = LastSetattr();
    EXPECT_EQ(request.to_set(), c.mask);
    c.check(request.stbuf(), before, after);
    // The answer comes back as the new attributes of the inode.
    EXPECT_EQ(attributes.st_ino, static_cast<ino_t>(file));
    // Apart from the mode case, the cases leave st_mode at zero, so the regular file type must
    // come from the answer.
    EXPECT_TRUE(S_ISREG(attributes.st_mode));
    EXPECT_EQ(timeout, 0);  // explicitly named caller
  }
}

// The size goes first, as its own operations; nothing else is sent when it
// fails.
TEST_F(LowlevelAdapterAttributesTest, SetattrTruncatesFirst) {
  LowlevelAdapter* adapter = Start();
  const int64_t file = alpha()->CreateFile(kRoot, "file", 0644);
  const uint64_t inode = static_cast<uint64_t>(file);
  int timeout = 0;

  // Size only, with a handle: ftruncate's answer, no "setattr".
  FileHandle* fh = nullptr;
  ASSERT_EQ(adapter->open("alpha", inode, O_RDWR, &fh, nullptr, &timeout, nullptr,
                          LowlevelAdapter::OpenDataCallback(), nullptr, false, false, false),
            0);
  // The baselines are read after the open, so that only the setattr call lies between them and the
  // checks.
  int64_t setattrs = OperationCount(kOpSetattr);
  int64_t ftruncates = OperationCount(kOpFtruncate);
  struct stat attributes {};
  attributes.st_size = 100;
  // Flag 8 stands for the size. With nothing else to set, the work ends after the truncation.
  EXPECT_EQ(adapter->setattr("alpha", inode, &attributes, 8, false, fh, &timeout), 0);
  EXPECT_EQ(attributes.st_size, 100);
  EXPECT_EQ(OperationCount(kOpFtruncate) - ftruncates, 1);
  EXPECT_EQ(OperationCount(kOpSetattr) - setattrs, 0);
  ASSERT_EQ(adapter->release(&fh), 0);

  // Size and mode without a handle: truncate (with its getattr), then setattr.
  setattrs = OperationCount(kOpSetattr);
  const int64_t truncates = OperationCount(kOpTruncate);
  const int64_t getattrs = OperationCount(kOpGetattr);
  // The previous call wrote its answer into this struct, so it is cleared before it serves as
  // input again.
  attributes = {};
  attributes.st_size = 10;
  attributes.st_mode = S_IFREG | 0600;
  EXPECT_EQ(adapter->setattr("alpha", inode, &attributes, 8 | 1, false, nullptr, &timeout), 0);
  EXPECT_EQ(OperationCount(kOpTruncate) - truncates, 1);
  EXPECT_EQ(OperationCount(kOpGetattr) - getattrs, 1);
  EXPECT_EQ(OperationCount(kOpSetattr) - setattrs, 1);
  EXPECT_EQ(alpha()->GetStat(file)->posix_attrs().size(), 10);
  EXPECT_EQ(alpha()->GetStat(file)->posix_attrs().mode() & 07777, 0600);
  // The caller gets one combined answer, with the size from the truncation and the mode from the
  // setattr after it.
  EXPECT_EQ(attributes.st_size, 10);
  EXPECT_EQ(attributes.st_mode & 07777, 0600u);

  // A refused size sends nothing else.
  const size_t calls = alpha()->calls(MetadataService::kSetAttrProcId);
  // The mode asked for along with it, 0644, is valid and differs from the current 0600, so a mode
  // change that was sent anyway would show.
  attributes.st_size = -1;
  attributes.st_mode = S_IFREG | 0644;
  EXPECT_EQ(adapter->setattr("alpha", inode, &attributes, 8 | 1, false, nullptr, &timeout),
            -EINVAL);
  EXPECT_EQ(alpha()->calls(MetadataService::kSetAttrProcId), calls);
  EXPECT_EQ(alpha()->GetStat(file)->posix_attrs().mode() & 07777, 0600);

  // The multi-volume root has no attributes to change.
  attributes.st_size = 0;
  // Flag 1 asks for a mode change only, and the size is back to a valid 0 for the truncate that
  // follows, so the refusals come from the root itself and not from the arguments.
  EXPECT_EQ(adapter->setattr("", 1, &attributes, 1, false, nullptr, &timeout), -EPERM);
  EXPECT_EQ(adapter->truncate("", 1, false, &attributes, &timeout), -EPERM);
}

TEST_F(LowlevelAdapterAttributesTest, AccessAsksTheVolumeButNotTheMultiVolumeRoot) {
  LowlevelAdapter* adapter = Start();
  for (const int mask : {F_OK, R_OK, W_OK | X_OK, R_OK | W_OK | X_OK}) {
    SCOPED_TRACE(mask);
    // The root grants each of these masks, including write and execute, in line with the 0777 its
    // placeholder reports.
    EXPECT_EQ(adapter->access("", 1, mask), 0);
  }
  const int64_t file = alpha()->CreateFile(kRoot, "file");
  EXPECT_EQ(adapter->access("alpha", static_cast<uint64_t>(file), R_OK), 0);
  // Not even its owner may read it.
  const int64_t other = alpha()->CreateFile(kRoot, "other", 0);
  EXPECT_EQ(adapter->access("alpha", static_cast<uint64_t>(other), R_OK), -EACCES);
}

TEST_F(LowlevelAdapterAttributesTest, StatfsOfAVolumeAndOfTheMultiVolumeRoot) {
  LowlevelAdapter* adapter = Start();
  for (const char* volume : {"alpha", ""}) {
    SCOPED_TRACE(volume);
    struct statvfs out {};
    ASSERT_EQ(adapter->statfs(volume, 1, &out), 0);
    // Block size and name length are only required to be nonzero; the file count is a fixed number
    // and is compared exactly.
    EXPECT_GT(out.f_bsize, 0u);
    EXPECT_EQ(out.f_files, kUnlimitedFiles);
    EXPECT_GT(out.f_namemax, 0u);
  }
  EXPECT_EQ(adapter->statfs("alpha", 1, nullptr), -EINVAL);
}

// ENOENT on an inode the kernel no longer holds is plain ENOENT; on one it
// still holds it is ESTALE, and the id is revalidated once (here in vain: the
// file has no name left).
TEST_F(LowlevelAdapterAttributesTest, EnoentOfAnInodeTheKernelHoldsIsStale) {
  LowlevelAdapter* adapter = Start();
  struct Case {
    const char* name;
    // Runs one operation on the given inode and returns the adapter's result, so that the same
    // checks serve all three.
    std::function<int(uint64_t)> run;
  };
  struct stat stbuf {};
  int timeout = 0;
  const Case cases[] = {
      {"getattr",
       [&](uint64_t inode) { return adapter->getattr("alpha", inode, &stbuf, &timeout, nullptr); }},
      {"access", [&](uint64_t inode) { return adapter->access("alpha", inode, R_OK); }},
      {"setattr",
       [&](uint64_t inode) {
         // The struct is shared with the getattr case, so the mode is set on each run rather than
         // taken from what is left in it.
         stbuf.st_mode = S_IFREG | 0600;
         return adapter->setattr("alpha", inode, &stbuf, 1, false, nullptr, &timeout);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a file of its own, so neither the unlink nor the lookup count of an earlier
    // one can affect it.
    const std::string name = "gone" + std::to_string(n++);
    const uint64_t inode = static_cast<uint64_t>(alpha()->CreateFile(kRoot, name));
    // Removed on the service directly, so the adapter is left with an inode number that no longer
    // leads to a file.
    alpha()->Unlink(kRoot, name);

    // Earlier cases have already raised these metrics, so only the change within this case counts.
    const int64_t stale = testing::MetricValue("/lowlevel/stale_filehandle_ops");
    const int64_t failures = testing::MetricValue("/lowlevel/inode_revalidation_failure");
    EXPECT_EQ(c.run(inode), -ENOENT);
    EXPECT_EQ(testing::MetricValue("/lowlevel/stale_filehandle_ops"), stale);
    EXPECT_EQ(testing::MetricValue("/lowlevel/inode_revalidation_failure"), failures);

    // The lookup count is the only thing that differs between the two runs, so it alone turns
    // ENOENT into ESTALE.
    adapter->increment_lookup_count("alpha", inode, 1);
    EXPECT_EQ(c.run(inode), -ESTALE);
    EXPECT_EQ(testing::MetricValue("/lowlevel/stale_filehandle_ops"), stale + 1);
    EXPECT_EQ(testing::MetricValue("/lowlevel/inode_revalidation_failure"), failures + 1);
    // Takes back the increment above, so no inode stays marked as held by the kernel.
    adapter->decrement_lookup_count("alpha", inode, 1);
  }
}

}  // namespace lowlevel_adapter_attributes_test
}  // namespace kelvane
