/*
 * Builds the environment that client tests run in and takes it down again in a fixed order. The
 * constructor starts a channel factory aimed at the local registry server and installs an
 * operation context for the test thread. MakeClient then hands that factory to each client as a
 * raw pointer, so the factory has to stay up until the last client is gone. The destructor
 * therefore shuts clients down first, then clears the context and stops the factory.
 */
#include "volume/client_fixture.h"

#include <utility>

#include "net/ssl_options.h"
#include "rpc/target_resolver.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace kelvane::testing {

RecordingChannelFactory::RecordingChannelFactory(const std::vector<std::string>& registry_addresses,
                                                 const RPCOptions& options)
    : RpcChannelFactory("client_fixture",
                        std::make_shared<rpc::TargetResolver>(registry_addresses,
                                                              /*resolve_for_client=*/true,
                                                              options.preferred_subnets),
                        RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600},
                        options, std::make_shared<rpc::SSLOptions>(),
                        /*with_completion_handler_pool=*/true) {}

rpc::RpcChannel* RecordingChannelFactory::CreateRpcChannel(
    const std::vector<std::string>& targets) {
  {
    // The lock covers only the recording and is released before the base class creates the
    // channel, so channel creation never runs under mutex_.
    MutexLock lock(&mutex_);
    created_targets_.push_back(targets);
  }
  return RpcChannelFactory::CreateRpcChannel(targets);
}

std::vector<std::vector<std::string>> RecordingChannelFactory::created_targets() const {
  MutexLock lock(&mutex_);
  return created_targets_;
}

void RecordingChannelFactory::ClearCreatedTargets() {
  MutexLock lock(&mutex_);
  created_targets_.clear();
}

ClientFixture::ClientFixture()
    : registry_address_("127.0.0.1:" + std::to_string(registry_server_.port())) {
  RPCOptions rpc_options;
  // A refused call surfaces at once instead of being retried against the stand-in.
  rpc_options.retry_mode = kRetryNever;
  rpc_options.request_timeout_s = 30;
  channel_factory_ = std::make_unique<RecordingChannelFactory>(
      std::vector<std::string>{registry_address_}, rpc_options);
  channel_factory_->Start();
  metadata_.SetStorageLayout(standin::MetadataService::StorageLayout{});
  context_.Update(1000, 100, 4242, "test", 022);
  context_.SetNames("alice", "users");
  // The thread is given a pointer to a member of the fixture, which is why the destructor clears
  // it before context_ is destroyed.
  SetCurrentOperationContext(&context_);
}

ClientFixture::~ClientFixture() {
  // Walking backwards and resetting each client by hand fixes the order of destruction. Each
  // client goes while its options still exist, and clients_.clear() then frees only the options.
  for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
    if (!it->client->IsShutdown()) it->client->Shutdown();
    it->client.reset();
  }
  clients_.clear();
  ClearCurrentOperationContext();
  channel_factory_->Stop();
}

ClientImplementation* ClientFixture::MakeClient(int32_t service_type,
                                                const std::function<void(Options*)>& tweak,
                                                MountEventListener* listener,
                                                BreakPad* crash_handler) {
  auto options = std::make_unique<Options>();
  options->registry_addresses_ = {registry_address_};
  options->mount_path_ = kMountPath;
  // The new client is not in clients_ yet, so the first one gets "client-uuid-1" and the second
  // "client-uuid-2".
  options->uuid_ = "client-uuid-" + std::to_string(clients_.size() + 1);
  options->no_statuspage_server_ = true;
  options->no_timesync_ = true;
  options->no_metric_pushes_ = true;
  // Runs after the defaults are set, so a test can override or clear any of them, the UUID
  // included.
  if (tweak) tweak(options.get());
  auto client = std::make_unique<ClientImplementation>(
      channel_factory_.get(), options.get(), service_type, crash_handler, listener);
  // Moving the unique pointers leaves both objects where they are, so the options address given to
  // the client and the pointer returned here stay valid when clients_ grows.
  clients_.push_back(OwnedClient{std::move(options), std::move(client)});
  return clients_.back().client.get();
}

BreakPad* ClientFixture::MakeCrashHandler(const std::string& dump_directory) {
  crash_handlers_.push_back(std::make_unique<BreakPad>(dump_directory, /*upload_enabled=*/false,
                                                       /*catch_signals=*/false, nullptr));
  return crash_handlers_.back().get();
}

void ClientFixture::ServeVolume(const std::string& volume_uuid) {
  resolver_.SetTarget("volume:" + volume_uuid, resolver::RESOLVED,
                      {standin::ResolverService::Endpoint("127.0.0.1", metadata_server_.port())});
}

std::string ClientFixture::CreateVolume(const std::string& name, const std::string& tenant_id,
                                        const std::string& tenant_name, const std::string& uuid) {
  const std::string created = volume_registry_.CreateVolume(name, tenant_id, tenant_name, uuid);
  ServeVolume(created);
  return created;
}

}  // namespace kelvane::testing
