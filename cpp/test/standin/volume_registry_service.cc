/*
 * Keeps a table of volumes and answers stat, list, tenant and mapping stream calls from it.
 * RecordUnmutexed stores each request and returns an answerer that picks the method for its
 * procedure and reads the table when it runs. A mapping stream starts with the full list and stays
 * in `streams_`; after that, creating, deleting or renaming a volume pushes the change to it
 * through StreamChangeUnmutexed. The table, the streams and the recorded requests share `mutex_`,
 * which methods ending in Unmutexed expect to be held.
 */
#include "standin/volume_registry_service.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kelvane::standin {
namespace {

// The tenant a client's stream id names: "volumeList#<tenant>#<client>#<n>"; empty otherwise.
std::string StreamTenant(const std::string& stream_id) {
  static constexpr std::string_view kPrefix = "volumeList#";
  if (!stream_id.starts_with(kPrefix)) return {};
  // For "volumeList#acme#c1#7" the prefix is 11 characters long and the next '#' is at 15, so the
  // tenant is the 4 characters from 11, "acme". An id without that second '#' gives an empty
  // tenant, which the stream code treats as all tenants.
  const size_t end = stream_id.find('#', kPrefix.size());
  return end == std::string::npos ? std::string()
                                  : stream_id.substr(kPrefix.size(), end - kPrefix.size());
}

}  // namespace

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
  Serve(kInterfaceId, {kStatVolumeProcId, kGetVolumeTenantProcId, kGetVolumeListProcId,
                       kStreamVolumeMappingsProcId, kTerminateStreamVolumeMappingsProcId});
}

VolumeRegistryService::~VolumeRegistryService() {
  const auto closing = RpcServer::FixedHandler(
      ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down"));
  // Called without `mutex_`, because running handlers need it to finish. It must also come before
  // the streams are finished, or a late handler could still add one.
  StopServing(kInterfaceId, {{kStatVolumeProcId, closing},
                             {kGetVolumeTenantProcId, closing},
                             {kGetVolumeListProcId, closing},
                             {kStreamVolumeMappingsProcId, closing},
                             {kTerminateStreamVolumeMappingsProcId, closing}});
  std::lock_guard<std::mutex> lock(mutex_);
  // Open streams were answered with silence, so their final reply has to be sent here.
  FinishStreamsUnmutexed(ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down"));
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
  // An empty vector is accepted: stat calls then succeed with no records.
  records_ = std::move(records);
}

std::string VolumeRegistryService::CreateVolume(const std::string& name,
                                                const std::string& tenant_id,
                                                const std::string& tenant_name,
                                                const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  dir::VolumeNameMapping volume;
  // A generated number is used up even when the id turns out to be taken and the call throws, so
  // the next call tries the following number. An explicit uuid uses up none.
  volume.set_uuid(uuid.empty() ? "vol-uuid-" + std::to_string(next_uuid_++) : uuid);
  // Checked before anything is stored, so a duplicate leaves the table and the streams as they
  // were.
  if (FindUnmutexed(volume.uuid()) != nullptr) {
    throw std::invalid_argument("Volume " + volume.uuid() + " exists");
  }
  volume.set_name(name);
  volume.set_tenant_id(tenant_id);
  volume.set_tenant_name(tenant_name);
  volumes_.push_back(volume);
  // From the first created volume on, stat calls check their uuids against the table. Deleting the
  // volumes again does not undo this.
  table_used_ = true;
  StreamChangeUnmutexed(volume);
  return volume.uuid();
}

void VolumeRegistryService::DeleteVolume(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(volumes_.begin(), volumes_.end(),
                         [&](const dir::VolumeNameMapping& v) { return v.uuid() == uuid; });
  if (it == volumes_.end()) return;
  // Copied before the erase invalidates the iterator. Only this streamed copy carries the deleted
  // mark; the table just loses its entry.
  dir::VolumeNameMapping deleted = *it;
  deleted.set_deleted(true);
  volumes_.erase(it);
  StreamChangeUnmutexed(deleted);
}

void VolumeRegistryService::RenameVolume(const std::string& uuid, const std::string& new_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& volume : volumes_) {
    if (volume.uuid() != uuid) continue;
    volume.set_name(new_name);
    StreamChangeUnmutexed(volume);
  }
}

void VolumeRegistryService::SetStreamingSupported(bool supported) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read when a stream call is answered, so streams already open carry on.
  streaming_supported_ = supported;
}

