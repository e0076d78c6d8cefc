#include <cstdlib>

#include "volume/client_implementation.h"

#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/USERMGMT.rpc.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"

namespace kelvane {

VolumeHandle* ClientImplementation::GetVolume(const std::string&, bool, bool, int64_t,
                                              std::string*, bool*) {
  std::abort();
}
std::shared_ptr<InodeOperations> ClientImplementation::GetInodeOperations(
    const std::string&, bool, bool, int64_t, std::string*, bool*) {
  std::abort();
}
bool ClientImplementation::GetVolumeAccessForInode(uint64_t, bool, bool,
                                                   EffectiveVolumeAccess*) {
  std::abort();
}
bool ClientImplementation::IsMultiVolumeRootInode(uint64_t) { std::abort(); }
std::vector<dir::VolumeNameMapping> ClientImplementation::ListVolumes(const std::string&) {
  std::abort();
}
VolumeHandle* ClientImplementation::OpenVolumeByUuid(const std::string&, int64_t) {
  std::abort();
}
TenantVolumes* ClientImplementation::GetOrCreateTenantVolumes(const std::string&, bool) {
  std::abort();
}
VolumeHandle* ClientImplementation::OpenVolume(const std::string&,
                                               const dir::VolumeNameMapping&, int64_t) {
  std::abort();
}
void ClientImplementation::CloseUnusedVolumes() { std::abort(); }
ParsedVolumeName ClientImplementation::ParseVolumeNameWithAccessContext(const std::string&) {
  std::abort();
}
std::string ClientImplementation::GetVolumeTenant(const std::string&) { std::abort(); }
dir::VolumeNameMapping ClientImplementation::ResolveVolumeByUuid(const std::string&) {
  std::abort();
}
std::string ClientImplementation::ResolveVolumeUuid(const std::string&, const std::string&) {
  std::abort();
}
std::string ClientImplementation::GetVolumeName(const std::string&, const std::string&) {
  std::abort();
}
bool ClientImplementation::IsVolumeListOutdated(const std::string&) { std::abort(); }
dir::StatVolumeResponse::StatRecord ClientImplementation::StatFs(const std::string&) {
  std::abort();
}
void ClientImplementation::TryReleaseAllLocks() { std::abort(); }
std::pair<std::vector<std::string>, bool> ClientImplementation::ResolvePathname(
    const std::string&, file_id_t, int64_t) {
  std::abort();
}
VolumeHandle* ClientImplementation::GetOrOpenVolume(const dir::VolumeNameMapping&, bool,
                                                    int64_t, bool*) {
  std::abort();
}
void ClientImplementation::PublishMountedVolumeUuids() { std::abort(); }

}  // namespace kelvane
