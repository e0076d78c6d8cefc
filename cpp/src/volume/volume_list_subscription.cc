/*
 * Keeps a local copy of a tenant's volumes, keyed by UUID, and passes it to registered listeners
 * on each update. The updates come from a registry stream opened by StartStreaming or, if
 * streaming is off, not offered or late, from polls. WaitUntilCurrent chooses between the two and
 * is meant to run before the list is read. Both sources change the same cache under mutex_, and
 * the listeners run with it held, so a slow listener holds up everyone who uses the list.
 */
#include "volume/volume_list_subscription.h"

#include <exception>
#include <random>
#include <utility>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/secret_replace_printer.h"
#include "metrics/counter_metric.h"
#include "registry/DIRVOLUMES.rpc.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "util/logging.h"
#include "volume/client_settings.h"

namespace kelvane {

namespace {

FeatureFlag kStreamingVolumeList("streaming_volume_list", true);

GlobalConstant<int> kVolumeListTtlS(
    "volume_list_ttl_s", 10, "TTL of the list of volumes presented in the multi-volume root");

// A list counts as outdated this long before its time to live ends, so that a refresh ahead
// of expiry can run while it is still served.
constexpr int64_t kRefreshAheadS = 5;

// Never destroyed: poll callbacks may still run while the process exits.
CounterMetric& TimesPolled() {
  static CounterMetric* const metric = new CounterMetric(
      "/client/volume_list/times_polled",
      "Number of times the client polled the volume list instead of use a streaming RPC");
  return *metric;
}

// Registered at load, like every metric of the library.
[[maybe_unused]] CounterMetric& kTimesPolledAtLoad = TimesPolled();

// Tenant acme and client c1 give, for example, volumeList#acme#c1#4711. The base class keeps the
// id, since ending the stream needs the same one that opened it.
std::string StreamId(const std::string& client_uuid, const std::string& tenant_domain) {
  std::mt19937 random(static_cast<std::mt19937::result_type>(
      Clock::Get()->GetRealtimeCoarseSeconds()));
  std::uniform_int_distribution<int> number(0, 8192);
  return "volumeList#" + tenant_domain + "#" + client_uuid + "#" +
         std::to_string(number(random));
}

// Steady time, so that changes to the wall clock neither expire the list early nor keep it too
// long.
int64_t NowS() { return Clock::Get()->GetSteadyCoarseSeconds(); }

}  // namespace

// A background poll: what the call needs until its callback ran.
struct VolumeListSubscription::AsyncPoll {
  RpcControl control;
  dir::GetVolumeListRequest request;
  dir::GetVolumeListResponse response;
};

// Sends nothing yet. Polling chosen here is final: later code only ever turns use_polling_ on.
VolumeListSubscription::VolumeListSubscription(const std::string& client_uuid,
                                               const std::string& tenant_domain,
                                               dir::VolumeRegistry* volume_registry,
                                               bool force_polling)
    : Subscription("volume_list", StreamId(client_uuid, tenant_domain)),
      tenant_domain_(tenant_domain),
      volume_registry_(volume_registry),
      use_polling_(force_polling || !kStreamingVolumeList.IsEnabled()) {}

// The order matters: stop resubscribing, ask the registry to end the stream, disconnect, then wait
// for a background poll, whose callback still uses this object. A failed request to end the stream
// is only logged.
VolumeListSubscription::~VolumeListSubscription() {
  // The registry ends the stream normally when asked to; that end must not resubscribe.
  StopResubscribing();
  bool started = false;
  {
    MutexLock lock(&mutex_);
    started = streaming_started_;
  }
  if (started && volume_registry_ != nullptr) {
    dir::TerminateStreamVolumeMappingsRequest request;
    request.set_stream_id(stream_id());
    dir::TerminateStreamVolumeMappingsResponse response;
    RpcControl control;
    control.SetRetryMode(kRetryNever);
    try {
      volume_registry_->terminateStreamVolumeMappings(&control, &request, &response);
      control.Wait();
      KLOG_INFO << "Successfully unsubscribed from volume list update stream";
    } catch (const std::exception& e) {
      KLOG_INFO << "Failed to unsubscribe from volume list update stream due "
                << "to error " << e.what();
    }
  }
  Disconnect();
  poll_in_flight_.WaitForNoReferences();
}

// Opens at most one stream, as the flag is set under the mutex before subscribing. Subscribe
// itself runs without the mutex, which HandleResponse needs.
void VolumeListSubscription::StartStreaming() {
  {
    MutexLock lock(&mutex_);
    if (use_polling_ || streaming_started_) return;
    streaming_started_ = true;
  }
  dir::StreamVolumeMappingsRequest request;
  request.set_stream_id(stream_id());
  Subscribe(request);
}

void VolumeListSubscription::SendSubscriptionRequest(
    const dir::StreamVolumeMappingsRequest& request, RpcControl* control) {
  // The responses are parsed per callback.
  volume_registry_->streamVolumeMappings(control, &request, nullptr);
}

// With a and b cached, a full update holding only c leaves c, while a partial one that deletes b
// and brings c leaves a and c.
void VolumeListSubscription::HandleResponse(const dir::StreamVolumeMappingsResponse& response,
                                            bool /*is_initial*/) {
  MutexLock lock(&mutex_);
  if (response.full_update()) cache_.clear();
  for (const dir::VolumeNameMapping& mapping : response.volume_name_mapping()) {
    if (mapping.deleted()) {
      cache_.erase(mapping.uuid());
    } else {
      cache_[mapping.uuid()] = mapping;
    }
  }
  CallListenersUnmutexed();
}

// The new listener gets the current list at once, even an empty one. Both steps share one lock, so
// no update can slip in between. A name already in use trips the check.
void VolumeListSubscription::RegisterCallback(const std::string& name, Callback callback) {
  MutexLock lock(&mutex_);
  const auto [it, inserted] = callbacks_.emplace(name, std::move(callback));
  KCHECK(inserted) << "Callback already registered " << name;
  it->second(cache_);
}

// Listeners run under the same mutex, so once this returns the callback isn't running and won't be
// called again.
void VolumeListSubscription::UnregisterCallback(const std::string& name) {
  MutexLock lock(&mutex_);
  callbacks_.erase(name);
}

void VolumeListSubscription::WaitUntilCurrent() {
  bool polling = false;
  bool late = false;
  {
    MutexLock lock(&mutex_);
    polling = use_polling_;
    late = stream_late_;
  }
  // The mutex is free during the wait, because the answer waited for has to pass through
  // HandleResponse, which takes it.
  if (!polling) {
    // A stream that missed its first answer once is not waited for again: the list is
    // polled until the stream answers.
    const bool answered = WaitForInitialResponse(late ? 0 : initial_wait_ms_.load());
    const bool not_offered = unsupported();
    MutexLock lock(&mutex_);
    if (not_offered) {
      use_polling_ = true;  // for good
    } else if (!answered && !stream_late_) {
      KLOG_WARNING << "The volume list stream " << stream_id()
                   << " has not answered yet; polling the volume list until it does";
      stream_late_ = true;
    } else if (answered) {
      stream_late_ = false;
    }
  }
  {
    MutexLock lock(&mutex_);
    if (!(use_polling_ || stream_late_) || !PollDueUnmutexed()) return;
  }
  RefreshCache();
}

// With a time to live of 10 and a list from second 100, a poll is due from second 106 on, when 100
// + 10 - 5 = 105 is less than the current time.
bool VolumeListSubscription::PollDueUnmutexed() const {
  return !has_list_ || last_refresh_s_ + kVolumeListTtlS.Get() - kRefreshAheadS < NowS();
}

bool VolumeListSubscription::IsOutdated() {
  MutexLock lock(&mutex_);
  return (use_polling_ || stream_late_) && PollDueUnmutexed();
}

// Only the flag is dropped: GetVolumes still serves the old entries, but the next RefreshCache
// waits for a new list.
void VolumeListSubscription::MarkOutdated() {
  MutexLock lock(&mutex_);
  has_list_ = false;
}

std::vector<dir::VolumeNameMapping> VolumeListSubscription::GetVolumes() {
  MutexLock lock(&mutex_);
  std::vector<dir::VolumeNameMapping> volumes;
  volumes.reserve(cache_.size());
  for (const auto& [uuid, mapping] : cache_) volumes.push_back(mapping);
  return volumes;
}

void VolumeListSubscription::RefreshCache() {
  MutexLock lock(&mutex_);
  TimesPolled().Increment();
  // For a list from second 100, a refresh up to second 110 goes to the background; from 111 on the
  // caller waits for the answer.
  if (has_list_ && last_refresh_s_ + kVolumeListTtlS.Get() >= NowS()) {
    // Still within its time to live: refresh ahead of expiry in the background.
    if (poll_in_flight_.HasReferences()) return;
    auto poll = std::make_unique<AsyncPoll>();
    AsyncPoll* const sent = poll.get();
    sent->request.set_tenant_domain(tenant_domain_);
    sent->control.SetPriority(kVolumeRpcPriority.Get());
    sent->control.SetCallback([this, sent] { RefreshCacheHandleResponse(sent); },
                              "TenantVolumes::RefreshCacheHandleResponse");
    // Counted before the call, so that the callback's decrease can't come first and the destructor
    // knows what to wait for.
    poll_in_flight_.Increase();
    // Owned by its callback from here on.
    poll.release();
    volume_registry_->getVolumeList(&sent->control, &sent->request, &sent->response);
    return;
  }
  dir::GetVolumeListRequest request;
  request.set_tenant_domain(tenant_domain_);
  dir::GetVolumeListResponse response;
  RpcControl control;
  control.SetPriority(kVolumeRpcPriority.Get());
  volume_registry_->getVolumeList(&control, &request, &response);
  control.Wait();
  ReplaceVolumeListUnmutexed(response);
}

void VolumeListSubscription::RefreshCacheHandleResponse(AsyncPoll* sent) {
  std::unique_ptr<AsyncPoll> poll(sent);
  {
    MutexLock lock(&mutex_);
    if (poll->control.ParseResponse(&poll->response)) {
      ReplaceVolumeListUnmutexed(poll->response);
    } else {
      KLOG_ERROR << "Refreshing volume cache resulted in error: "
                 << rpc::MessageToMaskedText(poll->control.error(), /*single_line=*/true);
      // The old list is served for another time to live.
      last_refresh_s_ = NowS();
    }
  }
  poll.reset();
  // The last step, with the poll already freed: after it the destructor may finish, so no member
  // may be touched.
  poll_in_flight_.Decrease();
}

// Needs mutex_ held. The answer replaces the whole list, so volumes missing from it disappear.
void VolumeListSubscription::ReplaceVolumeListUnmutexed(
    const dir::GetVolumeListResponse& response) {
  cache_.clear();
  // The first of several mappings with one UUID wins.
  for (const dir::VolumeNameMapping& volume : response.volume()) {
    cache_.emplace(volume.uuid(), volume);
  }
  last_refresh_s_ = NowS();
  has_list_ = true;
  CallListenersUnmutexed();
}

// Needs mutex_ held. Listeners get the complete list and not the difference.
void VolumeListSubscription::CallListenersUnmutexed() {
  for (const auto& [name, callback] : callbacks_) callback(cache_);
}

}  // namespace kelvane
