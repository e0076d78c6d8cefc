#include "standin/volume_registry_service.h"

#include <mutex>
#include <string>
#include <utility>

namespace kelvane::standin {

VolumeRegistryService::VolumeRegistryService(RpcServer* server)
    : ScriptedService(server), records_{DefaultStatRecord()} {
  Serve(kInterfaceId, {kStatVolumeProcId});
}

VolumeRegistryService::~VolumeRegistryService() {
  StopServing(kInterfaceId,
              {{kStatVolumeProcId, RpcServer::FixedHandler(ScriptedReply::Error(
                                       pbrpc::INTERNAL_SERVER_ERROR, "shutting down"))}});
}

dir::StatVolumeResponse::StatRecord VolumeRegistryService::DefaultStatRecord() {
  dir::StatVolumeResponse::StatRecord record;
  record.set_bsize(4096);
  record.set_bavail(1000);
  record.set_blocks(4000);
  record.set_fsid("standin-fsid");
  record.set_namemax(1024);
  record.set_inodes(77);
  return record;
}

void VolumeRegistryService::SetStatRecords(
    std::vector<dir::StatVolumeResponse::StatRecord> records) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_ = std::move(records);
}

size_t VolumeRegistryService::calls(uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(proc_id);
  return it == requests_.end() ? 0 : it->second.size();
}

std::vector<ReceivedRequest> VolumeRegistryService::requests(uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(proc_id);
  return it == requests_.end() ? std::vector<ReceivedRequest>{} : it->second;
}

ScriptedService::Answerer VolumeRegistryService::RecordUnmutexed(const ReceivedRequest& request) {
  requests_[request.proc_id].push_back(request);
  // The records as they are when the call is answered, after a hold.
  return [this, request] {
    dir::StatVolumeRequest parsed;
    if (!parsed.ParseFromString(request.message)) {
      return ScriptedReply::Error(pbrpc::INVALID_ARGUMENTS, "The request does not parse");
    }
    dir::StatVolumeResponse response;
    for (const auto& record : records_) *response.add_stat_record() = record;
    return ScriptedReply::Answer(response.SerializeAsString());
  };
}

ScriptedReply VolumeRegistryService::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
}

}  // namespace kelvane::standin
