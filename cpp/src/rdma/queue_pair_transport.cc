/*
 * Carries one connection's RPC traffic over a queue pair. A connect puts all the handshake needs
 * into a heap-allocated attempt, sends it as an RPC and ends in a static completion, which
 * connects the queue pair and reports the outcome. Sends turn a request's buffers into views the
 * queue pair can transmit and pass them on. Resets and closes store a handler, start the queue
 * pair's drain and run the handler when the queue pair notifies back. A close also bars later
 * connects from using the client.
 */
#include "rdma/queue_pair_transport.h"

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "metrics/counter_metric.h"
#include "metrics/latency_histogram_metric.h"
#include "net/buffer_pool.h"
#include "net/client_request.h"
#include "net/scoped_global_buffer_pool.h"
#include "pbrpc/VERBS.pb.h"
#include "pbrpc/VERBS.rpc.h"
#include "rdma/queue_pair_client.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

// An attempt is counted once the closed check has passed, an established connection when the queue
// pair's own connect succeeds. The difference between the two therefore covers handshakes that
// failed, were superseded, lost their queue pair or are still running.
struct TransportMetrics {
  CounterMetric connection_attempts{"/rpc_client/rdma/connection_attempts",
                                    "Number of connection attempts"};
  CounterMetric connection_established{"/rpc_client/rdma/connection_established",
                                       "Number of connections established"};
  LatencyHistogramMetric connect_latency{
      "/rpc_client/rdma/connect_latency",
      "Histogram of times required to establish a RDMA connection"};
};

// Connect completions may still count at exit: never destroyed.
TransportMetrics& GetTransportMetrics() {
  static TransportMetrics* const metrics = new TransportMetrics();
  return *metrics;
}

// Builds the metrics while the program loads instead of at the first connect. Nothing reads the
// reference, hence the attribute.
[[maybe_unused]] TransportMetrics& kTransportMetricsAtLoad = GetTransportMetrics();

constexpr char kNotSupported[] = "Not supported for RDMA";

// A view the queue pair can send: one of the registered pool's buffers. Anything else (a
// caller's memory wrapped in place) has no memory region, and its keys would be read from
// memory that is not there: it travels as a copy in a pool buffer.
BufferView Sendable(const BufferView& view, BufferPool* pool) {
  // The empty check must come first: it returns before buffer() is dereferenced, and there are no
  // bytes to copy in that case.
  if (view.empty() || view.buffer()->pool() == pool) return view;
  BufferView copy = pool->AllocateView(view.size());
  std::memcpy(copy.data(), view.data(), static_cast<size_t>(view.size()));
  return copy;
}

}  // namespace

// The state of one handshake, allocated by AsyncConnect and freed by the second call of Release.
// Request, response and control live here because the RPC keeps using them after AsyncConnect has
// returned.
struct QueuePairTransport::ConnectAttempt {
  // The sender's and the completion's: the completion may run before the send has returned,
  // and the channel must outlive the send.
  std::atomic<int32_t> references{2};
  // Never prolongs the queue pair's life: that ends with its transport's, after its close.
  std::weak_ptr<QueuePair> queue_pair;
  uint32_t qp_num = 0;
  ConnectCallback on_connected;
  // The queue pair's generation when the handshake began. Connect gets it back with the response,
  // so that a reset in between is noticed and the late answer is not applied to the newer
  // generation.
  int64_t reset_generation = 0;
  int64_t start_ns = 0;
  std::unique_ptr<pbrpc::VerbsService> service;
  pbrpc::ConnectQueuePairRequest request;
  pbrpc::ConnectQueuePairResponse response;
  RpcControl control;
};

