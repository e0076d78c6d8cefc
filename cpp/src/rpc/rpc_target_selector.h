// `rpc::RpcTargetSelector`: decides which target and which endpoint the next attempt of an RPC
// channel's calls goes to. It keeps the channel's target list, the target in use, its endpoint
// and the alternatives not yet tried; it resolves targets through the channel's target
// resolver, moves on when an attempt fails and follows redirects. Owned by one channel (the
// resolver is the channel factory's and outlives it).
//
// All methods are thread-safe. The selector's mutex is never held while the resolver resolves
// or while a caller's callback runs; it is held while the resolver invalidates a target (lock
// order: the selector's mutex before the resolver's cache mutex).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/request_trace.h"

namespace kelvane::rpc {

class RpcTargetSelector {
 public:
  // Called with the target of the next attempt and its endpoint; an invalid endpoint
  // (ServiceEndpoint::IsValid false) means that the target did not resolve, and an empty
  // target that the selector has no targets.
  using TargetCallback = std::function<void(const std::string& target, const ServiceEndpoint&)>;

  // No resolver and no targets.
  RpcTargetSelector();
  // `resolver` is not owned and must outlive the selector; `targets` as SetTargets takes them.
  RpcTargetSelector(TargetResolverInterface* resolver, const std::vector<std::string>& targets);
  // The other's resolver, current target and target list (shared while the resolver keeps
  // its order); no endpoints known yet.
  RpcTargetSelector(const RpcTargetSelector& other);
  // The same, sharing the other's target list in the order it holds instead of asking the
  // resolver to order it again: for a copy made on the thread that ordered `other` just before.
  struct KeepOrder {};
  RpcTargetSelector(const RpcTargetSelector& other, KeepOrder);
  RpcTargetSelector& operator=(const RpcTargetSelector&) = delete;
  // Blocks until every resolution handed to the resolver has called back.
  ~RpcTargetSelector();

  // Replaces the target list (in the resolver's preferred order). True when the current
  // target is kept, or when `targets` is empty and nothing changed; false when the selector
  // restarts at the first target (the channel then drops its cached connection).
  bool SetTargets(std::vector<std::string> targets);

  // Calls `callback` (must not be empty) exactly once with the current target and endpoint,
  // resolving the target first when no endpoint is known: before returning, or later on the
  // resolver's thread. `trace` is the call's request trace, may be null.
  void ResolveCurrentTarget(TargetCallback callback, RequestTrace* trace);

  // An attempt on `failed_target` / `failed_endpoint` failed: take the target's next endpoint,
  // or the next target when none is left. Reports about a target or endpoint the selector has
  // already left change nothing. `invalidate` makes the resolver forget `failed_target`.
  void MoveToNextEndpoint(const std::string& failed_target, const ServiceEndpoint& failed_endpoint,
                          bool invalidate);
  // Always moves on: to the next endpoint, or the next target when none is left.
  void MoveToNextEndpoint();
  // Forgets every endpoint of the current target and makes the next listed target current.
  void MoveToNextTarget();
  // Follows a redirect that a service answered with. A "direct:host:port" redirect pins the
  // current endpoint; any other target becomes current. True when the redirect leads back to
  // the target whose failure was reported last. A "direct:" redirect whose address does not
  // parse becomes the current target without alternatives, so the next attempt finds it
  // unresolved and the move after that returns to the listed targets.
  bool AbsorbRedirect(const std::string& target);
  // The same; when `from_encrypted` (the redirect came over an encrypted connection) the
  // endpoint the redirect leads to is encrypted: a "direct:" endpoint at once, the endpoints
  // of another target as they resolve while it stays current.
  bool AbsorbRedirect(const std::string& target, bool from_encrypted);

  int GetNumberOfTargets();
  // Endpoints known for the current target when it was last resolved.
  int GetEndpointCount();
  // True when every listed target answered NO_ENTITY last time (also for no targets).
  bool AllTargetsUnresolvable();
  // "a,b[c: a; e2,e3 c: e1]": targets, current target, remaining and current endpoint.
  std::string ToString();

 private:
  // Immutable once built: copies of a selector share it, and a target names its entry by an
  // aliasing pointer instead of a string copy.
  using TargetList = std::vector<std::string>;
  using SharedTargets = std::shared_ptr<const TargetList>;
  using SharedTarget = std::shared_ptr<const std::string>;

  // For the copies: takes `other`'s current and redirect targets under its lock and returns its
  // target list as it stands (null for none).
  SharedTargets CopyStateOf(const RpcTargetSelector& other);
  // Absorbs the resolver's answer for `target` and hands the caller its endpoint.
  void ResolverCallback(const std::string& target, ResolveTargetResult result,
                        ServiceEndpoints endpoints, const TargetCallback& callback);
  void UpdateUnresolvableTargets(const std::string& target, ResolveTargetResult result);
  // SetTargets after the ordering: installs `ordered` as the target list (none when null or
  // empty).
  bool InstallOrderedTargets(SharedTargets ordered);
  // Expects mutex_ held. The current target; empty for none.
  const std::string& CurrentTargetUnmutexed() const;
  // Expects mutex_ held. Makes entry `index` of the target list current.
  void SetCurrentToListedUnmutexed(size_t index);
  // Expects mutex_ held. The target list; empty for none.
  const TargetList& TargetsUnmutexed() const;
  // Expects mutex_ held.
  void MoveToNextEndpointUnmutexed(const std::string& failed_target,
                                   const ServiceEndpoint& failed_endpoint, bool invalidate);
  // Expects mutex_ held.
  std::string ToStringUnmutexed() const;
  // Expects mutex_ held.
  bool IsListedUnmutexed(const std::string& target) const;

  TargetResolverInterface* const resolver_;  // not owned; null only when default-constructed
  mutable Mutex mutex_;
  // One reference per resolution handed to the resolver and not yet called back.
  ReferenceCount inflight_resolutions_;

  SharedTargets targets_;                                 // guarded by mutex_; null: none
  std::unordered_set<std::string> unresolvable_targets_;  // guarded by mutex_
  // An entry of a target list (aliasing it) or a redirect's target; null: none.
  SharedTarget current_target_;  // guarded by mutex_
  // The target of the latest failure report that was not ignored.
  std::string last_failed_target_;      // guarded by mutex_
  int endpoint_count_ = 0;              // guarded by mutex_
  ServiceEndpoints remaining_endpoints_;  // guarded by mutex_
  ServiceEndpoint current_endpoint_;    // guarded by mutex_
  // The current target when a redirect over an encrypted connection made it current; its
  // endpoints are encrypted. Empty otherwise.
  std::string encrypted_redirect_target_;  // guarded by mutex_
};

}  // namespace kelvane::rpc
