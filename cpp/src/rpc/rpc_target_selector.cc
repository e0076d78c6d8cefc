#include "rpc/rpc_target_selector.h"

#include <algorithm>
#include <utility>

#include "util/logging.h"

namespace kelvane::rpc {

namespace {

constexpr char kDirectScheme[] = "direct";

std::string JoinTargets(const std::vector<std::string>& targets) {
  std::string text;
  for (const std::string& target : targets) {
    if (!text.empty()) {
      text += ',';
    }
    text += target;
  }
  return text;
}

// Never destroyed: selectors may be used while the process exits.
const std::string& NoTarget() {
  static const std::string* const none = new std::string();
  return *none;
}

const std::vector<std::string>& NoTargets() {
  static const std::vector<std::string>* const none = new std::vector<std::string>();
  return *none;
}

}  // namespace

RpcTargetSelector::RpcTargetSelector() : resolver_(nullptr) {}

RpcTargetSelector::RpcTargetSelector(TargetResolverInterface* resolver,
                                     const std::vector<std::string>& targets)
    : resolver_(resolver) {
  SetTargets(targets);
}

RpcTargetSelector::RpcTargetSelector(const RpcTargetSelector& other)
    : resolver_(other.resolver_) {
  SharedTargets targets = CopyStateOf(other);
  if (targets == nullptr) return;
  // The resolver may block while it resolves the targets to order them: not under our mutex.
  if (resolver_ != nullptr) targets = resolver_->MaybeReorderSharedTargets(std::move(targets));
  InstallOrderedTargets(std::move(targets));
}

RpcTargetSelector::RpcTargetSelector(const RpcTargetSelector& other, KeepOrder)
    : resolver_(other.resolver_) {
  SharedTargets targets = CopyStateOf(other);
  if (targets != nullptr) InstallOrderedTargets(std::move(targets));
}

RpcTargetSelector::SharedTargets RpcTargetSelector::CopyStateOf(const RpcTargetSelector& other) {
  MutexLock lock(&other.mutex_);
  current_target_ = other.current_target_;
  encrypted_redirect_target_ = other.encrypted_redirect_target_;
  return other.targets_;
}

RpcTargetSelector::~RpcTargetSelector() { inflight_resolutions_.WaitForNoReferences(); }

bool RpcTargetSelector::SetTargets(std::vector<std::string> targets) {
  if (targets.empty()) {
    return true;
  }
  // The resolver may block while it resolves the targets to order them: not under our mutex.
  if (resolver_ != nullptr) targets = resolver_->MaybeReorderTargets(std::move(targets));
  return InstallOrderedTargets(
      targets.empty() ? nullptr : std::make_shared<const TargetList>(std::move(targets)));
}

bool RpcTargetSelector::InstallOrderedTargets(SharedTargets ordered) {
  MutexLock lock(&mutex_);
  targets_ = (ordered != nullptr && !ordered->empty()) ? std::move(ordered) : nullptr;
  unresolvable_targets_.clear();
  const TargetList& targets = TargetsUnmutexed();
  if (const std::string& current = CurrentTargetUnmutexed(); !current.empty()) {
    const auto listed = std::find(targets.begin(), targets.end(), current);
    if (listed != targets.end()) {
      // The new list's entry, so that the list replaced need not stay for the current target.
      SetCurrentToListedUnmutexed(static_cast<size_t>(listed - targets.begin()));
      return true;
    }
  }
  // A reordering resolver answers with the same targets; should it answer none, the
  // selector has nothing to start at.
  if (targets.empty()) {
    current_target_.reset();
  } else {
    SetCurrentToListedUnmutexed(0);
  }
  encrypted_redirect_target_.clear();
  remaining_endpoints_.clear();
  current_endpoint_.Clear();
  return false;
}

void RpcTargetSelector::ResolveCurrentTarget(TargetCallback callback, RequestTrace* trace) {
  KCHECK(callback);
  // Held here: the callback may destroy the selector, and the target must outlive it.
  SharedTarget held_target;
  ServiceEndpoint endpoint;
  {
    MutexLock lock(&mutex_);
    if (CurrentTargetUnmutexed().empty() && targets_ != nullptr) {
      SetCurrentToListedUnmutexed(0);
      current_endpoint_.Clear();
    }
    held_target = current_target_;
    endpoint = current_endpoint_;
  }
  const std::string& target = held_target != nullptr ? *held_target : NoTarget();
  if (target.empty()) {
    callback(std::string(), ServiceEndpoint());
    return;
  }
  if (endpoint.IsValid()) {
    if (trace != nullptr) {
      MarkRequestTrace(trace, "RpcTargetSelector::ResolveCurrentTarget found target");
    }
    callback(target, endpoint);
    return;
  }
  if (trace != nullptr) {
    MarkRequestTrace(trace, "RpcTargetSelector::ResolveCurrentTarget resolving target");
  }
  if (resolver_ == nullptr) {
    // A default-constructed selector that a redirect gave a target: nothing can resolve it.
    callback(target, ServiceEndpoint());
    return;
  }
  inflight_resolutions_.Increase();
  // A target the resolver holds is answered here, without wrapping the callback for later.
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  ServiceEndpoints endpoints;
  if (resolver_->ResolveHeldTarget(target, &result, &endpoints)) {
    ResolverCallback(target, result, std::move(endpoints), callback);
    return;
  }
  resolver_->ResolveTarget(target, [this, callback = std::move(callback)](
                                       const std::string& resolved_target,
                                       ResolveTargetResult result, ServiceEndpoints endpoints) {
    ResolverCallback(resolved_target, result, std::move(endpoints), callback);
  });
}

void RpcTargetSelector::ResolverCallback(const std::string& target, ResolveTargetResult result,
                                         ServiceEndpoints endpoints,
                                         const TargetCallback& callback) {
  KCHECK(callback);
  UpdateUnresolvableTargets(target, result);
  if (endpoints.empty()) {
    // The reference is released before the callback: the caller may destroy the selector
    // from within it (a failed resolution may complete the last call of a channel).
    inflight_resolutions_.Decrease();
    callback(target, ServiceEndpoint());
    return;
  }
  ServiceEndpoint answer;
  {
    MutexLock lock(&mutex_);
    if (target != CurrentTargetUnmutexed()) {
      // The selector moved on while the resolution ran; its state stays as it is.
      answer = endpoints.front();
    } else {
      if (target == encrypted_redirect_target_) {
        for (ServiceEndpoint& endpoint : endpoints) endpoint.set_traffic_encryption('E');
      }
      const auto found = std::find(endpoints.begin(), endpoints.end(), current_endpoint_);
      if (found != endpoints.end()) {
        // The endpoint in use stays, with its own encryption, RDMA and QoS values.
        remaining_endpoints_ = std::move(endpoints);
      } else {
        current_endpoint_ = endpoints.front();
        remaining_endpoints_.assign(std::make_move_iterator(endpoints.begin() + 1),
                                    std::make_move_iterator(endpoints.end()));
      }
      endpoint_count_ = static_cast<int>(remaining_endpoints_.size()) +
                        (current_endpoint_.IsValid() ? 1 : 0);
      answer = current_endpoint_;
    }
  }
  inflight_resolutions_.Decrease();
  callback(target, answer);
}

void RpcTargetSelector::UpdateUnresolvableTargets(const std::string& target,
                                                  ResolveTargetResult result) {
  MutexLock lock(&mutex_);
  if (result == ResolveTargetResult::NO_ENTITY && IsListedUnmutexed(target)) {
    unresolvable_targets_.insert(target);
  } else {
    unresolvable_targets_.erase(target);
  }
}

void RpcTargetSelector::MoveToNextEndpoint(const std::string& failed_target,
                                           const ServiceEndpoint& failed_endpoint,
                                           bool invalidate) {
  MutexLock lock(&mutex_);
  MoveToNextEndpointUnmutexed(failed_target, failed_endpoint, invalidate);
}

void RpcTargetSelector::MoveToNextEndpoint() {
  MoveToNextEndpoint(std::string(), ServiceEndpoint(), false);
}

void RpcTargetSelector::MoveToNextEndpointUnmutexed(const std::string& failed_target,
                                                    const ServiceEndpoint& failed_endpoint,
                                                    bool invalidate) {
  if (!failed_target.empty() && failed_target != CurrentTargetUnmutexed()) {
    return;
  }
  last_failed_target_ = failed_target;
  if (!remaining_endpoints_.empty()) {
    if (failed_endpoint.IsValid() && failed_endpoint != current_endpoint_) {
      return;
    }
    if (invalidate && resolver_ != nullptr) {
      resolver_->InvalidateTarget(failed_target);
    }
    current_endpoint_ = std::move(remaining_endpoints_.front());
    remaining_endpoints_.erase(remaining_endpoints_.begin());
    return;
  }
  remaining_endpoints_.clear();
  current_endpoint_.Clear();
  // Without targets there is no next one: the selector keeps its (redirected or empty)
  // target and resolves it again on the next attempt.
  if (targets_ != nullptr) {
    const TargetList& targets = *targets_;
    // No current target stands for the first.
    const std::string& current_name = CurrentTargetUnmutexed();
    const auto current = current_name.empty()
                             ? targets.begin()
                             : std::find(targets.begin(), targets.end(), current_name);
    const auto next =
        (current == targets.end() || current + 1 == targets.end()) ? targets.begin() : current + 1;
    SetCurrentToListedUnmutexed(static_cast<size_t>(next - targets.begin()));
    encrypted_redirect_target_.clear();
  }
  if (invalidate && resolver_ != nullptr) {
    resolver_->InvalidateTarget(failed_target);
  }
}

void RpcTargetSelector::MoveToNextTarget() {
  MutexLock lock(&mutex_);
  remaining_endpoints_.clear();
  current_endpoint_.Clear();
  MoveToNextEndpointUnmutexed(std::string(), ServiceEndpoint(), false);
}

bool RpcTargetSelector::AbsorbRedirect(const std::string& target) {
  return AbsorbRedirect(target, /*from_encrypted=*/false);
}

bool RpcTargetSelector::AbsorbRedirect(const std::string& target, bool from_encrypted) {
  const size_t first_colon = target.find(':');
  const std::string scheme = target.substr(0, first_colon);
  MutexLock lock(&mutex_);
  if (scheme != kDirectScheme) {
    current_target_ = std::make_shared<const std::string>(target);
    current_endpoint_.Clear();
    if (from_encrypted) {
      encrypted_redirect_target_ = target;
    } else {
      encrypted_redirect_target_.clear();
    }
    return target == last_failed_target_;
  }
  if (first_colon == target.rfind(':')) {
    return false;
  }
  std::expected<ServiceEndpoint, std::string> endpoint =
      ParseServiceEndpoint(target.substr(first_colon + 1));
  if (endpoint.has_value()) {
    if (from_encrypted) endpoint->set_traffic_encryption('E');
    current_endpoint_ = std::move(*endpoint);
    return false;
  }
  // The redirect comes from a service: an address that does not parse makes that target
  // current so that the next attempt reports it unresolved, and the move after that goes on
  // to the listed targets (not to endpoints of the target that redirected).
  KLOG_WARNING << "Redirect to unusable target " << target << ": " << endpoint.error();
  current_target_ = std::make_shared<const std::string>(target);
  encrypted_redirect_target_.clear();
  remaining_endpoints_.clear();
  current_endpoint_.Clear();
  return false;
}

int RpcTargetSelector::GetNumberOfTargets() {
  MutexLock lock(&mutex_);
  return static_cast<int>(TargetsUnmutexed().size());
}

int RpcTargetSelector::GetEndpointCount() {
  MutexLock lock(&mutex_);
  return endpoint_count_;
}

bool RpcTargetSelector::AllTargetsUnresolvable() {
  MutexLock lock(&mutex_);
  return TargetsUnmutexed().size() == unresolvable_targets_.size();
}

std::string RpcTargetSelector::ToString() {
  MutexLock lock(&mutex_);
  return ToStringUnmutexed();
}

std::string RpcTargetSelector::ToStringUnmutexed() const {
  return JoinTargets(TargetsUnmutexed()) + "[c: " + CurrentTargetUnmutexed() + "; " +
         JoinEndpoints(remaining_endpoints_, ",") + " c: " + current_endpoint_.ToString() + "]";
}

bool RpcTargetSelector::IsListedUnmutexed(const std::string& target) const {
  const TargetList& targets = TargetsUnmutexed();
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

const std::string& RpcTargetSelector::CurrentTargetUnmutexed() const {
  return current_target_ != nullptr ? *current_target_ : NoTarget();
}

void RpcTargetSelector::SetCurrentToListedUnmutexed(size_t index) {
  current_target_ = SharedTarget(targets_, &(*targets_)[index]);
}

const RpcTargetSelector::TargetList& RpcTargetSelector::TargetsUnmutexed() const {
  return targets_ != nullptr ? *targets_ : NoTargets();
}

}  // namespace kelvane::rpc
