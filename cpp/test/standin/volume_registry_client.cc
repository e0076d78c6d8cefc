/*
 * Connects the generated client to a loopback port through a factory of its own, which is started
 * before the channel is created and stopped only after the client using that channel has been
 * destroyed.
 */
#include "standin/volume_registry_client.h"

#include <string>

#include "net/ssl_options.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_options.h"

namespace kelvane::standin {

VolumeRegistryClient::VolumeRegistryClient(uint16_t port)
    : factory_(CreateStandaloneRpcChannelFactory(
          RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, RPCOptions(),
          std::make_shared<rpc::SSLOptions>())) {
  factory_->Start();
  service_ = std::make_unique<dir::VolumeRegistry>(
      factory_->CreateRpcChannel({"direct:127.0.0.1:" + std::to_string(port)}));
}

VolumeRegistryClient::~VolumeRegistryClient() {
  service_.reset();
  factory_->Stop();
}

}  // namespace kelvane::standin
