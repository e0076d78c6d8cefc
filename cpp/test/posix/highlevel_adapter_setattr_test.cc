// Attribute changes of the path adapter on the stand-in cluster: the setAttr requests that
// truncate, utime, utimens, chmod and both chown overloads send (mask and fields), and their
// refusals.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "standin/metadata_service.h"
#include "standin/storage_service.h"
#include "time/time_sync.h"

// The retired nanosecond and id fields still go out; the tests read them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kelvane {
namespace highlevel_adapter_setattr_test {

using standin::MetadataService;

constexpr int64_t kRoot = MetadataService::kRootId;
// 18446744073 is the largest number of whole seconds whose nanoseconds fit into 64 unsigned bits;
// one second more would pass 18446744073709551615. Larger times, and -1 as well, are expected to
// stop at this value instead of wrapping round.
constexpr uint64_t kSaturatedNs = 18446744073ull * 1000000000ull;

class HighlevelAdapterSetattrTest : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    file_ = alpha().CreateFile(kRoot, "file");
    adapter_ = StartAdapter();
  }
  MetadataService& alpha() { return *cluster_.metadata(alpha_uuid_); }
  // Counts setAttr calls alone. Tests that must also rule out a lookup compare total_calls()
  // instead.
  size_t setattr_calls() { return alpha().calls(MetadataService::kSetAttrProcId); }
  // Returns the newest setAttr request, whichever call sent it. After a step that may send
  // nothing, check the count first, or an older request is read.
  pbrpc::SetAttrRequest last_setattr() {
    return alpha().last_request<pbrpc::SetAttrRequest>(MetadataService::kSetAttrProcId);
  }
  // Whole seconds of the global time. Tests take a reading before a call, and one case also after
  // it, and accept the range, because the second may change in between.
  static int64_t Now() { return TimeSync::GetInstance()->GetGlobalTimeS(); }

  int64_t file_ = 0;
  HighlevelAdapter* adapter_ = nullptr;
};

TEST_F(HighlevelAdapterSetattrTest, UtimensFollowsUtimensat) {
  // UTIME_NOW and UTIME_OMIT are markers placed in tv_nsec. The tv_sec beside them is ignored,
  // which the cases show by giving seconds such as 5 and 300 that must not turn up in the request.
  constexpr long kNow = UTIME_NOW;
  constexpr long kOmit = UTIME_OMIT;
  constexpr int64_t kIsNow = std::numeric_limits<int64_t>::min();  // expected: the current time
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    timespec times[2];
    uint32_t mask;
    int64_t atime_s;  // expected in posix_attrs; absent from the mask: the neutral 0
    int64_t mtime_s;
    // The nanosecond fields are made from whole seconds: {200, 999999999} is expected as
    // 200000000000, without the fraction.
    uint64_t atime_ns;
    uint64_t mtime_ns;
  };
  // The saturated case has to stay last, because the check after the loop expects its access time
  // to be the one stored at the service.
  const Case cases[] = {
      {"both given", {{100, 5}, {200, 999999999}}, 48, 100, 200, 100000000000ull,
       200000000000ull},
      {"tv_sec 0 is the epoch", {{0, 0}, {0, 7}}, 48, 0, 0, 0, 0},
      {"access omitted", {{300, kOmit}, {200, 0}}, 32, 0, 200, 0, 200000000000ull},
      {"modification omitted", {{100, 0}, {300, kOmit}}, 16, 100, 0, 100000000000ull, 0},
      {"now", {{5, kNow}, {0, kNow}}, 48, kIsNow, kIsNow, 0, 0},
      {"whole seconds", {{1, 999999999}, {2, 0}}, 48, 1, 2, 1000000000ull, 2000000000ull},
      {"saturated", {{kMax, 0}, {-1, 0}}, 48, kMax, -1, kSaturatedNs, kSaturatedNs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls_before = setattr_calls();
    const int64_t before_s = Now();
    ASSERT_EQ(adapter_->utimens("/alpha/file", c.times), 0);
    const int64_t after_s = Now();
    // One call sends exactly one request, even when both times change.
    ASSERT_EQ(setattr_calls(), calls_before + 1);
    const pbrpc::SetAttrRequest request = last_setattr();
    EXPECT_EQ(request.file_or_directory_id(), file_);
    EXPECT_EQ(request.to_set(), c.mask);
    const pbrpc::Stat& stat = request.stbuf();
    if (c.atime_s == kIsNow) {
      EXPECT_GE(stat.posix_attrs().atime_s(), before_s);
      EXPECT_LE(stat.posix_attrs().atime_s(), after_s);
      // Both times must come from one reading of the clock, so they are equal and not merely
      // close.
      EXPECT_EQ(stat.posix_attrs().mtime_s(), stat.posix_attrs().atime_s());
      EXPECT_EQ(stat.obsolete_atime_ns(),
                static_cast<uint64_t>(stat.posix_attrs().atime_s()) * 1000000000ull);
      // The fixed comparisons below would otherwise compare with the kIsNow marker, which is no
      // real time.
      continue;
    }
    EXPECT_EQ(stat.posix_attrs().atime_s(), c.atime_s);
    EXPECT_EQ(stat.posix_attrs().mtime_s(), c.mtime_s);
    EXPECT_EQ(stat.obsolete_atime_ns(), c.atime_ns);
    EXPECT_EQ(stat.obsolete_mtime_ns(), c.mtime_ns);
  }
  // The service took the last times given.
  EXPECT_EQ(alpha().GetStat(file_)->posix_attrs().atime_s(), kMax);
}

