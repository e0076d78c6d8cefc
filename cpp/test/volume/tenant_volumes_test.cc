/*
 * Checks how per-volume statfs records are summed into one, and how a tenant's volume list turns
 * into the keys that lookups accept. The name tests build a TenantVolumes without a subscription,
 * push a list in through TenantVolumesTestPeer, then compare what the translator callback received
 * with what ResolveVolume and ResolveVolumeUuid answer. The feature flag and the conflict metric
 * are process-wide, so the flag is set before the cache is built and the metric is read as a
 * difference.
 */
#include "volume/tenant_volumes.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "volume/client_settings.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {
namespace {

// One row of a StatVolumeResponse in plain values. An unset inodes stays absent from the message,
// which is not the same as a count of 0.
struct Record {
  int32_t bsize;
  int64_t blocks;
  int64_t bavail;
  std::optional<int64_t> inodes;
  std::string fsid;
};

// Keeps the order of the list, which matters because the aggregate takes its block size and fsid
// from the first usable record. All records share namemax 255, the value the aggregate must carry
// on.
dir::StatVolumeResponse MakeResponse(const std::vector<Record>& records,
                                     int64_t logical_available_bytes) {
  dir::StatVolumeResponse response;
  for (const Record& record : records) {
    dir::StatVolumeResponse::StatRecord* added = response.add_stat_record();
    added->set_bsize(record.bsize);
    added->set_blocks(record.blocks);
    added->set_bavail(record.bavail);
    added->set_namemax(255);
    added->set_fsid(record.fsid);
    if (record.inodes.has_value()) added->set_inodes(*record.inodes);
  }
  response.set_logical_available_bytes(logical_available_bytes);
  return response;
}

// Used space is the sum of (blocks - bavail) * bsize over the usable records, available space is
// logical_available_bytes, and blocks is both together in units of the first usable block size. In
// the mixed case 8 * 512 + 2 * 4096 = 12288 used bytes make 24 blocks of 512, and 8192 available
// bytes make 16, so blocks is 40.
TEST(AggregateVolumeStatsTest, SumsRecordsInTheFirstUsableBlockSize) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::vector<Record> records;
    int64_t logical_available_bytes;
    bool empty;
    int32_t bsize;
    int64_t bavail;
    int64_t blocks;
    std::optional<int64_t> inodes;
    std::string fsid;
  };
  // In the last row neither kMax - kMin nor the inode sum kMax + kMax fits into int64_t, so blocks
  // and inodes stop at kMax. bavail needs no clamping there, being just kMax / 4096.
  const std::vector<Case> cases = {
      {"two records of one block size",
       {{4096, 100, 40, 5, "a"}, {4096, 50, 10, 7, "b"}}, 409600,
       false, 4096, 100, 200, 12, "a"},
      {"used bytes counted in each record's own block size",
       {{512, 10, 2, std::nullopt, "a"}, {4096, 3, 1, std::nullopt, "b"}}, 8192,
       false, 512, 16, 40, std::nullopt, "a"},
      {"inodes only from the records that carry them",
       {{4096, 10, 10, std::nullopt, "a"}, {4096, 10, 10, 9, "b"}}, 0,
       false, 4096, 0, 0, 9, "a"},
      {"a record of block size 0 is skipped, also its inodes",
       {{0, 100, 0, 100, "zero"}, {4096, 10, 5, 3, "b"}}, 4096,
       false, 4096, 1, 6, 3, "b"},
      {"a negative block size is skipped",
       {{-4096, 100, 0, std::nullopt, "negative"}, {1024, 4, 0, std::nullopt, "b"}}, 1024,
       false, 1024, 1, 5, std::nullopt, "b"},
      {"no record", {}, 409600, true, 0, 0, 0, std::nullopt, ""},
      {"only unusable records", {{0, 1, 0, 1, "zero"}}, 409600, true, 0, 0, 0, std::nullopt,
       ""},
      {"totals beyond 64 bits are clamped",
       {{4096, kMax, kMin, kMax, "a"}, {4096, 0, 0, kMax, "b"}}, kMax,
       false, 4096, kMax / 4096, kMax, kMax, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dir::StatVolumeResponse::StatRecord aggregate =
        AggregateVolumeStats(MakeResponse(c.records, c.logical_available_bytes));
    if (c.empty) {
      EXPECT_EQ(aggregate.ByteSizeLong(), 0u) << aggregate.ShortDebugString();
      continue;
    }
    EXPECT_EQ(aggregate.bsize(), c.bsize);
    EXPECT_EQ(aggregate.bavail(), c.bavail);
    EXPECT_EQ(aggregate.blocks(), c.blocks);
    EXPECT_EQ(aggregate.has_inodes(), c.inodes.has_value());
    if (c.inodes.has_value()) {
      EXPECT_EQ(aggregate.inodes(), *c.inodes);
    }
    EXPECT_EQ(aggregate.fsid(), c.fsid);
    EXPECT_EQ(aggregate.namemax(), 255);
  }
}

}  // namespace