// The name is built from the member connection_key_, which works because the class declares that
// member before name_. The queue pair receives a plain pointer to this object, so it must make no
// call on it after the transport is gone.
QueuePairTransport::QueuePairTransport(QueuePairClient* client,
                                       std::shared_ptr<QueuePair> queue_pair,
                                       const rpc::ConnectionKey& connection_key)
    : client_(client),
      queue_pair_(std::move(queue_pair)),
      connection_key_(connection_key),
      name_("rdma:" + connection_key_.target_descriptor_.ToString()) {
  KCHECK(queue_pair_ != nullptr);
  queue_pair_->SetTransport(this);
}

QueuePairTransport::~QueuePairTransport() = default;

void QueuePairTransport::AsyncConnect(ConnectCallback on_connected, AttemptHook on_attempt) {
  KCHECK_AS(queue_pair_ != nullptr, "queue_pair_ != nullptr");
  // Held while the client is used: a close that begins meanwhile waits for it.
  MutexLock lock(&client_mutex_);
  // On a closed transport the outcome is reported on the caller's own thread, before this method
  // returns, and on_attempt is not run. The lock is released first so that the callback may call
  // back into the transport.
  if (closed_) {
    lock.unlock();
    on_connected(CONNECTION_CLOSED, "Connection closed before its connect started");
    return;
  }
  GetTransportMetrics().connection_attempts.Increment();
  // Packet sequence numbers are 24 bits wide, so the mask drops the higher bits of the random
  // value: 0x12345678 becomes 0x345678.
  queue_pair_->SetPsn(static_cast<uint32_t>(lrand48()) & 0xffffff);

  // The completion needs nothing of the transport, which may be gone by then (a connection
  // closed while its handshake was under way).
  auto* attempt = new ConnectAttempt();
  attempt->queue_pair = queue_pair_;
  attempt->qp_num = queue_pair_->qp_num();
  attempt->on_connected = std::move(on_connected);
  attempt->reset_generation = queue_pair_->GetGenerationId();
  pbrpc::ConnectQueuePairRequest& request = attempt->request;
  *request.mutable_address() = queue_pair_->GetAddress();
  request.set_rpc_target(connection_key_.target_descriptor_.rpc_target());
  request.set_priority(connection_key_.priority_);
  // The server is told the key's order flag while this side works with the queue pair's own, so a
  // disagreement between the two is fatal here instead of leaving the ends with different ordering
  // rules.
  KCHECK_AS(connection_key_.is_fifo_ == queue_pair_->is_fifo(),
            "connection_key_.is_fifo_ == queue_pair_->is_fifo_");
  request.set_is_fifo(connection_key_.is_fifo_);
  const QosSettings& qos = queue_pair_->qos_settings();
  request.mutable_qos_settings()->set_ib_traffic_class(qos.ib_traffic_class);
  request.mutable_qos_settings()->set_ib_service_level(qos.ib_service_level);
  request.mutable_qos_settings()->set_roce_dscp(qos.roce_dscp);

  // This is the last use of the client. The service belongs to the attempt, so once the lock is
  // released a close may proceed, and the send below no longer touches client_.
  attempt->service =
      client_->CreateVerbsService("direct:" + connection_key_.target_descriptor_.AddressAndPort());
  lock.unlock();
  // A failed handshake is not the RPC layer's to retry: the connection handle reconnects.
  attempt->control.SetRetryMode(kRetryNever);
  // The clock starts before on_attempt, so the recorded latency includes that hook, the round trip
  // and the queue pair's own connect.
  attempt->start_ns = Clock::Get()->SteadyNow();
  attempt->control.SetCallback([attempt] { ConnectResponseReceived(attempt); },
                               "QueuePair::ConnectResponseReceived");
  if (on_attempt) on_attempt();
  attempt->service->connectQueuePair(&attempt->control, &attempt->request, &attempt->response);
  // Gives up the sender's reference. From here on the attempt must not be touched, since the
  // completion may already have dropped its own.
  Release(attempt);
}

void QueuePairTransport::Release(ConnectAttempt* attempt) {
  // fetch_sub returns the value before the subtraction: the first caller sees 2 and leaves the
  // attempt alone, the second sees 1 and deletes it. Sender and completion may arrive in either
  // order.
  if (attempt->references.fetch_sub(1) == 1) delete attempt;
}

