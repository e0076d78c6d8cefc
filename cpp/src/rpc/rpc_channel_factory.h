// `kelvane::RpcChannelFactory`: the root of a process's RPC stack. It owns the network client,
// shares the target resolver with the resolver's own users, and holds the default call options
// of the channels it makes. Everything that sends RPCs asks it for channels and wraps them in
// generated clients.
//
// Lifecycle: built → Start (once, by the owner's thread) → Stop (once) → destroyed. Channels
// may be created at any time after building, from any thread; calls need a started factory.
// The destructor stops nothing: Stop must have run.
//
// This build has no RDMA transport: the factory always runs the socket client, never has a
// completion handler, and "/rpc_client/rdma_enabled" stays 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/rpc_options.h"

namespace kelvane {

namespace rpc {
class CompletionHandler;
class RpcChannel;
class RpcClient;
class SSLOptions;
class TargetResolverInterface;
}  // namespace rpc

namespace rdma {
class VerbsContexts;
}  // namespace rdma

// The connection timeouts handed to the network client, in seconds.
struct RpcConnectionTimeouts {
  int32_t connect_timeout_s;
  int32_t linger_timeout_s;
};

class RpcChannelFactory {
 public:
  // Builds the network client (and the completion-handler pool when asked and RDMA exists).
  // When `ssl` is enabled, the default options get `tls_enabled`; a null `ssl` means no TLS.
  RpcChannelFactory(std::string name, std::shared_ptr<rpc::TargetResolverInterface> resolver,
                    RpcConnectionTimeouts timeouts, const RPCOptions& default_options,
                    std::shared_ptr<rpc::SSLOptions> ssl, bool with_completion_handler_pool);
  virtual ~RpcChannelFactory();

  RpcChannelFactory(const RpcChannelFactory&) = delete;
  RpcChannelFactory& operator=(const RpcChannelFactory&) = delete;

  // A new channel (owned by the caller) with the factory's resolver, client and default
  // options. Thread-safe: reads only members fixed at construction.
  virtual rpc::RpcChannel* CreateRpcChannel(const std::vector<std::string>& targets);
  // The same with the given options.
  rpc::RpcChannel* CreateRpcChannel(const std::vector<std::string>& targets,
                                    const RPCOptions& options);

  // Hands the client this factory, makes a non-zero default retry mode the process default,
  // then starts the resolver and the client.
  void Start();
  // Stops the client, shuts the resolver down and clears the RPC status page's calls.
  void Stop();

  // The network client; never null.
  rpc::RpcClient* client();
  // The RDMA completion handler. There is none in this build: a fatal assertion.
  rpc::CompletionHandler* completion_handler();
  // Forwarded to the resolver.
  void SetFailureDomain(const std::string& path);

  const std::string& name() const { return name_; }
  const RPCOptions& default_options() const { return default_options_; }
  rpc::TargetResolverInterface* resolver() { return resolver_.get(); }

 private:
  // The RDMA holder: device contexts, completion handler, queue-pair repository and pool.
  // Never made in this build; the type exists so the holder's absence is explicit.
  struct QueuePairClientHolder;

  void CreateClient(RpcConnectionTimeouts timeouts);
  // Finds the RDMA device contexts; none in this build, so sockets only.
  void MaybeSetupRdma(rdma::VerbsContexts** verbs_contexts);
  void CreateCompletionHandlerExecutor();

  const std::string name_;
  const std::shared_ptr<rpc::TargetResolverInterface> resolver_;
  std::unique_ptr<QueuePairClientHolder> qp_client_holder_;
  std::shared_ptr<rpc::RpcClient> client_;
  const std::shared_ptr<rpc::SSLOptions> ssl_;
  RPCOptions default_options_;
};

// A factory with the registry-backed resolver made from `registry_addresses`,
// `resolve_for_client` and the options' preferred subnets. Throws KelvaneException when
// `registry_addresses` is empty.
RpcChannelFactory* CreateRpcChannelFactory(const std::string& name,
                                           const std::vector<std::string>& registry_addresses,
                                           RpcConnectionTimeouts timeouts,
                                           const RPCOptions& default_options,
                                           std::shared_ptr<rpc::SSLOptions> ssl,
                                           bool resolve_for_client);
// "standalone_client": direct-only resolver, with the completion-handler pool.
RpcChannelFactory* CreateStandaloneRpcChannelFactory(RpcConnectionTimeouts timeouts,
                                                     const RPCOptions& default_options,
                                                     std::shared_ptr<rpc::SSLOptions> ssl);
// "java_rpc_client": direct-only resolver, without the completion-handler pool (the Java
// bridge polls completions on its own threads).
RpcChannelFactory* CreateJavaRpcChannelFactory(RpcConnectionTimeouts timeouts,
                                               const RPCOptions& default_options,
                                               std::shared_ptr<rpc::SSLOptions> ssl);

}  // namespace kelvane
