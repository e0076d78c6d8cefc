// Construction, start and stop of the inode adapter, its mount's root and the resolution of
// inodes and volume names, on the stand-in cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "base/feature_flag.h"
#include "base/kelvane_exception.h"
#include "posix/adapter_fixture.h"
#include "rpc/rpc_channel_factory.h"
#include "testing/metric_values.h"
#include "testing/scoped_feature_flags.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/inode_operations.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace kelvane {
namespace lowlevel_adapter_test {

using LowlevelAdapterTest = testing::AdapterFixture;

// The tests call the adapter's resolving methods directly, with no kernel mount, and check what
// inodes, volume names and paths turn into. The fixture's Start helper hands back a running
// adapter, while the Make helper leaves start() to the test, so that callbacks, a client or an
// expected failure can come first. GetVolumeByInode and GetVolumeByNameOrUuid fill an
// EffectiveVolumeAccess and report failure by exception, whereas lookup_path returns 0 or a
// negative errno. The later tests cover the life cycle: refused starts, tenants, a missing client,
// and what stop() and destruction take down with them.
uint32_t TextCrc(const std::string& text) {
  return Crc32(text.data(), static_cast<int32_t>(text.size()));
}

// True once the registry has seen every connection it accepted closed again.
bool RegistryConnectionsAllClosed(standin::Cluster* cluster) {
  // Polls the server's counters for up to 30 seconds, because the server notices a closed
  // connection only some time after the client side has let it go.
  return cluster->registry_server().WaitUntil(
      [](const standin::RpcServerCounters& counters) {
        // Without this condition the wait would succeed at once on a server nobody connected to,
        // since 0 closed equals 0 accepted.
        return counters.connections_accepted > 0 &&
               counters.connections_closed == counters.connections_accepted;
      },
      std::chrono::seconds(30));
}

// The empty name and the root's own name must behave alike: inode 1 is refused with EPERM unless
// the caller passes the permission flag.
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
    // Permission yields an access without inode operations, as no single volume stands behind this
    // root. A caller that allows the root has to check for null before using them.
    EXPECT_EQ(root.inode_operations, nullptr);
    EXPECT_EQ(root.file_or_directory_id, file_id_t(1));
    // `access` comes from the refused call, yet it must lead to the same credentials cache as the
    // permitted root. The next check rules out that the two are equal merely because both are
    // null.
    EXPECT_EQ(adapter->GetCredentialsCache(root), adapter->GetCredentialsCache(access));
    EXPECT_NE(adapter->GetCredentialsCache(root), nullptr);
  }
  EXPECT_EQ(adapter->GetVolumeTenant(kMultiVolumeRootName), "");
}

// With one volume mounted, inode 1 is that volume's root and not the multi-volume root, so it
// resolves even though the permission flag is false.
TEST_F(LowlevelAdapterTest, SingleVolumeMountsItsRootAsInodeOne) {
  LowlevelAdapter* adapter = StartLowlevelAdapter("alpha");
  EXPECT_EQ(adapter->ToInternalInode(1), 1u);
  EXPECT_EQ(adapter->ToKernelInode(1), 1u);
  EffectiveVolumeAccess root;
  adapter->GetVolumeByInode("", adapter->ToInternalInode(1), /*allow_multi_volume_root=*/false,
                            &root);
  ASSERT_NE(root.inode_operations, nullptr);
  EXPECT_EQ(root.inode_operations->GetVolumeName(), alpha_uuid_);
  EXPECT_EQ(root.file_or_directory_id, file_id_t(kRootDirectoryId));
  EXPECT_EQ(adapter->GetCredentialsCache(root), root.inode_operations->GetSecurityConfiguration());
}

