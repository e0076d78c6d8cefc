#include <cstdlib>

#include "volume/client_implementation.h"

#include "registry/DIRREGISTRY.rpc.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "registry/USERMGMT.rpc.h"
#include "util/metrics_pusher.h"
#include "util/nested_status_server.h"
#include "volume/multi_volume_operations.h"
#include "volume/prefetch_exclusion_cache.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace kelvane {

ClientImplementation::~ClientImplementation() {}
void ClientImplementation::Shutdown() { std::abort(); }

}  // namespace kelvane
