/*
 * Answers the volume configuration call from one optional value that the test can replace at any
 * time. RecordUnmutexed stores the request on arrival, and the closure it returns reads the value
 * only when the reply is built. The request list also serves as the call counter behind calls()
 * and WaitForCalls, and mutex_ guards both list and value.
 */
#include "standin/management_service.h"

#include <mutex>
#include <utility>

namespace kelvane::standin {

ManagementService::ManagementService(RpcServer* server) : ScriptedService(server) {
  Serve(kInterfaceId, {kGetEffectiveVolumeConfigurationProcId});
}

ManagementService::~ManagementService() {
  StopServing(kInterfaceId, {{kGetEffectiveVolumeConfigurationProcId,
                              RpcServer::FixedHandler(ScriptedReply::Error(
                                  pbrpc::INTERNAL_SERVER_ERROR, "shutting down"))}});
}

void ManagementService::SetConfiguration(
    std::optional<pbrpc::VolumeConfiguration> configuration) {
  std::lock_guard<std::mutex> lock(mutex_);
  configuration_ = std::move(configuration);
}

std::optional<pbrpc::VolumeConfiguration> ManagementService::configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

std::vector<mrc::GetEffectiveVolumeConfigurationRequest> ManagementService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t ManagementService::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool ManagementService::WaitForCalls(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count runs from construction and is not reset: after two calls, waiting for 2 returns at
  // once and waiting for 3 needs one more. The wait releases mutex_, so requests can be recorded
  // meanwhile.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

ScriptedService::Answerer ManagementService::RecordUnmutexed(const ReceivedRequest& request) {
  mrc::GetEffectiveVolumeConfigurationRequest parsed;
  const bool parses = parsed.ParseFromString(request.message);
  requests_.push_back(parses ? parsed : mrc::GetEffectiveVolumeConfigurationRequest());
  // The configuration as it is when the call is answered, after a hold.
  return [this, parses] {
    if (!parses) return ScriptedReply::Error(pbrpc::INVALID_ARGUMENTS, "The request does not parse");
    mrc::GetEffectiveVolumeConfigurationResponse response;
    // With no configuration the field stays unset, which a client can tell from a configuration
    // that is present but empty.
    if (configuration_.has_value()) *response.mutable_configuration() = *configuration_;
    return ScriptedReply::Answer(response.SerializeAsString());
  };
}

ScriptedReply ManagementService::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  // Same error as the fixed handler set in the destructor, so callers see one kind of failure at
  // shutdown.
  return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
}

}  // namespace kelvane::standin
