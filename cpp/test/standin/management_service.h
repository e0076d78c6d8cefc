// `standin::ManagementService`: the metadata service's management interface on a stand-in RPC
// server, answering getEffectiveVolumeConfiguration with the configuration the test set
// (none by default: an answer without configuration), whatever volume it names. A test can
// script faulty answers (e.g. ENTITY_NOT_FOUND for a deleted volume) or hold a call in flight
// (see ScriptedService).
//
// Registers its handler on the server it is given, which must outlive it; it runs on the
// server's connection threads. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metadata/MRCMANAGEMENT.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/scripted_service.h"

namespace kelvane::standin {

class ManagementService : public ScriptedService {
 public:
  static constexpr uint32_t kInterfaceId = 23001;
  static constexpr uint32_t kGetEffectiveVolumeConfigurationProcId = 24;

  explicit ManagementService(RpcServer* server);
  // Lets a held call go and waits until no call of its handler runs; later calls fail.
  ~ManagementService() override;
  ManagementService(const ManagementService&) = delete;
  ManagementService& operator=(const ManagementService&) = delete;

  // What every later call answers; none: an answer without configuration.
  void SetConfiguration(std::optional<pbrpc::VolumeConfiguration> configuration);
  std::optional<pbrpc::VolumeConfiguration> configuration() const;

  // The requests received so far (held and scripted ones included), in arrival order; one
  // that does not parse is recorded empty.
  std::vector<mrc::GetEffectiveVolumeConfigurationRequest> requests() const;
  size_t calls() const;
  // True once `count` calls have arrived; false after `timeout`.
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout) const;

 private:
  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;

  std::optional<pbrpc::VolumeConfiguration> configuration_;           // guarded by mutex_
  std::vector<mrc::GetEffectiveVolumeConfigurationRequest> requests_;  // guarded by mutex_
};

}  // namespace kelvane::standin
