/*
 * Creates, connects, resets and closes one reliable-connected verbs queue pair, and describes it
 * as text. A factory holds the wanted capabilities to the device's limits, creates the verbs queue
 * pair and moves it to INIT; Connect then takes it through RTR to RTS. Reset and Close set a drain
 * state and move the verbs queue pair to ERR under the exclusive state lock, then start the drain
 * with the lock released. The drain ends in NotifyDrainComplete, which fails leftover work and
 * settles on CLOSED or on INIT with the next generation. The generation id ties a Connect to the
 * Reset it follows, so a late attempt cannot connect a newer generation.
 */
#include "rdma/queue_pair.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/string_util.h"
#include "rdma/global_id.h"
#include "rdma/ib_verbs.h"
#include "rdma/queue_pair_metrics.h"
#include "rdma/request_limiter.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

// Queue pairs that take their flow label from a list take turns, across all contexts.
std::atomic<uint64_t> flow_label_list_counter{0};

// A setting the device cannot honour is named once for each value it is set to, not once per
// queue pair.
class ClampWarning {
 public:
  void Warn(uint64_t value, const std::string& text) {
    // The exchange stores the new value and returns the old one in a single step, so when several
    // threads clamp the same value at once, one of them logs. Just the latest value is remembered:
    // 5000, 5000, 6000 gives two lines.
    if (last_value_.exchange(value) != value) KLOG_WARNING << text;
  }

 private:
  // The values passed in come from 32-bit capability fields, so none can equal this start value
  // and the first clamp is logged.
  std::atomic<uint64_t> last_value_{UINT64_MAX};
};

ClampWarning rx_depth_warning;
ClampWarning send_capacity_warning;
ClampWarning send_sge_warning;
ClampWarning inline_warning;

const char* VerbsStateName(ibv_qp_state state) {
  switch (state) {
    case IBV_QPS_RESET:
      return "RESET";
    case IBV_QPS_INIT:
      return "INIT";
    case IBV_QPS_RTR:
      return "RTR";
    case IBV_QPS_RTS:
      return "RTS";
    case IBV_QPS_SQD:
      return "SQD";
    case IBV_QPS_SQE:
      return "SQE";
    case IBV_QPS_ERR:
      return "ERR";
    default:
      return "unknown";
  }
}

}  // namespace

std::string QueuePairAddressToString(const QueuePairAddress& address) {
  std::string text = "QueuePairAddress(";
  if (address.has_qpn()) text += "qp_num=" + std::to_string(address.qpn());
  if (address.has_gid()) {
    // GlobalId gets a bare pointer without a length, so the size must be checked before the bytes
    // are handed over; a shorter string would be read past its end.
    if (address.gid().size() == GlobalId::kSize) {
      text += " gid=" + GlobalId(reinterpret_cast<const uint8_t*>(address.gid().data())).ToString();
    } else {
      text += " gid=invalid";
    }
  }
  if (address.has_lid()) text += " lid=" + std::to_string(address.lid());
  if (address.has_psn()) text += " psn= " + std::to_string(address.psn());
  return text + ")";
}

const char* QueuePair::StateToString(State state) {
  switch (state) {
    case State::INIT:
      return "INIT";
    case State::DRAIN_FOR_RESET:
      return "DRAIN_FOR_RESET";
    case State::DRAIN_FOR_CLOSE:
      return "DRAIN_FOR_CLOSE";
    case State::CLOSED:
      return "CLOSED";
    case State::CONNECTED:
      return "CONNECTED";
    case State::NOT_CONNECTED:
      return "NOT_CONNECTED";
  }
  // Reached only by a value that names no enumerator. The switch has no default label, so a
  // compiler can point out a new state that lacks a case.
  return "unknown";
}

// Used for a fresh queue pair and again after a reset drain, because going through RESET loses
// these attributes. The verbs rules for a reliable connection want exactly these four in the mask
// when leaving RESET.
int QueuePair::ModifyToInit(ibv_qp* qp, VerbsContext* verbs_context) {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_INIT;
  attr.pkey_index = 0;
  attr.port_num = static_cast<uint8_t>(verbs_context->ib_port());
  // Remote read is the one remote right granted: the peer can fetch registered memory with RDMA
  // READ, while its remote writes and atomics are refused.
  attr.qp_access_flags = IBV_ACCESS_REMOTE_READ;
  return IbVerbs::Get()->ibv_modify_qp(
      qp, &attr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS);
}