// A volume string changes how the number is read: inode 1 is then file id 1 inside beta, not the
// mount's root, and needs no root permission. Name and UUID lead to the same volume, which reports
// its UUID as its name.
TEST_F(LowlevelAdapterTest, VolumeStringMakesTheInodeAFileId) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  for (const std::string& volume : {std::string("beta"), beta_uuid_}) {
    SCOPED_TRACE(volume);
    EffectiveVolumeAccess access;
    adapter->GetVolumeByInode(volume, 1, /*allow_multi_volume_root=*/false, &access);
    ASSERT_NE(access.inode_operations, nullptr);
    EXPECT_EQ(access.inode_operations->GetVolumeName(), beta_uuid_);
    EXPECT_EQ(access.file_or_directory_id, file_id_t(1));
  }
  EffectiveVolumeAccess access;
  try {
    adapter->GetVolumeByInode("no_such_volume", 7, /*allow_multi_volume_root=*/false, &access);
    ADD_FAILURE() << "an unknown volume was resolved";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
}

TEST_F(LowlevelAdapterTest, LooksUpVolumeRootsAndTheMultiVolumeRoot) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  struct stat root {};
  std::string volume;
  ASSERT_EQ(adapter->lookup_path("/", &root, &volume), 0);
  EXPECT_EQ(root.st_ino, 1u);
  // Octal 040777 is the directory type bit 040000 plus permissions 0777.
  EXPECT_EQ(root.st_mode, static_cast<mode_t>(040777));
  EXPECT_EQ(volume, kMultiVolumeRootName);
  EXPECT_EQ(root.st_rdev, TextCrc(kMultiVolumeRootName));

  // A volume's root is its global inode; that inode resolves back to the volume.
  struct stat alpha {};
  ASSERT_EQ(adapter->lookup_path("/alpha", &alpha, &volume), 0);
  EXPECT_EQ(volume, alpha_uuid_);
  // st_rdev carries a checksum of the volume's identity. For a volume that is the CRC of its UUID,
  // even when the path used the name, so "/alpha" does not give the CRC of "alpha".
  EXPECT_EQ(alpha.st_rdev, TextCrc(alpha_uuid_));
  EXPECT_TRUE(S_ISDIR(alpha.st_mode));
  EXPECT_NE(alpha.st_ino, 1u);
  EffectiveVolumeAccess access;
  // With an empty volume string the inode is taken as a global one, so the number from the lookup
  // alone must find both the volume and its root directory.
  adapter->GetVolumeByInode("", alpha.st_ino, /*allow_multi_volume_root=*/false, &access);
  ASSERT_NE(access.inode_operations, nullptr);
  EXPECT_EQ(access.inode_operations->GetVolumeName(), alpha_uuid_);
  EXPECT_EQ(access.file_or_directory_id, file_id_t(kRootDirectoryId));

  struct stat missing {};
  EXPECT_EQ(adapter->lookup_path("/no_such_volume", &missing, nullptr), -ENOENT);
  // A path without the leading slash is invalid even though a volume of that name exists; it must
  // not be reported as merely missing.
  EXPECT_EQ(adapter->lookup_path("alpha", &missing, nullptr), -EINVAL);
}

TEST_F(LowlevelAdapterTest, OpeningAVolumeInvalidatesItsRootOnce) {
  LowlevelAdapter* adapter = MakeLowlevelAdapter();
  std::vector<uint64_t> invalidated;
  // The callback is installed before start(), so that no invalidation can be missed; this is why
  // the adapter is made here without being started.
  adapter->SetInvalidateInodeCallback([&](uint64_t inode) { invalidated.push_back(inode); });
  adapter->start();
  struct stat alpha {};
  ASSERT_EQ(adapter->lookup_path("/alpha", &alpha, nullptr), 0);
  EXPECT_EQ(invalidated, std::vector<uint64_t>{alpha.st_ino});
  // Open already: nothing more for the kernel to forget.
  EffectiveVolumeAccess access;
  adapter->GetVolumeByNameOrUuid("alpha", /*refresh=*/false, /*open_if_required=*/true, &access);
  EXPECT_EQ(invalidated.size(), 1u);

  try {
    adapter->GetVolumeByNameOrUuid("no_such_volume", false, true, &access);
    ADD_FAILURE() << "an unknown volume was opened";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(e.posix_errno(), ENOENT);
  }
}

