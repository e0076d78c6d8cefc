// `standin::UserManagementService`: the registry's identity query (whoAmI) on a stand-in RPC
// server. It answers the identity the test configured for the access key id that the call's
// delegation credentials carry; a call without one, or with an unknown one, fails with
// AUTH_FAILED. A test can script faulty answers or hold a call in flight (see
// ScriptedService).
//
// Registers its handler on the server it is given, which must outlive it; it runs on the
// server's connection threads. All methods are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "registry/USERMGMT.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/scripted_service.h"

namespace kelvane::standin {

class UserManagementService : public ScriptedService {
 public:
  static constexpr uint32_t kInterfaceId = 41001;
  static constexpr uint32_t kWhoAmIProcId = 13;

  explicit UserManagementService(RpcServer* server);
  // Lets a held call go and waits until no call of its handler runs; later calls fail.
  ~UserManagementService() override;
  UserManagementService(const UserManagementService&) = delete;
  UserManagementService& operator=(const UserManagementService&) = delete;

  // What whoAmI answers from now on for calls carrying `access_key_id`.
  void SetIdentity(const std::string& access_key_id, const dir::WhoAmIResponse& identity);

  // The access key id of each call's delegation credentials ("" when it carried none), in
  // arrival order (held and scripted calls included).
  std::vector<std::string> access_key_ids() const;

 private:
  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;

  std::map<std::string, dir::WhoAmIResponse> identities_;  // guarded by mutex_
  std::vector<std::string> access_key_ids_;                // guarded by mutex_
};

}  // namespace kelvane::standin
