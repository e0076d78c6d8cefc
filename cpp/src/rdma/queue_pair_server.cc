/*
 * Accepts RDMA connections and runs the server's shutdown. An accept finds the request limiter for
 * its admission key and context, creates a queue pair on it, enters the pair in the repository and
 * connects it, undoing the entry on failure. Accepts share the mutex as readers while state
 * changes take it as writers, so no accept straddles a change. The state moves from ACTIVE through
 * IN_SHUTDOWN to SHUTDOWN_COMPLETE, which the destructor requires.
 */
#include "rdma/queue_pair_server.h"

#include <algorithm>
#include <utility>

#include "base/cpu_set.h"
#include "metrics/counter_metric.h"
#include "rdma/completion_handler.h"
#include "rdma/global_id.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/verbs_contexts.h"
#include "threads/foreign_code_hook.h"
#include "util/logging.h"

namespace kelvane::rdma {

GlobalConstant<unsigned int>& RdmaMaxAdmissionKeys() {
  static auto* constant = new GlobalConstant<unsigned int>(
      "rdma.max_admission_keys", 64,
      "Maximum number of admission keys (RPC target, priority, FIFO) one RDMA server accepts "
      "connections for");
  return *constant;
}

namespace {

// Runs the function during static initialization, so the constant exists before the first accept
// reads it.
[[maybe_unused]] GlobalConstant<unsigned int>& max_admission_keys_option = RdmaMaxAdmissionKeys();

constexpr uint64_t kAdmissionMapBuckets = 1024;

// Process-wide, never destroyed: accepts may still run at exit.
CounterMetric& ConnectGidMismatchMetric() {
  static auto* metric = new CounterMetric(
      "/rpc_server/rdma/connect_gid_mismatch",
      "Number of RDMA connect requests whose GID is not the address the client connected from");
  return *metric;
}

// Creates the counter at startup, so it exists even when no mismatch has occurred.
[[maybe_unused]] CounterMetric& connect_gid_mismatch_metric = ConnectGidMismatchMetric();

}  // namespace

bool IsGidMismatch(const rpc::IpAddress& client, const std::string& gid) {
  // The size test must come first because GlobalId reads raw bytes from the pointer. Input that
  // cannot be compared counts as no mismatch.
  if (gid.size() != GlobalId::kSize || !client.IsValid()) return false;
  const GlobalId global_id(reinterpret_cast<const uint8_t*>(gid.data()));
  if (global_id.IsZero() || global_id.IsLinkLocal()) return false;
  // An IPv4 client compares with its mapped form, the form RoCE gives IPv4 addresses.
  return global_id.bytes() != client.ToIpv6Address().bytes();
}

// The three pointers are borrowed; the repository in particular must outlive the server, whose
// destructor still clears it.
QueuePairServer::QueuePairServer(VerbsContexts* verbs_contexts,
                                 CompletionHandler* completion_handler,
                                 QueuePairRepository* qp_repo)
    : verbs_contexts_(verbs_contexts),
      completion_handler_(completion_handler),
      qp_repo_(qp_repo),
      admission_map_(std::min<uint64_t>(20 * static_cast<uint64_t>(GetNumberOfUsableCpus()),
                                         kAdmissionMapBuckets),
                     kAdmissionMapBuckets) {}

QueuePairServer::~QueuePairServer() {
  KCHECK(state_ == State::SHUTDOWN_COMPLETE);
  // Queue pairs were created with pointers to a limiter and its shared receive queue, so they are
  // dropped before the admission map that owns the limiters.
  qp_repo_->Clear();
  admission_map_.Clear();
}

// Stored and later read without a lock, so it must be set before the first message can be
// delivered.
void QueuePairServer::SetMessageCallback(MessageCallback callback) {
  message_callback_ = std::move(callback);
}

void QueuePairServer::DeliverMessage(QueuePair* queue_pair, const BufferView& header,
                                     const BufferView& message, const BufferView& data,
                                     int64_t size_hint, bool has_shard_id, int64_t shard_id) {
  // The server's handler may block: the completion loop of this thread lets others take over.
  ScopedForeignCodeHook::BeforeForeignCode();
  message_callback_(queue_pair, header, message, data, size_hint, has_shard_id, shard_id);
}

// An empty address tells the caller the connection was refused; *context_id is written only on
// success.
QueuePairAddress QueuePairServer::AcceptConnection(const rpc::IpAddress& client,
                                                   const QueuePairAddress& remote,
                                                   const AdmissionKey& key,
                                                   const QosSettings& qos_settings,
                                                   int* context_id) {
  // Held for the whole accept, so InitiateShutdown waits until the new pair is either entered or
  // withdrawn, and its closing pass misses none.
  ReaderLock lock(&mutex_);
  if (state_ != State::ACTIVE) {
    KLOG_INFO << "not accepting connection from " << QueuePairAddressToString(remote)
              << " because server is no longer active";
    return QueuePairAddress();
  }
  AdmissionKey admitted = key;
  // Clamped before the lookup, so priorities beyond a limit share the key at that limit instead of
  // each using up an admission slot.
  admitted.priority = std::clamp(key.priority, kMinAdmissionPriority, kMaxAdmissionPriority);
  const VerbsContextId context = verbs_contexts_->GetContextIdForAddress(client);
  AdmissionKeyRequestLimiters* limiters = AdmitKey(admitted);
  if (limiters == nullptr) {
    KLOG_ERROR << "not accepting connection from " << client << " for " << admitted.ToString()
               << ": the server already serves " << RdmaMaxAdmissionKeys().Get()
               << " admission keys (rdma.max_admission_keys)";
    return QueuePairAddress();
  }
  RequestLimiter* limiter = limiters->GetOrCreateRequestLimiter(admitted, context);
  VerbsContext* verbs_context = verbs_contexts_->GetContext(context);
  CheckGid(client, remote, *verbs_context);

  std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateServerQueuePair(
      this, verbs_context, completion_handler_->GetCompletionQueue(context), limiter->srq(),
      admitted, admitted.is_fifo, qos_settings, limiter, client.ToString());
  if (queue_pair == nullptr) return QueuePairAddress();
  // Entered before connecting, so a completion that arrives as soon as the connection is up can
  // find the pair by number.
  qp_repo_->Add(queue_pair);
  const QueuePair::ConnectResult connect_result = queue_pair->Connect(remote, 0);
  if (connect_result != QueuePair::ConnectResult::FAILED) {
    QueuePairAddress local = queue_pair->GetAddress();
    // A connect that did not fail but yields an empty local address falls through to the undo path
    // below.
    if (local.ByteSizeLong() != 0) {
      KCHECK(connect_result == QueuePair::ConnectResult::SUCCESS);
      *context_id = context.Get();
      return local;
    }
  }
  // The local reference keeps the count above 1, so the dead rule cannot have erased the entry
  // first and Remove, which is fatal on a miss, finds it. It also keeps the pair alive for the
  // close.
  qp_repo_->Remove(context, queue_pair->qp_num());
  // Never connected, nothing is in flight: the close drain ends at once.
  queue_pair->Close(/*allow_already_closed=*/false);
  KCHECK(queue_pair->IsFullyClosed());
  return QueuePairAddress();
}

// Returns null when the cap is reached. The raw pointer outlives the local shared one because the
// map keeps its own reference until the destructor clears it.
AdmissionKeyRequestLimiters* QueuePairServer::AdmitKey(const AdmissionKey& key) {
  std::shared_ptr<AdmissionKeyRequestLimiters> limiters;
  if (admission_map_.Find(key, &limiters)) return limiters.get();
  const auto cap = static_cast<int64_t>(RdmaMaxAdmissionKeys().Get());
  // The slot is reserved before the entry is created, so racing accepts with different keys cannot
  // pass the cap together. With a cap of 64, a previous count of 63 is admitted as the 64th key
  // and 64 is turned away.
  if (num_admission_keys_.fetch_add(1) >= cap) {
    num_admission_keys_.fetch_sub(1);
    return nullptr;
  }
  if (!admission_map_.CreateAndOrUpdateWithShared(key, nullptr, &limiters, verbs_contexts_)) {
    num_admission_keys_.fetch_sub(1);  // another accept created it meanwhile
  }
  return limiters.get();
}

// Unlike AdmitKey this applies no cap, but a key it creates is still counted and so leaves fewer
// slots for later accepts.
AdmissionKeyRequestLimiters* QueuePairServer::GetOrCreateRequestLimiters(const AdmissionKey& key) {
  std::shared_ptr<AdmissionKeyRequestLimiters> limiters;
  if (admission_map_.CreateAndOrUpdateWithShared(key, nullptr, &limiters, verbs_contexts_)) {
    num_admission_keys_.fetch_add(1);
  }
  return limiters.get();
}

void QueuePairServer::CheckGid(const rpc::IpAddress& client, const QueuePairAddress& remote,
                               const VerbsContext& context) {
  // Only on Ethernet is a GID expected to carry an IP address. A reported mismatch also proves the
  // GID has full length, which the log line below relies on.
  if (context.link_layer() != IBV_LINK_LAYER_ETHERNET || !IsGidMismatch(client, remote.gid())) {
    return;
  }
  // Who may connect is the service's RPC authentication; NAT and multi-homed hosts make a
  // refusal here unsafe, so this only leaves a trace.
  ConnectGidMismatchMetric().Increment();
  KLOG_WARNING << "connect request from " << client << " names GID "
               << GlobalId(reinterpret_cast<const uint8_t*>(remote.gid().data()))
               << ", which is not the client's address; accepting it";
}

std::string QueuePairServer::GetQueuePairStatus(VerbsContextId context_id,
                                                uint32_t qp_num) const {
  // Tested here because the repository treats an id out of range as fatal, whereas a status query
  // should just get a text.
  if (context_id.Get() < 0 || context_id.Get() >= verbs_contexts_->count()) {
    return "UNKNOWN/DELETED";
  }
  // The strong reference keeps the pair alive while it is printed, even if its entry is erased
  // meanwhile.
  const std::shared_ptr<QueuePair> queue_pair = qp_repo_->GetQueuePair(context_id, qp_num);
  if (queue_pair == nullptr) return "UNKNOWN/DELETED";
  return queue_pair->ToString();
}

void QueuePairServer::InitiateShutdown() {
  WriterLock lock(&mutex_);
  KCHECK(state_ == State::ACTIVE);
  state_ = State::IN_SHUTDOWN;
  // Runs after the state change and under the writer lock, so no accept can add a pair behind it.
  // The closed pairs stay in the repository until the dead rule removes them.
  qp_repo_->CloseAllQueuePairs();
}

bool QueuePairServer::CheckShutdownComplete() {
  WriterLock lock(&mutex_);
  KCHECK(state_ == State::IN_SHUTDOWN);
  // Meant to be polled: false leaves the state as it was. Accepts are refused by now, so they
  // cannot refill an empty repository. After a true result another call is fatal.
  if (!qp_repo_->IsEmpty()) return false;
  KLOG_INFO << "QueuePairServer has no more queue pairs, shutdown complete";
  state_ = State::SHUTDOWN_COMPLETE;
  return true;
}

}  // namespace kelvane::rdma