void VolumeRegistryService::EndStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty response as the final reply ends the streams normally, where FailStreams ends them
  // with an error.
  FinishStreamsUnmutexed(
      ScriptedReply::Answer(dir::StreamVolumeMappingsResponse().SerializeAsString()));
}

void VolumeRegistryService::FailStreams(pbrpc::ErrorType type) {
  std::lock_guard<std::mutex> lock(mutex_);
  FinishStreamsUnmutexed(ScriptedReply::Error(type, "the stream failed"));
}

void VolumeRegistryService::FinishStreamsUnmutexed(const ScriptedReply& reply) {
  for (const auto& stream : streams_) stream.writer->Finish(reply);
  streams_.clear();
  changed_.notify_all();
}

void VolumeRegistryService::SilenceStreams(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each stream copies this flag when it opens, so a change affects only streams opened
  // afterwards.
  silent_ = silent;
}

size_t VolumeRegistryService::open_streams() const {
  std::lock_guard<std::mutex> lock(mutex_);
  PruneStreamsUnmutexed();
  return streams_.size();
}

bool VolumeRegistryService::WaitForOpenStreams(size_t count,
                                               std::chrono::milliseconds timeout) const {
  // A connection that closes notifies nobody here: look again now and then.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    PruneStreamsUnmutexed();
    // The match is exact, so this can also wait for streams to go away, for example with a count
    // of 0. It is tested before the deadline, so a zero timeout still gets one look.
    if (streams_.size() == count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The last wait is not shortened to the deadline: with a timeout of 50 ms and no
    // notifications, the looks come at about 0, 20, 40 and 60 ms, and the last returns false.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void VolumeRegistryService::PruneStreamsUnmutexed() const {
  std::erase_if(streams_, [](const OpenStream& stream) { return !stream.writer->open(); });
}

void VolumeRegistryService::StreamChangeUnmutexed(const dir::VolumeNameMapping& mapping) {
  dir::StreamVolumeMappingsResponse change;
  *change.add_volume_name_mapping() = mapping;
  const std::string bytes = change.SerializeAsString();
  // The predicate does the sending as well, and a stream whose send fails is dropped in the same
  // pass. Silent streams and those of another tenant get nothing but are still dropped once
  // closed. For a volume of tenant "b", a stream for "a" is skipped, while streams for "b" or with
  // no tenant receive the change.
  std::erase_if(streams_, [&](const OpenStream& stream) {
    if (stream.silent || (!stream.tenant.empty() && stream.tenant != mapping.tenant_id())) {
      return !stream.writer->open();
    }
    return !stream.writer->SendInterim(bytes);
  });
}

std::vector<dir::VolumeNameMapping> VolumeRegistryService::Volumes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return volumes_;
}

size_t VolumeRegistryService::calls(uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find because a const method cannot insert; a procedure without recorded calls counts as
  // 0.
  auto it = requests_.find(proc_id);
  return it == requests_.end() ? 0 : it->second.size();
}

bool VolumeRegistryService::WaitForCalls(uint32_t proc_id, size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = requests_.find(proc_id);
    return it != requests_.end() && it->second.size() >= count;
  });
}

std::vector<ReceivedRequest> VolumeRegistryService::requests(uint32_t proc_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(proc_id);
  return it == requests_.end() ? std::vector<ReceivedRequest>{} : it->second;
}

// The result points into `volumes_`, so it is valid only while `mutex_` is held and the vector is
// not changed.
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
      case kStreamVolumeMappingsProcId:
        return StreamVolumeMappingsUnmutexed(request);
      case kTerminateStreamVolumeMappingsProcId:
        return TerminateStreamUnmutexed(request.message);
      case kGetVolumeListProcId:
        return GetVolumeListUnmutexed(request.message);
      case kGetVolumeTenantProcId:
        return GetVolumeTenantUnmutexed(request.message);
      // The constructor registers five procedures and four have a case above, so stat is what
      // remains.
      default:
        return StatVolumeUnmutexed(request.message);
    }
  };
}