// Works in three steps: hold the request to the device's limits, create (with a second try without
// inline data), move to INIT. A failure in the last step destroys the queue pair again, so the
// caller gets either one in INIT or an empty result with a null `qp`.
QueuePair::CreatedQueuePair QueuePair::CreateVerbsQueuePair(VerbsContext* verbs_context,
                                                            ibv_cq* completion_queue,
                                                            ibv_srq* srq) {
  IbVerbs* verbs = IbVerbs::Get();
  ibv_qp_init_attr init{};
  init.send_cq = completion_queue;
  init.recv_cq = completion_queue;
  init.srq = srq;
  init.qp_type = IBV_QPT_RC;
  // Successful sends produce a completion only when their work request asks for one with the
  // signaled flag.
  init.sq_sig_all = 0;
  init.qp_context = nullptr;
  init.cap.max_send_wr = kMaxSendWorkRequests;
  // The lower bound is applied before the cast: a setting of -1 becomes 1, where a plain cast
  // would ask for 4294967295 work requests.
  init.cap.max_recv_wr = static_cast<uint32_t>(std::max(RdmaRxDepth().Get(), 1));
  init.cap.max_send_sge = kMaxSendScatterGatherElements;
  init.cap.max_recv_sge = kMaxReceiveScatterGatherElements;
  init.cap.max_inline_data = RdmaMaxInlineData().Get();

  // A setting above what the device supports would fail every queue pair: hold it to the limit.
  // A table without the query (the in-process test verbs) knows no limits.
  ibv_device_attr device{};
  if (verbs->ibv_query_device != nullptr &&
      verbs->ibv_query_device(verbs_context->context(), &device) == 0) {
    // With a device limit of 16384, a receive depth of 20000 is lowered to 16384 while the send
    // capacity of 500 stays. The bound of 1 keeps a device that reports 0 from clamping the
    // request to nothing.
    const auto max_wr = static_cast<uint32_t>(std::max(device.max_qp_wr, 1));
    const auto max_sge = static_cast<uint32_t>(std::max(device.max_sge, 1));
    if (init.cap.max_recv_wr > max_wr) {
      rx_depth_warning.Warn(init.cap.max_recv_wr,
                            "rdma.rx_depth " + std::to_string(init.cap.max_recv_wr) +
                                " exceeds the device's limit of " + std::to_string(max_wr) +
                                " work requests; using " + std::to_string(max_wr));
      init.cap.max_recv_wr = max_wr;
    }
    if (init.cap.max_send_wr > max_wr) {
      send_capacity_warning.Warn(init.cap.max_send_wr,
                                 "Send capacity " + std::to_string(init.cap.max_send_wr) +
                                     " of a queue pair exceeds the device's limit of " +
                                     std::to_string(max_wr) + " work requests; using " +
                                     std::to_string(max_wr));
      init.cap.max_send_wr = max_wr;
    }
    if (init.cap.max_send_sge > max_sge) {
      send_sge_warning.Warn(init.cap.max_send_sge,
                            "Send scatter-gather elements " +
                                std::to_string(init.cap.max_send_sge) +
                                " of a queue pair exceed the device's limit of " +
                                std::to_string(max_sge) + "; using " + std::to_string(max_sge));
      init.cap.max_send_sge = max_sge;
    }
  }

  // ibv_create_qp writes the granted capabilities back into its argument, so the request is kept
  // apart for the retry and for the final comparison. Inline room is the smaller of the two: 100
  // asked and 128 granted gives 100, 64 granted gives 64. Send capacity and send elements are
  // returned as written back, so they may be larger than asked.
  ibv_qp_init_attr requested = init;
  ibv_qp* qp = verbs->ibv_create_qp(verbs_context->pd(), &init);
  if (qp == nullptr && requested.cap.max_inline_data > 0) {
    // Devices refuse an inline size they cannot hold; sending without inline data still works.
    const int error = errno;
    // Starts again from the untouched request, since the refused call may have changed the fields,
    // and drops just the inline size. If this attempt fails too, the error logged below is the one
    // of the second call.
    init = requested;
    init.cap.max_inline_data = 0;
    qp = verbs->ibv_create_qp(verbs_context->pd(), &init);
    if (qp != nullptr) {
      inline_warning.Warn(requested.cap.max_inline_data,
                          "rdma.max_inline_data " + std::to_string(requested.cap.max_inline_data) +
                              " is refused by the device (" + ErrnoToString(error) +
                              "); sending without inline data");
    }
  }
  if (qp == nullptr) {
    KLOG_ERROR << "Could not create QP: " << ErrnoToString(errno);
    return {};
  }
  const int rc = ModifyToInit(qp, verbs_context);
  if (rc != 0) {
    KLOG_ERROR << "qp=" << qp->qp_num << ": Failed to modify QP to INIT: " << ErrnoToString(rc);
    const uint32_t qp_num = qp->qp_num;
    if (verbs->ibv_destroy_qp(qp) != 0) {
      KLOG_ERROR << "qp=" << qp_num << ": Failed to destroy qp in error path";
    }
    return {};
  }
  // The device may grant less inline room than asked (it writes back what it granted).
  return {qp, static_cast<int32_t>(init.cap.max_send_wr),
          static_cast<int32_t>(init.cap.max_send_sge),
          std::min(init.cap.max_inline_data, requested.cap.max_inline_data)};
}

