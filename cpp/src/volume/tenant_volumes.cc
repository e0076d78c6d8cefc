#include "volume/tenant_volumes.h"

#include <cstdlib>
#include <limits>

#include "util/logging.h"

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
namespace {

// The registry's numbers are outside data: sums are taken wide and clamped, never overflowed.
int64_t ClampToInt64(__int128 value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

dir::StatVolumeResponse::StatRecord AggregateVolumeStats(const dir::StatVolumeResponse& response) {
  const dir::StatVolumeResponse::StatRecord* first = nullptr;
  __int128 used_bytes = 0;
  __int128 inodes = 0;
  bool any_inodes = false;
  for (const dir::StatVolumeResponse::StatRecord& record : response.stat_record()) {
    if (record.bsize() <= 0) {
      KLOG_WARNING << "Skipping the statistics of volume " << record.fsid()
                   << " with block size " << record.bsize();
      continue;
    }
    if (first == nullptr) first = &record;
    used_bytes += static_cast<__int128>(record.bsize()) *
                  (static_cast<__int128>(record.blocks()) - record.bavail());
    if (record.has_inodes()) {
      inodes += record.inodes();
      any_inodes = true;
    }
  }
  dir::StatVolumeResponse::StatRecord aggregate;
  if (first == nullptr) return aggregate;
  aggregate = *first;
  if (any_inodes) aggregate.set_inodes(ClampToInt64(inodes));
  const __int128 available = response.logical_available_bytes();
  aggregate.set_bavail(ClampToInt64(available / aggregate.bsize()));
  aggregate.set_blocks(ClampToInt64((available + used_bytes) / aggregate.bsize()));
  return aggregate;
}

}  // namespace kelvane
