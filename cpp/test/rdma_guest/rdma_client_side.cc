/*
 * Runs the client end of an echo exchange with a peer process and records what comes back.
 * Connecting sends the local queue pair address to the peer as a text command and reads the peer's
 * address from its answer; echo requests then go out through the queue pair. Results return on
 * completion threads, which update counters and maps under one mutex and wake the test thread
 * waiting on them. A queue pair must be connected before it sends, and teardown closes queue pairs
 * while the completion loops still run.
 */
#include "rdma_client_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "fixtures/echo_protocol.h"
#include "rdma/rdma_config.h"
#include "rdma/verbs_contexts.h"
#include "rxe_guest.h"

namespace kelvane::rdma::rdma_guest {

using namespace echo_protocol;

// Sorts deliveries into three kinds: an error is a connection failure, an empty header is a
// keep-alive, and the rest are responses filed by the call id in their header.
void EchoTransport::HandleReceivedMessage(rpc::TransportInterface::TransportError error,
                                          const std::string& text, const BufferView& header,
                                          const BufferView& message, const BufferView& data,
                                          int64_t /*generation_id*/, int32_t response_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (error != rpc::TransportInterface::TRANSPORT_OK) {
    connection_failures.push_back(text);
  } else if (header.size() == 0) {
    ++keep_alives;
  } else {
    pbrpc::RPCHeader parsed;
    pbrpc::QueuePairAddress body;
    const bool ok = parsed.ParseFromArray(header.data(), static_cast<int>(header.size())) &&
                    body.ParseFromArray(message.data(), static_cast<int>(message.size()));
    // A response that does not parse is still recorded, with body values that match no real call,
    // so the test's comparisons fail instead of its wait timing out. A repeated response raises
    // count to 2.
    EchoResponse& response = responses[parsed.call_id()];
    ++response.count;
    response.data_size = data.size();
    // The echo body reuses address fields: qpn carries the call id and psn the data size, so call
    // 5 with 4000 bytes comes back as qpn 5, psn 4000.
    response.body_call_id = ok ? body.qpn() : UINT32_MAX;
    response.body_size = ok ? body.psn() : -1;
    response.mismatch = FirstPatternMismatch(parsed.call_id(), data.data(), data.size());
    response.response_number = response_number;
    response_order.push_back(parsed.call_id());
  }
  changed_.notify_all();
}

void EchoTransport::NotifyResetComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++resets;
  changed_.notify_all();
}

void EchoTransport::NotifyCloseComplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++closes;
  changed_.notify_all();
}

// The callback captures this, so the transport must outlive every send still pending.
rpc::TransportInterface::SendCallback EchoTransport::SendCallback(uint32_t call_id) {
  return [this, call_id](const std::vector<uint32_t>&, rpc::TransportInterface::TransportError error,
                         const std::string& text, int64_t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error == rpc::TransportInterface::TRANSPORT_OK) {
      ++sends_completed;
    } else {
      send_failures[call_id] = text;
    }
    changed_.notify_all();
  };
}

// The predicate runs with the mutex held, so it may read the guarded fields directly but must not
// lock mutex() itself.
bool EchoTransport::WaitUntil(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(60), done);
}

RdmaClientSide::RdmaClientSide() {
  pool_ = std::make_unique<ScopedGlobalBufferPool>(
      RdmaConfig(true, "", RdmaConfig::PORT_UNSPECIFIED, -1, FlowLabelConfig{}));
  VerbsContexts* verbs_contexts = ScopedGlobalBufferPool::GetVerbsContexts();
  if (verbs_contexts == nullptr) {
    ADD_FAILURE() << "RDMA did not start in the test process";
    return;
  }
  repo_ = std::make_unique<QueuePairRepository>(verbs_contexts);
  handler_ = std::make_unique<CompletionHandler>(verbs_contexts, repo_.get());
  if (!handler_->Initialize()) {
    ADD_FAILURE() << "the completion handler did not start";
    return;
  }
  // With two threads in Run, transport callbacks can arrive concurrently.
  for (int i = 0; i < 2; ++i) loops_.emplace_back([this] { handler_->Run(); });
  ready_ = true;
}

// The order matters: closes are reported through the completion loops, so they finish before the
// threads are joined, and queue pairs are dropped before the queues, repository and pool they were
// built on.
RdmaClientSide::~RdmaClientSide() {
  for (const auto& queue_pair : queue_pairs_) {
    if (!queue_pair->IsFullyClosed()) {
      EXPECT_TRUE(CloseAndWait(queue_pair));
    }
  }
  if (handler_ != nullptr) {
    handler_->TakeWakeupFlag();
    for (std::thread& loop : loops_) loop.join();
  }
  // The list is empty if construction stopped early, so a null repo_ is not touched here.
  for (const auto& queue_pair : queue_pairs_) {
    repo_->Remove(queue_pair->GetContextId(), queue_pair->qp_num());
  }
  queue_pairs_.clear();
  if (handler_ != nullptr) handler_->DestroyQueues();
  handler_.reset();
  repo_.reset();
  pool_.reset();
}

