// The fixture of the inode operations' tests: InodeOperations of volume "volume-uuid-1"
// (opened as "vol") over the stand-in metadata service and volume registry on one loopback
// RPC server, with a recording volume, and the test thread running as "alice" (group
// "users") through an operation context. Metrics are process-wide: tests compare differences
// of their values. The stand-in changes files behind the cache's back within the second a
// test reads them, so the cache's interhost-consistency rule (which withholds such entries)
// is off here; the cache's own tests cover it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/scoped_global_buffer_pool.h"
#include "options/options.h"
#include "standin/metadata_service.h"
#include "standin/metadata_service_client.h"
#include "standin/rpc_server.h"
#include "standin/volume_registry_client.h"
#include "standin/volume_registry_service.h"
#include "testing/recording_volume.h"
#include "testing/test_operation_context.h"
#include "threads/operation_context.h"
#include "volume/inode_operations.h"
#include "volume/metadata_cache_options.h"

namespace kelvane::testing {

// Credentials and user name from the explicit names.
class InodeTestContext : public TestOperationContext {
 public:
  InodeTestContext() = default;
  InodeTestContext(const InodeTestContext& other) = default;
  std::string GetUsername(CredentialsCache* /*cache*/) override { return GetExplicitUsername(); }
  OperationContext* Clone() override { return new InodeTestContext(*this); }
};

class InodeOperationsTest : public ::testing::Test {
 protected:
  static constexpr char kVolumeUuid[] = "volume-uuid-1";
  static constexpr char kVolumeName[] = "vol";
  static constexpr int64_t kRoot = standin::MetadataService::kRootId;

  InodeOperationsTest() {
    context_.Update(1000, 100, 4242, "test", 022);
    context_.SetNames("alice", "users");
    SetCurrentOperationContext(&context_);
    options_.metadata_cache_size_ = 10000;
    options_.metadata_cache_ttl_s_ = 60;
    kImprovedInterhostConsistency.Set(false);
  }
  ~InodeOperationsTest() override {
    ops_.reset();
    ClearCurrentOperationContext();
    kImprovedInterhostConsistency.Set(kImprovedInterhostConsistency.GetDefault());
  }

  // (Re)creates the inode operations from the current options.
  void CreateOperations(PrefetchExclusionInterface* ignore_list = nullptr) {
    ops_.reset();
    ops_ = std::make_unique<InodeOperations>(&volume_, client_.service(), RegistryClient(),
                                             nullptr, kVolumeName, kVolumeUuid, &options_,
                                             "domain", ignore_list);
  }
  void SetUp() override { CreateOperations(); }

  // The volume registry client of StatFS: the stand-in registry's unless a test overrides it.
  virtual dir::VolumeRegistry* RegistryClient() { return registry_client_.service(); }

  ScopedGlobalBufferPool pool_;
  standin::RpcServer server_;
  standin::MetadataService service_{&server_, "alice"};
  standin::MetadataServiceClient client_{server_.port(), kVolumeUuid};
  standin::VolumeRegistryService registry_{&server_};
  standin::VolumeRegistryClient registry_client_{server_.port()};
  RecordingVolume volume_;
  Options options_;
  InodeTestContext context_;
  std::unique_ptr<InodeOperations> ops_;
};

}  // namespace kelvane::testing
