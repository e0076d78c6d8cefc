// `standin::VolumeRegistryService`: the volume registry on a stand-in RPC server: a table of
// volumes (getVolumeList, getVolumeTenant, the volume-mapping stream) and statVolume.
// statVolume answers the stat records the test set (one record by default), whatever volume it
// names; once the table has held a volume, a statVolume naming a UUID the table does not hold
// fails with ENTITY_NOT_FOUND. Each streamVolumeMappings call is a live stream of the volumes
// the caller may see: its first answer is the full list, then one answer per change, until the
// client
// terminates it, its connection closes or the test ends it. A terminate may overtake its
// stream (the two come on separate connections): the stream then ends as soon as it arrives. A client's stream id names its
// tenant ("volumeList#<tenant>#<client>#<n>"), as a registry knows the caller's tenant: such a
// stream carries that tenant's volumes only; any other id (or an empty tenant) sees them all. A test can script faulty answers
// (not of the stream: it has knobs of its own) or hold a call in flight (see ScriptedService).
//
// Registers its handlers on the server it is given, which must outlive it; they run on the
// server's connection threads. All methods are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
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
  static constexpr uint32_t kStreamVolumeMappingsProcId = 27;
  static constexpr uint32_t kTerminateStreamVolumeMappingsProcId = 28;

  explicit VolumeRegistryService(RpcServer* server);
  // Lets a held call go and waits until no call of its handler runs; later calls fail.
  ~VolumeRegistryService() override;
  VolumeRegistryService(const VolumeRegistryService&) = delete;
  VolumeRegistryService& operator=(const VolumeRegistryService&) = delete;

  // The record answered until SetStatRecords.
  static dir::StatVolumeResponse::StatRecord DefaultStatRecord();
  // What every later statVolume answers; any number of records, none included.
  void SetStatRecords(std::vector<dir::StatVolumeResponse::StatRecord> records);

  // Adds a volume, streamed to the open streams, and returns its UUID: `uuid`, or "vol-uuid-<n>" when empty. Fatal to the
  // test (std::invalid_argument) when the UUID is taken.
  std::string CreateVolume(const std::string& name, const std::string& tenant_id,
                           const std::string& tenant_name = "", const std::string& uuid = "");
  // Removes the volume, streamed as deleted; an unknown UUID is ignored.
  void DeleteVolume(const std::string& uuid);
  // Renames the volume, streamed; an unknown UUID is ignored.
  void RenameVolume(const std::string& uuid, const std::string& new_name);
  // The volumes of the table, in creation order.
  std::vector<dir::VolumeNameMapping> Volumes() const;

  // false: the stream procedure fails with INVALID_PROC_ID, as a registry without it does.
  void SetStreamingSupported(bool supported);
  // Every open stream gets its final, normal response and ends.
  void EndStreams();
  // Every open stream fails with an error response of this type and ends.
  void FailStreams(pbrpc::ErrorType type);
  // While silent, new streams get no answer at all, neither the full list nor changes, until
  // they end (open ones go on).
  void SilenceStreams(bool silent);
  // The streams that are open, silent ones included: neither ended nor on a closed
  // connection.
  size_t open_streams() const;
  // True once open_streams() == count; false after `timeout`.
  bool WaitForOpenStreams(size_t count, std::chrono::milliseconds timeout) const;

  // The calls of one procedure received so far (held and scripted ones included).
  size_t calls(uint32_t proc_id) const;
  // True once `count` calls of the procedure were received; false after `timeout`.
  bool WaitForCalls(uint32_t proc_id, size_t count, std::chrono::milliseconds timeout) const;
  // Every call of one procedure received so far (header, message bytes), in arrival order.
  std::vector<ReceivedRequest> requests(uint32_t proc_id) const;

 private:
  Answerer RecordUnmutexed(const ReceivedRequest& request) override;
  ScriptedReply ClosingReplyUnmutexed(const ReceivedRequest& request) override;

  struct OpenStream {
    std::string stream_id;
    std::string tenant;  // empty: every volume
    std::shared_ptr<StreamWriter> writer;
    bool silent = false;
  };
  // Ends every open stream with `reply`.
  void FinishStreamsUnmutexed(const ScriptedReply& reply);

  // The answers of the procedures, from the state as it is when they run; need mutex_.
  ScriptedReply StreamVolumeMappingsUnmutexed(const ReceivedRequest& request);
  ScriptedReply TerminateStreamUnmutexed(const std::string& message);
  // Sends one change to every open stream and forgets the closed ones.
  void StreamChangeUnmutexed(const dir::VolumeNameMapping& mapping);
  // Forgets the streams whose connection closed.
  void PruneStreamsUnmutexed() const;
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
  bool streaming_supported_ = true;  // guarded by mutex_
  bool silent_ = false;              // guarded by mutex_
  mutable std::vector<OpenStream> streams_;  // guarded by mutex_
  // Ids of terminates that found no open stream.
  std::set<std::string> terminated_early_;  // guarded by mutex_
};

}  // namespace kelvane::standin
