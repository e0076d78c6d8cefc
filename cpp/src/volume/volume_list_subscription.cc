#include "volume/volume_list_subscription.h"

#include <cstdlib>

namespace kelvane {

VolumeListSubscription::VolumeListSubscription(const std::string&, const std::string&,
                                               dir::VolumeRegistry*, bool) {
  std::abort();
}
VolumeListSubscription::~VolumeListSubscription() {}
void VolumeListSubscription::StartStreaming() { std::abort(); }
void VolumeListSubscription::RegisterCallback(const std::string&, Callback) { std::abort(); }
void VolumeListSubscription::UnregisterCallback(const std::string&) { std::abort(); }
void VolumeListSubscription::WaitUntilCurrent() { std::abort(); }
bool VolumeListSubscription::IsOutdated() { std::abort(); }
void VolumeListSubscription::MarkOutdated() { std::abort(); }
std::vector<dir::VolumeNameMapping> VolumeListSubscription::GetVolumes() { std::abort(); }
void VolumeListSubscription::RefreshCache() { std::abort(); }

}  // namespace kelvane
