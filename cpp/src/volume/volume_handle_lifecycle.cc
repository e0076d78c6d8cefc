#include "volume/volume_handle.h"

#include <cstdlib>

#include "file/file_handle.h"
#include "file/file_info.h"

namespace kelvane {

void VolumeHandle::Start(const std::string&) { std::abort(); }
void VolumeHandle::Stop() { std::abort(); }
void VolumeHandle::TryReleaseAllLocks() { std::abort(); }
void VolumeHandle::ExecutePeriodicRenews() { std::abort(); }
void VolumeHandle::GarbageCollectLazilyClosedFiles() { std::abort(); }
void VolumeHandle::PeriodicUpdate() { std::abort(); }
void VolumeHandle::PeriodicUpdateFinished(RpcControl*, mrc::GetEffectiveVolumeConfigurationRequest*, mrc::GetEffectiveVolumeConfigurationResponse*) { std::abort(); }
void VolumeHandle::InvalidateMetadataCacheEntry(const std::string&) { std::abort(); }
void VolumeHandle::NotifyFilenamePrefetchEngine(const std::string&, int64_t) { std::abort(); }
void VolumeHandle::ClearSpecialCapabilities(file_id_t) { std::abort(); }
pbrpc::openResponse VolumeHandle::SendOpenRequest(const pbrpc::CreateOrOpenRequest&, const pbrpc::UserCredentials&) { std::abort(); }
std::optional<pbrpc::UserCredentials> VolumeHandle::GetCallerCredentials() { std::abort(); }
void VolumeHandle::InvalidateCache(file_id_t) { std::abort(); }

}  // namespace kelvane