// In a multi-tenant adapter a volume's name is no key: looking it up gives ENOENT, while the UUID
// works. Mounting by name fails already in start().
TEST_F(LowlevelAdapterTest, MultiTenantAdapterMountsVolumesByUuidOnly) {
  LowlevelAdapter* adapter = StartLowlevelAdapter("", "", kServiceTypeClient,
                                                  /*multi_tenant=*/true);
  struct stat stbuf {};
  EXPECT_EQ(adapter->lookup_path("/alpha", &stbuf, nullptr), -ENOENT);
  std::string volume;
  EXPECT_EQ(adapter->lookup_path("/" + alpha_uuid_, &stbuf, &volume), 0);
  EXPECT_EQ(volume, alpha_uuid_);

  LowlevelAdapter* by_name =
      MakeLowlevelAdapter("", "alpha", kServiceTypeClient, /*multi_tenant=*/true);
  try {
    by_name->start();
    ADD_FAILURE() << "a volume was mounted by name";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(), "Count not mount volume");
  }
}

TEST_F(LowlevelAdapterTest, MultiTenantOptionNeedsHierarchicalVolumes) {
  LowlevelAdapter* adapter =
      MakeLowlevelAdapter("", "", kServiceTypeClient, false,
                          [](FuseOptions* options) { options->multi_tenant_ = true; });
  try {
    adapter->start();
    ADD_FAILURE() << "started without hierarchical volumes";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "The multi-tenant option needs hierarchical volumes, which are not enabled");
  }
  // Refused before anything ran: no operation may find a client half started.
  EffectiveVolumeAccess access;
  EXPECT_THROW(adapter->GetVolumeByInode("", 1, true, &access), KelvaneException);
}

TEST_F(LowlevelAdapterTest, HierarchicalVolumesResolveTheRootThroughTheClient) {
  testing::ScopedFeatureFlags flags;
  // The flag must be on before the adapter starts, because start() throws when the multi-tenant
  // option is set without it.
  ASSERT_TRUE(SetFeatureByName("hierarchical_volumes"));
  LowlevelAdapter* adapter =
      StartLowlevelAdapter("", "", kServiceTypeClient, false,
                           [](FuseOptions* options) { options->multi_tenant_ = true; });
  EffectiveVolumeAccess root;
  adapter->GetVolumeByInode("", 1, /*allow_multi_volume_root=*/true, &root);
  // Here the root does have inode operations, unlike the plain multi-volume root. Null operations
  // therefore can't serve as a general test for "this is the root".
  EXPECT_NE(root.inode_operations, nullptr);
  EXPECT_EQ(root.file_or_directory_id, file_id_t(1));
}

// The adapters are never started: the thresholds are already in place after construction. Note the
// units: types 20, 22 and 24 get 60000 ms and 120 s, the other two types tested get 0 ms and 7200
// s.
TEST_F(LowlevelAdapterTest, WatchdogThresholdsFollowTheServiceType) {
  struct Case {
    int service_type;
    int long_running_ms;
    int hanging_s;
  };
  // The option values are the settings' defaults here.
  for (const Case& c : {Case{20, 60000, 120}, Case{22, 60000, 120}, Case{24, 60000, 120},
                        Case{21, 0, 7200}, Case{1, 0, 7200}}) {
    SCOPED_TRACE(c.service_type);
    LowlevelAdapter* adapter = MakeLowlevelAdapter("", "", c.service_type);
    EXPECT_EQ(adapter->watchdog()->GetLongRunningOperationThresholdMs(), c.long_running_ms);
    EXPECT_EQ(adapter->watchdog()->GetHangingOperationThresholdS(), c.hanging_s);
  }
}

TEST_F(LowlevelAdapterTest, EffectiveTenantNeedsAClient) {
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  // An empty tenant is a valid answer from a running client, so a missing client has to be an
  // exception to be told apart from it.
  EXPECT_EQ(adapter->GetEffectiveTenant(), "");
  // Stopping comes before the client is taken away, because stop() also shuts down the client the
  // adapter holds.
  adapter->stop();
  adapter->SetClient(nullptr);
  try {
    adapter->GetEffectiveTenant();
    ADD_FAILURE() << "no exception without a client";
  } catch (const KelvaneException& e) {
    EXPECT_STREQ(e.what(),
                 "client_ has failed: Client not yet initialized, effective tenant is unknown.");
  }
  EXPECT_THROW(adapter->GetVolumeTenant("alpha"), KelvaneException);
}

