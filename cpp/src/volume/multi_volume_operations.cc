#include "volume/multi_volume_operations.h"

#include <cstdlib>

namespace kelvane {

MultiVolumeOperations::MultiVolumeOperations(Options* options,
                                             dir::VolumeRegistry* volume_registry,
                                             ClientImplementation* /*client*/,
                                             std::shared_ptr<VolumeListSubscription>,
                                             const std::string& name,
                                             PrefetchExclusionCache* /*prefetch_exclusion*/)
    : InodeOperations(nullptr, nullptr, volume_registry, nullptr, name, "", options,
                      "not a tenant", nullptr) {
  std::abort();
}
MultiVolumeOperations::~MultiVolumeOperations() {}
void MultiVolumeOperations::Start() { std::abort(); }
void MultiVolumeOperations::OnVolumeList(const VolumeListSubscription::VolumeTable&) {
  std::abort();
}

}  // namespace kelvane