void QueuePairTransport::ConnectResponseReceived(ConnectAttempt* attempt) {
  const uint32_t n = attempt->qp_num;
  // Failure is the default, so the failed connect and the RPC error below set just the text;
  // success and a superseded attempt replace the outcome and leave the text empty.
  TransportError outcome = CONNECTION_FAILED;
  std::string text;
  // The share taken here keeps the queue pair alive while Connect runs, even if its transport goes
  // away meanwhile.
  std::shared_ptr<QueuePair> queue_pair = attempt->queue_pair.lock();
  if (queue_pair == nullptr) {
    // Its connection is gone: nobody waits for the outcome.
    static_cast<void>(attempt->control.ParseResponse(nullptr));
    Release(attempt);
    return;
  }
  if (attempt->control.ParseResponse(&attempt->response)) {
    // A response without an address is passed on as an empty one, leaving the verdict to Connect.
    // A server that refuses a connection answers with such an empty address.
    const QueuePairAddress remote =
        attempt->response.has_address() ? attempt->response.address() : QueuePairAddress();
    switch (queue_pair->Connect(remote, attempt->reset_generation)) {
      case QueuePair::ConnectResult::SUCCESS:
        GetTransportMetrics().connection_established.Increment();
        GetTransportMetrics().connect_latency.Add(Clock::Get()->SteadyNow() - attempt->start_ns,
                                                  1);
        outcome = TRANSPORT_OK;
        break;
      case QueuePair::ConnectResult::SUPERSEDED:
        KLOG_WARNING << "qp=" << n
                     << ": Client-side connect was superseded by another reset while connecting";
        outcome = CONNECTION_CLOSED;
        break;
      case QueuePair::ConnectResult::FAILED:
        KLOG_WARNING << "qp=" << n << ": Client-side connect failed";
        text = "Client-side connect failed, see log";
        break;
    }
  } else {
    const pbrpc::RPCHeader::ErrorResponse error = attempt->control.error();
    KLOG_WARNING << "qp=" << n << ": Server-side connect failed: " << error.ShortDebugString();
    text = error.error_message();
  }
  // The waiter may close and drop the queue pair as soon as it hears the outcome: this thread
  // must not be the one that destroys it after its completion queue has gone.
  queue_pair.reset();
  // The callback is moved out because Release may free the attempt that holds it. It runs last,
  // when this thread holds neither the attempt nor the queue pair.
  ConnectCallback on_connected = std::move(attempt->on_connected);
  Release(attempt);
  on_connected(outcome, text);
}

void QueuePairTransport::AsyncSendRequest(std::vector<uint32_t> call_ids,
                                          std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                                          SendCallback callback) {
  // The two lists are parallel: call_ids[i] belongs to requests[i]. An empty batch returns without
  // running the callback.
  KCHECK_AS(call_ids.size() == requests.size(), "call_ids.size() == requests.size()")
      << call_ids.size() << " != " << requests.size();
  if (requests.empty()) return;
  BufferPool* pool = ScopedGlobalBufferPool::GetBufferPool();
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::vector<BufferView>& frame = requests[i]->send_buffers();
    // A new list of views is built, so the request's own send buffers stay as they were even where
    // a view is replaced by a pool copy.
    std::vector<BufferView> views;
    views.reserve(frame.size());
    for (const BufferView& view : frame) views.push_back(Sendable(view, pool));
    // The callback is copied into each call and not moved, because the next request of the batch
    // needs it too: three requests make three messages with three copies.
    queue_pair_->SendMessage(std::move(views), static_cast<int32_t>(call_ids[i]),
                             rpc::NO_RESPONSE_NUMBER, callback);
  }
}

void QueuePairTransport::SyncSendRequest(std::vector<uint32_t> call_ids,
                                         std::vector<std::shared_ptr<rpc::ClientRequest>> requests,
                                         SendCallback callback) {
  AsyncSendRequest(std::move(call_ids), std::move(requests), std::move(callback));
}

