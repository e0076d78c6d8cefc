// `kelvane::RpcChannelFactory`: the root of a process's RPC stack. It owns the network client,
// shares the target resolver with the resolver's own users, and holds the default call options
// of the channels it makes. Everything that sends RPCs asks it for channels and wraps them in
// generated clients.
//
// Lifecycle: built → Start (once, by the owner's thread) → Stop (once) → destroyed. Channels
// may be created at any time after building, from any thread; calls need a started factory.
// The destructor stops nothing: Stop must have run.
//
// RDMA: when the process's buffer pool has device contexts, the factory also owns the client
// side of RPC over RDMA (a queue-pair repository, a completion handler and, when asked, the
// pool prefix + "_rdma_completion_handler" that runs its loops) and its network client sends
// requests for RDMA endpoints over queue pairs. The RDMA members are defined with the RDMA
// transport (rdma/rpc_channel_factory_rdma.cc), above this layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rpc/rpc_options.h"

namespace kelvane {

namespace rpc {
class RpcChannel;
class RpcClient;
class SSLOptions;
class TargetResolverInterface;
}  // namespace rpc

namespace rdma {
class CompletionHandler;
class QueuePairRepository;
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
  // Stops the client, shuts the resolver down and clears the RPC status page's calls; with
  // RDMA, then ends the completion loops (when the factory runs them) and destroys the
  // completion queues.
  void Stop();

  // The network client; never null.
  rpc::RpcClient* client();
  // The RDMA completion handler; fatal without RDMA.
  rdma::CompletionHandler* completion_handler();
  // Forwarded to the resolver.
  void SetFailureDomain(const std::string& path);

  const std::string& name() const { return name_; }
  const RPCOptions& default_options() const { return default_options_; }
  rpc::TargetResolverInterface* resolver() { return resolver_.get(); }

 private:
  // The RDMA holder: completion handler, queue-pair repository and the pool of the loops.
  // Made only when device contexts exist; the deleter ends the loops and destroys the queues
  // when Stop has not.
  struct QueuePairClientHolder;
  struct QueuePairClientHolderDeleter {
    void operator()(QueuePairClientHolder* holder) const;
  };

  void CreateClient(RpcConnectionTimeouts timeouts);
  // Sets `*verbs_contexts` to the buffer pool's device contexts and, when there are any, makes
  // the holder; a completion handler that does not initialise leaves no holder and no
  // contexts (sockets only).
  void MaybeSetupRdma(rdma::VerbsContexts** verbs_contexts);
  // The pool of the completion loops; only with a holder.
  void CreateCompletionHandlerExecutor();
  // Ends every loop of the pool and waits for it.
  void StopAndDestroyCompletionHandlerExecutor();
  // Stop's RDMA part: the loops' end, then the queues' teardown. Nothing without a holder.
  void StopRdma();
  // The holder's parts, or null without one.
  rdma::CompletionHandler* RdmaCompletionHandlerOrNull();
  rdma::QueuePairRepository* RdmaRepositoryOrNull();

  const std::string name_;
  const std::shared_ptr<rpc::TargetResolverInterface> resolver_;
  // Destroyed after the client, whose queue-pair clients use it.
  std::unique_ptr<QueuePairClientHolder, QueuePairClientHolderDeleter> qp_client_holder_;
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
