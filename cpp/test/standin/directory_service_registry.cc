/*
 * Answers the registry's set-up and registration calls with prepared responses and keeps what the
 * callers sent. Each request goes to RecordUnmutexed, which stores it first and returns a closure
 * that builds the reply later, so a call whose answer is held or scripted is still on record.
 * Tests read and change the state while handlers run on connection threads; mutex_ guards it, and
 * the getters return copies.
 */
#include "standin/directory_service_registry.h"

#include <mutex>
#include <string>

#include "registry/DIRTYPES.pb.h"

namespace kelvane::standin {

namespace {

// Parses `bytes` into `message`; a request that does not parse is kept empty.
template <typename Message>
bool ParseInto(const std::string& bytes, std::vector<Message>* into) {
  Message parsed;
  const bool parses = parsed.ParseFromString(bytes);
  // Pushing an empty message on failure, not the partly filled one, keeps one entry per call, so
  // the n-th entry still belongs to the n-th call of that procedure.
  into->push_back(parses ? parsed : Message());
  return parses;
}

ScriptedReply DoesNotParse() {
  return ScriptedReply::Error(pbrpc::INVALID_ARGUMENTS, "The request does not parse");
}

}  // namespace

DirectoryServiceRegistryService::DirectoryServiceRegistryService(RpcServer* server)
    : ScriptedService(server), setup_response_(DefaultSetupResponse()) {
  // Serving starts last because a request may arrive at once and setup_response_ must already be
  // set.
  Serve(kInterfaceId, {kSetupServiceProcId, kRegisterServiceProcId, kDeleteServiceProcId});
}

DirectoryServiceRegistryService::~DirectoryServiceRegistryService() {
  const ScriptedReply closing =
      ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
  // This has to happen here, not in the base destructor: by then the request lists and the
  // overrides of this class are gone. The replies left behind are fixed and need nothing from this
  // object.
  StopServing(kInterfaceId, {{kSetupServiceProcId, RpcServer::FixedHandler(closing)},
                             {kRegisterServiceProcId, RpcServer::FixedHandler(closing)},
                             {kDeleteServiceProcId, RpcServer::FixedHandler(closing)}});
}

dir::SetupServiceResponse DirectoryServiceRegistryService::DefaultSetupResponse() {
  dir::SetupServiceResponse response;
  response.set_cluster_uuid(kClusterUuid);
  dir::SetupServiceResponse::ServiceRevision* revision = response.add_minimal_revision();
  revision->set_service_type(dir::METADATA_SERVICE);
  revision->set_revision(1);
  return response;
}

void DirectoryServiceRegistryService::SetSetupResponse(const dir::SetupServiceResponse& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  setup_response_ = response;
}

std::vector<dir::SetupServiceRequest> DirectoryServiceRegistryService::setup_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return setup_requests_;
}

std::vector<dir::RegisterServiceRequest> DirectoryServiceRegistryService::register_requests()
    const {
  std::lock_guard<std::mutex> lock(mutex_);
  return register_requests_;
}

std::vector<dir::DeleteServiceRequest> DirectoryServiceRegistryService::delete_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delete_requests_;
}

std::vector<ReceivedRequest> DirectoryServiceRegistryService::requests(uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ReceivedRequest> of_proc;
  for (const ReceivedRequest& request : raw_requests_) {
    if (request.proc_id == proc_id) of_proc.push_back(request);
  }
  return of_proc;
}

// Takes no lock although it changes guarded lists, so the caller must hold mutex_; the set-up
// closure reads setup_response_ under the same condition.
ScriptedService::Answerer DirectoryServiceRegistryService::RecordUnmutexed(
    const ReceivedRequest& request) {
  raw_requests_.push_back(request);
  bool parses = false;
  switch (request.proc_id) {
    case kSetupServiceProcId:
      parses = ParseInto(request.message, &setup_requests_);
      // The response as it is when the call is answered, after a hold.
      return [this, parses] {
        return parses ? ScriptedReply::Answer(setup_response_.SerializeAsString())
                      : DoesNotParse();
      };
    case kRegisterServiceProcId:
      parses = ParseInto(request.message, &register_requests_);
      // Captures no `this`, as the answer is an empty message whatever the state.
      return [parses] {
        return parses ? ScriptedReply::Answer(dir::RegisterServiceResponse().SerializeAsString())
                      : DoesNotParse();
      };
    case kDeleteServiceProcId:
      parses = ParseInto(request.message, &delete_requests_);
      return [parses] {
        return parses ? ScriptedReply::Answer(dir::DeleteServiceResponse().SerializeAsString())
                      : DoesNotParse();
      };
    // Such a call is kept only in raw_requests_, where requests(proc_id) finds it.
    default:
      return [] { return ScriptedReply::Error(pbrpc::INVALID_PROC_ID, "Unknown procedure"); };
  }
}

ScriptedReply DirectoryServiceRegistryService::ClosingReplyUnmutexed(
    const ReceivedRequest& /*request*/) {
  return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
}

}  // namespace kelvane::standin
