// `VolumeListSubscription`: the list of one tenant's volumes, kept current without asking the
// registry for every lookup. It prefers the registry's volume-mapping stream (first answer the
// full list, later answers changes) and falls back to polling the volume list with a time to
// live when the registry does not offer the stream, when streaming is switched off or when
// polling is forced. Registered listeners hear about every change, with the whole list.
//
// Always owned by shared pointers. Nothing is sent before StartStreaming (or, when polling,
// before the first WaitUntilCurrent). The destructor ends the stream and waits for the last
// callback. All methods are thread-safe; listeners run with the list lock held and must not
// call back into the subscription. Locks: the list lock and the stream's lock (the base's)
// are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/DIRVOLUMES.pb.h"
#include "rpc/subscription.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace kelvane {

namespace dir {
class VolumeRegistry;
}  // namespace dir

class VolumeListSubscription
    : public Subscription<dir::StreamVolumeMappingsRequest, dir::StreamVolumeMappingsResponse> {
 public:
  // Volume UUID → mapping.
  using VolumeTable = std::unordered_map<std::string, dir::VolumeNameMapping>;
  using Callback = std::function<void(const VolumeTable&)>;

  // How long WaitUntilCurrent waits for the stream's first answer before it polls instead
  // (and goes on polling until the stream answers).
  static constexpr int64_t kInitialResponseWaitMs = 30000;

  // `volume_registry` is not owned and must outlive the subscription.
  VolumeListSubscription(const std::string& client_uuid, const std::string& tenant_domain,
                         dir::VolumeRegistry* volume_registry, bool force_polling);
  // Sends the stream's terminate call (errors are logged), disconnects and waits for the
  // last stream and poll callback.
  ~VolumeListSubscription() override;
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
  // time to live. Waits up to kInitialResponseWaitMs for the stream, then polls. May poll
  // synchronously and then throws the RPC error.
  void WaitUntilCurrent();
  bool IsOutdated();
  void MarkOutdated();
  std::vector<dir::VolumeNameMapping> GetVolumes();
  // One poll of the volume list: synchronous (throws the RPC error) when the list was never
  // loaded, was marked outdated or expired; otherwise one background poll at a time.
  void RefreshCache();

  // Tests shorten the wait for the stream's first answer.
  void SetInitialResponseWaitForTesting(int64_t wait_ms) { initial_wait_ms_.store(wait_ms); }

 private:
  struct AsyncPoll;

  void SendSubscriptionRequest(const dir::StreamVolumeMappingsRequest& request,
                               RpcControl* control) override;
  void HandleResponse(const dir::StreamVolumeMappingsResponse& response,
                      bool is_initial) override;
  void RefreshCacheHandleResponse(AsyncPoll* poll);
  // The following need mutex_.
  void ReplaceVolumeListUnmutexed(const dir::GetVolumeListResponse& response);
  void CallListenersUnmutexed();
  // Whether the list is due for a synchronous poll (never loaded, outdated or near expiry).
  bool PollDueUnmutexed() const;

  const std::string tenant_domain_;
  dir::VolumeRegistry* const volume_registry_;
  std::atomic<int64_t> initial_wait_ms_{kInitialResponseWaitMs};

  Mutex mutex_;  // the list lock
  VolumeTable cache_;                                   // guarded by mutex_
  bool streaming_started_ = false;                      // guarded by mutex_
  std::unordered_map<std::string, Callback> callbacks_;  // guarded by mutex_
  bool use_polling_ = false;                            // guarded by mutex_
  // The stream missed its first answer within the wait: poll until it answers.
  bool stream_late_ = false;  // guarded by mutex_
  // Steady coarse seconds of the last poll result; valid while has_list_.
  int64_t last_refresh_s_ = 0;  // guarded by mutex_
  // A poll result is held and not marked outdated.
  bool has_list_ = false;  // guarded by mutex_
  ReferenceCount poll_in_flight_;
};

}  // namespace kelvane