// Lets the tests hand over a list without a subscription. It sits between the two unnamed
// namespaces because a class inside one could not be named from another file, for instance in a
// friend declaration.
class TenantVolumesTestPeer {
 public:
  static void Apply(TenantVolumes* volumes, const std::vector<dir::VolumeNameMapping>& list) {
    VolumeListSubscription::VolumeTable table;
    // Entries are keyed by UUID, so a later mapping with the same UUID replaces an earlier one,
    // and the cache sees the volumes in the table's order, not the list's.
    for (const dir::VolumeNameMapping& mapping : list) table[mapping.uuid()] = mapping;
    volumes->HandleVolumeList(table);
  }
};

namespace {

dir::VolumeNameMapping Mapping(const std::string& uuid, const std::string& name) {
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(uuid);
  mapping.set_name(name);
  mapping.set_tenant_id("tenant-id");
  return mapping;
}

// Switches hierarchical volume names for one scope.
class ScopedHierarchicalVolumes {
 public:
  // Leaving the scope switches the flag off whatever it was before, so an inner scope would also
  // end the effect of an outer one.
  explicit ScopedHierarchicalVolumes(bool enabled) {
    SetFeatureByName(enabled ? "hierarchical_volumes" : "nohierarchical_volumes");
  }
  ~ScopedHierarchicalVolumes() { SetFeatureByName("nohierarchical_volumes"); }
};

// A cache without list subscription whose lists the test applies; the translator callback
// records the last list.
struct OfflineTenantVolumes {
  explicit OfflineTenantVolumes(const std::string& mounted_volume_name)
      : volumes(nullptr, "client-uuid", "tenant", /*volume_list_off=*/true, mounted_volume_name,
                [this](const std::vector<dir::VolumeNameMapping>& list) { applied = list; },
                nullptr) {}
  // Declared before volumes so that it exists before the cache is built and outlives it, since the
  // callback writes here. The callback holds this, so the object must stay where it was
  // constructed.
  std::vector<dir::VolumeNameMapping> applied;
  TenantVolumes volumes;
};

// Flat names turn each slash into a dot, and a result that is empty, "." or ".." is skipped:
// "a/../b" becomes "a....b", but "/" becomes "." and drops out. Hierarchical names keep their
// slashes and drop out when a component is empty, "." or "..", so ".hidden" stays while "a//b"
// goes. A volume with an empty UUID is skipped too.
TEST(TenantVolumesTest, VolumeNamesBecomeKeysOrAreSkipped) {
  struct Case {
    bool hierarchical;
    std::string uuid;
    std::string name;
    std::string key;  // empty: skipped
  };
  const std::vector<Case> cases = {
      {false, "u1", "vol", "vol"},      {false, "u1", "a/b", "a.b"},
      {false, "u1", "a/../b", "a....b"}, {false, "u1", "", ""},
      {false, "u1", ".", ""},           {false, "u1", "..", ""},
      {false, "u1", "/", ""},           {false, "", "vol", ""},
      {true, "u1", "a/b", "a/b"},       {true, "u1", ".hidden", ".hidden"},
      {true, "u1", "a/../b", ""},       {true, "u1", "a/./b", ""},
      {true, "u1", "a//b", ""},         {true, "u1", "/a", ""},
      {true, "u1", "a/", ""},           {true, "u1", "..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.hierarchical ? "hierarchical " : "flat ") + c.uuid + " '" + c.name + "'");
    ScopedHierarchicalVolumes hierarchical(c.hierarchical);
    OfflineTenantVolumes cache("");
    TenantVolumesTestPeer::Apply(&cache.volumes, {Mapping(c.uuid, c.name)});
    if (c.key.empty()) {
      EXPECT_TRUE(cache.applied.empty());
      continue;
    }
    ASSERT_EQ(cache.applied.size(), 1u);
    EXPECT_EQ(cache.applied[0].name(), c.key);
    // Found under its key; the mapping keeps the name as received.
    EXPECT_EQ(cache.volumes.ResolveVolume(c.key).name(), c.name);
    EXPECT_EQ(cache.volumes.ResolveVolume(c.uuid).name(), c.name);
  }
}

// Volumes clash when their keys are equal, not their received names: "a/b" and "a.b" share the
// flat key "a.b" but stay distinct in hierarchical mode. A clash leaves one volume either way, but
// it is counted only in the row without a mounted name; with "mine" mounted, a clash on "x" is
// not.
TEST(TenantVolumesTest, FirstOfDuplicateNamesWins) {
  struct Case {
    const char* what;
    bool hierarchical;
    std::string mounted_volume_name;
    std::vector<dir::VolumeNameMapping> list;
    size_t kept;
    int64_t conflicts_counted;
  };
  const std::vector<Case> cases = {
      {"a/b and a.b share a key", false, "", {Mapping("u1", "a/b"), Mapping("u2", "a.b")}, 1, 1},
      {"a/b and a.b stay apart", true, "", {Mapping("u1", "a/b"), Mapping("u2", "a.b")}, 2, 0},
      {"another volume is mounted", false, "mine", {Mapping("u1", "x"), Mapping("u2", "x")}, 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedHierarchicalVolumes hierarchical(c.hierarchical);
    OfflineTenantVolumes cache(c.mounted_volume_name);
    const int64_t conflicts_before = kVolumeListNameConflictMetric.Get();
    TenantVolumesTestPeer::Apply(&cache.volumes, c.list);
    ASSERT_EQ(cache.applied.size(), c.kept);
    EXPECT_EQ(kVolumeListNameConflictMetric.Get() - conflicts_before, c.conflicts_counted);
    // Name and UUID lead to the same (surviving) volume.
    for (const dir::VolumeNameMapping& listed : cache.applied) {
      EXPECT_EQ(cache.volumes.ResolveVolume(listed.name()).uuid(), listed.uuid());
    }
  }
}

TEST(TenantVolumesTest, DuplicateOfTheMountedNameIsRefusedWhenResolved) {
  OfflineTenantVolumes cache("vol");
  // Applying never throws: lists may come on a subscription's thread.
  TenantVolumesTestPeer::Apply(&cache.volumes, {Mapping("u1", "vol"), Mapping("u2", "vol")});
  try {
    cache.volumes.ResolveVolume("vol");
    FAIL() << "no exception";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "Several volumes are accessible with name vol. Resolve duplicate volume names "
                 "or mount by UUID");
  }
  // Mounting by UUID still works, and a list without the duplicate clears the refusal.
  EXPECT_EQ(cache.volumes.ResolveVolume("u2").uuid(), "u2");
  TenantVolumesTestPeer::Apply(&cache.volumes, {Mapping("u2", "vol")});
  EXPECT_EQ(cache.volumes.ResolveVolume("vol").uuid(), "u2");
}

// u1 is named "u2", which is also the UUID of the other volume. The key "u2" therefore finds u1
// through its name, "u1" matches no name and is found as a UUID, and volume u2 is reached by its
// name "x".
TEST(TenantVolumesTest, ResolvesByNameBeforeUuid) {
  OfflineTenantVolumes cache("");
  TenantVolumesTestPeer::Apply(&cache.volumes, {Mapping("u1", "u2"), Mapping("u2", "x")});
  EXPECT_EQ(cache.volumes.ResolveVolume("u2").uuid(), "u1");
  EXPECT_EQ(cache.volumes.ResolveVolume("u1").uuid(), "u1");
  EXPECT_EQ(cache.volumes.ResolveVolume("x").uuid(), "u2");
  try {
    cache.volumes.ResolveVolume("nope");
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
    EXPECT_STREQ(e.what(), "No such volume nope");
  }
  // A new list replaces the old one whole.
  TenantVolumesTestPeer::Apply(&cache.volumes, {Mapping("u3", "y")});
  EXPECT_THROW(cache.volumes.ResolveVolume("x"), PosixErrorException);
  EXPECT_EQ(cache.volumes.ResolveVolume("y").uuid(), "u3");
}

// The UUID-only lookup answers and fails as the full one does.
TEST(TenantVolumesTest, UuidLookupAgreesWithTheMapping) {
  OfflineTenantVolumes cache("vol");
  TenantVolumesTestPeer::Apply(&cache.volumes, {Mapping("u1", "u2"), Mapping("u2", "x"),
                                                Mapping("u3", "vol"), Mapping("u4", "vol")});
  struct Case {
    std::string key;
    std::string uuid;   // empty: both throw
    std::string error;  // the text both throw
  };
  const std::vector<Case> cases = {
      {"u2", "u1", ""},
      {"u1", "u1", ""},
      {"x", "u2", ""},
      {"nope", "", "No such volume nope"},
      {"vol", "",
       "Several volumes are accessible with name vol. Resolve duplicate volume names or mount "
       "by UUID"},
  };
  // Returns "" when nothing is thrown. Rows that expect a failure have a non-empty text, so a
  // lookup that wrongly succeeds fails the comparison.
  const auto error_of = [](const std::function<void()>& lookup) -> std::string {
    try {
      lookup();
    } catch (const KelvaneException& e) {
      return e.what();
    }
    return "";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.uuid.empty()) {
      EXPECT_EQ(error_of([&] { cache.volumes.ResolveVolumeUuid(c.key); }), c.error);
      EXPECT_EQ(error_of([&] { cache.volumes.ResolveVolume(c.key); }), c.error);
      continue;
    }
    EXPECT_EQ(cache.volumes.ResolveVolumeUuid(c.key), c.uuid);
    EXPECT_EQ(cache.volumes.ResolveVolume(c.key).uuid(), c.uuid);
  }
  // A missing volume is ENOENT on both paths, so that callers fall back to a UUID alike.
  try {
    // error_of compares only the text and accepts any KelvaneException, so the exception type and
    // errno of the UUID path are checked here; ResolvesByNameBeforeUuid does the same for
    // ResolveVolume.
    cache.volumes.ResolveVolumeUuid("nope");
    FAIL() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
}

}  // namespace
}  // namespace kelvane
