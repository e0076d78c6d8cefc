/*
 * Answers whoAmI by looking up the caller's access key id in `identities_`. RecordUnmutexed notes
 * the key and checks the message on arrival, then returns an answerer that does the lookup later,
 * so an identity set while a call is held still counts for it.
 */
#include "standin/user_management_service.h"

#include <mutex>

namespace kelvane::standin {

UserManagementService::UserManagementService(RpcServer* server) : ScriptedService(server) {
  Serve(kInterfaceId, {kWhoAmIProcId});
}

UserManagementService::~UserManagementService() {
  StopServing(kInterfaceId, {{kWhoAmIProcId, RpcServer::FixedHandler(ScriptedReply::Error(
                                                  pbrpc::INTERNAL_SERVER_ERROR, "shutting down"))}});
}

void UserManagementService::SetIdentity(const std::string& access_key_id,
                                        const dir::WhoAmIResponse& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  identities_[access_key_id] = identity;
}

std::vector<std::string> UserManagementService::access_key_ids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return access_key_ids_;
}

ScriptedService::Answerer UserManagementService::RecordUnmutexed(const ReceivedRequest& request) {
  const pbrpc::RPCHeader::RequestHeader& header = request.header.request_header();
  // A call without delegation credentials is recorded as an empty string, which keeps one entry
  // per recorded call.
  const std::string key_id = header.has_delegation_credentials()
                                 ? header.delegation_credentials().access_key_id()
                                 : std::string();
  access_key_ids_.push_back(key_id);
  // Only the outcome of parsing matters, so the answerer keeps this flag and not the message.
  const bool parses = dir::WhoAmIRequest().ParseFromString(request.message);
  // The identities as they are when the call is answered, after a hold.
  return [this, key_id, parses] {
    // Tested before the key, so a malformed request from an unknown caller gets INVALID_ARGUMENTS,
    // not AUTH_FAILED.
    if (!parses) return ScriptedReply::Error(pbrpc::INVALID_ARGUMENTS, "The request does not parse");
    // An empty key skips the lookup, so even an identity stored under "" is not served to callers
    // without a key.
    auto it = key_id.empty() ? identities_.end() : identities_.find(key_id);
    if (it == identities_.end()) {
      return ScriptedReply::Error(pbrpc::AUTH_FAILED, "Unknown access key id '" + key_id + "'");
    }
    return ScriptedReply::Answer(it->second.SerializeAsString());
  };
}

ScriptedReply UserManagementService::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
}

}  // namespace kelvane::standin
