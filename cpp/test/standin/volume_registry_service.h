// `standin::VolumeRegistryService`: the volume registry on a stand-in RPC server: a table of
// volumes (getVolumeList, getVolumeTenant) and statVolume. statVolume answers the stat records
// the test set (one record by default), whatever volume it names; once the table has held a
// volume, a statVolume naming a UUID the table does not hold fails with ENTITY_NOT_FOUND. A
// test can script faulty answers or hold a call in flight (see ScriptedService).
//
// Registers its handlers on the server it is given, which must outlive it; they run on the
// server's connection threads. All methods are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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
  static constexpr uint32_t kGetVolumeTenantProcId = 16;
  static constexpr uint32_t kGetVolumeListProcId = 17;

  explicit VolumeRegistryService(RpcServer* server);
  // Lets a held call go and waits until no call of its handler runs; later calls fail.
  ~VolumeRegistryService() override;
  VolumeRegistryService(const VolumeRegistryService&) = delete;
  VolumeRegistryService& operator=(const VolumeRegistryService&) = delete;

  // The record answered until SetStatRecords.
  static dir::StatVolumeResponse::StatRecord DefaultStatRecord();
  // What every later statVolume answers; any number of records, none included.
  void SetStatRecords(std::vector<dir::StatVolumeResponse::StatRecord> records);

  // Adds a volume and returns its UUID: `uuid`, or "vol-uuid-<n>" when empty. Fatal to the
  // test (std::invalid_argument) when the UUID is taken.
  std::string CreateVolume(const std::string& name, const std::string& tenant_id,
                           const std::string& tenant_name = "", const std::string& uuid = "");
  // Removes the volume; an unknown UUID is ignored.
  void DeleteVolume(const std::string& uuid);
  // Renames the volume; an unknown UUID is ignored.
  void RenameVolume(const std::string& uuid, const std::string& new_name);
  // The volumes of the table, in creation order.
  std::vector<dir::VolumeNameMapping> Volumes() const;

  // The calls of one procedure received so far (held and scripted ones included).
  size_t calls(uint32_t proc_id) const;
  // Every call of one procedure received so far (header, message bytes), in arrival order.
  std::vector<ReceivedRequest> requests(uint32_t proc_id) const;

 private:
  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;

  // The answers of the procedures, from the state as it is when they run; need mutex_.
  ScriptedReply StatVolumeUnmutexed(const std::string& message) const;
  ScriptedReply GetVolumeListUnmutexed(const std::string& message) const;
  ScriptedReply GetVolumeTenantUnmutexed(const std::string& message) const;
  // The volume with this UUID, or null.
  const dir::VolumeNameMapping* FindUnmutexed(const std::string& uuid) const;

  std::vector<dir::StatVolumeResponse::StatRecord> records_;   // guarded by mutex_
  std::map<uint32_t, std::vector<ReceivedRequest>> requests_;  // guarded by mutex_
  std::vector<dir::VolumeNameMapping> volumes_;                // guarded by mutex_
  // The table has held a volume: statVolume then checks the UUIDs it is given.
  bool table_used_ = false;  // guarded by mutex_
  uint64_t next_uuid_ = 1;   // guarded by mutex_
};

}  // namespace kelvane::standin