std::expected<void, std::string> QueuePairTransport::SendEmptyRPC() { return {}; }

void QueuePairTransport::SetReceiveHandler(ReceiveHandler handler) {
  // Stored without a lock, while messages arrive on completion threads: the handler has to be in
  // place before the first message can come in.
  receive_handler_ = std::move(handler);
}

void QueuePairTransport::AsyncReset(int64_t* new_generation, std::function<void()> callback) {
  KCHECK_AS(reset_handler_ == nullptr, "reset_handler_ == nullptr");
  // Stored before the drain starts. If the drain ended first, NotifyResetComplete would find no
  // handler and the end of the reset would go unreported.
  reset_handler_ = std::move(callback);
  queue_pair_->Reset(new_generation);
}

void QueuePairTransport::AsyncClose(std::function<void()> callback) {
  KCHECK_AS(close_handler_ == nullptr, "close_handler_ == nullptr");
  {
    // Taking the mutex waits for a connect that is still using the client; one that comes later
    // sees closed_ and stops. The flag must be set before the drain starts, because the drain's
    // end may let the client be destroyed.
    MutexLock lock(&client_mutex_);
    closed_ = true;
  }
  close_handler_ = std::move(callback);
  queue_pair_->Close(/*allow_already_closed=*/false);
}

std::string QueuePairTransport::GetName() { return name_; }

std::expected<std::string, std::string> QueuePairTransport::GetEndpointAddress() {
  // The key comes from a resolved endpoint, whose fields the registry supplies.
  if (!connection_key_.target_descriptor_.IsValid()) {
    return std::unexpected("Incomplete target " + connection_key_.target_descriptor_.ToString());
  }
  return connection_key_.target_descriptor_.address();
}

std::expected<uint16_t, std::string> QueuePairTransport::GetEndpointPort() {
  return connection_key_.target_descriptor_.port();
}

std::expected<std::string, std::string> QueuePairTransport::GetRemoteAddress() {
  return std::unexpected(kNotSupported);
}

std::expected<uint16_t, std::string> QueuePairTransport::GetRemotePort() {
  return std::unexpected(kNotSupported);
}

std::expected<std::string, std::string> QueuePairTransport::GetLocalAddress() {
  return std::unexpected("NA");
}

std::expected<uint16_t, std::string> QueuePairTransport::GetLocalPort() {
  return std::unexpected(kNotSupported);
}

std::expected<std::string, std::string> QueuePairTransport::GetSocketDescription() {
  return "qp=" + std::to_string(queue_pair_->qp_num());
}

std::expected<ChannelSecurityInformation, std::string> QueuePairTransport::GetSecurityInfo() {
  return std::unexpected("NA");
}

void QueuePairTransport::HandleReceivedMessage(TransportError error, const std::string& text,
                                               const BufferView& header,
                                               const BufferView& message,
                                               const BufferView& data, int64_t generation_id,
                                               int32_t response_number) {
  KCHECK_AS(receive_handler_ != nullptr, "receive_handler_ != nullptr");
  receive_handler_(error, text, header, message, data, generation_id, response_number, nullptr);
}

void QueuePairTransport::NotifyResetComplete() {
  // The member is emptied before the handler runs, so the handler may start another reset without
  // failing the check in AsyncReset. The explicit nullptr is needed because a moved-from
  // std::function has an unspecified state.
  std::function<void()> handler = std::move(reset_handler_);
  reset_handler_ = nullptr;
  if (handler) handler();
}

void QueuePairTransport::NotifyCloseComplete() {
  // The handler runs from a local variable, and no member is touched after it, since the owner may
  // destroy the transport once the close has been reported.
  std::function<void()> handler = std::move(close_handler_);
  close_handler_ = nullptr;
  if (handler) handler();
}

}  // namespace kelvane::rdma
