#include "standin/resolver_service.h"

#include <utility>

namespace kelvane::standin {

resolver::NetworkEndpoint ResolverService::Endpoint(const std::string& ip, int32_t port,
                                                    bool encrypt_traffic, bool rdma) {
  resolver::NetworkEndpoint endpoint;
  endpoint.set_ip(ip);
  endpoint.set_port(port);
  endpoint.set_encrypt_traffic(encrypt_traffic);
  if (rdma) endpoint.set_connection_type(resolver::RDMA);
  return endpoint;
}

ResolverService::ResolverService(RpcServer* server) : ScriptedService(server) {
  // RecordUnmutexed and AnswerUnmutexed treat every id other than kResolveTargetProcId as the
  // batch procedure, so another procedure served here needs a branch in both, and a replacement in
  // the destructor.
  Serve(kInterfaceId, {kResolveTargetProcId, kResolveTargetBatchProcId});
}

ResolverService::~ResolverService() {
  // Has to run in this destructor, while the members and overrides that a running call uses still
  // exist. The replacement handlers own their serialised answers and refer to nothing in this
  // object.
  StopServing(kInterfaceId,
              {{kResolveTargetProcId,
                RpcServer::FixedHandler(ScriptedReply::Answer(
                    resolver::ResolveTargetResponse().SerializeAsString()))},
               {kResolveTargetBatchProcId,
                RpcServer::FixedHandler(ScriptedReply::Answer(
                    resolver::ResolveTargetBatchResponse().SerializeAsString()))}});
}

void ResolverService::SetTarget(const std::string& target, resolver::ResolveTargetResult result,
                                const std::vector<resolver::NetworkEndpoint>& endpoints) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_[target] = Entry{result, endpoints};
}

void ResolverService::RemoveTarget(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_.erase(target);
}

std::vector<resolver::ResolveTargetRequest> ResolverService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<resolver::ResolveTargetBatchRequest> ResolverService::batch_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batch_requests_;
}

bool ResolverService::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The log never shrinks, so `count` is a total since construction: after two calls, waiting for
  // 2 returns at once, and waiting for one more call means passing 3.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool ResolverService::WaitForBatchRequests(size_t count,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return batch_requests_.size() >= count; });
}

void ResolverService::SetRdmaEndpoints(bool rdma) {
  std::lock_guard lock(mutex_);
  rdma_endpoints_ = rdma;
}

std::vector<resolver::NetworkEndpoint> ResolverService::EndpointsUnmutexed(
    const Entry& entry) const {
  // Works on a copy, so the table keeps the connection types it was given and switching RDMA off
  // brings them back.
  std::vector<resolver::NetworkEndpoint> endpoints = entry.endpoints;
  if (rdma_endpoints_) {
    for (resolver::NetworkEndpoint& endpoint : endpoints) {
      endpoint.set_connection_type(resolver::RDMA);
    }
  }
  return endpoints;
}

std::string ResolverService::AnswerUnmutexed(const ReceivedRequest& request) const {
  if (request.proc_id == kResolveTargetProcId) {
    resolver::ResolveTargetResponse response;
    if (auto it = table_.find(requests_.back().target()); it != table_.end()) {
      response.set_result(it->second.result);
      for (const auto& endpoint : EndpointsUnmutexed(it->second)) *response.add_address() = endpoint;
    }
    return response.SerializeAsString();
  }
  resolver::ResolveTargetBatchResponse response;
  // Answers follow the order of the request and repeat its duplicates: with only `a` in the table,
  // a batch of a, x, a gets two entries, both for `a`.
  for (const std::string& target : batch_requests_.back().target()) {
    auto it = table_.find(target);
    if (it == table_.end()) continue;
    auto* resolved = response.add_resolved_target();
    resolved->set_target(target);
    resolved->set_result(it->second.result);
    for (const auto& endpoint : EndpointsUnmutexed(it->second)) *resolved->add_endpoints() = endpoint;
  }
  return response.SerializeAsString();
}

ScriptedService::Answerer ResolverService::RecordUnmutexed(const ReceivedRequest& request) {
  if (request.proc_id == kResolveTargetProcId) {
    resolver::ResolveTargetRequest parsed;
    // A failed parse can leave some fields filled, hence the Clear. The empty entry is still
    // logged, because AnswerUnmutexed reads the log's last element as the current call.
    if (!parsed.ParseFromString(request.message)) parsed.Clear();
    requests_.push_back(std::move(parsed));
  } else {
    resolver::ResolveTargetBatchRequest parsed;
    if (!parsed.ParseFromString(request.message)) parsed.Clear();
    batch_requests_.push_back(std::move(parsed));
  }
  // The answer reflects the table as the call arrived, also when it is held.
  return [answer = AnswerUnmutexed(request)] { return ScriptedReply::Answer(answer); };
}

ScriptedReply ResolverService::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
}

}  // namespace kelvane::standin