// Called from the constructor, not from Connect or Reset, so a queue pair keeps its label when it
// reconnects. The label 0 stands for no label.
uint32_t QueuePair::ChooseFlowLabel(const VerbsContext* verbs_context) {
  const FlowLabelConfig* config = verbs_context->flow_label();
  if (config == nullptr) return 0;
  switch (config->mode_) {
    case FlowLabelMode::DISABLED:
      return 0;
    case FlowLabelMode::RANDOM:
      // A flow label has 20 bits on the wire.
      return static_cast<uint32_t>(lrand48()) & FlowLabelConfig::kFlowLabelMask;
    case FlowLabelMode::LIST: {
      // An empty list (only possible when built by hand) falls back to no label.
      if (config->labels_.empty()) return 0;
      // The atomic step gives each caller its own turn: with three labels, turns 0, 1, 2 and 3
      // pick entries 0, 1, 2 and 0. As the counter is shared, a context may skip entries of its
      // own list while queue pairs of other contexts take turns in between.
      const uint64_t turn = flow_label_list_counter.fetch_add(1);
      return config->labels_[turn % config->labels_.size()] & FlowLabelConfig::kFlowLabelMask;
    }
  }
  return 0;
}

std::shared_ptr<QueuePair> QueuePair::CreateServerQueuePair(
    QueuePairServer* server, VerbsContext* verbs_context, ibv_cq* completion_queue, ibv_srq* srq,
    const AdmissionKey& admission_key, bool is_fifo, const QosSettings& qos_settings,
    RequestLimiter* request_limiter, std::string peer_text) {
  // A non-null limiter is what makes IsServer() true; without it this queue pair would behave as a
  // client, posting its own receives and expecting a transport.
  KCHECK(request_limiter != nullptr);
  const CreatedQueuePair created = CreateVerbsQueuePair(verbs_context, completion_queue, srq);
  if (created.qp == nullptr) return nullptr;
  auto queue_pair = std::make_shared<QueuePair>(
      server, verbs_context, created.qp, admission_key.target, is_fifo, qos_settings, std::string(),
      std::move(peer_text), request_limiter, created.send_capacity, created.max_send_sge,
      created.max_inline_data);
  // Packet sequence numbers have 24 bits. The value must be in place before GetAddress tells it to
  // the peer and before Connect starts sending with it.
  queue_pair->SetPsn(static_cast<uint32_t>(lrand48()) & 0xffffff);
  return queue_pair;
}

std::shared_ptr<QueuePair> QueuePair::CreateClientQueuePair(VerbsContext* verbs_context,
                                                            ibv_cq* completion_queue,
                                                            const std::string& target_name,
                                                            bool is_fifo,
                                                            const QosSettings& qos_settings) {
  // No shared receive queue is passed, so a client has its own receive queue, which Connect fills.
  // The target serves as the remote name and as the peer text; the local name stays empty.
  const CreatedQueuePair created = CreateVerbsQueuePair(verbs_context, completion_queue, nullptr);
  if (created.qp == nullptr) return nullptr;
  return std::make_shared<QueuePair>(
      nullptr, verbs_context, created.qp, std::string(), is_fifo, qos_settings, target_name,
      target_name, nullptr, created.send_capacity, created.max_send_sge, created.max_inline_data);
}

