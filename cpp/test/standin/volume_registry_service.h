// `standin::VolumeRegistryService`: the volume registry's statVolume on a stand-in RPC server.
// Every call is answered with the stat records the test set (one record by default), whatever
// volume it names. A test can script faulty answers or hold a call in flight (see
// ScriptedService).
//
// Registers its handler on the server it is given, which must outlive it; it runs on the
// server's connection threads. All methods are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "registry/DIRVOLUMES.pb.h"
#include "standin/rpc_server.h"
#include "standin/scripted_reply.h"
#include "standin/scripted_service.h"

namespace kelvane::standin {

class VolumeRegistryService : public ScriptedService {
 public:
  static constexpr uint32_t kInterfaceId = 14001;
  static constexpr uint32_t kStatVolumeProcId = 14;

  explicit VolumeRegistryService(RpcServer* server);
  // Lets a held call go and waits until no call of its handler runs; later calls fail.
  ~VolumeRegistryService() override;
  VolumeRegistryService(const VolumeRegistryService&) = delete;
  VolumeRegistryService& operator=(const VolumeRegistryService&) = delete;

  // The record answered until SetStatRecords.
  static dir::StatVolumeResponse::StatRecord DefaultStatRecord();
  // What every later statVolume answers; any number of records, none included.
  void SetStatRecords(std::vector<dir::StatVolumeResponse::StatRecord> records);

  // The calls of one procedure received so far (held and scripted ones included).
  size_t calls(uint32_t proc_id) const;
  // Every call of one procedure received so far (header, message bytes), in arrival order.
  std::vector<ReceivedRequest> requests(uint32_t proc_id) const;

 private:
  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;

  std::vector<dir::StatVolumeResponse::StatRecord> records_;   // guarded by mutex_
  std::map<uint32_t, std::vector<ReceivedRequest>> requests_;  // guarded by mutex_
};

}  // namespace kelvane::standin
