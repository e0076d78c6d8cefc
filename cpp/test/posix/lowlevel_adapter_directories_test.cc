// Directory operations of the inode adapter (opendir, readdir, releasedir) and its listing of
// the multi-volume root, on the stand-in cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_fixture.h"
#include "posix/lowlevel_adapter.h"
#include "standin/metadata_service.h"

namespace kelvane {
namespace lowlevel_adapter_directories_test {

using standin::MetadataService;

constexpr int64_t kRoot = MetadataService::kRootId;

// What the filler was handed for one entry.
struct Listed {
  // Strings and attributes are copied, so the entries can still be examined after readdir has
  // returned and the handle is released.
  std::string name;
  std::string uuid;  // empty when none was handed
  struct stat st {};
  int64_t offset = 0;
};

class LowlevelAdapterDirectoriesTest : public testing::AdapterFixture {
 protected:
  MetadataService* alpha() { return cluster_.metadata(alpha_uuid_); }
  MetadataService* beta() { return cluster_.metadata(beta_uuid_); }

  // The tweak changes the mount options for this adapter; without one the fixture's options are
  // used as they are.
  LowlevelAdapter* Start(const std::function<void(FuseOptions*)>& tweak = {}) {
    return StartLowlevelAdapter("", "", kServiceTypeClient, /*multi_tenant=*/false, tweak);
  }

  // opendir, readdir from offset 0 to the end, releasedir; the result of the first failing
  // step in *result.
  std::vector<Listed> List(LowlevelAdapter* adapter, const std::string& volume, uint64_t inode,
                           int* result) {
    std::vector<Listed> listed;
    DirectoryHandle* handle = nullptr;
    *result = adapter->opendir(volume, inode, &handle);
    // A failed opendir leaves no handle, so there is nothing to read or release.
    if (*result != 0) return listed;
    const DirectoryHandle::FillHelper filler = [&](const char* name, const char* uuid,
                                                   const struct stat* st, int64_t, int64_t offset,
                                                   int64_t, int64_t) {
      Listed& entry = listed.emplace_back();
      entry.name = name;
      if (uuid != nullptr) entry.uuid = uuid;
      entry.st = *st;
      entry.offset = offset;
      // True asks for the next entry. The filler never reports a full buffer, so a single readdir
      // call has to deliver the whole directory.
      return true;
    };
    bool completed = false;
    *result = adapter->readdir(volume, inode, 0, filler, handle, &completed);
    // A successful readdir must also report that it reached the end; a failed one need not.
    EXPECT_TRUE(*result != 0 || completed);
    // Released even after a failed readdir, so the handle does not leak. The call takes the
    // handle's address and sets it to null.
    EXPECT_EQ(adapter->releasedir(&handle), 0);
    EXPECT_EQ(handle, nullptr);
    return listed;
  }