// The verb queues and the generation receive `this` before the body has run, when the flow label
// is still 0. The generation is declared last in the class, so it is built after the queues, the
// sorter and the registry, and destroyed before them.
QueuePair::QueuePair(QueuePairServer* server, VerbsContext* verbs_context, ibv_qp* qp,
                     std::string local_name, bool is_fifo, const QosSettings& qos_settings,
                     std::string remote_name, std::string peer_text,
                     RequestLimiter* request_limiter, int32_t send_capacity, int32_t max_send_sge,
                     uint32_t max_inline_data)
    : qp_(qp),
      verbs_context_(verbs_context),
      last_send_time_(Clock::Get()->SteadyCoarseNow()),
      server_(server),
      request_limiter_(request_limiter),
      remote_name_(std::move(remote_name)),
      local_name_(std::move(local_name)),
      peer_text_(std::move(peer_text)),
      qos_settings_(qos_settings),
      is_fifo_(is_fifo),
      max_send_sge_(max_send_sge),
      max_inline_data_(max_inline_data),
      send_verb_queue_(this, send_capacity),
      rdma_read_queue_(this, VerbQueue<QueuedRdmaRead>::kRdmaReadCapacity),
      rdma_message_window_(this, VerbQueue<QueuedRdmaMessage>::kRdmaMessageCapacity),
      metrics_(&GetQueuePairMetrics(request_limiter != nullptr)),
      generation_(this, request_limiter == nullptr) {
  KCHECK(qp_ != nullptr);
  KCHECK(verbs_context_ != nullptr);
  metrics_->queue_pairs.IncrementBy(1);
  flow_label_ = ChooseFlowLabel(verbs_context_);
}

// Reads the state without the lock, since no other thread may still use the object here. The verbs
// queue pair is destroyed in the body, while the members still exist, so the device lets go of it
// before the generation and the queues disappear.
QueuePair::~QueuePair() {
  metrics_->queue_pairs.DecrementBy(1);
  KCHECK_AS(state_ == State::CLOSED, "state_ == State::CLOSED")
      << "qp=" << qp_->qp_num << " state " << StateToString(state_);
  const int rc = IbVerbs::Get()->ibv_destroy_qp(qp_);
  KCHECK_AS(rc == 0, "IbVerbs::Get()->ibv_destroy_qp(qp_) == 0") << ErrnoToString(rc);
}

// Threads that call at once get different ids. At the wrap one caller gets 4294967295 and the next
// draws 0, discards it and returns 1.
uint32_t QueuePair::NextPacketId() {
  uint32_t id = next_packet_id_.fetch_add(1);
  // After 2^32 packets the counter passes 0, which no packet carries.
  while (id == 0) id = next_packet_id_.fetch_add(1);
  return id;
}

void QueuePair::SetTransport(QueuePairTransportEvents* transport) {
  WriterLock lock(&state_mutex_);
  transport_ = transport;
}

void QueuePair::SetPsn(uint32_t psn) {
  WriterLock lock(&state_mutex_);
  psn_ = psn & 0xffffff;
}

uint32_t QueuePair::psn() const {
  ReaderLock lock(&state_mutex_);
  return psn_;
}

// A drain's end advances the generation under the exclusive lock, so the shared side is enough for
// a consistent read. The id may be outdated as soon as the lock is released.
int64_t QueuePair::GetGenerationId() const {
  ReaderLock lock(&state_mutex_);
  return generation_.generation_id();
}

bool QueuePair::IsFullyClosed() const {
  ReaderLock lock(&state_mutex_);
  return state_ == State::CLOSED;
}

QueuePair::State QueuePair::GetState() const {
  ReaderLock lock(&state_mutex_);
  return state_;
}

// Asks the device and ignores `state_`. The two can differ: the device may move a queue pair to
// ERR after a failed request while `state_` is still CONNECTED.
ibv_qp_state QueuePair::GetQueuePairState() const {
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  const int rc = IbVerbs::Get()->ibv_query_qp(qp_, &attr, IBV_QP_STATE, &init);
  if (rc != 0) {
    KLOG_ERROR << "qp=" << qp_->qp_num << ": Failed to query QP: " << ErrnoToString(rc);
    return IBV_QPS_ERR;
  }
  return attr.qp_state;
}