TEST_F(HighlevelAdapterSetattrTest, UtimensWithNothingToDoOrBadNanoseconds) {
  // Counts every kind of call to the service, so an unchanged total also proves that no path was
  // looked up.
  const size_t calls_before = alpha().total_calls();
  const timespec omit_both[2] = {{1, UTIME_OMIT}, {2, UTIME_OMIT}};
  // Not even resolved.
  EXPECT_EQ(adapter_->utimens("/alpha/missing", omit_both), 0);
  // The first value past the allowed 0 to 999999999 nanoseconds.
  const timespec bad[2] = {{1, 1000000000}, {2, 0}};
  EXPECT_EQ(adapter_->utimens("/alpha/file", bad), -EINVAL);
  // The first entry is valid and the second is not: both are checked before anything is sent.
  const timespec negative[2] = {{1, 0}, {2, -1}};
  EXPECT_EQ(adapter_->utimens("/alpha/file", negative), -EINVAL);
  EXPECT_EQ(alpha().total_calls(), calls_before);

  // No times at all: both now, as utimensat(2).
  const int64_t before_s = Now();
  ASSERT_EQ(adapter_->utimens("/alpha/file", nullptr), 0);
  EXPECT_EQ(last_setattr().to_set(), 48u);
  EXPECT_GE(last_setattr().stbuf().posix_attrs().mtime_s(), before_s);
}

TEST_F(HighlevelAdapterSetattrTest, UtimeTakesTimesAsGivenOrNow) {
  // An access time of 0 is a real time, the epoch, and must not be taken as absent.
  const utimbuf epoch{0, 500};
  ASSERT_EQ(adapter_->utime("/alpha/file", &epoch), 0);
  pbrpc::SetAttrRequest request = last_setattr();
  EXPECT_EQ(request.to_set(), 48u);
  EXPECT_EQ(request.stbuf().posix_attrs().atime_s(), 0);
  EXPECT_EQ(request.stbuf().posix_attrs().mtime_s(), 500);
  EXPECT_EQ(request.stbuf().obsolete_mtime_ns(), 500000000000ull);
  // The neutral rest of the update.
  EXPECT_EQ(request.stbuf().posix_attrs().nlinks(), 1);
  EXPECT_EQ(request.stbuf().posix_attrs().owner(), "");

  const int64_t before_s = Now();
  ASSERT_EQ(adapter_->utime("/alpha/file", nullptr), 0);
  request = last_setattr();
  EXPECT_GE(request.stbuf().posix_attrs().atime_s(), before_s);
  EXPECT_EQ(request.stbuf().posix_attrs().atime_s(), request.stbuf().posix_attrs().mtime_s());
}

