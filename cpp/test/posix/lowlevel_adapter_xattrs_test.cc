// Extended attributes and ACLs of the inode adapter on the stand-in cluster: the switch that
// turns attributes off, the size rules passed through, the multi-volume root, and reading
// ACLs without opening volumes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "posix/adapter_fixture.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/operation_watchdog.h"
#include "standin/metadata_service.h"
#include "testing/metric_values.h"
#include "testing/scoped_option.h"
#include "volume/multi_volume_operations.h"

namespace kelvane {
namespace lowlevel_adapter_xattrs_test {

using standin::MetadataService;

// How many operations of `kind` the watchdogs counted so far; 0 before the first.
int64_t OperationCount(int kind) {
  // The added leading space lets the first entry match a key that also starts with a space. That
  // space in the key keeps a name from matching the tail of a longer one.
  const std::string text = " " + testing::MetricText("/client/filesystem_operations/total");
  const std::string key = std::string(" ") + kOperationNames[kind] + "=";
  const size_t at = text.find(key);
  // stoll stops at the first character that is not a digit, so whatever follows the count does no
  // harm.
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
}

class LowlevelAdapterXattrsTest : public testing::AdapterFixture {
 protected:
  MetadataService& alpha() { return *cluster_.metadata(alpha_uuid_); }
};

TEST_F(LowlevelAdapterXattrsTest, DisabledAttributesAreNotImplementedAndNotCounted) {
  const uint64_t file = static_cast<uint64_t>(alpha().CreateFile(MetadataService::kRootId, "f"));
  LowlevelAdapter* adapter =
      StartLowlevelAdapter("", "", kServiceTypeClient, false,
                           [](FuseOptions* options) { options->disable_xattrs_ = true; });
  // Only the differences matter: operations that ran earlier may already have raised these counts,
  // so each is read before the calls and again after them.
  const int kinds[] = {kOpGetxattr, kOpListxattr, kOpRemovexattr};
  int64_t before[3];
  for (int i = 0; i < 3; ++i) before[i] = OperationCount(kinds[i]);
  char buffer[64];
  // FUSE takes -ENOSYS as a lasting answer: the kernel stops sending that kind of request.
  EXPECT_EQ(adapter->getxattr("alpha", file, "user.a", buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(adapter->listxattr("alpha", file, buffer, sizeof(buffer)), -ENOSYS);
  EXPECT_EQ(adapter->removexattr("alpha", file, "user.a"), -ENOSYS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OperationCount(kinds[i]), before[i]) << kinds[i];
}

TEST_F(LowlevelAdapterXattrsTest, SizesPassThroughAndAclsAreSet) {
  const uint64_t file = static_cast<uint64_t>(alpha().CreateFile(MetadataService::kRootId, "f"));
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  // The length 5 leaves out the terminating NUL, and flags 0 allows both creating and replacing.
  ASSERT_EQ(adapter->setxattr("alpha", file, "user.a", "value", 5, 0), 0);
  // Size 0 asks for the size and writes nothing.
  EXPECT_EQ(adapter->getxattr("alpha", file, "user.a", nullptr, 0), 5);
  // The filler shows how far the call writes: 5 of the 8 bytes become "value" and the last three
  // must stay '#'.
  std::string value(8, '#');
  EXPECT_EQ(adapter->getxattr("alpha", file, "user.a", value.data(), value.size()), 5);
  EXPECT_EQ(value, "value###");
  // Four bytes cannot hold the 5-byte value, so the call fails instead of returning a shortened
  // one.
  EXPECT_EQ(adapter->getxattr("alpha", file, "user.a", value.data(), 4), -ERANGE);
  EXPECT_EQ(adapter->getxattr("alpha", file, nullptr, value.data(), 4), -EINVAL);

  // An ACL replaced through setacl is what getacl reads back.
  pbrpc::AccessControlList acl;
  // The result is the number of entries or a negative errno; the test stops on an error because
  // the next step writes this list back.
  ASSERT_GE(adapter->getacl("alpha", file, &acl, /*synthesize=*/true), 0);
  EXPECT_EQ(adapter->setacl("alpha", file, acl), 0);
  pbrpc::AccessControlList again;
  EXPECT_EQ(adapter->getacl("alpha", file, &again, /*synthesize=*/true), acl.entries_size());
}

TEST_F(LowlevelAdapterXattrsTest, MultiVolumeRootListsNothingAndHasNoAcl) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  char list[64];
  pbrpc::AccessControlList acl;
  // The empty name and the root's own name must behave alike. Inode 1 is the FUSE root.
  for (const std::string volume : {"", kMultiVolumeRootName}) {
    SCOPED_TRACE("volume \"" + volume + "\"");
    // Listing succeeds with an empty result, while the calls below are refused.
    EXPECT_EQ(adapter->listxattr(volume, 1, list, sizeof(list)), 0);
    EXPECT_EQ(adapter->getacl(volume, 1, &acl, /*synthesize=*/true), -EPERM);
    EXPECT_EQ(adapter->setacl(volume, 1, acl), -EPERM);
    EXPECT_EQ(adapter->removexattr(volume, 1, "user.a"), -EPERM);
  }
}

TEST_F(LowlevelAdapterXattrsTest, AclOfAClosedVolumeDoesNotOpenIt) {
  // Set before the adapter starts, so that it is in force for the adapter's whole run.
  testing::ScopedOption<bool> keep(&kKeepVolumesOpen, false);
  MetadataService& beta = *cluster_.metadata(beta_uuid_);
  const uint64_t file = static_cast<uint64_t>(beta.CreateFile(MetadataService::kRootId, "f"));
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  // Taken after the file is created and the adapter started, so calls made by either are not
  // counted below.
  const size_t calls_before = beta.total_calls();
  char value[64];
  // Both lookups in this test return -ENODATA, so only the call count tells them apart.
  EXPECT_EQ(adapter->getxattr("beta", file, "system.posix_acl_access", value, sizeof(value)),
            -ENODATA);
  EXPECT_EQ(beta.total_calls(), calls_before);
  // Any other name opens the volume.
  EXPECT_EQ(adapter->getxattr("beta", file, "user.a", value, sizeof(value)), -ENODATA);
  // The rise also proves that the counter sees such traffic, which gives the equality above its
  // meaning. This lookup must come second, since its calls change the count.
  EXPECT_GT(beta.total_calls(), calls_before);
}

}  // namespace lowlevel_adapter_xattrs_test
}  // namespace kelvane
