// The client side of RPC over RDMA as a test drives it: a client queue-pair repository, a
// completion handler with its loops on threads of the stack, and one `QueuePairClient` whose
// handshakes go through `factory` (any started channel factory). The buffer pool's device
// contexts must exist. Destruction stops the client (when the test has not), ends the loops
// and destroys the queues.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/target_descriptor.h"

namespace kelvane {
class RpcChannelFactory;
}  // namespace kelvane

namespace kelvane::rdma {

class CompletionHandler;
class QueuePair;
class QueuePairClient;
class QueuePairRepository;

class QueuePairClientStack {
 public:
  QueuePairClientStack(RpcChannelFactory* factory, int loops);
  ~QueuePairClientStack();
  QueuePairClientStack(const QueuePairClientStack&) = delete;
  QueuePairClientStack& operator=(const QueuePairClientStack&) = delete;

  QueuePairClient* client() const { return client_.get(); }
  QueuePairRepository* repository() const { return repository_.get(); }
  CompletionHandler* completion_handler() const { return completion_handler_.get(); }
  // Stops the client once.
  void Stop();
  // Queue pairs in the repository, over all contexts.
  std::vector<std::shared_ptr<QueuePair>> QueuePairs() const;

 private:
  std::unique_ptr<QueuePairRepository> repository_;
  std::unique_ptr<CompletionHandler> completion_handler_;
  std::vector<std::thread> loops_;
  std::unique_ptr<QueuePairClient> client_;
  bool stopped_ = false;
};

// The key of requests to `port` on loopback over RDMA, for the RPC target `target`.
rpc::TargetDescriptor RdmaDescriptor(uint16_t port, const std::string& target = "osd");

}  // namespace kelvane::rdma