QueuePair::ConnectResult QueuePair::Connect(const QueuePairAddress& remote,
                                            int64_t connection_reset_generation) {
  WriterLock lock(&state_mutex_);
  const uint32_t n = qp_->qp_num;
  if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
    KLOG_INFO << "qp=" << n
              << " failing QueuePair::Connect because the queue pair has been closed.";
    return ConnectResult::FAILED;
  }
  // The generation the caller wants to connect is being replaced, so the attempt is dropped
  // without an error.
  if (state_ == State::DRAIN_FOR_RESET) return ConnectResult::SUPERSEDED;
  // Reset hands out the next id while the drain still runs, but that state has returned above. A
  // larger id at this point was never handed out, which is a caller's mistake.
  KCHECK_AS(connection_reset_generation <= generation_.generation_id(),
            "connection_reset_generation <= generation_.generation_id()")
      << "qp=" << n << ": " << connection_reset_generation << " > " << generation_.generation_id();
  // For example, an attempt begun with id 0 arrives after a reset has moved on to generation 1: it
  // must not bind the new generation to the old peer address.
  if (connection_reset_generation < generation_.generation_id()) return ConnectResult::SUPERSEDED;
  // One attempt per generation: after a success or a failure the state is no longer INIT, and a
  // client has to go through Reset before it connects again.
  KCHECK_AS(state_ == State::INIT, "state_ == State::INIT")
      << "qp=" << n << ": state " << static_cast<int>(state_);

  // The address comes from the peer: a GID of any other length cannot be used.
  const std::string& gid = remote.gid();
  if (!gid.empty() && gid.size() != GlobalId::kSize) {
    KLOG_ERROR << "qp=" << n << ": Could not connect queue pair: the remote GID has " << gid.size()
               << " bytes for [" << QueuePairAddressToString(remote) << "] " << ToStringUnmutexed();
    state_ = State::NOT_CONNECTED;
    return ConnectResult::FAILED;
  }
  const bool ethernet = verbs_context_->link_layer() == IBV_LINK_LAYER_ETHERNET;

  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_RTR;
  attr.path_mtu = static_cast<ibv_mtu>(verbs_context_->active_mtu());
  attr.dest_qp_num = remote.qpn();
  // The sequence numbers cross over: what the peer announced as its psn is expected here on
  // receive, and this side's own `psn_` is used for sending in the RTS step. Both ends must
  // connect with the values they exchanged.
  attr.rq_psn = remote.psn();
  attr.max_dest_rd_atomic = kMaxDestRdAtomic;
  attr.min_rnr_timer = kMinRnrTimer;
  attr.ah_attr.dlid = static_cast<uint16_t>(remote.lid());
  attr.ah_attr.port_num = static_cast<uint8_t>(verbs_context_->ib_port());
  // Ethernet takes its priority from the DSCP in the traffic class below, so the InfiniBand
  // service level is left at 0 there.
  attr.ah_attr.sl = ethernet ? 0 : static_cast<uint8_t>(qos_settings_.ib_service_level);
  bool global = false;
  // Bytes 8 to 15 of a GID are the interface id. If they are all zero, or the GID is empty and the
  // loop does not run, no global route header is set and the peer is addressed by its LID alone.
  for (size_t i = 8; i < gid.size(); ++i) global = global || gid[i] != 0;
  if (global) {
    attr.ah_attr.is_global = 1;
    std::memcpy(attr.ah_attr.grh.dgid.raw, gid.data(), GlobalId::kSize);
    attr.ah_attr.grh.flow_label = flow_label_;
    attr.ah_attr.grh.sgid_index = static_cast<uint8_t>(verbs_context_->gid_index());
    attr.ah_attr.grh.hop_limit = static_cast<uint8_t>(RdmaHopLimit().Get() & 0xff);
    // The DSCP fills the upper six bits of the traffic class byte, so 26 becomes 104; the two
    // lower bits, which belong to congestion notification, stay 0.
    attr.ah_attr.grh.traffic_class = ethernet
                                         ? static_cast<uint8_t>(qos_settings_.roce_dscp << 2)
                                         : static_cast<uint8_t>(qos_settings_.ib_traffic_class);
  }
  int rc = IbVerbs::Get()->ibv_modify_qp(qp_, &attr,
                                         IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU |
                                             IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                                             IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER);
  if (rc != 0) {
    KLOG_ERROR << "qp=" << n << ": Could not connect queue pair: failed to modify QP to RTR: "
               << ErrnoToString(rc) << " for [" << QueuePairAddressToString(remote) << "] "
               << ToStringUnmutexed();
    // The verbs queue pair was not connected, but it still exists: Reset and Close both accept
    // this state, and another Connect does not.
    state_ = State::NOT_CONNECTED;
    return ConnectResult::FAILED;
  }

  // Cleared so that the RTS step carries nothing over from the RTR attributes.
  attr = ibv_qp_attr{};
  attr.qp_state = IBV_QPS_RTS;
  // Verbs encodes this as 4.096 microseconds times a power of two: 12 gives about 16.8 ms before
  // an unanswered packet is sent again.
  attr.timeout = kTimeout;
  attr.retry_cnt = verbs_context_->NoAnswerRetries();
  // In verbs the value 7 means no limit: a peer that has no receive posted yet delays the sender
  // but does not break the connection.
  attr.rnr_retry = kRnrRetry;
  attr.sq_psn = psn_;
  attr.max_rd_atomic = kMaxDestRdAtomic;
  rc =
      IbVerbs::Get()->ibv_modify_qp(qp_, &attr,
                                    IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT |
                                        IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC);
  if (rc != 0) {
    KLOG_ERROR << "qp=" << n << ": Could not connect queue pair: failed to modify QP to RTS: "
               << ErrnoToString(rc);
    state_ = State::NOT_CONNECTED;
    return ConnectResult::FAILED;
  }

  remote_address_ = remote;
  // Set before the receives are posted, because PostClientReceive requires CONNECTED and the state
  // lock, which is still held. A server posts nothing here; its receives come from the shared
  // receive queue.
  state_ = State::CONNECTED;
  if (!IsServer()) {
    ClientReceiveBuffer* buffers = generation_.client_receive_buffers();
    for (int i = 0; i < generation_.num_client_receive_buffers(); ++i) {
      if (!PostClientReceive(&buffers[i])) {
        KLOG_ERROR << "qp=" << n << ": could not post initial client-side receive";
      }
    }
  }
  return ConnectResult::SUCCESS;
}

