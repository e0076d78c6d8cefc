#include "volume/client_implementation.h"

#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/USERMGMT.rpc.h"

#include <cstdlib>

#include "rpc/access_key_repository.h"
#include "util/metrics_pusher.h"
#include "util/nested_status_server.h"
#include "volume/multi_volume_operations.h"
#include "volume/prefetch_exclusion_cache.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {

void RegisterProcessStatusPages(StatusServer* /*server*/) { std::abort(); }
void UnregisterProcessStatusPages(StatusServer* /*server*/) { std::abort(); }

ClientImplementation::ClientImplementation(RpcChannelFactory* channel_factory, Options* options,
                                           int32_t service_type, BreakPad* crash_handler,
                                           MountEventListener* mount_listener)
    : options_(options),
      multi_volume_(false),
      address_translator_(~uint64_t{0}, MultiVolumeAddressTranslator::kPartitionCount, 0),
      channel_factory_(channel_factory),
      service_type_(service_type),
      crash_handler_(crash_handler),
      users_page_(nullptr),
      mount_listener_(mount_listener) {
  std::abort();
}

void ClientImplementation::Start() { std::abort(); }
int ClientImplementation::GetStatusServerPort() const { std::abort(); }
bool ClientImplementation::AreHierarchicalVolumesEnabled() { std::abort(); }
void ClientImplementation::CheckProcessLimits() { std::abort(); }
void ClientImplementation::ReadTenantDomainFromCertificate() { std::abort(); }
void ClientImplementation::SetUpImpersonation() { std::abort(); }

}  // namespace kelvane