ScriptedReply VolumeRegistryService::StatVolumeUnmutexed(const std::string& message) const {
  dir::StatVolumeRequest parsed;
  if (!parsed.ParseFromString(message)) return Unparsable();
  // While no volume has been created, any uuid is accepted, so a test of stat alone needs no
  // table. Afterwards the first unknown uuid fails the whole request.
  if (table_used_) {
    for (const auto& uuid : parsed.volume_uuid()) {
      if (FindUnmutexed(uuid) == nullptr) return NotFound(uuid);
    }
  }
  dir::StatVolumeResponse response;
  // The same records are returned whatever uuids were asked for, and their number does not follow
  // the number of uuids.
  for (const auto& record : records_) *response.add_stat_record() = record;
  return ScriptedReply::Answer(response.SerializeAsString());
}

ScriptedReply VolumeRegistryService::GetVolumeListUnmutexed(const std::string& message) const {
  dir::GetVolumeListRequest parsed;
  if (!parsed.ParseFromString(message)) return Unparsable();
  dir::GetVolumeListResponse response;
  for (const auto& volume : volumes_) {
    // The domain is compared with the tenant's id, not its name; an empty domain lists every
    // volume.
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

ScriptedReply VolumeRegistryService::StreamVolumeMappingsUnmutexed(
    const ReceivedRequest& request) {
  // Comes before parsing and before the early termination check, so a refused call does not use up
  // a remembered termination.
  if (!streaming_supported_) {
    return ScriptedReply::Error(pbrpc::INVALID_PROC_ID, "streamVolumeMappings is not offered");
  }
  dir::StreamVolumeMappingsRequest parsed;
  if (!parsed.ParseFromString(request.message)) return Unparsable();
  // The terminate call for this id was answered first, so the stream ends at once with an empty
  // response. Erasing the id makes this happen once: a later stream with the same id opens
  // normally.
  if (terminated_early_.erase(parsed.stream_id()) > 0) {
    return ScriptedReply::Answer(dir::StreamVolumeMappingsResponse().SerializeAsString());
  }
  const std::string tenant = StreamTenant(parsed.stream_id());
  // Under mutex_, so that no change slips between the full list and the stream's start.
  if (!silent_) {
    dir::StreamVolumeMappingsResponse full;
    full.set_full_update(true);
    for (const auto& volume : volumes_) {
      if (tenant.empty() || volume.tenant_id() == tenant) *full.add_volume_name_mapping() = volume;
    }
    // A failed send is not handled here; a closed stream is dropped the next time the list is
    // pruned or a change is sent.
    request.stream->SendInterim(full.SerializeAsString());
  }
  streams_.push_back({parsed.stream_id(), tenant, request.stream, silent_});
  changed_.notify_all();
  // The call must stay open for interim messages, so no reply is given now; the stored writer
  // sends the final one through Finish.
  return ScriptedReply::Silence();
}

ScriptedReply VolumeRegistryService::TerminateStreamUnmutexed(const std::string& message) {
  dir::TerminateStreamVolumeMappingsRequest parsed;
  if (!parsed.ParseFromString(message)) return Unparsable();
  const std::string end = dir::StreamVolumeMappingsResponse().SerializeAsString();
  // Finishes and removes every stream with this id, duplicates included, and counts them.
  const size_t ended = std::erase_if(streams_, [&](const OpenStream& stream) {
    if (stream.stream_id != parsed.stream_id()) return false;
    stream.writer->Finish(ScriptedReply::Answer(end));
    return true;
  });
  // Nothing matched, so the id is remembered in case its stream call is answered after this one.
  if (ended == 0) terminated_early_.insert(parsed.stream_id());
  changed_.notify_all();
  return ScriptedReply::Answer(dir::TerminateStreamVolumeMappingsResponse().SerializeAsString());
}

ScriptedReply VolumeRegistryService::ClosingReplyUnmutexed(const ReceivedRequest& /*request*/) {
  // The same error as from the handlers that the destructor leaves, so a client sees one outcome
  // for both.
  return ScriptedReply::Error(pbrpc::INTERNAL_SERVER_ERROR, "shutting down");
}

}  // namespace kelvane::standin
