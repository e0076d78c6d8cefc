#include <cstdlib>

#include "volume/client_implementation.h"

#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/USERMGMT.rpc.h"
#include "volume/effective_volume_access_factory.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "util/logging.h"
#include "base/kelvane_exception.h"

namespace kelvane {

namespace {

[[noreturn]] void ThrowAs(const std::string& condition, const std::string& message) {
  const std::string text = condition + " has failed: " + message;
  KLOG_ERROR << "Throwing as " << text;
  throw KelvaneException(text);
}

}  // namespace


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
ParsedVolumeName ClientImplementation::ParseVolumeNameWithAccessContext(
    const std::string& name) {
  if (name.find('@') == std::string::npos) return ParsedVolumeName{name, ""};
  if (name.find('#') != std::string::npos) {
    ThrowAs("volume_name_with_access_context.find('#') == std::string::npos",
            "2.x user mappings no longer supported. Use CSI and access keys.");
  }
  const size_t at = name.find('@');
  if (name.find('@', at + 1) != std::string::npos) {
    ThrowAs("components.size() == 2",
            "Illegal argument: Found more than one '@' symbol in volume name " + name);
  }
  return ParsedVolumeName{name.substr(at + 1), "@" + name.substr(0, at)};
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