TEST_F(HighlevelAdapterSetattrTest, ChownWithNamesSendsOnlyWhatIsGiven) {
  struct Case {
    const char* owner;
    const char* group;
    uint32_t mask;
  };
  // The mask is the sum of its parts: owner 2 and group 4 make 6.
  const Case cases[] = {{"bob", "staff", 6}, {"bob", "", 2}, {"", "staff", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + ":" + c.group);
    ASSERT_EQ(adapter_->chown("/alpha/file", c.owner, c.group), 0);
    const pbrpc::SetAttrRequest request = last_setattr();
    EXPECT_EQ(request.to_set(), c.mask);
    EXPECT_EQ(request.stbuf().posix_attrs().owner(), c.owner);
    // Owner and group travel twice, in posix_attrs and in the obsolete fields, and the two copies
    // have to agree.
    EXPECT_EQ(request.stbuf().obsolete_user_id(), c.owner);
    EXPECT_EQ(request.stbuf().posix_attrs().group(), c.group);
    EXPECT_EQ(request.stbuf().obsolete_group_id(), c.group);
  }
  EXPECT_EQ(alpha().GetStat(file_)->posix_attrs().group(), "staff");
  const size_t calls_before = alpha().total_calls();
  EXPECT_EQ(adapter_->chown("/alpha/missing", "", ""), 0);
  EXPECT_EQ(alpha().total_calls(), calls_before);
}

TEST_F(HighlevelAdapterSetattrTest, ChownWithIdsNamesThemThroughTheVolumesMapping) {
  // Id 0 has a name on every host.
  const std::string root_user = getpwuid(0)->pw_name;
  // The expected names are read from the host because the group with id 0 is not called the same
  // on every system.
  const std::string root_group = getgrgid(0)->gr_name;
  // The id -1 as an unsigned number, 4294967295. As in chown(2), it leaves that id unchanged, so
  // its mask bit and its name stay out of the request.
  constexpr uint32_t kKeep = static_cast<uint32_t>(-1);
  struct Case {
    uint32_t uid;
    uint32_t gid;
    uint32_t mask;
    std::string owner;
    std::string group;
  };
  const Case cases[] = {
      {0, 0, 6, root_user, root_group},
      {0, kKeep, 2, root_user, ""},
      {kKeep, 0, 4, "", root_group},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    ASSERT_EQ(adapter_->chown("/alpha/file", c.uid, c.gid), 0);
    const pbrpc::SetAttrRequest request = last_setattr();
    EXPECT_EQ(request.to_set(), c.mask);
    EXPECT_EQ(request.stbuf().posix_attrs().owner(), c.owner);
    EXPECT_EQ(request.stbuf().obsolete_user_id(), c.owner);
    EXPECT_EQ(request.stbuf().posix_attrs().group(), c.group);
    EXPECT_EQ(request.stbuf().obsolete_group_id(), c.group);
  }
  const size_t calls_before = alpha().total_calls();
  // With nothing to change the call succeeds before the path is resolved: the file does not exist,
  // yet the result is 0 and the service hears nothing.
  EXPECT_EQ(adapter_->chown("/alpha/missing", kKeep, kKeep), 0);
  EXPECT_EQ(alpha().total_calls(), calls_before);
}

