// `testing::VolumeHandleFixture`: a real VolumeHandle over the stand-in services on loopback: a
// registry server with the target resolver and the volume registry, a storage cluster whose
// devices the resolver knows, and a metadata server (inode-level and high-level interfaces)
// that "volume:<uuid>" resolves to. The channel factory resolves through the registry and never
// retries a refused call. The test thread runs as "alice" (group "users") through an operation
// context. The stand-in changes files behind the cache's back within the second a test reads
// them, so the cache's interhost-consistency rule is off here.
//
// MakeVolume builds the volume (normal constructor, registry target "registry-client:"),
// StartVolume starts it (making it first when needed); the fixture stops and releases it at the
// end unless the test did. Tests release every handle before the fixture ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "net/scoped_global_buffer_pool.h"
#include "options/options.h"
#include "standin/management_service.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "standin/volume_registry_service.h"
#include "testing/file_handle_io.h"
#include "volume/inode_operations_test_fixture.h"
#include "volume/volume_handle.h"

namespace kelvane {
class FileHandle;
class InodeOperations;
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::testing {

class VolumeHandleFixture : public ::testing::Test {
 protected:
  static constexpr char kVolumeUuid[] = "volume-uuid-1";
  static constexpr char kVolumeName[] = "vol";
  static constexpr char kClientUuid[] = "client-uuid-1";
  static constexpr int64_t kRoot = standin::MetadataService::kRootId;
  static constexpr int kDevices = 6;
  // Create (when absent) and open read-write.
  static constexpr uint32_t kCreateFlags =
      pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_RDWR;

  VolumeHandleFixture();
  // Stops the volume when it was started and the test did not stop it, then releases it.
  ~VolumeHandleFixture() override;

  // A new (not started) volume over the stand-ins; replaces the fixture's volume.
  std::shared_ptr<VolumeHandle> MakeVolume();
  // Starts the fixture's volume (made first when there is none).
  void StartVolume();
  // Stops the fixture's volume once (the destructor then does not).
  void StopVolume();
  VolumeHandle* volume() const { return volume_.get(); }
  // The started volume's inode operations.
  InodeOperations* ops() const;

  // Creates or opens `name` in the root through the inode operations (a real handle over the
  // volume's FileInfo); *file_id (when not null) receives the file's id. A failure is an
  // ADD_FAILURE and gives null.
  std::unique_ptr<FileHandle> OpenFile(const std::string& name, uint32_t flags = kCreateFlags,
                                       int64_t* file_id = nullptr);
  // Opens an existing file by id through the inode operations.
  std::unique_ptr<FileHandle> OpenById(int64_t file_id,
                                       uint32_t flags = pbrpc::SYSTEM_V_FCNTL_H_O_RDWR);
  // The global file id the stand-in hands out for `file_id`.
  static std::string GlobalFileId(int64_t file_id);

  ScopedGlobalBufferPool buffer_pool_;
  standin::RpcServer registry_server_;
  standin::ResolverService resolver_{&registry_server_};
  standin::VolumeRegistryService volume_registry_{&registry_server_};
  standin::StorageCluster cluster_{kDevices, &resolver_};
  standin::RpcServer metadata_server_;
  standin::MetadataService metadata_{&metadata_server_, "alice"};
  // getEffectiveVolumeConfiguration of "volume:<uuid>": an answer without configuration
  // unless a test sets one.
  standin::ManagementService management_{&metadata_server_};
  std::unique_ptr<standin::MetadataServiceClient> metadata_client_;
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  Options options_;
  InodeTestContext context_;
  std::shared_ptr<VolumeHandle> volume_;

 private:
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace kelvane::testing
