// `testing::ClientFixture`: real `ClientImplementation` objects over the stand-in services on
// loopback: a registry server with the target resolver and the volume registry, a storage
// cluster whose devices the resolver knows, and a metadata server (metadata and management
// interfaces) that "volume:<uuid>" resolves to once a test calls ServeVolume (CreateVolume
// does, for the volumes it adds to the volume registry). The channel
// factory resolves "registry:" and "registry-client:" to the registry server, never retries a
// refused call, and records the target list of every channel created through it. The test
// thread runs as "alice" (uid 1000, group "users") through an operation context.
//
// MakeClient builds a client (not started) with its own `Options`: the registry address, the
// mount path "/mnt/kelvane-test", a UUID "client-uuid-<n>", multi-volume (no volume name), and,
// to keep tests fast and hermetic, no HTTP status server, no time sync and no metric pushes;
// `tweak` changes any of that before construction. The fixture owns clients and options, and
// at its end shuts every client down (unless the test did) and destroys it, newest first,
// before the options. Not thread-safe: build clients on the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/scoped_global_buffer_pool.h"
#include "options/options.h"
#include "rpc/rpc_channel_factory.h"
#include "standin/management_service.h"
#include "standin/metadata_service.h"
#include "standin/resolver_service.h"
#include "standin/rpc_server.h"
#include "standin/storage_service.h"
#include "standin/volume_registry_service.h"
#include "threads/mutex.h"
#include "util/break_pad.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations_test_fixture.h"

namespace kelvane {

class RegisteredTimer;
class VolumeListSubscription;

// Reaches the client's private state for tests. Only reads and test set-ups; no behaviour.
class ClientImplementationTestPeer {
 public:
  explicit ClientImplementationTestPeer(ClientImplementation* client) : client_(client) {}

  const std::string& registry_target() const { return client_->registry_target_; }
  const std::string& impersonated_user() const { return client_->impersonated_user_; }
  const std::string& impersonated_group() const { return client_->impersonated_group_; }
  PrefetchExclusionCache* prefetch_exclusion() const { return client_->prefetch_exclusion_.get(); }
  const std::shared_ptr<RegisteredTimer>& close_unused_volumes_timer() const {
    return client_->close_unused_volumes_timer_;
  }
  const std::shared_ptr<VolumeListSubscription>& volume_list_subscription() const {
    return client_->volume_list_subscription_;
  }
  MetricPusher* metric_pusher() const { return client_->metric_pusher_.get(); }
  HttpServer* http_server() const { return &client_->http_server_; }
  // Puts `volume` into the table of open volumes, as opening it would.
  void AddOpenVolume(const std::string& volume_uuid, std::shared_ptr<VolumeHandle> volume) {
    WriterLock lock(&client_->volumes_mutex_);
    client_->open_volumes_[volume_uuid] = std::move(volume);
    client_->MarkVolumeOpen(volume_uuid);
  }
  size_t open_volume_count() const {
    ReaderLock lock(&client_->volumes_mutex_);
    return client_->open_volumes_.size();
  }

 private:
  ClientImplementation* const client_;
};

}  // namespace kelvane

namespace kelvane::testing {

// Creates channels as the registry-backed factory does and records their target lists.
class RecordingChannelFactory : public RpcChannelFactory {
 public:
  RecordingChannelFactory(const std::vector<std::string>& registry_addresses,
                          const RPCOptions& options);
  rpc::RpcChannel* CreateRpcChannel(const std::vector<std::string>& targets) override;
  std::vector<std::vector<std::string>> created_targets() const;
  void ClearCreatedTargets();

 private:
  mutable Mutex mutex_;
  std::vector<std::vector<std::string>> created_targets_;  // guarded by mutex_
};

class ClientFixture : public ::testing::Test {
 protected:
  static constexpr int kDevices = 3;
  static constexpr char kMountPath[] = "/mnt/kelvane-test";

  ClientFixture();
  // Shuts down (when needed) and destroys every client, newest first.
  ~ClientFixture() override;

  // A constructed client of `service_type`; `listener` (may be null) is owned by the client.
  // `crash_handler` (may be null) must outlive the client: see MakeCrashHandler.
  ClientImplementation* MakeClient(int32_t service_type = kServiceTypeClient,
                                   const std::function<void(Options*)>& tweak = {},
                                   MountEventListener* listener = nullptr,
                                   BreakPad* crash_handler = nullptr);
  // A crash handler dumping into `dump_directory`, kept until every client is destroyed.
  BreakPad* MakeCrashHandler(const std::string& dump_directory);
  // The options of the newest client.
  Options* options() const { return clients_.back().options.get(); }
  // Makes "volume:<uuid>" resolve to the fixture's metadata server.
  void ServeVolume(const std::string& volume_uuid);
  // Adds a volume to the volume registry's table (streamed to open subscriptions) and serves
  // it; returns its UUID (`uuid`, or one the stand-in chooses when empty).
  std::string CreateVolume(const std::string& name, const std::string& tenant_id,
                           const std::string& tenant_name = "", const std::string& uuid = "");

  ScopedGlobalBufferPool buffer_pool_;
  standin::RpcServer registry_server_;
  standin::ResolverService resolver_{&registry_server_};
  standin::VolumeRegistryService volume_registry_{&registry_server_};
  standin::StorageCluster cluster_{kDevices, &resolver_};
  standin::RpcServer metadata_server_;
  standin::MetadataService metadata_{&metadata_server_, "alice"};
  standin::ManagementService management_{&metadata_server_};
  std::string registry_address_;
  std::unique_ptr<RecordingChannelFactory> channel_factory_;
  InodeTestContext context_;

 private:
  struct OwnedClient {
    std::unique_ptr<Options> options;
    std::unique_ptr<ClientImplementation> client;
  };
  std::vector<std::unique_ptr<BreakPad>> crash_handlers_;  // outlive clients_
  std::vector<OwnedClient> clients_;
};

}  // namespace kelvane::testing
