#include "standin/volume_registry_service.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace kelvane::standin {

namespace {

ScriptedReply Unparsable() {
  return ScriptedReply::Error(pbrpc::INVALID_ARGUMENTS, "The request does not parse");
}

ScriptedReply NotFound(const std::string& uuid) {
  return ScriptedReply::Error(pbrpc::ENTITY_NOT_FOUND, "Volume " + uuid + " not found");
}

}  // namespace

VolumeRegistryService::VolumeRegistryService(RpcServer* server)
    : ScriptedService(server), records_{DefaultStatRecord()} {
  Serve(kInterfaceId, {kStatVolumeProcId, kGetVolumeTenantProcId, kGetVolumeListProcId});
}

VolumeRegistryService::~VolumeRegistryService() {
  const auto closing = RpcServer::FixedHandler(
      ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down"));
  StopServing(kInterfaceId, {{kStatVolumeProcId, closing},
                             {kGetVolumeTenantProcId, closing},
                             {kGetVolumeListProcId, closing}});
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

std::string VolumeRegistryService::CreateVolume(const std::string& name,
                                                const std::string& tenant_id,
                                                const std::string& tenant_name,
                                                const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  dir::VolumeNameMapping volume;
  volume.set_uuid(uuid.empty() ? "vol-uuid-" + std::to_string(next_uuid_++) : uuid);
  if (FindUnmutexed(volume.uuid()) != nullptr) {
    throw std::invalid_argument("Volume " + volume.uuid() + " exists");
  }
  volume.set_name(name);
  volume.set_tenant_id(tenant_id);
  volume.set_tenant_name(tenant_name);
  volumes_.push_back(volume);
  table_used_ = true;
  return volume.uuid();
}

void VolumeRegistryService::DeleteVolume(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(volumes_, [&](const dir::VolumeNameMapping& v) { return v.uuid() == uuid; });
}

void VolumeRegistryService::RenameVolume(const std::string& uuid, const std::string& new_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& volume : volumes_) {
    if (volume.uuid() == uuid) volume.set_name(new_name);
  }
}

std::vector<dir::VolumeNameMapping> VolumeRegistryService::Volumes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return volumes_;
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

const dir::VolumeNameMapping* VolumeRegistryService::FindUnmutexed(const std::string& uuid) const {
  auto it = std::find_if(volumes_.begin(), volumes_.end(),
                         [&](const dir::VolumeNameMapping& v) { return v.uuid() == uuid; });
  return it == volumes_.end() ? nullptr : &*it;
}

ScriptedService::Answerer VolumeRegistryService::RecordUnmutexed(const ReceivedRequest& request) {
  requests_[request.proc_id].push_back(request);
  // The answer reflects the state when the call is answered, after a hold; Handle runs the
  // answerer with mutex_ held.
  return [this, request] {
    switch (request.proc_id) {
      case kGetVolumeListProcId:
        return GetVolumeListUnmutexed(request.message);
      case kGetVolumeTenantProcId:
        return GetVolumeTenantUnmutexed(request.message);
      default:
        return StatVolumeUnmutexed(request.message);
    }
  };
}

ScriptedReply VolumeRegistryService::StatVolumeUnmutexed(const std::string& message) const {
  dir::StatVolumeRequest parsed;
  if (!parsed.ParseFromString(message)) return Unparsable();
  if (table_used_) {
    for (const auto& uuid : parsed.volume_uuid()) {
      if (FindUnmutexed(uuid) == nullptr) return NotFound(uuid);
    }
  }
  dir::StatVolumeResponse response;
  for (const auto& record : records_) *response.add_stat_record() = record;
  return ScriptedReply::Answer(response.SerializeAsString());
}

ScriptedReply VolumeRegistryService::GetVolumeListUnmutexed(const std::string& message) const {
  dir::GetVolumeListRequest parsed;
  if (!parsed.ParseFromString(message)) return Unparsable();
  dir::GetVolumeListResponse response;
  for (const auto& volume : volumes_) {
    if (parsed.tenant_domain().empty() || volume.tenant_id() == parsed.tenant_domain()) {
      *response.add_volume() = volume;
    }
  }
  return ScriptedReply::Answer(response.SerializeAsString());
}

ScriptedReply VolumeRegistryService::GetVolumeTenantUnmutexed(const std::string& message) const {
  dir::GetVolumeTenantRequest parsed;
  if (!parsed.ParseFromString(message)) return Unparsable();
  const dir::VolumeNameMapping* volume = FindUnmutexed(parsed.volume_uuid());
  if (volume == nullptr) return NotFound(parsed.volume_uuid());
  dir::GetVolumeTenantResponse response;
  response.set_tenant_domain(volume->tenant_id());
  return ScriptedReply::Answer(response.SerializeAsString());
}

ScriptedReply VolumeRegistryService::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
}

}  // namespace kelvane::standin
