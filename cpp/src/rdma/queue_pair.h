// `QueuePair`: one reliable-connected RDMA connection between this process and one peer, on one
// verbs queue pair of one `VerbsContext`. The same class serves both ends: the server creates
// one per accepted connection request, the queue-pair client one per connection key. It owns
// its verbs queue pair, its three verb queues and its generation; created with make_shared and
// shared by its owners (the server's repository, the client's connection handle).
//
// Thread safety: all public methods are thread-safe. The state lock (`state_mutex_`) is the only
// lock of the object: exclusive for Connect, Reset, Close, the server's psn and the end of a
// drain; shared for posting, receiving and the texts. It lets a thread holding the shared side
// take it again while a writer waits. It is never held across a call to the transport.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/buffer_view.h"
#include "net/message_sorter.h"
#include "net/transport_interface.h"
#include "net/target_descriptor.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/message_format.h"
#include "rdma/multi_part_message_registry.h"
#include "rdma/queue_pair_generation.h"
#include "rdma/send_message_context.h"
#include "rdma/verb_queue.h"
#include "rdma/verbs_context.h"
#include "threads/mutex.h"

namespace kelvane::rdma {

class QueuePairMetrics;
class QueuePairServer;
class ReceiveMessageContext;
class RequestLimiter;
struct AdmissionKey;

using QueuePairAddress = pbrpc::QueuePairAddress;

// "QueuePairAddress(qp_num=7 gid=... lid=1 psn= 5)", naming only the fields that are set; a
// gid of other than 16 bytes shows as " gid=invalid".
std::string QueuePairAddressToString(const QueuePairAddress& address);

// What a client queue pair tells the transport that owns it. Called without any lock of the
// queue pair held: drain ends on the thread that ended the drain, received messages on the
// completion thread; the calls may re-enter the queue pair (a reconnect calls Connect).
class QueuePairTransportEvents {
 public:
  virtual ~QueuePairTransportEvents() = default;
  // A response or keep-alive (`error` TRANSPORT_OK; a keep-alive has three empty views and
  // response number NO_RESPONSE_NUMBER), or a failed connection (CONNECTION_FAILED with the
  // reason in `text` and empty views). May be called from several threads at once.
  virtual void HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                                     const std::string& text, const BufferView& header,
                                     const BufferView& message, const BufferView& data,
                                     int64_t generation_id, int32_t response_number) = 0;
  // A reset drain has ended: the queue pair is in INIT again, with the next generation.
  virtual void NotifyResetComplete() = 0;
  // A close drain has ended: the queue pair is CLOSED.
  virtual void NotifyCloseComplete() = 0;
};

// A prepared RDMA READ: the work request points at its own element. Copy with care (the
// pointer must be re-aimed); the RDMA read queue keeps copies of both.
struct PreparedRdmaRead {
  ibv_send_wr work_request{};
  ibv_sge element{};
};