QueuePairAddress QueuePair::GetAddress() {
  ReaderLock lock(&state_mutex_);
  return GetAddressUnmutexed();
}

// Takes no lock, so that Connect can reach it through ToStringUnmutexed while it holds the
// exclusive side. On failure the result has no field set, which a caller can tell from a real
// address by `has_qpn()`.
QueuePairAddress QueuePair::GetAddressUnmutexed() const {
  IbVerbs* verbs = IbVerbs::Get();
  const uint32_t n = qp_->qp_num;
  ibv_port_attr portinfo{};
  KCHECK_AS(verbs->ibv_query_port(verbs_context_->context(),
                                  static_cast<uint8_t>(verbs_context_->ib_port()), &portinfo) == 0,
            "IbVerbs::Get()->ibv_query_port( verbs_context_->context(), "
            "verbs_context_->ib_port(), &portinfo) == 0");
  // A LID of 0 is normal on Ethernet, where peers are addressed by GID; on other link layers it
  // means that the port has not been given one.
  if (portinfo.link_layer != IBV_LINK_LAYER_ETHERNET && portinfo.lid == 0) {
    KLOG_ERROR << "qp=" << n << ": Couldn't get local LID";
    return {};
  }
  ibv_gid gid{};
  if (verbs->ibv_query_gid(verbs_context_->context(),
                           static_cast<uint8_t>(verbs_context_->ib_port()),
                           verbs_context_->gid_index(), &gid) != 0) {
    KLOG_ERROR << "qp=" << n << ": Can't read sgid of index " << verbs_context_->gid_index();
    return {};
  }
  QueuePairAddress address;
  address.set_gid(std::string(reinterpret_cast<const char*>(gid.raw), sizeof(gid.raw)));
  address.set_lid(portinfo.lid);
  address.set_qpn(n);
  address.set_psn(psn_);
  return address;
}

// A refusal is fatal because a drain relies on this move: it makes the device flush outstanding
// requests, and without their completions the drain could not end.
void QueuePair::SetToErrorStateUnmutexed() {
  ibv_qp_attr attr{};
  attr.qp_state = IBV_QPS_ERR;
  const int rc = IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE);
  KCHECK_AS(rc == 0, "IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE) == 0")
      << "qp=" << qp_->qp_num << ": Failed to modify QP to ERR: " << ErrnoToString(rc);
}