VerbsContexts* RdmaClientSide::contexts() const { return ScopedGlobalBufferPool::GetVerbsContexts(); }

std::shared_ptr<QueuePair> RdmaClientSide::Connect(PeerProcess& peer,
                                                   const rpc::IpAddress& peer_address, bool fifo) {
  VerbsContexts* verbs_contexts = contexts();
  const VerbsContextId id = verbs_contexts->GetContextIdForAddress(peer_address);
  std::shared_ptr<QueuePair> queue_pair = QueuePair::CreateClientQueuePair(
      verbs_contexts->GetContext(id), handler_->GetCompletionQueue(id), "echo-peer", fifo,
      QosSettings());
  if (queue_pair == nullptr) {
    ADD_FAILURE() << "no client queue pair";
    return nullptr;
  }
  queue_pair->SetTransport(&transport_);
  repo_->Add(queue_pair);
  // Kept before the handshake, so the destructor also closes a queue pair whose connection failed.
  queue_pairs_.push_back(queue_pair);
  if (!Reconnect(queue_pair, peer, peer_address, 0)) return nullptr;
  return queue_pair;
}

bool RdmaClientSide::Reconnect(const std::shared_ptr<QueuePair>& queue_pair, PeerProcess& peer,
                               const rpc::IpAddress& peer_address, int64_t generation) {
  // Set before GetAddress, so the address sent to the peer is taken with the new number in place.
  queue_pair->SetPsn(static_cast<uint32_t>(lrand48()));
  const QueuePairAddress local = queue_pair->GetAddress();
  // The address the server sees the client connect from: this host's source for the peer.
  peer.Send("accept " + peer_address.ToString() + " " + ToHex(local.SerializeAsString()) + " " +
            (queue_pair->is_fifo() ? "1" : "0"));
  const std::optional<std::string> accepted = peer.WaitFor("accepted");
  if (!accepted.has_value()) {
    ADD_FAILURE() << "the peer did not accept";
    return false;
  }
  std::istringstream words(*accepted);
  int context_id = -1;
  std::string hex;
  words >> context_id >> hex;
  QueuePairAddress remote;
  if (!remote.ParseFromString(FromHex(hex))) {
    ADD_FAILURE() << "unparsable address " << hex;
    return false;
  }
  const QueuePair::ConnectResult result = queue_pair->Connect(remote, generation);
  EXPECT_EQ(result, QueuePair::ConnectResult::SUCCESS) << queue_pair->ToString();
  return result == QueuePair::ConnectResult::SUCCESS;
}

// An empty frame ends only this function; the caller carries on and sees no response for the call.
void RdmaClientSide::SendEcho(QueuePair* queue_pair, uint32_t call_id, int64_t size,
                              int64_t view_size) {
  std::vector<BufferView> frame = MakeFrame(pbrpc::RPC_REQUEST, call_id, size, view_size);
  ASSERT_FALSE(frame.empty());
  queue_pair->SendMessage(std::move(frame), static_cast<int32_t>(call_id),
                          rpc::NO_RESPONSE_NUMBER, transport_.SendCallback(call_id));
}

bool RdmaClientSide::CloseAndWait(const std::shared_ptr<QueuePair>& queue_pair) {
  // The count is read before Close because the notification may come before the wait begins. With
  // 2 earlier closes, the wait ends at 3. The counter is shared by all queue pairs, so
  // IsFullyClosed confirms that this one is done.
  int closes = 0;
  {
    std::lock_guard<std::mutex> lock(transport_.mutex());
    closes = transport_.closes;
  }
  queue_pair->Close(true);
  return transport_.WaitUntil([&] { return transport_.closes > closes; }) &&
         queue_pair->IsFullyClosed();
}

std::unique_ptr<PeerProcess> StartEchoServer(const std::vector<std::string>& options) {
  std::vector<std::string> command = {KELVANE_RDMA_GUEST_PEER, "serve"};
  command.insert(command.end(), options.begin(), options.end());
  auto peer = std::make_unique<PeerProcess>(command);
  // A failed start is reported but the peer is still returned, so callers never get null.
  if (!peer->WaitFor("ready").has_value()) {
    std::string lines;
    for (const std::string& line : peer->Lines()) lines += line + "\n";
    ADD_FAILURE() << "the peer's server did not start:\n" << lines;
  }
  return peer;
}

namespace {

// Takes the first address of that version that is not link-local, or a default-constructed one if
// there is none, which callers can test with IsValid.
rpc::IpAddress GuestAddress(int version) {
  for (const rpc::IpAddress& address : RxeInterface().ip_addresses) {
    if (address.version() == version && !GidOfAddress(address).IsLinkLocal()) return address;
  }
  return {};
}

}  // namespace

rpc::IpAddress GuestIpv4() { return GuestAddress(4); }
rpc::IpAddress GuestIpv6() { return GuestAddress(6); }

}  // namespace kelvane::rdma::rdma_guest
