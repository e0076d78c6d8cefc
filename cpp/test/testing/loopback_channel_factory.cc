/*
 * Builds a standalone RPC channel factory with fixed timeouts and default-constructed SSL options,
 * and starts it before handing ownership to the caller, who need not call Start.
 */
#include "testing/loopback_channel_factory.h"

#include "net/ssl_options.h"
#include "rpc/rpc_options.h"

namespace kelvane::testing {

std::unique_ptr<RpcChannelFactory> StartLoopbackChannelFactory(RpcRetryMode retry_mode) {
  RPCOptions options;
  options.retry_mode = retry_mode;
  options.retry_delay_s = 1;
  options.request_timeout_s = 30;
  std::unique_ptr<RpcChannelFactory> factory(CreateStandaloneRpcChannelFactory(
      RpcConnectionTimeouts{/*connect_timeout_s=*/5, /*linger_timeout_s=*/600}, options,
      std::make_shared<rpc::SSLOptions>()));
  factory->Start();
  return factory;
}

}  // namespace kelvane::testing