// Leaves `state_` as it is and takes no lock, since `qp_` never changes. The rest of the class
// learns of the move through the flushed completions.
void QueuePair::SetToErrorState() { SetToErrorStateUnmutexed(); }

// The caller keeps the id set here and passes it to the Connect that follows. The lock is released
// before the drain starts because a drain that ends at once runs NotifyDrainComplete on this
// thread, which takes the exclusive lock itself.
void QueuePair::Reset(int64_t* next_generation_id) {
  {
    WriterLock lock(&state_mutex_);
    const uint32_t n = qp_->qp_num;
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      KLOG_WARNING << "qp=" << n << " Discarding Reset() after Close()";
      return;
    }
    *next_generation_id = generation_.next_generation_id();
    // The close states have returned above, so what this check refuses is a second Reset while the
    // first is still draining.
    KCHECK_AS(state_ == State::INIT || state_ == State::NOT_CONNECTED || state_ == State::CONNECTED,
              "state_ == State::INIT || state_ == State::NOT_CONNECTED || "
              "state_ == State::CONNECTED")
        << "qp=" << n << ": Invalid state at Reset " << StateToString(state_);
    state_ = State::DRAIN_FOR_RESET;
    SetToErrorStateUnmutexed();
  }
  // May end the drain on this thread.
  generation_.StartDrain();
}

void QueuePair::Close(bool allow_already_closed) {
  {
    WriterLock lock(&state_mutex_);
    const uint32_t n = qp_->qp_num;
    if (state_ == State::DRAIN_FOR_CLOSE || state_ == State::CLOSED) {
      KCHECK_AS(allow_already_closed, "allow_already_closed")
          << "qp=" << n << ": Close() called on already closed queue pair";
      return;
    }
    // No second drain is started: the end of the running one reads `state_` and so finishes as a
    // close. The transport then hears NotifyCloseComplete and gets no NotifyResetComplete for that
    // reset.
    if (state_ == State::DRAIN_FOR_RESET) {
      KCHECK_AS(!IsServer(), "!IsServer()") << "qp=" << n << ": server queue pairs never reset";
      // The drain under way ends in CLOSED.
      state_ = State::DRAIN_FOR_CLOSE;
      return;
    }
    state_ = State::DRAIN_FOR_CLOSE;
    SetToErrorStateUnmutexed();
  }
  generation_.StartDrain();
}

void QueuePair::OnDrainComplete(QueuePairGeneration* generation) {
  KCHECK(generation == &generation_);
  NotifyDrainComplete();
}

void QueuePair::FailQueuedWork() {
  CancelQueuedWork(this, [this] { return generation_.generation_id(); });
}

void QueuePair::NotifyDrainComplete() {
  // Leftover work is failed before the lock is taken and before the generation advances, so it
  // still ends under the id of the generation that drained.
  multi_part_registry_.RemoveAndFailAll(&generation_,
                                        [this] { rdma_message_window_.OnVerbCompleted(); });
  FailQueuedWork();

  // The outcome and the transport are copied under the lock and used after it is released, because
  // the transport may call Connect from its notification and would otherwise block on this lock.
  QueuePairTransportEvents* transport = nullptr;
  State ended;
  {
    WriterLock lock(&state_mutex_);
    const uint32_t n = qp_->qp_num;
    KCHECK_AS(state_ == State::DRAIN_FOR_CLOSE || state_ == State::DRAIN_FOR_RESET,
              "state_ == State::DRAIN_FOR_CLOSE || state_ == State::DRAIN_FOR_RESET")
        << "qp=" << n << ": Invalid state at NotifyDrainComplete:" << StateToString(state_);
    ended = state_;
    transport = transport_;
    if (state_ == State::DRAIN_FOR_CLOSE) {
      state_ = State::CLOSED;
    } else {
      // Verbs lets a queue pair leave ERR only through RESET, so the way back to INIT takes two
      // moves. A refusal is fatal, as the queue pair could not be connected again.
      ibv_qp_attr attr{};
      attr.qp_state = IBV_QPS_RESET;
      int rc = IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE);
      KCHECK_AS(rc == 0, "IbVerbs::Get()->ibv_modify_qp(qp_, &attr, IBV_QP_STATE) == 0")
          << "qp=" << n << ": Failed to modify QP to RESET: " << ErrnoToString(rc);
      rc = ModifyToInit(qp_, verbs_context_);
      KCHECK_AS(rc == 0, "ModifyToInit(qp_, verbs_context_) == 0")
          << "qp=" << n << ": Failed to modify QP to INIT: " << ErrnoToString(rc);
      // Sorter, generation, packet ids and remote address start over together under the exclusive
      // lock, so no thread holding the lock sees a mix of two generations. Packet ids begin at 1,
      // as in a new queue pair.
      message_sorter_.Reset();
      generation_.StartNextGeneration();
      next_packet_id_.store(1);
      remote_address_.Clear();
      // Registered before INIT becomes visible. A reset or close that begins during the
      // notification below cannot finish its drain until this operation is unregistered, so its
      // own notification does not overtake the current one.
      generation_.Register(QueuePairGeneration::kDrainFinalizing);
      state_ = State::INIT;
    }
  }
  if (ended == State::DRAIN_FOR_CLOSE) {
    if (!IsServer() && transport != nullptr) transport->NotifyCloseComplete();
    return;
  }
  KCHECK_AS(!IsServer(), "!IsServer()");
  if (transport != nullptr) transport->NotifyResetComplete();
  // A reset or close that started meanwhile may end here.
  generation_.Unregister(QueuePairGeneration::kDrainFinalizing);
}

