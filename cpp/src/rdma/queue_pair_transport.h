// `rdma::QueuePairTransport`: the `rpc::TransportInterface` of one RDMA connection, over one
// client `QueuePair`. Connecting exchanges queue-pair addresses with the server through the
// `VerbsService.connectQueuePair` RPC, sent over an ordinary channel to the key's address and
// port, and then moves the queue pair to RTS; sending hands each serialised request to the
// queue pair; responses, keep-alives and connection failures come back from the queue pair and
// go to the receive handler; resets and closes are the queue pair's drains, whose end the
// queue pair reports here. Created by the queue-pair client for one connection key and owned
// by that connection's `rpc::ConnectionHandle`.
//
// Thread safety: its owner keeps at most one reset and one close pending and does not reset
// and close concurrently (the connection handle's state does that); the queue pair's state
// lock orders a stored reset or close handler before the drain end that runs it. A connect may
// still start while the close is under way (the handle checks its state, then connects
// without its lock): `client_mutex_` orders the two, so that no connect reaches the client
// once the close began, since the close's end may let the client be destroyed. Lock order:
// `client_mutex_`, then the client's and the channel factory's locks; it is never held while
// a callback of the owner runs. HandleReceivedMessage runs on completion threads,
// several at once; the connect completion on the RPC layer's callback pool. The transport must
// outlive every call of its queue pair: its connection is destroyed only after its close has
// completed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/target_descriptor.h"
#include "net/transport_interface.h"
#include "rdma/queue_pair.h"
#include "threads/mutex.h"

namespace kelvane {
class RpcControl;
}  // namespace kelvane

namespace kelvane::pbrpc {
class ConnectQueuePairRequest;
class ConnectQueuePairResponse;
class VerbsService;
}  // namespace kelvane::pbrpc

namespace kelvane::rdma {

class QueuePairClient;

class QueuePairTransport final : public rpc::TransportInterface, public QueuePairTransportEvents {
 public:
  // Keeps a share of `queue_pair` (a client queue pair in INIT) and registers itself as its
  // transport. `client` (not owned) builds the channel of the connect request.
  QueuePairTransport(QueuePairClient* client, std::shared_ptr<QueuePair> queue_pair,
                     const rpc::ConnectionKey& connection_key);
  // Drops the handlers without calling them; neither closes nor resets the queue pair.
  ~QueuePairTransport() override;
  QueuePairTransport(const QueuePairTransport&) = delete;
  QueuePairTransport& operator=(const QueuePairTransport&) = delete;

  // One handshake: a fresh 24-bit psn, the connect request with this queue pair's address and
  // the key's target, priority, order flag and QoS, sent once (never retried) to the key's
  // address. `on_attempt` runs just before the request is sent. The outcome reaches
  // `on_connected` from the RPC layer's callback pool: TRANSPORT_OK, CONNECTION_CLOSED when a
  // reset superseded the attempt, CONNECTION_FAILED with the reason otherwise.
  void AsyncConnect(ConnectCallback on_connected, AttemptHook on_attempt) override;
  // One QueuePair::SendMessage per request; `callback` is called once per request, with that
  // request's call id alone (a message with RDMA parts reports after its ACK).
  void AsyncSendRequest(std::vector<uint32_t> call_ids,
                        std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                        SendCallback callback) override;
  // The same as AsyncSendRequest: nothing is sent synchronously.
  void SyncSendRequest(std::vector<uint32_t> call_ids,
                       std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                       SendCallback callback) override;
  // Success at once: the queue pair's own keep-alives watch the connection.
  std::expected<void, std::string> SendEmptyRPC() override;
  void SetReceiveHandler(ReceiveHandler handler) override;
  // Starts the queue pair's reset drain; `callback` runs once when it has ended. After a
  // close the queue pair only logs and the callback never runs.
  void AsyncReset(int64_t* new_generation, std::function<void()> callback) override;
  // Starts the queue pair's close drain; `callback` runs once when the queue pair is CLOSED.
  void AsyncClose(std::function<void()> callback) override;

  // "rdma:" + the target descriptor's text, e.g. "rdma:T@10.0.0.9:32000(P, RDMA)".
  std::string GetName() override;
  // The key's address and port; an error for a key without a target, address or port.
  std::expected<std::string, std::string> GetEndpointAddress() override;
  std::expected<uint16_t, std::string> GetEndpointPort() override;
  // Errors: "Not supported for RDMA", or "NA" for the local address and the security record.
  std::expected<std::string, std::string> GetRemoteAddress() override;
  std::expected<uint16_t, std::string> GetRemotePort() override;
  std::expected<std::string, std::string> GetLocalAddress() override;
  std::expected<uint16_t, std::string> GetLocalPort() override;
  // "qp=" + the queue-pair number (the channel's name).
  std::expected<std::string, std::string> GetSocketDescription() override;
  std::expected<ChannelSecurityInformation, std::string> GetSecurityInfo() override;
  bool IsRdma() override { return true; }

  // From the queue pair: every response, keep-alive and connection failure, passed to the
  // receive handler (which must be set: fatal otherwise) with a null trace.
  void HandleReceivedMessage(TransportError error, const std::string& text,
                             const BufferView& header, const BufferView& message,
                             const BufferView& data, int64_t generation_id,
                             int32_t response_number) override;
  // The pending reset handler, run once and dropped.
  void NotifyResetComplete() override;
  // The pending close handler, run once and dropped.
  void NotifyCloseComplete() override;

  // The queue pair; the transport keeps its share.
  QueuePair* GetQueuePair() const { return queue_pair_.get(); }
  const rpc::ConnectionKey& connection_key() const { return connection_key_; }

 private:
  // What one connect request needs until its response has been handled.
  struct ConnectAttempt;

  // The connect request's completion. It touches only the attempt, never the transport,
  // which may be gone by then (a connection closed during its handshake).
  static void ConnectResponseReceived(ConnectAttempt* attempt);
  // Drops one of the attempt's two references (the sender's, the completion's).
  static void Release(ConnectAttempt* attempt);

  QueuePairClient* const client_;  // used under client_mutex_, and only until closed_
  Mutex client_mutex_;
  bool closed_ = false;  // guarded by client_mutex_; set when the close begins
  const std::shared_ptr<QueuePair> queue_pair_;
  const rpc::ConnectionKey connection_key_;
  // GetName's text, asked for on every call's completion: made once.
  const std::string name_;
  ReceiveHandler receive_handler_;
  std::function<void()> reset_handler_;  // set while a reset is under way
  std::function<void()> close_handler_;  // set while a close is under way
};

}  // namespace kelvane::rdma