  // Returns a pointer into the given vector, valid only while that vector lives unchanged, or null
  // when no entry has the name.
  static const Listed* Find(const std::vector<Listed>& listed, const std::string& name) {
    for (const Listed& entry : listed) {
      if (entry.name == name) return &entry;
    }
    return nullptr;
  }
};

TEST_F(LowlevelAdapterDirectoriesTest, OpendirRefreshesTheDirectoryAttributes) {
  LowlevelAdapter* adapter = Start();
  const int64_t dir = alpha()->MakeDirectory(kRoot, "d");
  alpha()->CreateFile(dir, "f");
  const size_t getattrs = alpha()->calls(MetadataService::kGetAttrProcId);
  int result = 0;
  const std::vector<Listed> listed = List(adapter, "alpha", dir, &result);
  ASSERT_EQ(result, 0);
  // One getattr covers the whole sequence of opening, reading and releasing.
  EXPECT_EQ(alpha()->calls(MetadataService::kGetAttrProcId), getattrs + 1);
  EXPECT_NE(Find(listed, "f"), nullptr);
  EXPECT_EQ(Find(listed, "f")->st.st_ino, static_cast<ino_t>(*alpha()->Lookup(dir, "f")));
}

// Without default_permissions the kernel checks nothing, so opendir asks the service; with
// it, no access request is made.
TEST_F(LowlevelAdapterDirectoriesTest, OpendirChecksReadPermissionOnlyWithoutDefaultPermissions) {
  const int64_t dir = alpha()->MakeDirectory(kRoot, "private", 0700);
  for (const bool default_permissions : {false, true}) {
    SCOPED_TRACE(default_permissions ? "default_permissions" : "no default_permissions");
    // The adapter is started as the usual caller in both rounds; bob takes over only for the
    // opendir.
    SetCaller(1000, kCaller, kCallerGroup);
    LowlevelAdapter* adapter = Start([&](FuseOptions* options) {
      // The two options are separate fields, so they are always set to opposite values.
      options->default_permissions_ = default_permissions;
      options->no_default_permissions_ = !default_permissions;
    });
    // Bob shares the caller's group, but mode 0700 grants the group nothing.
    SetCaller(1001, "bob", kCallerGroup);
    const size_t access_calls = alpha()->calls(MetadataService::kAccessProcId);
    DirectoryHandle* handle = nullptr;
    const int result = adapter->opendir("alpha", dir, &handle);
    if (default_permissions) {
      EXPECT_EQ(result, 0);
      EXPECT_NE(handle, nullptr);
      // Bob gets a handle here although the mode shuts him out: the adapter leaves that check to
      // the kernel, which plays no part in this test.
      EXPECT_EQ(alpha()->calls(MetadataService::kAccessProcId), access_calls);
      if (handle != nullptr) {
        EXPECT_EQ(adapter->releasedir(&handle), 0);
      }
    } else {
      EXPECT_EQ(result, -EACCES);
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(alpha()->calls(MetadataService::kAccessProcId), access_calls + 1);
    }
  }
}

TEST_F(LowlevelAdapterDirectoriesTest, MultiVolumeRootIsListedWithoutAServiceRequest) {
  LowlevelAdapter* adapter = Start();
  // Read after the start, so that requests made while starting do not count. The comparison below
  // covers opendir alone, not the listing further down.
  const size_t alpha_calls = alpha()->total_calls();
  DirectoryHandle* handle = nullptr;
  ASSERT_EQ(adapter->opendir("", 1, &handle), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(alpha()->total_calls(), alpha_calls);
  EXPECT_EQ(adapter->releasedir(&handle), 0);

  int result = 0;
  const std::vector<Listed> listed = List(adapter, "", 1, &result);
  ASSERT_EQ(result, 0);
  // At least ".", "..", "alpha" and "beta".
  ASSERT_GE(listed.size(), 4u);
  EXPECT_EQ(listed[0].name, ".");
  EXPECT_EQ(listed[0].st.st_mode, S_IFDIR | 0777u);
  EXPECT_EQ(listed[1].name, "..");
  // No synthetic ".." at offset 0 ahead of the listing's own.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const Listed& entry) { return entry.name == ".."; }),
            1);
  for (const char* volume : {"alpha", "beta"}) {
    const Listed* entry = Find(listed, volume);
    ASSERT_NE(entry, nullptr) << volume;
    EXPECT_TRUE(S_ISDIR(entry->st.st_mode)) << volume;
    // An empty volume string attaches no UUIDs.
    EXPECT_EQ(entry->uuid, "") << volume;
  }
}

TEST_F(LowlevelAdapterDirectoriesTest, NamedMultiVolumeRootAttachesVolumeUuids) {
  LowlevelAdapter* adapter = Start();
  int result = 0;
  // This is the same root inode 1 as in the test above; passing its name instead of an empty
  // string is what attaches the UUIDs.
  const std::vector<Listed> listed = List(adapter, kMultiVolumeRootName, 1, &result);
  ASSERT_EQ(result, 0);
  const std::map<std::string, std::string> uuids = {{"alpha", alpha_uuid_}, {"beta", beta_uuid_}};
  for (const auto& [name, uuid] : uuids) {
    const Listed* entry = Find(listed, name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->uuid, uuid);
    // The device number is the CRC-32 of the UUID's text, taken over its characters without the
    // terminating zero.
    EXPECT_EQ(entry->st.st_rdev, Crc32(uuid.data(), static_cast<int32_t>(uuid.size())));
  }
}

// One volume that cannot be asked does not fail the listing: a vanished one is left out, one
// that fails otherwise keeps its name.
TEST_F(LowlevelAdapterDirectoriesTest, RootListingSurvivesFailingVolumes) {
  struct Case {
    const char* name;
    pbrpc::ErrorType error;
    bool listed;
  };
  const Case cases[] = {
      {"entity not found", pbrpc::ENTITY_NOT_FOUND, false},
      {"internal error", pbrpc::INTERNAL_SERVER_ERROR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LowlevelAdapter* adapter = Start();
    // Set after the start, so the adapter comes up normally and the listing is what meets the
    // error.
    beta()->Fail(c.error, "scripted failure");
    int result = 0;
    const std::vector<Listed> listed = List(adapter, kMultiVolumeRootName, 1, &result);
    // The listing as a whole succeeds in both cases; they differ only in whether beta still
    // appears.
    ASSERT_EQ(result, 0);
    EXPECT_NE(Find(listed, "alpha"), nullptr);
    const Listed* failed = Find(listed, "beta");
    EXPECT_EQ(failed != nullptr, c.listed);
    // Only entries built without a failure carry their UUID.
    if (failed != nullptr) {
      EXPECT_EQ(failed->uuid, "");
    }
  }
}

TEST_F(LowlevelAdapterDirectoriesTest, VolumeRootGetsADotDotAtOffsetZero) {
  LowlevelAdapter* adapter = Start();
  alpha()->CreateFile(kRoot, "f");
  int result = 0;
  const std::vector<Listed> listed = List(adapter, "alpha", kRoot, &result);
  ASSERT_EQ(result, 0);
  ASSERT_FALSE(listed.empty());
  // At a volume's root the extra ".." comes before everything else, while the multi-volume root
  // starts with "." and has ".." second.
  EXPECT_EQ(listed[0].name, "..");
  EXPECT_EQ(listed[0].offset, 0);
  EXPECT_NE(Find(listed, "f"), nullptr);
}

TEST_F(LowlevelAdapterDirectoriesTest, FailuresAreErrnoWithoutHandle) {
  LowlevelAdapter* adapter = Start();
  DirectoryHandle* handle = nullptr;
  // No file or directory with this id was created, so the volume reports that it does not exist.
  EXPECT_EQ(adapter->opendir("alpha", 4711, &handle), -ENOENT);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(adapter->opendir("alpha", kRoot, nullptr), -EINVAL);
  bool completed = false;
  // Both the filler and the handle are missing; the volume and inode are valid.
  EXPECT_EQ(adapter->readdir("alpha", kRoot, 0, DirectoryHandle::FillHelper(), nullptr, &completed),
            -EINVAL);
  EXPECT_EQ(adapter->releasedir(nullptr), -EINVAL);
  // The failed opendir left this handle null, so a pointer to a null handle is refused just like a
  // null pointer. Releasing the same handle twice ends here as well, because the first release
  // sets it to null.
  EXPECT_EQ(adapter->releasedir(&handle), -EINVAL);
}

}  // namespace lowlevel_adapter_directories_test
}  // namespace kelvane