// Needs no lock, as the names are constant. A client for target "a" on queue pair 7 gives
// "->a(qp=7)", a server for the same target "a->(qp=7)".
std::string QueuePair::GetConnectionName() const {
  return local_name_ + "->" + remote_name_ + "(qp=" + std::to_string(qp_->qp_num) + ")";
}

std::string QueuePair::ToString() const {
  ReaderLock lock(&state_mutex_);
  return ToStringUnmutexed();
}

// Queries the device, so the verbs state and the two bare psn values are the device's current
// ones, while the bracketed addresses hold the psn values exchanged for the connection. If the
// query fails, the text is just the error.
std::string QueuePair::ToStringUnmutexed() const {
  const uint32_t n = qp_->qp_num;
  ibv_qp_attr attr{};
  ibv_qp_init_attr init{};
  const int rc = IbVerbs::Get()->ibv_query_qp(
      qp_, &attr,
      IBV_QP_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_AV |
          IBV_QP_PATH_MTU | IBV_QP_RQ_PSN | IBV_QP_SQ_PSN | IBV_QP_DEST_QPN,
      &init);
  if (rc != 0) {
    KLOG_ERROR << "qp=" << n << ": Failed to query QP: " << ErrnoToString(rc);
    return "Error: qp=" + std::to_string(n) + ": " + ErrnoToString(rc);
  }
  const QueuePairAddress own = GetAddressUnmutexed();
  // Whole seconds, rounded down: 2700000000 ns shows as 2. The time starts at construction, so
  // until SetLastSendTime is called the text shows the age of the queue pair.
  const int64_t seconds =
      (Clock::Get()->SteadyCoarseNow() - last_send_time_.load(std::memory_order_relaxed)) /
      1000000000;
  std::string text = "qp=" + std::to_string(n) + " type=" + (IsServer() ? "server" : "client") +
                     " state=" + VerbsStateName(attr.qp_state) + " " + remote_name_ + " (" +
                     QueuePairAddressToString(remote_address_) +
                     " qp=" + std::to_string(attr.dest_qp_num) +
                     " psn=" + std::to_string(attr.rq_psn) + ") <-" + local_name_ + " (" +
                     QueuePairAddressToString(own) + " psn=" + std::to_string(attr.sq_psn) +
                     "), qos_settings=" + qos_settings_.ToString() +
                     ", flow_label=" + std::to_string(flow_label_) +
                     ", current generation: " + generation_.DebugString() +
                     ", latest packet id: " + std::to_string(next_packet_id_.load()) +
                     ", send verb queue (" + send_verb_queue_.VerbQueueToString() +
                     "), rdma read queue (" + rdma_read_queue_.VerbQueueToString() + ")";
  if (request_limiter_ != nullptr) text += " (" + request_limiter_->ToString() + ")";
  return text + ", last message sent: " + std::to_string(seconds) + " secs ago";
}

// ACKs go through the send verb queue like other sends instead of straight to the device. The
// generation id travels along so that PostAck can drop an ACK that waited across a reset.
void QueuePair::SendAck(AckId ack, int64_t generation_id) {
  send_verb_queue_.Submit(ack.value(), generation_id);
}

}  // namespace kelvane::rdma