class QueuePair final : public VerbQueueOwner,
                        public QueuePairGenerationOwner,
                        public std::enable_shared_from_this<QueuePair> {
 public:
  enum class State : int32_t {
    INIT = 0,
    DRAIN_FOR_RESET = 1,
    DRAIN_FOR_CLOSE = 2,
    CLOSED = 3,
    CONNECTED = 4,
    NOT_CONNECTED = 5,
  };
  enum class ConnectResult : int32_t { FAILED = 0, SUCCESS = 1, SUPERSEDED = 2 };

  // Capabilities asked of every verbs queue pair; lowered to the device's limits at creation
  // (with a Warning naming the setting).
  static constexpr int32_t kMaxSendWorkRequests = 500;
  static constexpr int32_t kMaxReceiveScatterGatherElements = 1;
  static constexpr int32_t kMaxDestRdAtomic = 16;
  static constexpr int32_t kMinRnrTimer = 15;
  static constexpr int32_t kTimeout = 12;
  static constexpr int32_t kRnrRetry = 7;
  // Keep-alives go out after this long without a successful send completion.
  static constexpr int64_t kKeepAliveIntervalNanos = 1000000000;

  // A server queue pair on the limiter's shared receive queue `srq`, in INIT with a random psn.
  // `peer_text` is the client's address as the server received it. Null (logged) when the
  // verbs queue pair cannot be created or moved to INIT.
  static std::shared_ptr<QueuePair> CreateServerQueuePair(
      QueuePairServer* server, VerbsContext* verbs_context, ibv_cq* completion_queue, ibv_srq* srq,
      const AdmissionKey& admission_key, bool is_fifo, const QosSettings& qos_settings,
      RequestLimiter* request_limiter, std::string peer_text);
  // A client queue pair for `target_name`, in INIT; the transport sets its psn. Null (logged)
  // on failure.
  static std::shared_ptr<QueuePair> CreateClientQueuePair(VerbsContext* verbs_context,
                                                          ibv_cq* completion_queue,
                                                          const std::string& target_name,
                                                          bool is_fifo,
                                                          const QosSettings& qos_settings);

  // Takes ownership of `qp` (in INIT). `send_capacity` and `max_send_sge` are what the verbs
  // queue pair was created with, `max_inline_data` what the device granted.
  QueuePair(QueuePairServer* server, VerbsContext* verbs_context, ibv_qp* qp,
            std::string local_name, bool is_fifo, const QosSettings& qos_settings,
            std::string remote_name, std::string peer_text, RequestLimiter* request_limiter,
            int32_t send_capacity = kMaxSendWorkRequests,
            int32_t max_send_sge = kMaxSendScatterGatherElements, uint32_t max_inline_data = 0);
  // Fatal unless CLOSED and drained; destroys the verbs queue pair.
  ~QueuePair() override;
  QueuePair(const QueuePair&) = delete;
  QueuePair& operator=(const QueuePair&) = delete;

  // --- states and connection (exclusive state lock) ---

  // Moves the verbs queue pair to RTR and RTS towards `remote`. `connection_reset_generation`
  // is the id the caller got from its last Reset (0 on the server); an older one, or a reset
  // under way, is SUPERSEDED; after Close it is FAILED. A device refusal is FAILED and leaves
  // NOT_CONNECTED. A client posts its receives on success.
  ConnectResult Connect(const QueuePairAddress& remote, int64_t connection_reset_generation);
  // This queue pair's address (gid, lid, qpn, psn); empty (logged) when the port has no LID or
  // the GID cannot be read.
  QueuePairAddress GetAddress();
  // Client only: starts a reset drain and sets `next_generation_id` to the generation that
  // follows. After Close it only logs a Warning and leaves `next_generation_id` untouched.
  void Reset(int64_t* next_generation_id);
  // Starts a close drain; a second Close is fatal unless `allow_already_closed`.
  void Close(bool allow_already_closed);
  // Moves the verbs queue pair to ERR; the device then flushes every outstanding request.
  void SetToErrorState();
  // The generation's last operation of a drain has ended (no lock held by the caller).
  void NotifyDrainComplete();

  bool IsFullyClosed() const;
  State GetState() const;
  // The verbs state (ibv_query_qp); IBV_QPS_ERR (logged) when the query fails.
  ibv_qp_state GetQueuePairState() const;

  bool IsServer() const { return request_limiter_ != nullptr; }
  uint32_t qp_num() const { return qp_->qp_num; }
  VerbsContextId GetContextId() const { return verbs_context_->id(); }
  VerbsContext* GetVerbsContext() const { return verbs_context_; }
  int64_t GetLastSendTime() const { return last_send_time_.load(std::memory_order_relaxed); }
  void SetLastSendTime(int64_t now_nanos) {
    last_send_time_.store(now_nanos, std::memory_order_relaxed);
  }
  // Client: the transport that hears of ended drains; must outlive the queue pair's drains.
  void SetTransport(QueuePairTransportEvents* transport);
  // Takes the exclusive state lock; only the low 24 bits are used.
  void SetPsn(uint32_t psn);
  uint32_t psn() const;
  uint32_t flow_label() const { return flow_label_; }
  bool is_fifo() const { return is_fifo_; }
  const QosSettings& qos_settings() const { return qos_settings_; }
  QueuePairServer* server() const { return server_; }
  RequestLimiter* request_limiter() const { return request_limiter_; }
  const std::string& peer_text() const { return peer_text_; }
  QueuePairMetrics& metrics() const { return *metrics_; }
  QueuePairGeneration& generation() { return generation_; }
  // The current generation's id, read under the shared state lock.
  int64_t GetGenerationId() const;
  rpc::MessageSorter& message_sorter() { return message_sorter_; }
  SendingMultiPartMessageRegistry& multi_part_registry() { return multi_part_registry_; }
  // The packet id the next message gets, and the counter's advance (never 0).
  uint32_t PeekNextPacketId() const { return next_packet_id_.load(); }
  uint32_t NextPacketId();

  // --- posting ---

  // Sends one serialized frame (views of registered buffers) as a message; the callback hears
  // of its completion or failure ("Could not post send" when the queue pair is not connected).
  void SendMessage(std::vector<BufferView> buffers, int32_t call_id, int32_t response_number,
                   SendMessageContext::Callback callback);
  // Called by the send verb queue. A message that cannot be posted fails through its callback
  // and gives its slots back; a refused post also fails the connection.
  void PostMessage(std::unique_ptr<SendMessageContext> message) override;
  // Drops an ACK of an older generation or for a queue pair that is not connected.
  void PostAck(uint32_t ack_id, int64_t generation_id) override;
  void PostKeepAlive() override;
  // Submits a keep-alive when more than a second has passed since the last send completion.
  void MaybeSendKeepAlive(int64_t now_nanos);
  void SendKeepAlive();
  // Called by the RDMA read queue; a refused post fails the read and the connection.
  void PostRdmaRead(ibv_send_wr* work_request) override;
  // One read per entry into the context's data buffer, in order; `first_entry` points at
  // `count` entries.
  std::unique_ptr<PreparedRdmaRead[]> PrepareRemoteDataReads(
      ReceiveMessageContext* context, int32_t count, const MessageFormatRdmaEntry* first_entry);
  // Reads the context's extended parts table.
  void SendExtendedPartsTableRead(ReceiveMessageContext* context,
                                  const MessageFormatRdmaEntry& table_entry);
  // Submits `count` prepared reads to the RDMA read queue in order.
  void PostRdmaReads(PreparedRdmaRead* reads, int32_t count);
  // Client only, with the state lock held (either side) and CONNECTED: posts a fresh receive
  // buffer into `entry`. False (logged) when the device refuses.
  bool PostClientReceive(ClientReceiveBuffer* entry);

  VerbQueue<QueuedVerb>& send_verb_queue() override { return send_verb_queue_; }
  VerbQueue<QueuedRdmaRead>& rdma_read_queue() override { return rdma_read_queue_; }
  VerbQueue<QueuedRdmaMessage>& rdma_message_window() override { return rdma_message_window_; }

  // --- completions and received messages (queue_pair_receive.cc) ---

  // Every work completion of this queue pair, from a completion loop thread. `immediate_data`
  // is the raw 32-bit field (network byte order) or kNoImmediateData. A completion whose
  // opcode does not fit its work request's type is fatal (the device broke its contract).
  void HandleMessageCompletion(WorkRequestId work_request_id, ibv_wc_status status,
                               ibv_wc_opcode opcode, int64_t immediate_data, uint32_t byte_count);
  // Routes a complete message; on a FIFO queue pair in packet-id order.
  void RouteMessageInOrder(uint32_t packet_id, BufferView header, BufferView message,
                           BufferView data, int64_t generation_id, int32_t response_number);
  // Checks the RPC frame and hands a response to the transport (client) or a request to the
  // server; anything else fails the connection.
  void RouteMessage(const BufferView& header, const BufferView& message, const BufferView& data,
                    int64_t generation_id, int32_t response_number);
  // A server moves to ERR; a client tells its transport (CONNECTION_FAILED, `text`). Takes the
  // shared state lock only to read the transport.
  void FailConnection(const std::string& text, int64_t generation_id);

  // --- texts ---

  // Takes the shared state lock.
  std::string ToString() const;
  // The caller holds the state lock (either side).
  std::string ToStringUnmutexed() const;
  // local name + "->" + remote name + "(qp=" + n + ")".
  std::string GetConnectionName() const;
  static const char* StateToString(State state);

  // --- the generation's owner ---
  uint32_t GetQueuePairNumber() const override { return qp_->qp_num; }
  void OnDrainComplete(QueuePairGeneration* generation) override;
  void RouteReceivedMessage(int32_t packet_id, BufferView header, BufferView message,
                            BufferView data, int64_t generation_id,
                            int32_t response_number) override;
  void SendAck(AckId ack, int64_t generation_id) override;
  // Fails the connection of the current generation.
  void FailConnection(const std::string& error) override;

  // The immediate data of a completion that carries none.
  static constexpr int64_t kNoImmediateData = -1;

 private:
  struct PostResult {
    bool posted = false;
    int64_t generation_id = 0;
  };

  // The verbs queue pair in INIT, with the capabilities it got; null (logged) on failure.
  struct CreatedQueuePair {
    ibv_qp* qp = nullptr;
    int32_t send_capacity = 0;
    int32_t max_send_sge = 0;
    uint32_t max_inline_data = 0;
  };
  static CreatedQueuePair CreateVerbsQueuePair(VerbsContext* verbs_context,
                                               ibv_cq* completion_queue, ibv_srq* srq);
  // GetAddress for a caller that holds the state lock (either side).
  QueuePairAddress GetAddressUnmutexed() const;
  // RESET/ERR → INIT with the port and access flags; the errno value or 0.
  static int ModifyToInit(ibv_qp* qp, VerbsContext* verbs_context);
  static uint32_t ChooseFlowLabel(const VerbsContext* verbs_context);

  // The steps of HandleMessageCompletion.
  void HandleSendCompletion(WorkRequestId work_request_id, ibv_wc_status status);
  void HandleSendSlotCompletion(WorkRequestId work_request_id, ibv_wc_status status);
  void HandleRdmaReadCompletion(WorkRequestId work_request_id, ibv_wc_status status);
  void HandleClientReceiveCompletion(WorkRequestId work_request_id, ibv_wc_status status,
                                     int64_t immediate_data, uint32_t byte_count);
  void HandleServerReceiveCompletion(WorkRequestId work_request_id, ibv_wc_status status,
                                     int64_t immediate_data, uint32_t byte_count);
  void HandleSuccessfulReceiveCompletion(BufferView view, int64_t immediate_data,
                                         uint32_t byte_count, int64_t generation_id);
  void HandleDirectOnlyMessage(const MessageFormat& packet, BufferView buffer,
                               uint32_t byte_count, int64_t generation_id);
  void HandleMultiPartMessage(AckId ack_id, BufferView buffer, uint32_t byte_count,
                              int64_t generation_id);
  // Posts the reads of the entries in the context's extended table; false when the queue
  // pair is no longer connected or the table breaks the format (then the connection fails).
  bool HandleExtendedMultiPartTable(ReceiveMessageContext* context);
  void HandleError(WorkRequestId work_request_id, ibv_wc_status status, int64_t generation_id);
  // The peer broke the protocol: an Error line naming this queue pair and what arrived, then
  // FailConnection.
  void FailForProtocolViolation(const std::string& what, int64_t generation_id);
  QueuePairTransportEvents* GetTransport() const;

  PostResult PostMessageInternal(SendMessageContext* message);
  void SubmitMessage(std::unique_ptr<SendMessageContext> message);
  // After a refused post (shared lock held): moves the verbs queue pair to ERR when it is not
  // there yet, so that its work flushes and its owner fails the connection.
  void FailAfterRefusedPostUnmutexed();
  void FailQueuedWork();
  void SetToErrorStateUnmutexed();

  // Lock order: state_mutex_ only; the verb queues, sorter and registry synchronize alone.
  mutable ReaderWriterMutex state_mutex_;
  State state_ = State::INIT;  // guarded by state_mutex_
  ibv_qp* const qp_;           // owned
  VerbsContext* const verbs_context_;
  std::atomic<uint32_t> next_packet_id_{1};
  std::atomic<int64_t> last_send_time_;
  QueuePairTransportEvents* transport_ = nullptr;  // guarded by state_mutex_
  QueuePairServer* const server_;
  RequestLimiter* const request_limiter_;
  uint32_t flow_label_ = 0;
  uint32_t psn_ = 0;                 // guarded by state_mutex_
  QueuePairAddress remote_address_;  // guarded by state_mutex_
  const std::string remote_name_;
  const std::string local_name_;
  const std::string peer_text_;
  const QosSettings qos_settings_;
  const bool is_fifo_;
  const int32_t max_send_sge_;
  const uint32_t max_inline_data_;
  rpc::MessageSorter message_sorter_;
  VerbQueue<QueuedVerb> send_verb_queue_;
  VerbQueue<QueuedRdmaRead> rdma_read_queue_;
  VerbQueue<QueuedRdmaMessage> rdma_message_window_;
  SendingMultiPartMessageRegistry multi_part_registry_;
  QueuePairMetrics* const metrics_;
  QueuePairGeneration generation_;
};

}  // namespace kelvane::rdma
