/*
 * Sends RPC requests over RDMA by looking up the connection for a request's key in a striped map
 * and creating it there when missing. A new connection registers a user, gets a queue pair, enters
 * it in the repository and then starts to connect; its close callback gives the user back. A
 * periodic timer moves idle connections from the map to a closing list and drops them once closed.
 * Stop relies on the user count: it bars new users, closes what is in the map and waits on a
 * semaphore that the last user posts, after which the containers can be emptied.
 */
#include "rdma/queue_pair_client.h"

#include <algorithm>
#include <utility>

#include "base/cpu_set.h"
#include "net/client_request.h"
#include "net/client_request_callback.h"
#include "net/connection_handle.h"
#include "net/endpoint_monitor.h"
#include "net/ip_address.h"
#include "pbrpc/VERBS.rpc.h"
#include "rdma/completion_handler.h"
#include "rdma/queue_pair.h"
#include "rdma/queue_pair_repository.h"
#include "rdma/queue_pair_transport.h"
#include "rdma/verbs_contexts.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "threads/registered_timer.h"
#include "threads/timer_executor.h"
#include "threads/trace_scope.h"
#include "time/clock.h"
#include "util/logging.h"

namespace kelvane::rdma {

namespace {

constexpr uint64_t kConnectionMapBuckets = 1024;

uint64_t ConnectionMapStripes() {
  const int cpus = GetNumberOfUsableCpus();
  // Twenty stripes per CPU, but never more stripes than buckets: 8 CPUs give 160 and 51 give 1020,
  // while 52 would give 1040 and so get 1024. A CPU count of 0 is treated as 1.
  return cpus < 52 ? 20 * static_cast<uint64_t>(std::max(cpus, 1)) : kConnectionMapBuckets;
}

}  // namespace

QueuePairClient::QueuePairClient(VerbsContexts* verbs_contexts,
                                 CompletionHandler* completion_handler,
                                 QueuePairRepository* queue_pair_repository,
                                 std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor)
    : verbs_contexts_(verbs_contexts),
      completion_handler_(completion_handler),
      endpoint_monitor_(std::move(endpoint_monitor)),
      connection_by_target_(ConnectionMapStripes(), kConnectionMapBuckets),
      queue_pair_repository_(queue_pair_repository) {
  // The endpoint monitor is not checked here: it may be null, and IsEndpointDead then answers
  // false.
  KCHECK(verbs_contexts_ != nullptr);
  KCHECK(completion_handler_ != nullptr);
  KCHECK(queue_pair_repository_ != nullptr);
  // The callback holds a bare `this`, so the timer has to be cancelled before the client goes
  // away; Stop and the destructor both do it.
  periodic_timer_ = std::make_shared<RegisteredTimer>(
      "QueuePairClient::RunPeriodicChecks", [this] { RunPeriodicChecks(); },
      /*non_blocking=*/true);
}

QueuePairClient::~QueuePairClient() {
  // These checks look at the contents and not at `closing_`, so a client that never held a
  // connection passes them without Stop.
  KCHECK_AS(connection_by_target_.empty(), "connection_by_target_.empty()")
      << connection_by_target_.size();
  KCHECK_AS(closing_connections_.empty(), "closing_connections_.empty()")
      << closing_connections_.size();
  KCHECK_AS(queue_pair_repository_->IsEmpty(), "queue_pair_repository_->empty()");
  // Never started, or stopped: the timer is not due; wait for nothing that may still run.
  periodic_timer_->Cancel();
}

void QueuePairClient::SendRequest(const std::shared_ptr<rpc::ClientRequest>& request) {
  TraceScope trace("QueuePairClient::SendRequestUsingQueuePair::begin",
                   "QueuePairClient::SendRequestUsingQueuePair::end");
  const rpc::ConnectionKey& key = request->connection_key();
  KCHECK_AS(key.target_descriptor_.use_rdma(), "target_desc.use_rdma()")
      << key.target_descriptor_.ToString();
  std::shared_ptr<rpc::ConnectionHandle> handle;
  // The copy in `handle` adds a reference to the one in the map, which keeps the periodic check
  // from closing the connection as idle before the request is handed over.
  connection_by_target_.CreateAndOrUpdateAndCopy(
      key,
      [this, &key](std::shared_ptr<rpc::ConnectionHandle>* value, bool /*created*/) {
        CreateConnectionIfMissing(key, value);
      },
      &handle);
  if (handle != nullptr) {
    handle->SendRequest(request);
    return;
  }
  // The empty entry stays until the next check, and a later request tries again; a stopping
  // client has no more checks and must end empty.
  bool closing = false;
  {
    // If this reads false, the empty entry was made before Stop set `closing_`, so the Clear at
    // the end of Stop still removes it.
    ReaderLock lock(&closing_mutex_);
    closing = closing_;
  }
  if (closing) {
    // The null test is repeated under the stripe, so an entry that holds a connection is never
    // erased here.
    connection_by_target_.UpdateAndMaybeErase(
        key, [](std::shared_ptr<rpc::ConnectionHandle>* value) { return *value == nullptr; });
  }
  if (request->callback() != nullptr) {
    request->callback()->Fail(
        rpc::MakeClientError(pbrpc::NETWORK_ERROR,
                             "Could not connect to " + key.target_descriptor_.ToString()),
        /*inline_completion=*/false, /*from_server=*/false);
  }
}

// Leaves `value` null when the client is closing or no queue pair can be made. The user taken here
// is either given back on a failure path or passed on to the handle's close callback; losing it
// would leave Stop waiting forever.
void QueuePairClient::CreateConnectionIfMissing(const rpc::ConnectionKey& key,
                                                std::shared_ptr<rpc::ConnectionHandle>* value) {
  if (*value != nullptr) return;
  // Registered before any resource exists, so that Stop cannot finish while a connection is half
  // built.
  if (!RegisterUser()) {
    KLOG_WARNING << "not creating connection on client that is currently closing";
    return;
  }
  // The context and the completion queue are looked up with the same id, since a queue pair can
  // only use a completion queue of its own device context.
  const VerbsContextId context_id =
      verbs_contexts_->GetContextIdForAddress(rpc::IpAddress(key.target_descriptor_.address()));
  std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateClientQueuePair(
      verbs_contexts_->GetContext(context_id), completion_handler_->GetCompletionQueue(context_id),
      key.target_descriptor_.rpc_target(), key.is_fifo_, key.target_descriptor_.qos_settings());
  if (queue_pair == nullptr) {
    KLOG_ERROR << "Could not create Queue Pair";
    UnregisterUser();
    return;
  }
  // Entered before the handshake starts: the completions of a fast handshake and first send
  // must find it.
  queue_pair_repository_->Add(queue_pair);
  try {
    auto transport = std::make_unique<QueuePairTransport>(this, queue_pair, key);
    *value = std::make_shared<rpc::ConnectionHandle>(
        key.target_descriptor_, endpoint_monitor_, std::move(transport), kMaxReconnectBackoffS,
        kMaxRequestsPerBatch, /*inline_completion=*/false, /*client=*/nullptr,
        [this] { UnregisterUser(); });
    // The queue pair keeps the order of what it is handed; its senders must hand it over so.
    if (key.is_fifo_) (*value)->SetInOrder();
  } catch (...) {
    // Undoes the steps above. A queue pair left in the repository would trip the destructor's
    // emptiness check.
    queue_pair_repository_->Remove(queue_pair->GetContextId(), queue_pair->qp_num());
    // The transport may be gone already: nobody is told of the close.
    queue_pair->SetTransport(nullptr);
    queue_pair->Close(/*allow_already_closed=*/true);
    UnregisterUser();
    throw;
  }
  (*value)->Connect();
}

std::shared_ptr<rpc::RpcTargetConnectionPool> QueuePairClient::GetConnectionPool(
    const rpc::TargetDescriptor& /*target*/) {
  return nullptr;
}

void QueuePairClient::SetRpcChannelFactory(RpcChannelFactory* factory) {
  KCHECK_AS(channel_factory_.load() == nullptr, "channel_factory_ == nullptr");
  KCHECK_AS(factory != nullptr, "factory != nullptr");
  channel_factory_.store(factory);
}

std::shared_ptr<rpc::EndpointMonitor> QueuePairClient::GetEndpointMonitor() {
  return endpoint_monitor_;
}

bool QueuePairClient::IsEndpointDead(const std::string& address, int port) {
  // The range test comes before the narrowing cast, which would otherwise turn 65536 into port 0
  // and -1 into 65535.
  if (endpoint_monitor_ == nullptr || port < 0 || port > 65535) return false;
  return endpoint_monitor_->IsDead(address, static_cast<uint16_t>(port));
}

void QueuePairClient::Start() {
  KCHECK_AS(channel_factory_.load() != nullptr, "channel_factory_ != nullptr")
      << "Call SetRpcChannelFactory() before calling Start()!";
  GetDefaultTimer()->ScheduleWithDefaultJitter(periodic_timer_, kPeriodicCheckIntervalMs);
}

// The order matters: bar new users, stop the timer, drop the client's own user, close and wait.
// Only then is no other user left and no check running, so the closing list can be read here
// without a lock.
void QueuePairClient::Stop() {
  {
    // The exclusive lock waits for each RegisterUser that is past its test. From here on the user
    // count can only fall.
    WriterLock lock(&closing_mutex_);
    closing_ = true;
  }
  // A check that runs now sees closing_ and does not re-arm; Cancel waits for it.
  periodic_timer_->Cancel();
  // Gives up the user the client has held since construction. With two open connections the count
  // goes from 3 to 2 here and their closes bring it to 0. With none it goes from 1 to 0 at once,
  // and the semaphore keeps the post until CloseAllAndWait waits for it.
  UnregisterUser();
  CloseAllAndWait();
  for (const std::shared_ptr<rpc::ConnectionHandle>& handle : SnapshotConnections()) {
    RemoveConnectionFromQueuePairRepository(handle.get());
  }
  // Idle connections were moved out of the map, so the loop above has not seen them. Those already
  // cleaned up have left this list too, so no queue pair is removed twice.
  for (const std::shared_ptr<rpc::ConnectionHandle>& handle : closing_connections_) {
    RemoveConnectionFromQueuePairRepository(handle.get());
  }
  connection_by_target_.Clear();
  closing_connections_.clear();
}

bool QueuePairClient::RegisterUser() {
  ReaderLock lock(&closing_mutex_);
  if (closing_) return false;
  // The shared lock covers both the test and the increment, so Stop cannot set `closing_` in
  // between. The client's own user is still counted at this point, hence a previous count above 0.
  const int32_t previous_num_users = num_users_.fetch_add(1);
  KCHECK_AS(previous_num_users > 0, "previous_num_users_ > 0") << previous_num_users;
  return true;
}

void QueuePairClient::UnregisterUser() {
  const int32_t previous_num_users = num_users_.fetch_sub(1);
  KCHECK_AS(previous_num_users >= 1, "previous_num_users >= 1") << previous_num_users;
  // Just one caller sees the count go from 1 to 0, so the semaphore is posted once.
  if (previous_num_users == 1) {
    {
      // Reaching 0 before Stop means that a user was given back twice. The lock is released before
      // the post because the mutex is a member and may be destroyed right after it.
      ReaderLock lock(&closing_mutex_);
      KCHECK_AS(closing_, "closing_");
    }
    // The last thing done here: the stopping thread may destroy the client once it is posted.
    stop_semaphore_.Post();
  }
}

void QueuePairClient::CloseAllAndWait() {
  // Closed outside the map's stripes: a close may fail requests, whose retries come back here.
  for (const std::shared_ptr<rpc::ConnectionHandle>& handle : SnapshotConnections()) {
    handle->Close(pbrpc::NETWORK_ERROR, "QueuePairClient was stopped");
  }
  KLOG_INFO << "QueuePairClient waiting for stop semaphore";
  // Also waits for connections on the closing list: they are not closed again, but their users
  // still count.
  stop_semaphore_.Wait();
  KLOG_INFO << "QueuePairClient got stop semaphore";
}

// Needs the handle's transport, so it must run before the handle is let go.
void QueuePairClient::RemoveConnectionFromQueuePairRepository(rpc::ConnectionHandle* handle) {
  rpc::TransportInterface* transport = handle->transport();
  KCHECK_AS(transport != nullptr, "transport != nullptr") << *handle;
  auto* queue_pair_transport = dynamic_cast<QueuePairTransport*>(transport);
  KCHECK_AS(queue_pair_transport != nullptr, "queue_pair_transport != nullptr")
      << "Non QueuePairTransport connection in QueuePairClient: " << *handle;
  QueuePair* queue_pair = queue_pair_transport->GetQueuePair();
  // Queue pair numbers are unique only within one device context, so the context id is part of the
  // key.
  queue_pair_repository_->Remove(queue_pair->GetContextId(), queue_pair->qp_num());
}

void QueuePairClient::RunPeriodicChecks() {
  // In nanoseconds: at a clock reading of 1000 s the threshold is 400 s, and a connection must
  // have been idle since then.
  const int64_t threshold = Clock::Get()->SteadyCoarseNow() - kIdleTimeoutS * 1'000'000'000;
  std::vector<std::shared_ptr<rpc::ConnectionHandle>> idle;
  connection_by_target_.IterateAndMaybeErase(
      [&idle, threshold](std::shared_ptr<rpc::ConnectionHandle>* value,
                         const rpc::ConnectionKey& /*key*/) {
        if (*value == nullptr) return true;  // its creation failed
        // A sender holds it: it is about to be used.
        if (value->use_count() > 1) return false;
        if (!(*value)->IsIdleSince(threshold)) return false;
        // The moved-from entry is erased by returning true, so a later request for the key builds
        // a new connection while the old one is still closing.
        idle.push_back(std::move(*value));
        return true;
      });
  // Closed outside the map's stripes, like every close.
  for (std::shared_ptr<rpc::ConnectionHandle>& handle : idle) {
    handle->CloseIdle();
    // Kept until the close completes, because the queue pair has to stay in the repository until
    // then.
    closing_connections_.push_back(std::move(handle));
  }
  for (const std::shared_ptr<rpc::ConnectionHandle>& handle : SnapshotConnections()) {
    handle->CheckKeepAlive();
    handle->CheckRequestTimeouts();
  }
  CleanUpClosingConnections();
  ReaderLock lock(&closing_mutex_);
  // Testing and re-arming under one shared lock means that Stop sets `closing_` either before the
  // test or after the re-arm, and in the second case its Cancel takes the timer off again.
  if (!closing_) periodic_timer_->Reschedule(kPeriodicCheckIntervalMs);
}

void QueuePairClient::CleanUpClosingConnections() {
  for (size_t i = 0; i < closing_connections_.size();) {
    if (!closing_connections_[i]->IsClosed()) {
      ++i;
      continue;
    }
    RemoveConnectionFromQueuePairRepository(closing_connections_[i].get());
    // Fills the gap with the last handle and leaves `i` alone so that this one is tested too. With
    // A and C closed and B open, [A, B, C] becomes [C, B], then [B], and then `i` moves on.
    closing_connections_[i] = std::move(closing_connections_.back());
    closing_connections_.pop_back();
  }
}

// The copies keep the handles alive after the stripes are released, so callers can close or check
// them without holding a map lock.
std::vector<std::shared_ptr<rpc::ConnectionHandle>> QueuePairClient::SnapshotConnections() const {
  std::vector<std::shared_ptr<rpc::ConnectionHandle>> handles;
  connection_by_target_.Iterate(
      [&handles](const std::shared_ptr<rpc::ConnectionHandle>* value,
                 const rpc::ConnectionKey& /*key*/) {
        if (*value != nullptr) handles.push_back(*value);
      });
  return handles;
}

std::unique_ptr<pbrpc::VerbsService> QueuePairClient::CreateVerbsService(
    const std::string& target) {
  RpcChannelFactory* factory = channel_factory_.load();
  KCHECK(factory != nullptr) << "Call SetRpcChannelFactory() before connecting";
  return std::make_unique<pbrpc::VerbsService>(factory->CreateRpcChannel({target}));
}

std::shared_ptr<rpc::ConnectionHandle> QueuePairClient::GetConnectionForTesting(
    const rpc::ConnectionKey& key) {
  std::shared_ptr<rpc::ConnectionHandle> handle;
  connection_by_target_.Find(key, &handle);
  return handle;
}

}  // namespace kelvane::rdma