TEST_F(HighlevelAdapterSetattrTest, ChmodSendsTheWholeModeFromAnEmptyStat) {
  // The file type bits are part of the argument and must arrive with the permissions, as octal
  // 0100604.
  ASSERT_EQ(adapter_->chmod("/alpha/file", S_IFREG | 0604), 0);
  const pbrpc::SetAttrRequest request = last_setattr();
  EXPECT_EQ(request.to_set(), 1u);
  EXPECT_EQ(request.stbuf().posix_attrs().mode(), S_IFREG | 0604);
  EXPECT_EQ(request.stbuf().obsolete_mode(), S_IFREG | 0604u);
  // The update made by utime carries nlinks 1; this one starts from an empty stat, so the field is
  // not even present.
  EXPECT_FALSE(request.stbuf().posix_attrs().has_nlinks());
  EXPECT_EQ(alpha().GetStat(file_)->posix_attrs().mode(), S_IFREG | 0604);
}

TEST_F(HighlevelAdapterSetattrTest, TruncateOpensTheFileTruncatingAndRefusesNegativeSizes) {
  ASSERT_EQ(adapter_->truncate("/alpha/file", 4096), 0);
  // A truncating open of the file, then the storage truncates it under the new epoch.
  const auto open = alpha().last_request<pbrpc::CreateOrOpenRequest>(
      MetadataService::kCreateOrOpenProcId);
  EXPECT_EQ(open.open_file_id(), file_);
  EXPECT_NE(open.flags() & pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC, 0u);
  const auto truncates = cluster_.storage().requests(standin::StorageCluster::kTruncateProcId);
  ASSERT_FALSE(truncates.empty());
  EXPECT_EQ(truncates.back().request.truncate_request().truncate_epoch(),
            alpha().GetStat(file_)->system_attrs().truncate_epoch());

  // Refused before any open; the first truncate's close may still be reporting in the
  // background, so only opens and truncates are counted.
  const size_t opens_before = alpha().calls(MetadataService::kCreateOrOpenProcId);
  // This is the size of the copy fetched above, which later requests do not change.
  const size_t truncates_before = truncates.size();
  EXPECT_EQ(adapter_->truncate("/alpha/file", -1), -EINVAL);
  EXPECT_EQ(alpha().calls(MetadataService::kCreateOrOpenProcId), opens_before);
  EXPECT_EQ(cluster_.storage().requests(standin::StorageCluster::kTruncateProcId).size(),
            truncates_before);
  EXPECT_EQ(adapter_->truncate("/alpha/missing", 0), -ENOENT);
}

TEST_F(HighlevelAdapterSetattrTest, RefusalsOfEveryChange) {
  const timespec times[2] = {{1, 0}, {2, 0}};
  const utimbuf utimes{1, 2};
  struct Case {
    const char* name;
    std::function<int(const char* path)> call;
  };
  // The first three rows must stay truncate, utime and utimens, since the /beta loop at the end
  // picks them by index. In the last row the suffix in 0u picks the overload with ids; a plain 0
  // would convert equally well to a null name and be ambiguous.
  const Case cases[] = {
      {"truncate", [&](const char* p) { return adapter_->truncate(p, 0); }},
      {"utime", [&](const char* p) { return adapter_->utime(p, &utimes); }},
      {"utimens", [&](const char* p) { return adapter_->utimens(p, times); }},
      {"chmod", [&](const char* p) { return adapter_->chmod(p, 0644); }},
      {"chown names", [&](const char* p) { return adapter_->chown(p, "bob", "staff"); }},
      {"chown ids", [&](const char* p) { return adapter_->chown(p, 0u, 0u); }},
  };
  const size_t calls_before = setattr_calls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(nullptr), -EINVAL);
    // The multi-volume root is no object of a volume.
    EXPECT_EQ(c.call("/"), -EIO);
    // Going up from a volume ends at the multi-volume root and is refused like "/", while "/.."
    // would leave the root and is an invalid argument.
    EXPECT_EQ(c.call("/alpha/.."), -EIO);
    EXPECT_EQ(c.call("/.."), -EINVAL);
  }
  // Unforced, the root of a volume not open yet to a volume: an error, never the end of the process.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cases[i].call("/beta"), -EIO) << cases[i].name;
  // None of the refused changes reached the service as a setAttr.
  EXPECT_EQ(setattr_calls(), calls_before);
}

}  // namespace highlevel_adapter_setattr_test
}  // namespace kelvane
