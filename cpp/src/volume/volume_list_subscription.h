// `VolumeListSubscription`: the list of one tenant's volumes, kept current without asking the
// registry for every lookup. It prefers the registry's volume-mapping stream (first answer the
// full list, later answers changes) and falls back to polling the volume list with a time to
// live when the registry does not offer the stream, when streaming is switched off or when
// polling is forced. Registered listeners hear about every change, with the whole list.
//
// Always owned by shared pointers. Nothing is sent before StartStreaming (or, when polling,
// before the first WaitUntilCurrent). The destructor ends the stream and waits for the last
// callback. All methods are thread-safe; listeners run with the list lock held and must not
// call back into the subscription.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/DIRVOLUMES.pb.h"

namespace kelvane {

namespace dir {
class VolumeRegistry;
}  // namespace dir

class VolumeListSubscription {
 public:
  // Volume UUID → mapping.
  using VolumeTable = std::unordered_map<std::string, dir::VolumeNameMapping>;
  using Callback = std::function<void(const VolumeTable&)>;

  // `volume_registry` is not owned and must outlive the subscription.
  VolumeListSubscription(const std::string& client_uuid, const std::string& tenant_domain,
                         dir::VolumeRegistry* volume_registry, bool force_polling);
  virtual ~VolumeListSubscription();
  VolumeListSubscription(const VolumeListSubscription&) = delete;
  VolumeListSubscription& operator=(const VolumeListSubscription&) = delete;

  // Subscribes once; does nothing when polling.
  void StartStreaming();
  // Adds a listener and calls it once, right away, with the current list. A name registered
  // twice is a fatal assertion.
  void RegisterCallback(const std::string& name, Callback callback);
  // An unknown name is ignored.
  void UnregisterCallback(const std::string& name);
  // Returns when the list may be used: the first stream answer arrived, or a poll within the
  // time to live. May poll synchronously and then throws the RPC error.
  void WaitUntilCurrent();
  bool IsOutdated();
  void MarkOutdated();
  std::vector<dir::VolumeNameMapping> GetVolumes();
  // One poll of the volume list.
  void RefreshCache();
};

}  // namespace kelvane
