// The client half of the two-process tests on soft-RoCE, in the test process: the RDMA buffer
// pool started as a service starts it, a client repository and completion handler with its
// loop on two threads, and client queue pairs that connect to the peer program's queue-pair
// server (the address exchange runs over the peer's standard input and output, where the RPC
// layer would use its connect call). `EchoTransport` hears what the queue pairs deliver and
// checks every echoed response against the pattern of its call id. Used by one test; the
// transport's methods are thread-safe (completion threads call them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ip_address.h"
#include "net/scoped_global_buffer_pool.h"
#include "peer_process.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"

namespace kelvane::rdma::rdma_guest {

// What came back for one call.
struct EchoResponse {
  int count = 0;
  int64_t data_size = -1;
  uint32_t body_call_id = 0;
  int64_t body_size = -1;
  int64_t mismatch = -1;  // first byte off the pattern, -1 for none
  int32_t response_number = 0;
};

class EchoTransport : public QueuePairTransportEvents {
 public:
  void HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                             const std::string& text, const BufferView& header,
                             const BufferView& message, const BufferView& data,
                             int64_t generation_id, int32_t response_number) override;
  void NotifyResetComplete() override;
  void NotifyCloseComplete() override;

  // The send callback of call `call_id`: records its outcome.
  rpc::TransportInterface::SendCallback SendCallback(uint32_t call_id);

  // Waits (a minute at most) until `done` holds under the lock; false when time ran out.
  bool WaitUntil(const std::function<bool()>& done);

  // The fields below are guarded by mutex().
  std::mutex& mutex() { return mutex_; }
  std::map<uint32_t, EchoResponse> responses;
  std::vector<uint32_t> response_order;
  std::map<uint32_t, std::string> send_failures;  // by call id
  int sends_completed = 0;
  int keep_alives = 0;
  std::vector<std::string> connection_failures;
  int resets = 0;
  int closes = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class RdmaClientSide {
 public:
  // Starts the pool on the default RDMA options and the completion loop; check ready().
  RdmaClientSide();
  // Closes what is still open, ends the loop and destroys queues and pool.
  ~RdmaClientSide();

  bool ready() const { return ready_; }
  VerbsContexts* contexts() const;
  EchoTransport& transport() { return transport_; }

  // A client queue pair on the context for `peer_address`, connected to a new queue pair of
  // `peer`'s server; null (the test failed) when a step fails.
  std::shared_ptr<QueuePair> Connect(PeerProcess& peer, const rpc::IpAddress& peer_address,
                                     bool fifo);
  // Connects `queue_pair`, reset to generation `generation`, to a new server queue pair.
  bool Reconnect(const std::shared_ptr<QueuePair>& queue_pair, PeerProcess& peer,
                 const rpc::IpAddress& peer_address, int64_t generation);
  // Sends the echo request `call_id` with `size` data bytes in views of `view_size` bytes.
  void SendEcho(QueuePair* queue_pair, uint32_t call_id, int64_t size, int64_t view_size);
  // Closes `queue_pair` and waits for its drain to end; false when it did not.
  bool CloseAndWait(const std::shared_ptr<QueuePair>& queue_pair);

 private:
  std::unique_ptr<ScopedGlobalBufferPool> pool_;
  std::unique_ptr<QueuePairRepository> repo_;
  std::unique_ptr<CompletionHandler> handler_;
  std::vector<std::thread> loops_;
  std::vector<std::shared_ptr<QueuePair>> queue_pairs_;
  EchoTransport transport_;
  bool ready_ = false;
};

// The peer's queue-pair server, started with the options `options`; waits for "ready".
std::unique_ptr<PeerProcess> StartEchoServer(const std::vector<std::string>& options = {});

// The interface's IPv4 address and its global IPv6 address.
rpc::IpAddress GuestIpv4();
rpc::IpAddress GuestIpv6();

}  // namespace kelvane::rdma::rdma_guest