TEST_F(LowlevelAdapterTest, VolumeTenantComesFromTheRegistry) {
  // The tenant that comes back is the second argument, "tenant-7", not the third. A volume created
  // without a tenant, such as alpha, answers with an empty string.
  const std::string gamma_uuid = cluster_.CreateVolume("gamma", "tenant-7", "seven");
  LowlevelAdapter* adapter = StartLowlevelAdapter();
  EXPECT_EQ(adapter->GetVolumeTenant(gamma_uuid), "tenant-7");
  EXPECT_EQ(adapter->GetVolumeTenant(alpha_uuid_), "");
}

TEST_F(LowlevelAdapterTest, DestructionStopsARunningAdapter) {
  {
    // The adapter gets a bare pointer to the options, so they are declared first and destroyed
    // after it. The closing brace runs the destructor with no stop() before it, which is the case
    // under test.
    std::unique_ptr<FuseOptions> options = MakeOptions("alpha");
    LowlevelAdapter adapter(options.get(), kServiceTypeClient, false, nullptr, nullptr);
    adapter.start();
    ASSERT_TRUE(adapter.RegisterAsService("", 0));
    // Zero requests here proves that the one counted after the block came from the destruction.
    EXPECT_EQ(cluster_.directory().delete_requests().size(), 0u);
  }
  // The client's shutdown unregisters the service; then the channel factory's connections go.
  EXPECT_EQ(cluster_.directory().delete_requests().size(), 1u);
  EXPECT_TRUE(RegistryConnectionsAllClosed(&cluster_));
}

TEST_F(LowlevelAdapterTest, GivenClientServesAndIsStoppedWithTheAdapter) {
  std::unique_ptr<FuseOptions> options = MakeOptions();
  std::unique_ptr<RpcChannelFactory> factory(CreateRpcChannelFactory(
      "given_client", options->registry_addresses_, {5, 5}, options->GetRPCOptions(),
      options->CreateSSLOptions(), /*resolve_for_client=*/true));
  factory->Start();
  auto client = std::make_shared<ClientImplementation>(factory.get(), options.get(),
                                                       kServiceTypeClient, nullptr, nullptr);
  client->Start();

  LowlevelAdapter* adapter = MakeLowlevelAdapter();
  // This adapter is never started; being given a running client is enough for it to resolve
  // volumes.
  adapter->SetClient(client);
  EffectiveVolumeAccess access;
  adapter->GetVolumeByInode("alpha", 1, /*allow_multi_volume_root=*/false, &access);
  std::string tenant;
  bool opened = false;
  // Both sides must be the same object, which shows that the adapter asks the given client and
  // does not open the volume through another one.
  EXPECT_EQ(access.inode_operations,
            client->GetInodeOperations("alpha", false, false, 0, &tenant, &opened));
  adapter->stop();
  EXPECT_TRUE(client->IsShutdown());
  // The test's reference goes before the factory stops, since the client was built on a bare
  // pointer to that factory.
  client.reset();
  factory->Stop();
}

TEST_F(LowlevelAdapterTest, PlatformBugsAreCollectedInOneText) {
  // The metric belongs to the whole process and may already hold text from earlier reports. Only
  // the end of it is compared: 20 characters when it was empty, or 21 with the separating space.
  const std::string before = testing::MetricText("/client/platform_bugs");
  LowlevelAdapter::ReportPlatformBug("first-bug");
  LowlevelAdapter::ReportPlatformBug("second-bug");
  const std::string after = testing::MetricText("/client/platform_bugs");
  const std::string added = before.empty() ? "first-bug second-bug" : " first-bug second-bug";
  // Stops the test if the text is too short; otherwise the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(after.size(), added.size());
  EXPECT_EQ(after.substr(after.size() - added.size()), added);
}

}  // namespace lowlevel_adapter_test
}  // namespace kelvane
