/*
 * Builds the network client and resolver that all channels of a factory share, and starts and
 * stops them in a fixed order. Three free functions pick the resolver and say whether a
 * completion-handler pool is wanted, then run the one constructor, which settles the TLS options,
 * sets up RDMA and chooses between two client types. Channels made afterwards get the same client
 * and resolver, so that choice holds for the factory's whole life. Start and Stop act on these
 * shared objects, not on the channels, which the factory doesn't track.
 */
#include "rpc/rpc_channel_factory.h"

#include <atomic>
#include <utility>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "net/multi_client.h"
#include "net/multi_core_client.h"
#include "net/rpc_client.h"
#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_status_page.h"
#include "rpc/target_resolver.h"
#include "rpc/target_resolver_interface.h"
#include "threads/rpc_retry_mode.h"
#include "util/logging.h"

namespace kelvane {

namespace {

// The network client's time-out check runs at this granularity (seconds).
constexpr int kRequestTimeoutGranularityS = 10;

// Settings, flags and metrics live as long as the process: client threads may read them while
// it exits.
FeatureFlag& NewNetClientFlag() {
  static auto* const flag = new FeatureFlag("new_net_client", false);
  return *flag;
}

// The comma expression calls NewNetClientFlag() for its side effect and yields true, so the flag
// is constructed during static initialisation rather than when the first factory is built.
[[maybe_unused]] const bool kRpcChannelFactoryAtLoad = (NewNetClientFlag(), true);

}  // namespace

// A null `ssl` becomes a default SSLOptions, so `ssl_` can be dereferenced without checks. The
// body tests the member `resolver_` because the parameter has been moved from.
RpcChannelFactory::RpcChannelFactory(std::string name,
                                     std::shared_ptr<rpc::TargetResolverInterface> resolver,
                                     RpcConnectionTimeouts timeouts,
                                     const RPCOptions& default_options,
                                     std::shared_ptr<rpc::SSLOptions> ssl,
                                     bool with_completion_handler_pool)
    : name_(std::move(name)),
      resolver_(std::move(resolver)),
      ssl_(ssl != nullptr ? std::move(ssl) : std::make_shared<rpc::SSLOptions>()),
      default_options_(default_options) {
  KCHECK(resolver_ != nullptr);
  // Changes the factory's own copy, not the caller's options. It only ever turns TLS on: a
  // `tls_enabled` already set stays set when `ssl_` is disabled.
  if (ssl_->enabled()) default_options_.tls_enabled = true;
  // Must precede the pool: CreateClient runs MaybeSetupRdma, which makes the holder the pool
  // needs.
  CreateClient(timeouts);
  if (with_completion_handler_pool) CreateCompletionHandlerExecutor();
}

RpcChannelFactory::~RpcChannelFactory() = default;

void RpcChannelFactory::CreateClient(RpcConnectionTimeouts timeouts) {
  rdma::VerbsContexts* verbs_contexts = nullptr;
  // Runs first because the result decides the client type below; the pointer stays null when RDMA
  // is unavailable.
  MaybeSetupRdma(&verbs_contexts);
  KLOG_INFO << "Setting up sockets network client," << " connect timeout (s): "
            << timeouts.connect_timeout_s << " linger timeout (s): " << timeouts.linger_timeout_s
            << " request timeout granularity (s): " << kRequestTimeoutGranularityS;
  rpc::InitializeOpenSsl();
  ssl_->PublishTlsSettings();
  // With the flag on and no contexts, the MultiCoreClient is built. With the flag on and contexts
  // present, control falls through to the warning and the MultiClient, keeping RDMA. With the flag
  // off, the MultiClient is built without a warning.
  if (NewNetClientFlag().IsEnabled()) {
    if (verbs_contexts == nullptr) {
      client_ = std::make_shared<rpc::MultiCoreClient>(
          timeouts.connect_timeout_s, kRequestTimeoutGranularityS, timeouts.linger_timeout_s,
          ssl_,
          default_options_.net_backend != nullptr ? default_options_.net_backend : "");
      return;
    }
    KLOG_WARNING << "New Client with RDMA is not supported";
  }
  // Without a holder all three RDMA arguments are null, which leaves this client on sockets only.
  client_ = std::make_shared<rpc::MultiClient>(
      verbs_contexts, RdmaCompletionHandlerOrNull(), RdmaRepositoryOrNull(),
      timeouts.connect_timeout_s, kRequestTimeoutGranularityS, timeouts.linger_timeout_s, ssl_);
}

rpc::RpcChannel* RpcChannelFactory::CreateRpcChannel(const std::vector<std::string>& targets) {
  return CreateRpcChannel(targets, default_options_);
}

rpc::RpcChannel* RpcChannelFactory::CreateRpcChannel(const std::vector<std::string>& targets,
                                                     const RPCOptions& options) {
  // The channel shares ownership of the client but gets a bare resolver pointer, so the factory
  // should outlive its channels. `options` is passed on as given, without the TLS adjustment made
  // to the defaults.
  return new rpc::RpcChannel(client_, resolver_.get(), targets, options);
}

void RpcChannelFactory::Start() {
  KCHECK(client_ != nullptr);
  client_->SetRpcChannelFactory(this);
  // Zero means "leave the process default alone"; for example, 2 is cast to the RpcRetryMode with
  // value 2 and affects the whole process, not just this factory.
  if (default_options_.retry_mode != 0) {
    SetDefaultRpcRetryMode(static_cast<RpcRetryMode>(default_options_.retry_mode));
  }
  resolver_->Start(this);
  client_->Start();
}

void RpcChannelFactory::Stop() {
  // The client stops while the resolver and completion queues still exist, since its queue-pair
  // clients use them. `client_` isn't reset, so client() stays non-null after Stop.
  client_->Stop();
  resolver_->Shutdown();
  StopRdma();
  rpc::RpcStatusPage::GetInstance()->Clear();
}

rpc::RpcClient* RpcChannelFactory::client() { return client_.get(); }

void RpcChannelFactory::SetFailureDomain(const std::string& path) {
  resolver_->SetFailureDomain(path);
}

RpcChannelFactory* CreateRpcChannelFactory(const std::string& name,
                                           const std::vector<std::string>& registry_addresses,
                                           RpcConnectionTimeouts timeouts,
                                           const RPCOptions& default_options,
                                           std::shared_ptr<rpc::SSLOptions> ssl,
                                           bool resolve_for_client) {
  // The preferred subnets are read once, here; options given later to a single channel don't
  // change the resolver. An empty address list throws at this point, before any factory or client
  // exists.
  auto resolver = std::make_shared<rpc::TargetResolver>(registry_addresses, resolve_for_client,
                                                        default_options.preferred_subnets);
  return new RpcChannelFactory(name, std::move(resolver), timeouts, default_options,
                               std::move(ssl), /*with_completion_handler_pool=*/true);
}

RpcChannelFactory* CreateStandaloneRpcChannelFactory(RpcConnectionTimeouts timeouts,
                                                     const RPCOptions& default_options,
                                                     std::shared_ptr<rpc::SSLOptions> ssl) {
  return new RpcChannelFactory("standalone_client",
                               std::make_shared<rpc::DirectOnlyTargetResolver>(), timeouts,
                               default_options, std::move(ssl),
                               /*with_completion_handler_pool=*/true);
}

RpcChannelFactory* CreateJavaRpcChannelFactory(RpcConnectionTimeouts timeouts,
                                               const RPCOptions& default_options,
                                               std::shared_ptr<rpc::SSLOptions> ssl) {
  // Passing false omits only the pool. The constructor still sets up the completion handler when
  // device contexts exist, and completion_handler() gives access to it for polling.
  return new RpcChannelFactory("java_rpc_client",
                               std::make_shared<rpc::DirectOnlyTargetResolver>(), timeouts,
                               default_options, std::move(ssl),
                               /*with_completion_handler_pool=*/false);
}

}  // namespace kelvane
