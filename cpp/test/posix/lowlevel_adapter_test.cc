// Construction, start and stop of the inode adapter, its mount's root and the resolution of
// inodes and volume names, on the stand-in cluster.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/kelvane_exception.h"
#include "posix/adapter_fixture.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"

namespace kelvane {
namespace {

using LowlevelAdapterTest = testing::AdapterFixture;

TEST_F(LowlevelAdapterTest, MultiVolumeRootNeedsPermission) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  for (const std::string volume : {"", kMultiVolumeRootName}) {
    SCOPED_TRACE("volume \"" + volume + "\"");
    EffectiveVolumeAccess access;
    try {
      adapter->GetVolumeByInode(volume, 1, /*allow_multi_volume_root=*/false, &access);
      ADD_FAILURE() << "the multi-volume root was resolved without permission";
    } catch (const PosixErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EPERM);
      EXPECT_STREQ(e.what(), "Operation on multi-volume root not allowed");
    }
    EffectiveVolumeAccess root;
    adapter->GetVolumeByInode(volume, 1, /*allow_multi_volume_root=*/true, &root);
    EXPECT_EQ(root.inode_operations, nullptr);
    EXPECT_EQ(root.file_or_directory_id, file_id_t(1));
  }
}

}  // namespace
}  // namespace kelvane
