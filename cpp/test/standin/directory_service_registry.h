// `standin::DirectoryServiceRegistryService`: the registry's service set-up and registration
// (setupService, registerService, deleteService) on a stand-in RPC server. setupService answers
// the response the test set (by default a cluster UUID and a minimal metadata-service revision
// of 1); registerService and deleteService answer empty. Every request is recorded for the
// test to read. A test can script faulty answers or hold a call in flight (see
// ScriptedService).
//
// Registers its handlers on the server it is given, which must outlive it; they run on the
// server's connection threads. All methods are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "registry/DIRREGISTRY.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/scripted_service.h"

namespace kelvane::standin {

class DirectoryServiceRegistryService : public ScriptedService {
 public:
  static constexpr uint32_t kInterfaceId = 13001;
  static constexpr uint32_t kSetupServiceProcId = 1;
  static constexpr uint32_t kRegisterServiceProcId = 2;
  static constexpr uint32_t kDeleteServiceProcId = 19;
  static constexpr char kClusterUuid[] = "standin-cluster-uuid";

  explicit DirectoryServiceRegistryService(RpcServer* server);
  // Lets a held call go and waits until no call of its handlers runs; later calls fail.
  ~DirectoryServiceRegistryService() override;
  DirectoryServiceRegistryService(const DirectoryServiceRegistryService&) = delete;
  DirectoryServiceRegistryService& operator=(const DirectoryServiceRegistryService&) = delete;

  // The answer until SetSetupResponse: kClusterUuid, minimal revision {METADATA_SERVICE: 1}.
  static dir::SetupServiceResponse DefaultSetupResponse();
  // What every later setupService answers.
  void SetSetupResponse(const dir::SetupServiceResponse& response);

  // The requests received so far (held and scripted ones included), in arrival order; one
  // that does not parse is recorded empty (and answered INVALID_ARGUMENTS).
  std::vector<dir::SetupServiceRequest> setup_requests() const;
  std::vector<dir::RegisterServiceRequest> register_requests() const;
  std::vector<dir::DeleteServiceRequest> delete_requests() const;
  // All calls of one procedure so far (header, message bytes), in arrival order.
  std::vector<ReceivedRequest> requests(uint32_t proc_id) const;

 private:
  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;

  dir::SetupServiceResponse setup_response_;                // guarded by mutex_
  std::vector<dir::SetupServiceRequest> setup_requests_;    // guarded by mutex_
  std::vector<dir::RegisterServiceRequest> register_requests_;  // guarded by mutex_
  std::vector<dir::DeleteServiceRequest> delete_requests_;  // guarded by mutex_
  std::vector<ReceivedRequest> raw_requests_;               // guarded by mutex_
};

}  // namespace kelvane::standin
