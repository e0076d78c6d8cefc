#include "volume/tenant_volumes.h"

#include <cstdlib>

namespace kelvane {

TenantVolumes::TenantVolumes(dir::VolumeRegistry* volume_registry,
                             const std::string& client_uuid, const std::string& tenant,
                             bool volume_list_off, const std::string& mounted_volume_name,
                             ListCallback list_callback,
                             std::shared_ptr<VolumeListSubscription> subscription)
    : volume_registry_(volume_registry),
      volume_list_off_(volume_list_off),
      mounted_volume_name_(mounted_volume_name),
      client_uuid_(client_uuid),
      tenant_(tenant),
      list_callback_(std::move(list_callback)),
      subscription_(std::move(subscription)) {
  std::abort();
}
TenantVolumes::~TenantVolumes() {}
dir::VolumeNameMapping TenantVolumes::ResolveVolume(const std::string&) { std::abort(); }
std::string TenantVolumes::GetTenant() { std::abort(); }
std::vector<dir::VolumeNameMapping> TenantVolumes::GetVolumeList() { std::abort(); }
bool TenantVolumes::IsVolumeListOutdated() { std::abort(); }
void TenantVolumes::MarkOutdated() { std::abort(); }
dir::StatVolumeResponse TenantVolumes::StatVolumes() { std::abort(); }
dir::StatVolumeResponse::StatRecord TenantVolumes::StatFs() { std::abort(); }
void TenantVolumes::Subscribe() { std::abort(); }
void TenantVolumes::HandleVolumeList(const VolumeListSubscription::VolumeTable&) {
  std::abort();
}
void TenantVolumes::AddVolume(const dir::VolumeNameMapping&) { std::abort(); }
dir::StatVolumeResponse::StatRecord AggregateVolumeStats(const dir::StatVolumeResponse&) {
  std::abort();
}

}  // namespace kelvane
